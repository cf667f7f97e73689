#include "service/protocol/ds_protocol.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "platform/com/com_object.h"
#include "platform/error.h"
#include "platform/worker_thread.h"
#include "service/config/service_errors.h"
#include "service/config/system_info.h"
#include "service/protocol/plain_authorization.h"
#include "service/protocol/protocol_errors.h"
#include "service/protocol/session_crypto.h"
#include "service/service_messages.h"

namespace velt {
namespace {

constexpr const char* kIdentificationText = "Идентификация не завершена";
constexpr const char* kAuthorizationText = "Авторизация не завершена";
// Larger announced documents or authorization data are refused rather than
// allocated: the real ones are a few kilobytes.
constexpr uint32_t kMaxExchangeData = 16u << 20;

std::string Joined(const std::string& a, const std::string& b) { return a + " : " + b; }

// The session yields to the service's main thread, which serves the
// applications and the console: it runs this many nice steps below it.
constexpr int kSessionNiceSteps = 3;
constexpr int kLowestNice = 19;
constexpr const char* kNotLoweredText = "Приоритет потока сессии не понижен: ";

// Lowers the calling thread only (nice is per thread on Linux). A failure
// leaves the session at the priority it has.
void LowerCallingThreadPriority(TEventLogging& log) {
  const auto tid = static_cast<id_t>(CurrentThreadId());
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, tid);
  if (own == -1 && errno != 0) {
    log.Write(kLogDbg, std::string(kNotLoweredText) + ErrnoError(errno, "getpriority").what());
    return;
  }
  if (::setpriority(PRIO_PROCESS, tid, std::min(own + kSessionNiceSteps, kLowestNice)) != 0)
    log.Write(kLogDbg, std::string(kNotLoweredText) + ErrnoError(errno, "setpriority").what());
}

}  // namespace

// Wakes the idle wait when a message is committed into the out queue.
class TDSProtocol::OutQueueListener final : public ComObject<IQueueNotify> {
 public:
  explicit OutQueueListener(TDSProtocol* owner) : owner_(owner) {}
  HRESULT MessageArrived(const std::string&) override {
    try {
      owner_->log().Write(kLogDbg, "OnNewMsgToSend event");
      owner_->SignalSendEvent();
    } catch (...) {
      // A listener that fails would be dropped; a lost log line must not do that.
    }
    return S_OK;
  }

 private:
  TDSProtocol* owner_;
};

TDSProtocol::TDSProtocol(int fd, TLocalDSInfo& info, TEventLogging& comm_log, IMsgQueue* in_queue,
                         IMsgQueue* out_queue, TSocketLimits socket_limits,
                         TSessionLimits session_limits, TMainCrypto* crypto)
    : TDSSocket(fd, comm_log, info.home() + "RawMsg", socket_limits),
      info_(info),
      crypto_(crypto),
      in_queue_(in_queue),
      out_queue_(out_queue),
      session_limits_(session_limits) {
  try {
    send_event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!send_event_)
      throw EDSFatalError(kErrSystemSocket,
                          Joined(ServiceErrorText(kErrSystemSocket), std::strerror(errno)));
    if (out_queue_) {
      listener_ = MakeComObject<OutQueueListener>(this);
      out_queue_->Advise(listener_.get());
    }
    TIdentityValues values;
    values.ds_name = info_.DSName();
    values.program_version = GetProgramVersion();
    values.protocol_name = TLocalDSInfo::kProtocolName;
    values.client_type = TLocalDSInfo::kClientTypeCode;
    values.os_name = OSKindName(GetOSKind());
    values.service_pack = GetServicePack();
    values.time_zone_hours = GetTimeZoneHours();
    time_t now = ::time(nullptr);
    localtime_r(&now, &values.local_time);
    if (own_document_.Build(values) != 0)
      throw EDSFatalError(kErrIdentityBuild,
                          Joined(ServiceErrorText(kErrIdentityBuild), own_document_.error_text()));
    transfer_ = std::make_unique<TMessageTransfer>(*this, info_, in_queue_.get(), out_queue_.get());
  } catch (const std::exception& e) {
    // Nothing may stay half-connected, and the queue must not keep calling
    // a listener whose owner is never finished: all of it goes before the
    // log line, which may fail itself.
    Close();
    if (out_queue_ && listener_) out_queue_->Unadvise(listener_.get());
    send_event_.reset();
    try {
      log().Write(kLogInf, e.what());
    } catch (...) {
      // The construction's own failure is the one to pass on.
    }
    throw;
  }
}

