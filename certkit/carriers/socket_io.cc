/*
 * Provides blocking-style socket helpers built on non-blocking descriptors and poll, all bounded
 * by an absolute deadline. ConnectTcp and ConnectLocal create a non-blocking socket and share
 * FinishConnect. SendAll and ReceiveExactly loop over send or recv and wait with WaitFor before
 * each try, so one deadline taken by the caller spans the whole exchange. Port parsing, name
 * resolution and the texts of the negative transfer codes sit alongside.
 */
#include "certkit/carriers/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/error.h"

namespace velt::certkit::carriers {
namespace {

// Connection progress is looked at in steps of this many milliseconds.
constexpr int kStepMs = 100;

// Waits until `fd` is ready for `events`: 0, or kTimedOut when the deadline
// passes first, or -1 with errno when poll fails.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return kTimedOut;
    pollfd p{fd, events, 0};
    const int n = RetryOnEintr(
        [&] { return ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kStepMs))); });
    if (n < 0) return -1;
    // Any reported event, error or hang-up included, returns 0; the following send, recv or
    // SO_ERROR check reveals the failure.
    if (n > 0) return 0;
  }
}

// Finishes a connect started on the non-blocking `fd`.
int FinishConnect(UniqueFd fd, const sockaddr* address, socklen_t size, Clock::time_point deadline,
                  UniqueFd* out) {
  if (RetryOnEintr([&] { return ::connect(fd.get(), address, size); }) != 0) {
    // EINPROGRESS means the non-blocking connect is under way; EAGAIN is also let through to the
    // wait.
    if (errno != EINPROGRESS && errno != EAGAIN) return kConnectFailed;
    const int waited = WaitFor(fd.get(), POLLOUT, deadline);
    if (waited == kTimedOut) return kTimedOut;
    int error = 0;
    socklen_t len = sizeof error;
    if (waited != 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
      return kConnectFailed;
    if (error != 0) {
      // errno is set to the socket's own error so a caller that logs errno sees why the connect
      // failed.
      errno = error;
      return kConnectFailed;
    }
  }
  *out = std::move(fd);
  return 0;
}

}  // namespace

// Maps the negative transfer codes to fixed texts; -21 and -22 share a text, as do -23 and -24,
// and any other code gets the default text.
std::string_view TransferErrorText(int code) {
  switch (code) {
    case -10:
      return "Превышено время ожидания";
    case -11:
      return "Не установлено соединение";
    case -12:
      return "Неверно задан порт сервера";
    case -13:
      return "Неверная версия сокета";
    case -14:
      return "Неверно задан адрес сервера";
    case -15:
      return "Не выполнена инициализация сокета";
    case -16:
      return "Не удалось установить соединение";
    case -17:
      return "Неверно задано время ожидания";
    case -21:
    case -22:
      return "Ошибка при передаче данных";
    case -23:
    case -24:
      return "Ошибка при приеме данных";
    case -25:
      return "Ошибка при определении адреса";
    case -26:
      return "Ошибка протокола DirectTCP";
    case -27:
      return "Ошибка создания нити";
    default:
      return "Неопределенная ошибка";
  }
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars rejects a sign or a leading blank, and end must reach the end of the text, so "80x"
  // fails; leading zeros pass, so "080" gives 80; 0 and values above 65535 fail.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool IsDottedIpv4(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

std::optional<in_addr> ResolveIpv4(const std::string& host) {
  in_addr address{};
  // An embedded NUL would cut the name at c_str(), so it is refused.
  if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
  // A dotted address is taken as it stands, without a lookup.
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  // Only the first IPv4 result is used.
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

std::string DottedText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

int ConnectTcp(in_addr address, uint16_t port, Clock::time_point deadline, UniqueFd* out) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return kNoSocket;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = address;
  return FinishConnect(std::move(fd), reinterpret_cast<const sockaddr*>(&to), sizeof to, deadline,
                       out);
}

int ConnectLocal(const std::string& path, Clock::time_point deadline, UniqueFd* out) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // The size must leave room for the terminating zero that the zero-initialised `to` supplies.
  if (path.empty() || path.size() >= sizeof to.sun_path || path.find('\0') != std::string::npos)
    return kBadAddress;
  path.copy(to.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return kNoSocket;
  return FinishConnect(std::move(fd), reinterpret_cast<const sockaddr*>(&to), sizeof to, deadline,
                       out);
}

int SendAll(int fd, std::span<const uint8_t> data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    const int waited = WaitFor(fd, POLLOUT, deadline);
    if (waited == kTimedOut) return kTimedOut;
    if (waited != 0) return sent == 0 ? kNothingSent : kShortSend;
    const ssize_t n = RetryOnEintr(
        [&] { return ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // kNothingSent and kShortSend tell whether any byte left before the failure.
    if (n <= 0) return sent == 0 ? kNothingSent : kShortSend;
    sent += static_cast<size_t>(n);
  }
  return 0;
}

int ReceiveExactly(int fd, std::span<uint8_t> out, Clock::time_point deadline, size_t piece) {
  size_t got = 0;
  while (got < out.size()) {
    const int waited = WaitFor(fd, POLLIN, deadline);
    if (waited == kTimedOut) return kTimedOut;
    if (waited != 0) return got == 0 ? kNothingReceived : kShortReceive;
    const size_t want = std::min(piece, out.size() - got);
    const ssize_t n = RetryOnEintr([&] { return ::recv(fd, out.data() + got, want, 0); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // recv returning 0 means the peer closed the connection before `out` was filled.
    if (n <= 0) return got == 0 ? kNothingReceived : kShortReceive;
    got += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace velt::certkit::carriers
