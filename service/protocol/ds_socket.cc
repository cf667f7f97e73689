#include "service/protocol/ds_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "service/protocol/protocol_errors.h"

namespace velt {
namespace {

constexpr std::string_view kFinText = "Разрыв соединения: Получен FIN";
constexpr std::string_view kStallText = "Разрыв соединения: Слишком медленное соединение";

std::string CommandLine(std::string_view verb, const CommandBlock& block) {
  return std::string(verb) + " " + CommandName(block.command()) + "... " +
         PrintableName(block.name()) + " Размер=" + std::to_string(block.size()) +
         " Смещение=" + std::to_string(block.offset());
}

}  // namespace

TDSSocket::TDSSocket(int fd, TEventLogging& log, std::string raw_directory, TSocketLimits limits)
    : fd_(fd), log_(log), raw_directory_(std::move(raw_directory)), limits_(limits) {
  try {
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_) ThrowErrno("Ошибка создания события остановки");
    MakeDirectories(raw_directory_);
  } catch (...) {
    Close();
    throw;
  }
}

TDSSocket::~TDSSocket() { Close(); }

void TDSSocket::Terminate() {
  terminated_.store(true, std::memory_order_release);
  // Never read back: the event stays readable, so a wait that starts after
  // the stop returns at once as well.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(stop_fd_.get(), &one, sizeof one);
}

bool TDSSocket::WaitForStop(int timeout_ms) {
  pollfd p{stop_fd_.get(), POLLIN, 0};
  if (RetryOnEintr([&] { return ::poll(&p, 1, timeout_ms); }) < 0)
    ThrowErrno("Ошибка ожидания остановки");
  return Terminated();
}

void TDSSocket::Close() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void TDSSocket::Execute() {
  log_.Write(kLogInf, "Установлено соединение с " + PeerAddress());
  constexpr std::string_view kClosedText = "Соединение закрыто";
  try {
    RunSession();
  } catch (...) {
    Close();
    try {
      log_.Write(kLogInf, kClosedText);
    } catch (...) {
      // The session's own failure is the one worth passing on.
    }
    throw;
  }
  Close();
  log_.Write(kLogInf, kClosedText);
}

bool TDSSocket::SendCommand(const CommandBlock& block) {
  if (Terminated() || !Connected()) return false;
  log_.Write(kLogInf, CommandLine("Отправка команды", block));
  return SendBlock(block.span());
}

bool TDSSocket::ReceiveCommand(CommandBlock& block) {
  if (ReceiveBlock(block.span()) < kCommandBlockSize) return false;
  if (!block.CheckMatches()) {
    log_.Write(kLogErr, "Нарушена целостность данных");
    DrainInput();
    return false;
  }
  log_.Write(kLogInf, CommandLine("Получена команда", block));
  return true;
}

bool TDSSocket::SendBlock(std::span<const uint8_t> data) {
  log_.Write(kLogInf, "Отправка блока данных (" + std::to_string(data.size()) + ")");
  return SendAll(data) && (!data.empty() || (!Terminated() && Connected()));
}

bool TDSSocket::SendFileRange(const UniqueFd& file, uint64_t offset, uint64_t size,
                              const std::string& path) {
  log_.Write(kLogInf, "Отправка блока данных (" + std::to_string(size) + ")");
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(size, kFileBlock)));
  for (uint64_t done = 0; done < size;) {
    if (Terminated() || !Connected()) return false;
    const auto n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
    std::span<uint8_t> piece(block.data(), n);
    ReadFileAt(file, offset + done, piece, path);
    if (!SendAll(piece)) return false;
    done += n;
  }
  return !Terminated() && Connected();
}

bool TDSSocket::SendAll(std::span<const uint8_t> data) {
  size_t sent = 0;
  int retries = 0;
  while (sent < data.size()) {
    if (Terminated() || !Connected()) return false;
    size_t piece = std::min(data.size() - sent, kTransferPiece);
    ssize_t n = TrySend(data.data() + sent, piece);
    if (n < 0 && WaitFor(POLLOUT, limits_.stream_timeout_ms))
      n = TrySend(data.data() + sent, piece);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      retries = 0;
      continue;
    }
    if (Terminated()) return false;  // the wait ended on the stop, not on the peer
    // Nothing moved within the stream time-out: a peer that has closed its
    // side shows as readable with nothing to read.
    if (WaitFor(POLLIN, limits_.send_probe_ms) && PendingBytes() == 0) {
      LogFinAndClose();
      return false;
    }
    if (Terminated()) return false;
    if (++retries >= limits_.send_retries) {
      LogStallAndClose();
      return false;
    }
  }
  return true;
}

size_t TDSSocket::ReceiveBlock(std::span<uint8_t> buffer) {
  log_.Write(kLogInf, "Прием блока данных (" + std::to_string(buffer.size()) + ")");
  size_t received = 0;
  int idle_rounds = 0;
  while (received < buffer.size() && !Terminated() && Connected()) {
    received += ReceiveSome(buffer.data() + received, buffer.size() - received, idle_rounds);
  }
  return received;
}

