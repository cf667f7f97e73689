// TdtDSGlobal: the global module of the service. It owns what lives for the
// whole run: the queue storage with its transport queues "OutQueue" and
// "InQueue", the translators, the connection to the node with its session
// thread, and the registries of client applications and monitors, which it
// tells about connection changes, crypto state and new messages.
//
// Everything here runs on the main thread (the loop's thread): creation,
// Connect/Disconnect, the registries, the posted messages 1034/1035, the end
// of a connection attempt (its worker posts it) and the end of a session
// (the session thread posts it). Worker threads never call client or
// monitor objects themselves, and the main thread never waits on the network.
#ifndef VELT_SERVICE_GLOBAL_MODULE_H_
#define VELT_SERVICE_GLOBAL_MODULE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/event_logging.h"
#include "platform/com/com_ptr.h"
#include "platform/error.h"
#include "platform/loop_timer.h"
#include "platform/message_loop.h"
#include "service/app_queue_watcher.h"
#include "service/config/local_ds_info.h"
#include "service/crypto/main_crypto.h"
#include "service/global_events.h"
#include "service/node_connection.h"
#include "service/protocol/ds_protocol.h"
#include "service/translators/income_translator.h"
#include "service/translators/outgoing_translator.h"
#include "storage/storage_interfaces.h"

namespace velt {

class TdtDSGlobal : public MessageTarget {
 public:
  struct Options {
    // One of the two waits of Close() for registered clients and monitors.
    std::chrono::milliseconds close_wait{10000};
    // Reconnection backoff under AutoConnect: from min, doubling with every
    // attempt, up to max; back to min only after a session got through
    // authorization.
    std::chrono::milliseconds reconnect_min{5000};
    std::chrono::milliseconds reconnect_max{300000};
    TSocketLimits socket_limits{};
    TSessionLimits session_limits{};
    TTranslatorLimits translator_limits{};
    // Application queues are also looked at this often, in case a commit
    // by another process went unnoticed (the watcher covers the rest).
    std::chrono::milliseconds app_queue_scan{30000};
    // The name the key container of KeysPath was made under; empty: the
    // service's one name (tests that load two participants' keys into one
    // process give each its own).
    std::string crypto_container_name;
  };

  // Creation in order: start line, storage factory, storage, "OutQueue" and
  // "InQueue", translators, and with AutoConnect the first connection
  // attempt (whose failure, once known, sets start_error()).
  // Failures are logged and the module runs without what is missing.
  // `in_queue_list_lock` guards the registry of application queues; the
  // host owns it.
  TdtDSGlobal(TLocalDSInfo& info, TEventLogging& system_log, MessageLoop& loop,
              TInterProcLock& in_queue_list_lock, Options options);
  TdtDSGlobal(TLocalDSInfo& info, TEventLogging& system_log, MessageLoop& loop,
              TInterProcLock& in_queue_list_lock)
      : TdtDSGlobal(info, system_log, loop, in_queue_list_lock, Options{}) {}
  // Destruction in order: Shutdown, the session and translators, the
  // queues and storage, Temp, the end line.
  ~TdtDSGlobal() override;
  TdtDSGlobal(const TdtDSGlobal&) = delete;
  TdtDSGlobal& operator=(const TdtDSGlobal&) = delete;

  // Registries. Registering a client replaces earlier entries of its key
  // (an empty key is ignored); registering a monitor moves it to the end.
  // Both throw the closing error once closing has begun.
  void RegisterClient(const std::string& key, IClientEvents* client);
  void RegisterMonitor(IMonitorEvents* monitor);
  void UnregisterClient(const std::string& key);
  // Removes the entry of `key` only while it is `client`'s: an object that
  // goes away must not drop the newer object registered under its names.
  void UnregisterClient(const std::string& key, IClientEvents* client);
  void UnregisterMonitor(IMonitorEvents* monitor);
  // The client registered under `key`; null when there is none.
  IClientEvents* FindClient(const std::string& key) const;

  // The outcome of a connection attempt, on the main thread: null when the
  // session has started, else the failure (its code the errno of a socket
  // failure, ECANCELED when Disconnect() ended the attempt).
  using ConnectDone = std::function<void(const Error* failure)>;

  // Starts opening the connection and returns at once: name resolution and
  // the connect run on a worker. When it finishes, the main thread starts
  // the session and raises the "connected" events, or raises the socket
  // error events, and then calls `done`. With a connection open `done` is
  // called at once; with an attempt pending it waits for that one. Throws
  // the closing error while closing and velt::Error when the storage is
  // missing (no events then).
  void Connect(ConnectDone done = {});
  // Ends the session and closes the connection, or cancels a pending
  // attempt; nothing when there is neither. Returns promptly.
  void Disconnect();
  bool connected() const { return session_ != nullptr; }
  bool connecting() const { return connector_ != nullptr; }
  // The registered client applications (delivery objects).
  int32_t client_count() const { return static_cast<int32_t>(clients_.size()); }

