// TDSProtocol: the client side of one session with the delivery node, on
// its own thread. It identifies the client (identification documents with a
// CRC), completes the authorization exchange (its plain form while no crypto
// layer authenticates the session), then runs rounds of a receive step and a
// send step (TMessageTransfer) until the connection ends; with nothing to do
// it parks the connection ("WaitForNotify") and waits for the node's
// "Notify" or a message committed into the out queue.
//
// Owned by the global module: construct, Start(), and Stop() (or destroy)
// from the owning thread. A light error (EDSLightError) abandons only the
// current exchange; any other failure ends the session and is logged.
#ifndef VELT_SERVICE_PROTOCOL_DS_PROTOCOL_H_
#define VELT_SERVICE_PROTOCOL_DS_PROTOCOL_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/com/com_ptr.h"
#include "platform/unique_fd.h"
#include "service/config/local_ds_info.h"
#include "service/crypto/child_crypto.h"
#include "service/crypto/main_crypto.h"
#include "service/protocol/ds_socket.h"
#include "service/protocol/identity_info.h"
#include "service/protocol/message_transfer.h"
#include "storage/storage_interfaces.h"

namespace velt {

// How the idle wait is bounded (tests shorten it).
struct TSessionLimits {
  int idle_wait_ms = 20000;
};

class TDSProtocol : public TDSSocket {
 public:
  // Called on the session thread when the session has ended (any reason).
  using FinishedCallback = std::function<void(TDSProtocol&)>;

  // Takes the connected socket `fd`. Registers on the out queue and builds
  // the own document. On failure the socket is closed before the error
  // (EDSFatalError 1003 or 1007) is passed on, and the failure is logged.
  // With `crypto` (the service's main crypto, which outlives the session)
  // the session fills the crypto fields of its document, installs what the
  // node delivers and authenticates both sides with a crypto worker; these
  // steps reach the PKI library, so they run on the session thread. Without
  // it the session uses the plain exchange.
  TDSProtocol(int fd, TLocalDSInfo& info, TEventLogging& comm_log, IMsgQueue* in_queue,
              IMsgQueue* out_queue, TSocketLimits socket_limits = {},
              TSessionLimits session_limits = {}, TMainCrypto* crypto = nullptr);
  // Stops the session thread, then unregisters from the out queue.
  ~TDSProtocol() override;

  // Runs the session on a new thread; `on_finished` is called at its end.
  void Start(FinishedCallback on_finished = {});
  // Asks the session to end and waits for its thread. Every wait of the
  // session wakes on it, so this returns promptly whatever the node does.
  void Stop();
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // True once identification and authorization have succeeded.
  bool Authorized() const { return authorized_.load(std::memory_order_acquire); }

  // Kernel id of the session thread once it runs (0 before). The thread
  // runs a few nice steps below the one that called Start().
  int thread_id() const { return thread_id_.load(std::memory_order_acquire); }

  // Code of the failure that ended the session (0 when none did).
  int64_t end_code() const { return end_code_.load(); }
  // The node's identification document (valid after identification).
  const TIdentityInfo& node_document() const { return node_document_; }

  // Run when a pending certificate change completes on an idle connection;
  // the crypto layer switches the key container here. Set before Start().
  std::function<void()> key_container_switch;

 protected:
  void RunSession() override;

 private:
  class OutQueueListener;

  // The crypto steps of the construction, on the session thread: the
  // worker, the document's crypto fields, the key migration check.
  void PrepareCrypto();
  void Identify();
  void Authorize();
  // How the idle wait ended: a message committed into the out queue (and
  // nothing from the node), or anything else.
  enum class IdleEnd { kCommitted, kOther };
  using Clock = std::chrono::steady_clock;
  // How long an upload backlog may go without asking the node for messages.
  static constexpr std::chrono::milliseconds kReceiveAskDuringUpload{100};

  IdleEnd IdleWait();
  // Receives a command of the authorization stage; "BadCommand" and other
  // commands than `expected` throw.
  CommandBlock ReceiveAuthorizationCommand(uint8_t expected);
  std::vector<uint8_t> ReceiveData(uint32_t size, int error_code, const char* text);
  void SendWithData(uint8_t command, std::span<const uint8_t> data, int error_code,
                    const char* text);
  void SignalSendEvent();
  void ResetSendEvent();
  void PostStopService();

  TLocalDSInfo& info_;
  TMainCrypto* crypto_;
  // Made and released on the session thread (its calls reach the library).
  std::unique_ptr<TChildCrypto> crypto_worker_;
  ComPtr<IMsgQueue> in_queue_;
  ComPtr<IMsgQueue> out_queue_;
  TSessionLimits session_limits_;
  UniqueFd send_event_;  // eventfd: a message was committed into the out queue
  ComPtr<IQueueNotify> listener_;
  TIdentityInfo own_document_;
  TIdentityInfo node_document_;
  std::unique_ptr<TMessageTransfer> transfer_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> authorized_{false};
  std::atomic<int64_t> end_code_{0};
  std::atomic<int> thread_id_{0};
  FinishedCallback on_finished_;
};

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_DS_PROTOCOL_H_
