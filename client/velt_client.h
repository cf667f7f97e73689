// libveltclient: the delivery service's automation objects for C++
// programs, spoken over D-Bus exactly as any application speaks them.
//
//   auto bus = velt::client::Connect();
//   velt::client::DeliverySubSystem3 ds(bus);
//   ds.AppRegistration("AppA", "1");
//   velt::client::Message m(bus);
//   m.SetRecipient({"C=KZ;O=BANK;CN=B", "AppB", "1"});
//   ...
//   ds.PutMessageBin(m);
//
// Every object belongs to this connection and is released with its C++
// object (or by the service when the connection goes). Failures the
// service reports arrive as ServiceError with its HRESULT and text.
// Events run on the connection's own thread.
#ifndef VELT_CLIENT_VELT_CLIENT_H_
#define VELT_CLIENT_VELT_CLIENT_H_

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct sd_bus_message;

namespace velt::client {

class ServiceError : public std::runtime_error {
 public:
  ServiceError(int32_t hresult, const std::string& text)
      : std::runtime_error(text), hresult_(hresult) {}
  int32_t hresult() const { return hresult_; }

 private:
  int32_t hresult_;
};

struct ParticipantInfo {
  std::string Name;
  std::string Application;
  std::string AppInstance;
  bool operator==(const ParticipantInfo&) const = default;
};

struct DSInfo {
  std::string ClientName;
  std::string ClientVer;
  int32_t ClientStatus = 0;
  std::string ProblemDesc;
};

// A connection to the service, by the service's own rule: the bus of
// VELT_BUS_ADDRESS when set, else the system bus when `system_bus` or when
// the service is installed here (its unit exists), else the session bus.
class Connection {
 public:
  // Throws ServiceError naming the bus when it or the service is not there.
  static std::shared_ptr<Connection> Open(bool system_bus = false);
  // The bus at `address` (tests, tools with an explicit address).
  static std::shared_ptr<Connection> OpenAt(const std::string& address);
  // The system bus, whatever VELT_BUS_ADDRESS says.
  static std::shared_ptr<Connection> OpenSystem();
  // The system bus of another machine through ssh ("[user@]machine", as
  // ssh takes it); the same errors as Open, and ServiceError E_INVALIDARG
  // for a host that is not such a name.
  static std::shared_ptr<Connection> OpenRemote(const std::string& host);
  // Whether `host` is "[user@]machine" of letters, digits, '.', '-', '_'
  // (and ':' in the machine), not starting with '-'.
  static bool ValidRemoteHost(const std::string& host);
  ~Connection();

  sdbus::IConnection& bus() { return *bus_; }
  const std::string& service() const { return service_; }  // its unique name
  const std::string& description() const { return description_; }

  // The path of a new instance of `clsid`.
  std::string CreateInstance(const std::string& clsid);

 private:
  Connection() = default;
  static std::shared_ptr<Connection> Finish(std::shared_ptr<Connection> c);
  std::unique_ptr<sdbus::IConnection> bus_;
  std::string service_;
  std::string description_;
};

inline std::shared_ptr<Connection> Connect(bool system_bus = false) {
  return Connection::Open(system_bus);
}

// One object of the service owned by this client.
class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Object(Object&&) = default;
  virtual ~Object();

  const std::string& path() const { return path_; }

  // Late-bound: the member `dispid` with its [in] arguments; a property
  // read with none, written with one. Returns the result and the [out]
  // values.
  std::pair<sdbus::Variant, std::vector<sdbus::Variant>> Invoke(
      int32_t dispid, const std::vector<sdbus::Variant>& args);
  std::vector<int32_t> GetIDsOfNames(const std::vector<std::string>& names);

  // What writes a raw call's arguments or reads its reply (CallRaw).
  using RawWriter = std::function<void(sd_bus_message*)>;
  // A failed raw call (sd-bus's negative result) as ServiceError naming `what`.
  static void CheckRawCall(int r, const char* what);

 protected:
  Object(std::shared_ptr<Connection> connection, std::string path, std::string interface);

