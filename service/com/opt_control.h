// DSOptControl: the management object of the service, used by the console.
// Its configuration properties read and write DS3.ini at once; its
// operations open and close the node connection, report counters, queues,
// logs and the crypto state, and stop the service. With an event sink
// connected it is a monitor: the global module tells it about connection
// changes, the crypto state and the shutdown, and it fires OnConnect and
// OnChangeStatus to that sink.
//
// Every member runs on the service's main thread. The object keeps no
// configuration of its own: the file is shared with the console and the
// other objects.
#ifndef VELT_SERVICE_COM_OPT_CONTROL_H_
#define VELT_SERVICE_COM_OPT_CONTROL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_logging.h"
#include "platform/com/com_ptr.h"
#include "platform/unique_fd.h"
#include "service/com/automation_object.h"
#include "service/com/type_library.h"
#include "service/config/local_ds_info.h"
#include "service/global_events.h"
#include "service/global_module.h"
#include "storage/storage_interfaces.h"

namespace velt {

class TDSOptControl final : public AutomationObject, public IMonitorEvents {
 public:
  // What the object works with; all of it outlives the object.
  struct Context {
    TLocalDSInfo& info;
    TdtDSGlobal& global;
    TEventLogging& system_log;
    // The number of applications registered in the global module; without
    // it GetClientCount fails with a clear text.
    std::function<int32_t()> client_count;
  };

  // GetLog returns at most this many bytes; a larger log is refused.
  static constexpr size_t kMaxLogSize = 16 * 1024 * 1024;
  // GetLogFrom reads and returns at most this many bytes of a log.
  static constexpr size_t kMaxLogChunk = 1024 * 1024;
  // GetLogFrom: this system's extension, beside the published members.
  static constexpr int kGetLogFromDispid = kFirstExtensionDispid;

  explicit TDSOptControl(Context context);
  // Leaves the monitor list.
  ~TDSOptControl() override;
  TDSOptControl(const TDSOptControl&) = delete;
  TDSOptControl& operator=(const TDSOptControl&) = delete;

  // Configuration (DS3.ini, no closing check).
  std::string DSClientName() const;
  void SetDSClientName(const std::string& v);
  std::string NodeName() const;
  void SetNodeName(const std::string& v);
  int32_t DSPort() const;
  void SetDSPort(int32_t v);
  std::string DSIPAdress() const;
  void SetDSIPAdress(const std::string& v);
  std::string DNSName() const;
  void SetDNSName(const std::string& v);
  bool ProxyUse() const;
  void SetProxyUse(bool v);
  std::string ProxyIPAdress() const;
  void SetProxyIPAdress(const std::string& v);
  int32_t ProxyPort() const;
  void SetProxyPort(int32_t v);
  // Gains a trailing "/" when not empty.
  std::string KeyPath() const;
  void SetKeyPath(const std::string& v);
  bool ShowDlgNotSentMessages() const;
  void SetShowDlgNotSentMessages(bool v);
  bool ChangeCertificate() const;
  void SetChangeCertificate(bool v);

  // Fixed and derived; without a crypto layer the crypto values are empty.
  // They come from what the main crypto keeps, never from the library.
  // "<home>/Logs/".
  std::string LogPath() const;
  // ResOK, ResLightError or ResFatalError for the main crypto's state;
  // ResFatalError without a crypto layer (or before any check); the closing
  // error during shutdown.
  int32_t CryptoStatus() const;
  bool IsOnlineLib() const;  // closing check
  bool IsRegister() const;
  std::string CryptoLibVersion() const;
  std::string OwnerName() const;
  // notBefore, notAfter, CRLFrom, CRLTo, CA_From, CA_To in this order.
  enum class CryptoDateKind { kOwnFrom, kOwnTo, kCrlFrom, kCrlTo, kCaFrom, kCaTo };
  // "dd.mm.yyyy hh:nn:ss" in local time; the zero date for a date the
  // check did not give; empty without a crypto layer.
  std::string CryptoDate(CryptoDateKind kind) const;

  // Operations (closing check unless said otherwise).
  void Connect();
  void Disconnect();
  // `log_name` is "<folder>/<yyyymmdd>.log" below LogPath; "" when the file
  // does not exist. Anything else, a symbolic link on the way, a file that
  // is not regular or larger than kMaxLogSize is refused (velt::Error).
  std::string GetLog(const std::string& log_name);
  // Our extension for following a log: the part of `log_name` (named as for
  // GetLog) from byte `offset`, at most kMaxLogChunk bytes of whole lines
  // (a line longer than that comes in pieces cut between characters; a last
  // line without its end is left for a later call), and in `next_offset`
  // where the next call goes on. A file shorter than `offset`, or none, is
  // taken as new: served from its start ("" and 0 when there is none).
  // Refuses a negative offset and what GetLog refuses but the size.
  std::string GetLogFrom(const std::string& log_name, int64_t offset, int64_t* next_offset);
  int32_t GetSentMsgCount();
  int32_t GetReceivedMsgCount();
  // The start of the current connection, "dd.mm.yyyy hh:nn:ss" local time;
  // "30.12.1899 00:00:00" when not connected.
  std::string GetTimeWorking();
  // The same as days since 1899-12-30 (local time), 0 when not connected.
  double GetTimeWorkingExt();
  bool IsOnline();
  // The message count of the first storage queue named `queue_name`
  // ignoring case, 0 when none is; storage failures are logged, not thrown.
  // Queues are listed by a storage object opened for the call, in the order
  // of their names ignoring case.
  int32_t GetQuereMessageCount(const std::string& queue_name);
  // "\r\n<name>" for every storage queue, in that order; "" (logged) on a
  // storage failure.
  std::string GetAllQueres();
  void SetCryptoSRVName(const std::string& v);
  std::string GetCryptoSrvName();
  void SetCryptoSRVAppName(const std::string& v);
  std::string GetCryptoSrvAppName();
  void SetCryptoSRVSession(const std::string& v);
  std::string GetCryptoSrvSession();
  int32_t GetClientCount();
  std::string GetDSVersion();
  // Asks the host to stop (message 1036); works while closing.
  void ForceExit();

  // AutomationObject.
  const InterfaceInfo& Interface() const override;
  const InterfaceInfo* Events() const override;
  AutoValue Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                   std::vector<AutoValue>& out) override;
  // A sink makes the object a monitor (closing check); null ends that and
  // never fails.
  void SetEventSink(EventSink* sink) override;
  // Every property put, and the operations that steer the connection, the
  // crypto server or the service, or read its logs.
  bool NeedsAdmin(int dispid, InvokeKind kind) const override;
  // Connect answers when the connection is open or the attempt has failed,
  // with the failure; the attempt itself runs off the main thread.
  bool FinishesLater(int dispid, InvokeKind kind) const override;
  void InvokeLater(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                   MemberDone done) override;

  // IMonitorEvents (the global module, main thread).
  void OnConnect(int code, const std::string& text) override;
  void OnChangeStatus(int code, const std::string& text) override;

 private:
  void CheckNotClosing() const;
  // The log file `log_name` open for reading and its size; an empty fd when
  // it (or the log root, or its folder) does not exist. Refuses what GetLog
  // refuses but the size, naming `member`.
  UniqueFd OpenLog(std::string_view member, const std::string& log_name, uint64_t* size) const;
  std::vector<std::string> QueueNames(ComPtr<IQueueStorage>* storage);

  Context context_;
  EventSink* sink_ = nullptr;
};

}  // namespace velt

#endif  // VELT_SERVICE_COM_OPT_CONTROL_H_