  // With ShowDlgNotSentMessages: counts "OutQueue" per sending application,
  // writes "_icnt.tmp" and returns the total; 0 otherwise.
  int CountUnsentMessages();
  // Sets ClosingFlag, tells everyone, and waits (twice at most) while a
  // monitor and a client are still registered.
  void Close();
  // Disconnect, CountUnsentMessages and Close, once: the host calls it
  // while the bus still serves the clients, the destructor otherwise.
  void Shutdown();

  void HandleMessage(uint32_t message, intptr_t a, intptr_t b) override;

  IQueueStorageFactory* storage_factory() const { return factory_.get(); }
  IQueueStorage* storage() const { return storage_.get(); }
  IMsgQueue* in_queue() const { return in_queue_.get(); }
  IMsgQueue* out_queue() const { return out_queue_.get(); }
  TIncomeTranslator* income_translator() const { return income_.get(); }
  TOutgoingTranslator* outgoing_translator() const { return outgoing_.get(); }
  // 0, or 0x8004040F once the connection attempt of the start (AutoConnect)
  // has failed, or when the key folder is configured and the crypto layer
  // did not start.
  int32_t start_error() const { return start_error_; }
  TEventLogging& comm_log() { return comm_log_; }
  // The crypto layer; null when the service runs without keys or its start
  // failed. Lives until the module goes, after every worker it handed out.
  TMainCrypto* main_crypto() const { return main_crypto_.get(); }

 private:
  static constexpr uint32_t kMsgSessionEnded = 1040;
  // a = the number of the attempt whose worker has finished.
  static constexpr uint32_t kMsgConnectDone = 1041;

  // Creates the main crypto when a key folder is configured, takes its
  // owner as DSName and runs its certificate check. A crypto layer that
  // cannot start leaves the service without connection (crypto_failed_).
  void StartCrypto();
  // Whether the start connects by itself (AutoConnect, or the crypto's
  // pending key or certificate change).
  bool ConnectsAtStart();
  void OpenStorage();
  ComPtr<IMsgQueue> OpenTransportQueue(const std::string& name);
  void StartTranslators();
  void CheckNotClosing() const;
  void OnSessionEnded();
  void OnConnectDone(intptr_t attempt);
  void TellConnectWaiters(const Error* failure);
  // The AutoConnect attempt; `at_start` for the one of the creation.
  void ConnectOrRetry(bool at_start);
  // Arms the reconnection with the current delay and doubles the delay.
  void ArmReconnect();
  void NotifyMonitorsConnect(int code, const std::string& text, const char* failure_text);
  void NotifyClientsConnection(int event, const std::string& text, const char* failure_text);
  void CleanTempDirectory();

  TLocalDSInfo& info_;
  TEventLogging& log_;
  MessageLoop& loop_;
  Options options_;
  TEventLogging comm_log_;
  TInterProcLock& in_queue_list_lock_;
  // Declared before everything that holds one of its workers, so that it is
  // destroyed after them.
  std::unique_ptr<TMainCrypto> main_crypto_;
  // The key folder is configured but the crypto layer did not start: the
  // service never falls back to the plain exchange, so it does not connect.
  bool crypto_failed_ = false;
  std::string crypto_failure_;
  ComPtr<IQueueStorageFactory> factory_;
  ComPtr<IQueueStorage> storage_;
  ComPtr<IMsgQueue> out_queue_;
  ComPtr<IMsgQueue> in_queue_;
  std::unique_ptr<TIncomeTranslator> income_;
  std::unique_ptr<TOutgoingTranslator> outgoing_;
  LoopTimer app_queue_scan_;
  std::unique_ptr<AppQueueWatcher> app_queue_watcher_;

  std::unique_ptr<TNodeConnector> connector_;  // the pending attempt
  intptr_t connect_attempt_ = 0;               // number of the latest attempt
  std::vector<ConnectDone> connect_waiters_;
  std::unique_ptr<TDSProtocol> session_;
  bool close_requested_ = false;
  bool shut_down_ = false;
  int32_t start_error_ = 0;
  std::vector<std::pair<std::string, IClientEvents*>> clients_;
  std::vector<IMonitorEvents*> monitors_;
  LoopTimer reconnect_timer_;
  std::chrono::milliseconds reconnect_delay_;
};

}  // namespace velt

#endif  // VELT_SERVICE_GLOBAL_MODULE_H_