  // A call of a member of the object's interface; errors become
  // ServiceError.
  template <typename... Results, typename... Args>
  auto Call(const std::string& member, const Args&... args) {
    return Guard([&] {
      if constexpr (sizeof...(Results) == 0) {
        proxy_->callMethod(member).onInterface(interface_).withArguments(args...);
      } else if constexpr (sizeof...(Results) == 1) {
        std::tuple_element_t<0, std::tuple<Results...>> result;
        proxy_->callMethod(member)
            .onInterface(interface_)
            .withArguments(args...)
            .storeResultsTo(result);
        return result;
      } else {
        std::tuple<Results...> results;
        std::apply(
            [&](auto&... r) {
              proxy_->callMethod(member)
                  .onInterface(interface_)
                  .withArguments(args...)
                  .storeResultsTo(r...);
            },
            results);
        return results;
      }
    });
  }
  template <typename T>
  T Get(const std::string& property) {
    return Guard([&] { return proxy_->getProperty(property).onInterface(interface_).get<T>(); });
  }
  template <typename T>
  void Set(const std::string& property, const T& value) {
    Guard([&] { proxy_->setProperty(property).onInterface(interface_).toValue(value); });
  }
  void CallCommon(const std::string& member);
  // Members whose byte array is the point of the call: the array is
  // appended and read as one block (sdbus-c++ would carry it element by
  // element). CallWithBytes passes `bytes` as the one argument;
  // CallForBytes reads the array that opens the reply and, when `rest` is
  // given, the int64 after it.
  void CallWithBytes(const std::string& member, std::span<const uint8_t> bytes);
  std::vector<uint8_t> CallForBytes(const std::string& member, int64_t* rest = nullptr);
  // A call of `member` whose arguments `append` writes and whose reply
  // `read` reads, on the raw messages (byte arrays as one block, as above);
  // it waits up to `timeout_usec` (0: the bus's default). Failures of the
  // service and of the raw calls become ServiceError.
  void CallRaw(const std::string& member, const RawWriter& append, const RawWriter& read,
               uint64_t timeout_usec = 0);

  template <typename Body>
  static auto Guard(Body&& body) {
    try {
      return body();
    } catch (const sdbus::Error& e) {
      ThrowServiceError(e);
    }
  }
  [[noreturn]] static void ThrowServiceError(const sdbus::Error& e);

  std::shared_ptr<Connection> connection_;
  std::string path_;
  std::string interface_;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

// VELT3Message.
class Message : public Object {
 public:
  explicit Message(std::shared_ptr<Connection> connection);
  // Takes over an object the service handed to this client.
  Message(std::shared_ptr<Connection> connection, std::string path);

  std::string MsgVer() { return Get<std::string>("MsgVer"); }
  void SetMsgVer(const std::string& v) { Set("MsgVer", v); }
  std::string MsgUUID() { return Get<std::string>("MsgUUID"); }
  void SetMsgUUID(const std::string& v) { Set("MsgUUID", v); }
  uint8_t MsgPriority() { return Get<uint8_t>("MsgPriority"); }
  void SetMsgPriority(uint8_t v) { Set("MsgPriority", v); }
  int32_t ShouldNotify() { return Get<int32_t>("ShouldNotify"); }
  void SetShouldNotify(int32_t v) { Set("ShouldNotify", v); }
  std::string CreateTime() { return Get<std::string>("CreateTime"); }
  void SetCreateTime(const std::string& v) { Set("CreateTime", v); }
  ParticipantInfo Sender() { return FromStruct(Get<Participant>("Sender")); }
  void SetSender(const ParticipantInfo& v) { Set("Sender", ToStruct(v)); }
  ParticipantInfo Recipient() { return FromStruct(Get<Participant>("Recipient")); }
  void SetRecipient(const ParticipantInfo& v) { Set("Recipient", ToStruct(v)); }
  std::string DocVer() { return Get<std::string>("DocVer"); }
  void SetDocVer(const std::string& v) { Set("DocVer", v); }
  std::string DocType() { return Get<std::string>("DocType"); }
  void SetDocType(const std::string& v) { Set("DocType", v); }
  std::string DocID() { return Get<std::string>("DocID"); }
  void SetDocID(const std::string& v) { Set("DocID", v); }
  bool Signed() { return Get<bool>("Signed"); }
  void SetSigned(bool v) { Set("Signed", v); }
  bool Crypted() { return Get<bool>("Crypted"); }
  void SetCrypted(bool v) { Set("Crypted", v); }
  uint8_t Compressed() { return Get<uint8_t>("Compressed"); }
  void SetCompressed(uint8_t v) { Set("Compressed", v); }
  int64_t Size() { return Get<int64_t>("Size"); }
  void SetSize(int64_t v) { Set("Size", v); }
  bool Hugememory() { return Get<bool>("Hugememory"); }