uint32_t TDSSocket::ReceiveToFile(std::string_view name, uint32_t size, uint32_t offset) {
  log_.Write(kLogInf, "Прием блока данных Размер:" + std::to_string(size) +
                          " Смещение:" + std::to_string(offset));
  RequireSafeMessageName(name, kCmdSend);
  std::string path = JoinPath(raw_directory_, name);
  // A new transfer takes the spare file made ahead (the transfer's
  // SpareFileMaker): renaming a file is cheap where making one is not.
  // Without a spare (ENOENT) the file is made here.
  if (offset == 0 && !FileExists(path))
    ::rename(JoinPath(raw_directory_, kSpareRawFile).c_str(), path.c_str());
  // O_NOFOLLOW: the raw directory is ours, a link planted there is not.
  UniqueFd file = UniqueFd::Open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (!file) ThrowErrno("Ошибка открытия файла", path);
  // Nobody else writes this file while a transfer fills it.
  if (RetryOnEintr([&] { return ::flock(file.get(), LOCK_EX | LOCK_NB); }) != 0) {
    ThrowErrno("Файл занят", path);
  }
  if (!file.Seek(offset)) ThrowErrno("Ошибка позиционирования", path);

  std::vector<uint8_t> chunk(std::min<size_t>(size, kTransferPiece));
  uint32_t written = 0;
  int idle_rounds = 0;
  while (written < size && !Terminated() && Connected()) {
    size_t piece = std::min<size_t>(size - written, chunk.size());
    size_t n = ReceiveSome(chunk.data(), piece, idle_rounds);
    if (n == 0) continue;
    if (!file.WriteAll(std::span(chunk.data(), n))) ThrowErrno("Ошибка записи файла", path);
    written += static_cast<uint32_t>(n);
  }
  return written;
}

uint32_t TDSSocket::ReceiveMessageData(const CommandBlock& send) {
  CheckSendCommand(send);
  return ReceiveToFile(send.name(), send.size() - send.offset(), send.offset());
}

void TDSSocket::DrainInput() {
  log_.Write(kLogInf, "Очистка буфера ...");
  if (!Connected() || !WaitFor(POLLIN, limits_.drain_wait_ms)) return;
  std::array<uint8_t, kDrainChunk> junk;
  // A peer that keeps sending would keep this loop going: the stop ends it.
  while (Connected() && !Terminated()) {
    ssize_t n = RetryOnEintr([&] { return ::recv(fd_, junk.data(), junk.size(), MSG_DONTWAIT); });
    if (n <= 0) break;  // nothing more now, the peer's FIN, or an error the next read reports
  }
}

size_t TDSSocket::ReceiveSome(uint8_t* dst, size_t max, int& idle_rounds) {
  // Data already there is read at once; the wait is only for an empty socket.
  ssize_t n = TryReceive(dst, max);
  if (n < 0 && WaitFor(POLLIN, limits_.receive_wait_ms)) n = TryReceive(dst, max);
  if (n > 0) {
    idle_rounds = 0;
    return static_cast<size_t>(n);
  }
  if (n == 0) {
    LogFinAndClose();
    return 0;
  }
  if (Terminated()) return 0;  // the wait ended on the stop: not an idle round
  if (++idle_rounds >= limits_.receive_idle_rounds) LogStallAndClose();
  return 0;
}

ssize_t TDSSocket::TryReceive(uint8_t* dst, size_t max) {
  ssize_t n = RetryOnEintr([&] { return ::recv(fd_, dst, max, MSG_DONTWAIT); });
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
  throw ErrnoError(errno, "Ошибка чтения из сокета", PeerAddress());
}

ssize_t TDSSocket::TrySend(const uint8_t* src, size_t max) {
  // MSG_NOSIGNAL: a closed peer is an error here, not a SIGPIPE.
  ssize_t n = RetryOnEintr([&] { return ::send(fd_, src, max, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
  throw ErrnoError(errno, "Ошибка записи в сокет", PeerAddress());
}

bool TDSSocket::WaitFor(short events, int timeout_ms) {
  if (fd_ < 0 || Terminated()) return false;
  pollfd p[2] = {{fd_, events, 0}, {stop_fd_.get(), POLLIN, 0}};
  int r = RetryOnEintr([&] { return ::poll(p, 2, timeout_ms); });
  if (r < 0) ThrowErrno("Ошибка ожидания сокета");
  return p[0].revents != 0;
}

size_t TDSSocket::PendingBytes() {
  int pending = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &pending) != 0) return 0;
  return static_cast<size_t>(std::max(pending, 0));
}

void TDSSocket::LogFinAndClose() {
  log_.Write(kLogErr, kFinText);
  Close();
}

void TDSSocket::LogStallAndClose() {
  log_.Write(kLogErr, kStallText);
  Close();
}

std::string TDSSocket::PeerAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "?";
  }
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace velt