TDSProtocol::~TDSProtocol() {
  Stop();
  if (out_queue_ && listener_) out_queue_->Unadvise(listener_.get());
}

void TDSProtocol::Start(FinishedCallback on_finished) {
  on_finished_ = std::move(on_finished);
  thread_ = std::thread([this] {
    try {
      LowerCallingThreadPriority(log());
    } catch (...) {
      // A lost log line about it must not cost the session.
    }
    thread_id_.store(CurrentThreadId(), std::memory_order_release);
    try {
      Execute();
    } catch (...) {
      // RunSession logged it; Execute closed the socket.
    }
    try {
      crypto_worker_.reset();  // its release reaches the library: not on the main thread
    } catch (...) {
      // The session is over either way.
    }
    finished_.store(true, std::memory_order_release);
    if (on_finished_) on_finished_(*this);
  });
}

void TDSProtocol::Stop() {
  Terminate();  // wakes every wait of the session, the idle wait included
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TDSProtocol::SignalSendEvent() {
  if (!send_event_) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(send_event_.get(), &one, sizeof one);
}

void TDSProtocol::ResetSendEvent() {
  uint64_t value;
  [[maybe_unused]] ssize_t r = ::read(send_event_.get(), &value, sizeof value);
}

void TDSProtocol::PostStopService() {
  if (info_.loop != nullptr && info_.MainWindow != nullptr)
    info_.loop->Post(info_.MainWindow, kMsgStopService);
}

void TDSProtocol::RunSession() {
  try {
    PrepareCrypto();
    Identify();
    Authorize();
    authorized_.store(true, std::memory_order_release);
    // While an upload backlog drains, or after the idle wait ended for a
    // committed message alone, the node is not asked for messages before
    // every upload: it is asked when it said "Notify", once the backlog is
    // gone, and at least every kReceiveAskDuringUpload meanwhile.
    bool ask_node = true;
    Clock::time_point asked_at{};
    while (!Terminated() && Connected()) {
      try {
        // Cleared before the round, so a message committed during the round
        // keeps the event set and the idle wait returns at once.
        ResetSendEvent();
        const bool ask = ask_node || Clock::now() - asked_at >= kReceiveAskDuringUpload;
        bool received = false;
        if (ask) {
          received = transfer_->ReceiveStep();
          asked_at = Clock::now();
        }
        bool sent = transfer_->SendStep();
        ask_node = !sent || received || transfer_->TakeNotified();
        if (received || sent || !ask) continue;
        if (info_.ChangeCertificate()) {
          if (key_container_switch) key_container_switch();
          info_.SetChangeCertificate(false);
          PostStopService();
          break;
        }
        ask_node = IdleWait() != IdleEnd::kCommitted;
        // The node would have said "Notify" during the wait.
        asked_at = Clock::now();
      } catch (const EDSLightError& e) {
        ask_node = true;
        log().Write(kLogErr, std::string("(EDSLightError) ") + e.what());
        DrainInput();
      }
    }
  } catch (const EDSFatalError& e) {
    end_code_ = e.code();
    log().Write(kLogErr, std::string("(EDSFatalError) ") + e.what());
  } catch (const EDSLightError& e) {
    end_code_ = e.code();
    log().Write(kLogErr, std::string("(EDSLightError) ") + e.what());
  } catch (const ECryptoException& e) {
    end_code_ = e.code();
    log().Write(kLogErr, std::string("(") + e.ClassName() + ") " + e.what());
  } catch (const Error& e) {
    end_code_ = e.code() != 0 ? e.code() : int64_t{kErrUnformalized};
    log().Write(kLogErr, std::string("(Error) ") + e.what());
  } catch (const std::exception& e) {
    end_code_ = kErrUnformalized;
    log().Write(kLogErr, std::string("(Exception) ") + e.what());
  }
}

void TDSProtocol::SendWithData(uint8_t command, std::span<const uint8_t> data, int error_code,
                               const char* text) {
  if (!SendCommand(BuildCommand(command, static_cast<uint32_t>(data.size()), 0)) ||
      !SendBlock(data))
    throw EDSFatalError(error_code, text);
}

std::vector<uint8_t> TDSProtocol::ReceiveData(uint32_t size, int error_code, const char* text) {
  if (size > kMaxExchangeData) throw EDSFatalError(error_code, text);
  std::vector<uint8_t> data(size);
  if (ReceiveBlock(data) != size) throw EDSFatalError(error_code, text);
  return data;
}

void TDSProtocol::PrepareCrypto() {
  if (crypto_ == nullptr) return;
  crypto_worker_ = crypto_->CreateWorker();
  FillCryptoFields(*crypto_, own_document_, info_.NodeName(), info_.DSName(), log());
  // The replacement of a key of the provider's own algorithm needs the
  // change of the own certificate into a new key folder, which this
  // service does not do: the session goes on with the present key.
  if (crypto_->UsesOwnAlgorithm())
    log().Write(kLogErr,
                "Ключ требует замены (алгоритм 43553), но смена сертификата не поддерживается: "
                "запрос на замену ключа не отправлен");
}

void TDSProtocol::Identify() {
  log().Write(kLogInf, "Начат процесс идентификации...");
  std::string text = own_document_.ToText();
  log().Write(kLogDbg, own_document_.ToUtf8());
  std::vector<uint8_t> data(text.begin(), text.end());
  uint8_t crc[4];
  StoreBe32(crc, Crc32(data));
  data.insert(data.end(), std::begin(crc), std::end(crc));
  SendWithData(kCmdAuthorization, data, kErrIdentification, kIdentificationText);

  CommandBlock reply;
  if (!ReceiveCommand(reply)) throw EDSFatalError(kErrIdentification, kIdentificationText);
  if (reply.command() == kCmdBadCommand) {
    auto message = ReceiveData(reply.size(), kErrIdentification, kIdentificationText);
    log().Write(kLogErr, NodeText(message));
    throw EDSFatalError(kErrBadCommand, Joined(kIdentificationText, "BadCommand"));
  }
  if (reply.command() != kCmdAuthorization)
    throw EDSLightError(kErrUnexpectedCommand,
                        Joined(kIdentificationText, CommandName(reply.command())));
  const std::string bad_identity =
      Joined(ServiceErrorText(kErrBadIdentity), CommandName(kCmdAuthorization));
  if (reply.size() > kMaxExchangeData) throw EDSFatalError(kErrBadIdentity, bad_identity);
  auto answer = ReceiveData(reply.size(), kErrIdentification, kIdentificationText);
  // Four bytes at least: the CRC of an empty text; nothing reads before the buffer.
  if (answer.size() < 4) throw EDSFatalError(kErrBadIdentity, bad_identity);
  size_t body = answer.size() - 4;
  if (Crc32(std::span<const uint8_t>(answer.data(), body)) != LoadBe32(answer.data() + body))
    throw EDSFatalError(kErrBadIdentity, bad_identity);
  if (node_document_.FromText(std::span<const uint8_t>(answer.data(), body)) != 0)
    throw EDSFatalError(kErrBadIdentity, bad_identity);
  log().Write(kLogDbg, node_document_.ToUtf8());
  if (crypto_ != nullptr && InstallNodeDelivery(*crypto_, node_document_, log()) > 0)
    crypto_->CertificateCheck();
}

CommandBlock TDSProtocol::ReceiveAuthorizationCommand(uint8_t expected) {
  CommandBlock block;
  if (!ReceiveCommand(block)) throw EDSFatalError(kErrAuthorization, kAuthorizationText);
  if (block.command() == kCmdBadCommand) {
    if (block.size() < 1) throw EDSLightError(kErrBadCommand, kAuthorizationText);
    auto text = ReceiveData(block.size(), kErrAuthorization, kAuthorizationText);
    log().Write(kLogErr, NodeText(text));
    throw EDSLightError(kErrBadCommand, Joined(kAuthorizationText, "BadCommand"));
  }
  if (block.command() != expected)
    throw EDSLightError(kErrUnexpectedCommand,
                        Joined(kIdentificationText, CommandName(block.command())));
  return block;
}

void TDSProtocol::Authorize() {
  log().Write(kLogInf, "Начат процесс авторизации с использованием криптосистемы...");
  if (!SendCommand(BuildCommand(kCmdRequestAuthorization, 0, 0)))
    throw EDSFatalError(kErrAuthorization, kAuthorizationText);

  // The node's challenge, answered by the worker (or, in the plain form,
  // with ":" and the server text).
  CommandBlock challenge = ReceiveAuthorizationCommand(kCmdAuthorization);
  auto data = ReceiveData(challenge.size(), kErrAuthorization, kAuthorizationText);
  if (crypto_worker_) {
    data = crypto_worker_->ProcessAuthentication(data);
  } else {
    data.push_back(':');
    data.insert(data.end(), kPlainServerText.begin(), kPlainServerText.end());
  }
  SendWithData(kCmdAuthorization, data, kErrAuthorization, kAuthorizationText);

  // Our own challenge; the node must answer it.
  ReceiveAuthorizationCommand(kCmdRequestAuthorization);
  std::vector<uint8_t> own =
      crypto_worker_ ? crypto_worker_->BuildAuthentication()
                     : std::vector<uint8_t>(kPlainClientText.begin(), kPlainClientText.end());
  SendWithData(kCmdAuthorization, own, kErrAuthorization, kAuthorizationText);

  CommandBlock verdict = ReceiveAuthorizationCommand(kCmdAuthorization);
  auto answer = ReceiveData(verdict.size(), kErrAuthorization, kAuthorizationText);
  if (crypto_worker_) {
    // A valid MAC alone would take any holder of a certificate of the
    // network for the node: the answer must come from the configured node.
    crypto_worker_->VerifyAuthentication(answer, info_.NodeName());
    return;
  }
  std::string expected = std::string(kPlainClientText) + ":" + std::string(kPlainServerText);
  if (std::string(answer.begin(), answer.end()) != expected)
    throw EDSFatalError(kErrAuthorizationFailed, ServiceErrorText(kErrAuthorizationFailed));
}

TDSProtocol::IdleEnd TDSProtocol::IdleWait() {
  log().Write(kLogInf, "Режим ожидания сообщений ...");
  if (!SendCommand(BuildCommand(kCmdWaitForNotify, 0, 0))) return IdleEnd::kOther;
  // While reception backs off, the node's "Notify" cannot be answered yet:
  // the wait goes on until the back-off is over.
  const auto backoff = transfer_->ReceiveBackoffLeft();
  const bool backing_off = backoff.count() > 0;
  const Clock::time_point receive_due = Clock::now() + backoff;
  while (!Terminated() && Connected()) {
    int timeout_ms = session_limits_.idle_wait_ms;
    if (backing_off) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(receive_due - Clock::now());
      if (left.count() <= 0) return IdleEnd::kOther;
      timeout_ms = static_cast<int>(std::min<int64_t>(timeout_ms, left.count()));
    }
    pollfd fds[3] = {
        {send_event_.get(), POLLIN, 0}, {socket_fd(), POLLIN, 0}, {stop_fd(), POLLIN, 0}};
    int n = ::poll(fds, 3, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      log().Write(kLogErr, std::strerror(errno));
      return IdleEnd::kOther;
    }
    if (n == 0) continue;
    if (fds[2].revents != 0) return IdleEnd::kOther;  // stopped
    // The socket first: a "Notify" that came with the commit is not left
    // for a send exchange to skip.
    if (fds[0].revents & POLLIN && fds[1].revents == 0) {
      ResetSendEvent();
      return IdleEnd::kCommitted;
    }
    if (fds[1].revents != 0) {
      log().Write(kLogDbg, "There is a Notification from socket");
      CommandBlock block;
      if (ReceiveCommand(block) && block.command() != kCmdNotify)
        throw EDSLightError(kErrUnexpectedCommand,
                            Joined(kIdentificationText, CommandName(block.command())));
      if (backing_off && Connected()) continue;
      return IdleEnd::kOther;
    }
    log().Write(kLogErr, "Неизвестный результат ожидания: " + std::to_string(n));
    return IdleEnd::kOther;
  }
  return IdleEnd::kOther;
}

}  // namespace velt