  std::vector<std::string> GetRouteInfo() { return Call<std::vector<std::string>>("GetRouteInfo"); }
  void SetMsgData(std::span<const uint8_t> data) { CallWithBytes("SetMsgData", data); }
  std::vector<uint8_t> GetMsgData() { return CallForBytes("GetMsgData"); }
  void SetExternalSing(const std::vector<uint8_t>& data) { Call("SetExternalSing", data); }
  std::vector<uint8_t> GetExternalSing() { return Call<std::vector<uint8_t>>("GetExternalSing"); }
  void SetRouteInfo(const std::vector<uint8_t>& data) { Call("SetRouteInfo", data); }
  void EnterMessageMapping(int64_t size) { Call("EnterMessageMapping", size); }
  void WriteMessageBuffMapping(std::span<const uint8_t> buff) {
    CallWithBytes("WriteMessageBuffMapping", buff);
  }
  void SetMsgDataEx() { Call("SetMsgDataEx"); }
  int64_t EnterReadSession() { return Call<int64_t>("EnterReadSession"); }
  // The next block and the bytes left after it.
  std::pair<std::vector<uint8_t>, int64_t> ReadMessageBuffMapping() {
    int64_t rest = 0;
    std::vector<uint8_t> buff = CallForBytes("ReadMessageBuffMapping", &rest);
    return {std::move(buff), rest};
  }
  void ReleaseReadSession() { Call("ReleaseReadSession"); }
  void LeaveMessageMapping() { Call("LeaveMessageMapping"); }

 private:
  using Participant = sdbus::Struct<std::string, std::string, std::string>;
  static Participant ToStruct(const ParticipantInfo& p) {
    return Participant(p.Name, p.Application, p.AppInstance);
  }
  static ParticipantInfo FromStruct(const Participant& s) {
    return {std::get<0>(s), std::get<1>(s), std::get<2>(s)};
  }
};

// DeliverySubSystem3.
class DeliverySubSystem3 : public Object {
 public:
  struct Events {
    std::function<void(int32_t in_box)> on_new_message;
    std::function<void(int32_t code, const std::string& text)> on_connection;
    std::function<void(int32_t status, const std::string& text)> on_change_status;
  };

  explicit DeliverySubSystem3(std::shared_ptr<Connection> connection);

  // Connects `events` (one sink per object); they run on the connection's
  // thread.
  void Advise(Events events);
  void Unadvise();

  void AppRegistration(const std::string& app_name, const std::string& instance_id) {
    Call("AppRegistration", app_name, instance_id);
  }
  DSInfo GetDSInfo();
  // Returns once the connection to the node is open; ServiceError with the
  // reason when the attempt fails. Needs the group velt-admin.
  void InitConnection() { Call("InitConnection"); }
  void DeInitConnection(int32_t mode) { Call("DeInitConnection", mode); }
  Message GetMessageBin() { return TakeMessage(Call<sdbus::ObjectPath>("GetMessageBin")); }
  Message GetMessageBinEx() { return TakeMessage(Call<sdbus::ObjectPath>("GetMessageBinEx")); }
  void PutMessageBin(const Message& m) { Call("PutMessageBin", sdbus::ObjectPath(m.path())); }
  int32_t InBoxMessages() { return Get<int32_t>("InBoxMessages"); }
  int32_t OutBoxMessages() { return Get<int32_t>("OutBoxMessages"); }
  std::string StartTransaction() { return Call<std::string>("StartTransaction"); }
  void CommitTransaction(const std::string& id) { Call("CommitTransaction", id); }
  void RollBackTransaction(const std::string& id) { Call("RollBackTransaction", id); }
  bool InTransaction(const std::string& id) { return Call<bool>("InTransaction", id); }
  void PutMessageBinTrans(const std::string& id, const Message& m) {
    Call("PutMessageBinTrans", id, sdbus::ObjectPath(m.path()));
  }
  Message GetMessageBinTrans(const std::string& id) {
    return TakeMessage(Call<sdbus::ObjectPath>("GetMessageBinTrans", id));
  }
  Message GetMessageBinTransEx(const std::string& id) {
    return TakeMessage(Call<sdbus::ObjectPath>("GetMessageBinTransEx", id));
  }
  ParticipantInfo GetCryptoSrvName();

