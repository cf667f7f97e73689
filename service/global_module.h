// TdtDSGlobal: the global module of the service. It owns what lives for the
// whole run: the queue storage with its transport queues "OutQueue" and
// "InQueue", the translators, the connection to the node with its session
// thread, and the registries of client applications and monitors, which it
// tells about connection changes, crypto state and new messages.
//
// Everything here runs on the main thread (the loop's thread): creation,
// Connect/Disconnect, the registries, the posted messages 1034/1035 and the
// end of a session (the session thread posts it). Worker threads never call
// client or monitor objects themselves.
#ifndef VELT_SERVICE_GLOBAL_MODULE_H_
#define VELT_SERVICE_GLOBAL_MODULE_H_

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/event_logging.h"
#include "platform/com/com_ptr.h"
#include "platform/loop_timer.h"
#include "platform/message_loop.h"
#include "service/app_queue_watcher.h"
#include "service/global_events.h"
#include "service/local_ds_info.h"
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
    // Reconnection backoff under AutoConnect: from min, doubling, up to max.
    std::chrono::milliseconds reconnect_min{5000};
    std::chrono::milliseconds reconnect_max{300000};
    TSocketLimits socket_limits{};
    TSessionLimits session_limits{};
    TTranslatorLimits translator_limits{};
    // Application queues are also looked at this often, in case a commit
    // by another process went unnoticed (the watcher covers the rest).
    std::chrono::milliseconds app_queue_scan{30000};
  };

  // Creation in order: start line, storage factory, storage, "OutQueue" and
  // "InQueue", translators, and with AutoConnect the first connection.
  // Failures are logged and the module runs without what is missing.
  // `in_queue_list_lock` guards the registry of application queues; the
  // host owns it.
  TdtDSGlobal(TLocalDSInfo& info, TEventLogging& system_log, MessageLoop& loop,
              TInterProcLock& in_queue_list_lock, Options options);
  TdtDSGlobal(TLocalDSInfo& info, TEventLogging& system_log, MessageLoop& loop,
              TInterProcLock& in_queue_list_lock)
      : TdtDSGlobal(info, system_log, loop, in_queue_list_lock, Options{}) {}
  // Destruction in order: Disconnect, CountUnsentMessages, Close, the
  // session and translators, the queues and storage, Temp, the end line.
  ~TdtDSGlobal() override;
  TdtDSGlobal(const TdtDSGlobal&) = delete;
  TdtDSGlobal& operator=(const TdtDSGlobal&) = delete;

  // Registries. Registering a client replaces earlier entries of its key
  // (an empty key is ignored); registering a monitor moves it to the end.
  // Both throw the closing error once closing has begun.
  void RegisterClient(const std::string& key, IClientEvents* client);
  void RegisterMonitor(IMonitorEvents* monitor);
  void UnregisterClient(const std::string& key);
  void UnregisterMonitor(IMonitorEvents* monitor);

  // Opens the connection and starts a session; nothing when one is open.
  // Throws the closing error while closing, velt::Error when the storage
  // is missing or the socket fails (after the error events).
  void Connect();
  // Ends the session and closes the connection; nothing when none is open.
  void Disconnect();
  bool connected() const { return session_ != nullptr; }

  // With ShowDlgNotSentMessages: counts "OutQueue" per sending application,
  // writes "_icnt.tmp" and returns the total; 0 otherwise.
  int CountUnsentMessages();
  // Sets ClosingFlag, tells everyone, and waits (twice at most) while a
  // monitor and a client are still registered.
  void Close();

  void HandleMessage(uint32_t message, intptr_t a, intptr_t b) override;

  IQueueStorageFactory* storage_factory() const { return factory_.get(); }
  IQueueStorage* storage() const { return storage_.get(); }
  IMsgQueue* in_queue() const { return in_queue_.get(); }
  IMsgQueue* out_queue() const { return out_queue_.get(); }
  TIncomeTranslator* income_translator() const { return income_.get(); }
  TOutgoingTranslator* outgoing_translator() const { return outgoing_.get(); }
  // 0, or 0x8004040F when the connection attempt of the start failed.
  int32_t start_error() const { return start_error_; }
  TEventLogging& comm_log() { return comm_log_; }

 private:
  static constexpr uint32_t kMsgSessionEnded = 1040;

  void OpenStorage();
  ComPtr<IMsgQueue> OpenTransportQueue(const std::string& name);
  void StartTranslators();
  void CheckNotClosing() const;
  void OnSessionEnded();
  void ConnectOrRetry();
  void NotifyMonitorsConnect(int code, const std::string& text, const char* failure_text);
  void NotifyClientsConnection(int event, const std::string& text, const char* failure_text);
  void CleanTempDirectory();

  TLocalDSInfo& info_;
  TEventLogging& log_;
  MessageLoop& loop_;
  Options options_;
  TEventLogging comm_log_;
  TInterProcLock& in_queue_list_lock_;

  ComPtr<IQueueStorageFactory> factory_;
  ComPtr<IQueueStorage> storage_;
  ComPtr<IMsgQueue> out_queue_;
  ComPtr<IMsgQueue> in_queue_;
  std::unique_ptr<TIncomeTranslator> income_;
  std::unique_ptr<TOutgoingTranslator> outgoing_;
  LoopTimer app_queue_scan_;
  std::unique_ptr<AppQueueWatcher> app_queue_watcher_;

  std::unique_ptr<TDSProtocol> session_;
  bool close_requested_ = false;
  int32_t start_error_ = 0;
  std::vector<std::pair<std::string, IClientEvents*>> clients_;
  std::vector<IMonitorEvents*> monitors_;
  LoopTimer reconnect_timer_;
  std::chrono::milliseconds reconnect_delay_;
};

}  // namespace velt

#endif  // VELT_SERVICE_GLOBAL_MODULE_H_