  // Bodies through file descriptors, an extension of this system for
  // Linux clients beside the members above: the service reads a put's body
  // from a regular file or memfd the client opened, and writes a get's
  // body into one, on a worker, and answers when the bytes are stored or
  // written. `fd` stays the caller's (the bus carries a duplicate); a put
  // reads it from its start whatever its position, a get writes it from
  // its start and leaves it the body's length.
  //
  // Whether the service offers the descriptor members (asked once).
  bool OffersDescriptors();
  void PutMessageBinFd(const Message& m, int fd);
  void PutMessageBinTransFd(const std::string& id, const Message& m, int fd);
  Message GetMessageBinFd(int fd);
  Message GetMessageBinTransFd(const std::string& id, int fd);
  // The same with a service that does not offer them: the body goes
  // through the mapping members (EnterMessageMapping ... LeaveMessageMapping
  // around the put; GetMessageBin(Trans)Ex and a read session for a get).
  void PutMessageBinFromFile(Message& m, int fd);
  void PutMessageBinTransFromFile(const std::string& id, Message& m, int fd);
  Message GetMessageBinToFile(int fd);
  Message GetMessageBinTransToFile(const std::string& id, int fd);

  int32_t GetOutCountFilter(const std::string& dname, const std::string& app,
                            const std::string& instance) {
    return Call<int32_t>("GetOutCountFilter", dname, app, instance);
  }

 private:
  Message TakeMessage(const sdbus::ObjectPath& path) { return Message(connection_, path); }
  // A call of a member that moves a whole body: it waits as long as the
  // copy takes, not the bus's default of 25 seconds.
  template <typename... Args>
  sdbus::MethodReply CallLong(const std::string& member, const Args&... args) {
    return Guard([&] {
      sdbus::MethodCall call = proxy_->createMethodCall(interface_, member);
      (call << ... << args);
      return proxy_->callMethod(call, kLongCallTimeoutUsec);
    });
  }
  static constexpr uint64_t kLongCallTimeoutUsec = uint64_t{3600} * 1000 * 1000;
  std::optional<bool> offers_descriptors_;
  bool events_registered_ = false;
  std::shared_ptr<Events> events_;
};

// DSOptControl: the service's options, counters, queues, logs and the
// connection to the node, for operators' tools. Monitor events run on the
// connection's thread.
class DSOptControl : public Object {
 public:
  struct Events {
    // The MonitorEvents code (evmConnecting ...) and its text.
    std::function<void(int32_t code, const std::string& text)> on_connect;
    std::function<void(int32_t code, const std::string& text)> on_change_status;
  };

  explicit DSOptControl(std::shared_ptr<Connection> connection);

  // Connects `events` (one sink per object): the object becomes a monitor.
  void Advise(Events events);
  void Unadvise();

  std::string DSClientName() { return Get<std::string>("DSClientName"); }
  void SetDSClientName(const std::string& v) { Set("DSClientName", v); }
  std::string NodeName() { return Get<std::string>("NodeName"); }
  void SetNodeName(const std::string& v) { Set("NodeName", v); }
  int32_t DSPort() { return Get<int32_t>("DSPort"); }
  void SetDSPort(int32_t v) { Set("DSPort", v); }
  std::string DSIPAdress() { return Get<std::string>("DSIPAdress"); }
  void SetDSIPAdress(const std::string& v) { Set("DSIPAdress", v); }
  std::string DNSName() { return Get<std::string>("DNSName"); }
  void SetDNSName(const std::string& v) { Set("DNSName", v); }
  bool ProxyUse() { return Get<bool>("ProxyUse"); }
  void SetProxyUse(bool v) { Set("ProxyUse", v); }
  std::string ProxyIPAdress() { return Get<std::string>("ProxyIPAdress"); }
  void SetProxyIPAdress(const std::string& v) { Set("ProxyIPAdress", v); }
  int32_t ProxyPort() { return Get<int32_t>("ProxyPort"); }
  void SetProxyPort(int32_t v) { Set("ProxyPort", v); }
  bool ShowKeyPath() { return Get<bool>("ShowKeyPath"); }
  void SetShowKeyPath(bool v) { Set("ShowKeyPath", v); }
  std::string KeyPath() { return Get<std::string>("KeyPath"); }
  void SetKeyPath(const std::string& v) { Set("KeyPath", v); }
  std::string LogPath() { return Get<std::string>("LogPath"); }
  void SetLogPath(const std::string& v) { Set("LogPath", v); }
  int32_t CryptoStatus() { return Get<int32_t>("CryptoStatus"); }
  std::string notBefore() { return Get<std::string>("notBefore"); }
  std::string notAfter() { return Get<std::string>("notAfter"); }
  std::string CRLFrom() { return Get<std::string>("CRLFrom"); }
  std::string CRLTo() { return Get<std::string>("CRLTo"); }
  std::string CA_From() { return Get<std::string>("CA_From"); }
  std::string CA_To() { return Get<std::string>("CA_To"); }
  std::string CryptoLibVersion() { return Get<std::string>("CryptoLibVersion"); }
  std::string OwnerName() { return Get<std::string>("OwnerName"); }
  bool IsRegister() { return Get<bool>("IsRegister"); }
  bool IsOnlineLib() { return Get<bool>("IsOnlineLib"); }
  bool ShowDlgNotSentMessages() { return Get<bool>("ShowDlgNotSentMessages"); }
  void SetShowDlgNotSentMessages(bool v) { Set("ShowDlgNotSentMessages", v); }
  bool ChangeCertificate() { return Get<bool>("ChangeCertificate"); }
  void SetChangeCertificate(bool v) { Set("ChangeCertificate", v); }

  // As DeliverySubSystem3::InitConnection.
  void Connect() { Call("Connect"); }
  void Disconnect() { Call("Disconnect"); }
  std::string GetLog(const std::string& log_name) { return Call<std::string>("GetLog", log_name); }
  // This system's extension, not in the published library: at most 1 MiB
  // of whole lines of `log_name` from byte `offset`, and the offset the next
  // call goes on from (a file shorter than `offset` is read from its
  // start). A service without it answers with
  // "org.freedesktop.DBus.Error.UnknownMethod".
  std::pair<std::string, int64_t> GetLogFrom(const std::string& log_name, int64_t offset) {
    auto [text, next] = Call<std::string, int64_t>("GetLogFrom", log_name, offset);
    return {std::move(text), next};
  }
  int32_t GetSentMsgCount() { return Call<int32_t>("GetSentMsgCount"); }
  int32_t GetReceivedMsgCount() { return Call<int32_t>("GetReceivedMsgCount"); }
  std::string GetTimeWorking() { return Call<std::string>("GetTimeWorking"); }
  double GetTimeWorkingExt() { return Call<double>("GetTimeWorkingExt"); }
  bool IsOnline() { return Call<bool>("IsOnline"); }
  int32_t GetQuereMessageCount(const std::string& queue_name) {
    return Call<int32_t>("GetQuereMessageCount", queue_name);
  }
  // Every queue name preceded by CR LF.
  std::string GetAllQueres() { return Call<std::string>("GetAllQueres"); }
  void SetCryptoSRVName(const std::string& v) { Call("SetCryptoSRVName", v); }
  std::string GetCryptoSrvName() { return Call<std::string>("GetCryptoSrvName"); }
  std::string GetCryptoSrvAppName() { return Call<std::string>("GetCryptoSrvAppName"); }
  std::string GetCryptoSrvSession() { return Call<std::string>("GetCryptoSrvSession"); }
  void SetCryptoSRVAppName(const std::string& v) { Call("SetCryptoSRVAppName", v); }
  void SetCryptoSRVSession(const std::string& v) { Call("SetCryptoSRVSession", v); }
  int32_t GetClientCount() { return Call<int32_t>("GetClientCount"); }
  std::string GetDSVersion() { return Call<std::string>("GetDSVersion"); }
  void ForceExit() { Call("ForceExit"); }

 private:
  bool events_registered_ = false;
  std::shared_ptr<Events> events_;
};

}  // namespace velt::client

#endif  // VELT_CLIENT_VELT_CLIENT_H_
