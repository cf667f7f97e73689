/*
 * Implements the client side: Connection picks a bus, checks that the delivery service owns its
 * name, stores that owner and runs the bus event loop on its own thread; Object binds a proxy to
 * one service object path and releases that object when destroyed. Calls go either through
 * sdbus-c++ argument marshalling or, for byte bodies, straight onto the underlying sd-bus message.
 * Errors named org.velt.Error are parsed back into a code and a text for ServiceError.
 * DeliverySubSystem3 and DSOptControl register their signal handlers once and forward signals to
 * callbacks that can be swapped, and the file-based message members choose between the descriptor
 * extension and the mapping members.
 */
#include "client/velt_client.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/bus_names.h"

namespace velt::client {
namespace {

constexpr int32_t kFailure = static_cast<int32_t>(0x80004005);  // E_FAIL

std::string ObjectInterface(const char* name) { return std::string(bus::kInterfacePrefix) + name; }

// The sd-bus message under an sdbus-c++ one, for what sdbus-c++ 1.2 does
// slowly: a byte array goes element by element there, as one block here.
// The pointer to the protected member is formed through this class, which
// the language allows; no object of it is ever made.
struct RawMessage : sdbus::Message {
  static sd_bus_message* Of(const sdbus::Message& m) {
    return static_cast<sd_bus_message*>(m.*(&RawMessage::msg_));
  }
};

// sd-bus returns a negative errno on failure, so -r goes to strerror; e.g. r = -ENOMEM gives
// "D-Bus: append a byte array: Cannot allocate memory". Every such failure gets the generic
// kFailure code.
void CheckRaw(int r, const char* what) {
  if (r < 0) throw ServiceError(kFailure, std::string("D-Bus: ") + what + ": " + std::strerror(-r));
}

// The size of the regular file (or memfd) `fd`; ServiceError otherwise.
uint64_t BodyFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw ServiceError(kFailure, std::string("cannot stat the body: ") + std::strerror(errno));
  // Memfds count as regular files and pass; pipes and sockets fail, since the mapping path has to
  // announce the full size before writing.
  if (!S_ISREG(st.st_mode))
    throw ServiceError(static_cast<int32_t>(0x80070057), "the body is not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

// Block size of the mapping members' writes.
constexpr size_t kMappingBlock = size_t{1} << 20;

// "0xHHHHHHHH: text" -> the code and the text.
std::pair<int32_t, std::string> ParseServiceError(const std::string& message) {
  // Needs at least 12 characters, "0x" at the start and ": " after the eight digits. E.g.
  // "0x0000002A: busy" gives code 42 and text "busy"; a plain "busy" keeps its whole text under
  // kFailure.
  constexpr size_t kCodeSize = 10;  // "0x" and 8 digits
  if (message.size() >= kCodeSize + 2 && message.compare(0, 2, "0x") == 0 &&
      message.compare(kCodeSize, 2, ": ") == 0) {
    const std::string digits = message.substr(2, 8);
    char* end = nullptr;
    const unsigned long code = std::strtoul(digits.c_str(), &end, 16);
    // `end` must reach the end of the eight digits, so any non-hex character sends the message to
    // the fallback.
    if (end != nullptr && *end == '\0')
      return {static_cast<int32_t>(static_cast<uint32_t>(code)), message.substr(kCodeSize + 2)};
  }
  return {kFailure, message};
}

}  // namespace

// Errors from other senders, such as the bus daemon or a timeout, keep their D-Bus name in the
// text under kFailure.
void Object::ThrowServiceError(const sdbus::Error& e) {
  if (e.getName() == bus::kErrorName) {
    auto [code, text] = ParseServiceError(e.getMessage());
    throw ServiceError(code, text);
  }
  throw ServiceError(kFailure, e.getName() + ": " + e.getMessage());
}

namespace {

// The service's unit is installed on this machine (in VELT_UNIT_DIR when set).
bool ServiceInstalled() {
  // An empty variable counts as unset.
  const char* dir = std::getenv(bus::kUnitDirVariable);
  const std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : bus::kDefaultUnitDir) + "/" +
      bus::kUnitFileName;
  return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

std::shared_ptr<Connection> Connection::Open(bool system_bus) {
  std::shared_ptr<Connection> c(new Connection());
  const char* address = std::getenv(bus::kBusAddressVariable);
  // An installed unit forces the system bus even when the caller asked for the session bus; a set
  // VELT_BUS_ADDRESS still overrides both.
  system_bus = system_bus || ServiceInstalled();
  try {
    if (address != nullptr && *address != '\0') {
      // description_ is set before connecting so that a failure can name the bus it tried.
      c->description_ = std::string("the bus at ") + address;
      c->bus_ = sdbus::createSessionBusConnectionWithAddress(address);
    } else if (system_bus) {
      c->description_ = "the system bus";
      c->bus_ = sdbus::createSystemBusConnection();
    } else {
      c->description_ = "the session bus";
      c->bus_ = sdbus::createSessionBusConnection();
    }
  } catch (const sdbus::Error& e) {
    throw ServiceError(kFailure, "cannot connect to " + c->description_ + ": " + e.getMessage());
  }
  return Finish(std::move(c));
}

std::shared_ptr<Connection> Connection::OpenAt(const std::string& address) {
  std::shared_ptr<Connection> c(new Connection());
  c->description_ = "the bus at " + address;
  try {
    c->bus_ = sdbus::createSessionBusConnectionWithAddress(address);
  } catch (const sdbus::Error& e) {
    throw ServiceError(kFailure, "cannot connect to " + c->description_ + ": " + e.getMessage());
  }
  return Finish(std::move(c));
}

std::shared_ptr<Connection> Connection::OpenSystem() {
  std::shared_ptr<Connection> c(new Connection());
  c->description_ = "the system bus";
  try {
    c->bus_ = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    throw ServiceError(kFailure, "cannot connect to " + c->description_ + ": " + e.getMessage());
  }
  return Finish(std::move(c));
}

bool Connection::ValidRemoteHost(const std::string& host) {
  // It becomes an argument of ssh: nothing that ssh could read as an option.
  const size_t at = host.find('@');
  const std::string user = at == std::string::npos ? "" : host.substr(0, at);
  const std::string machine = at == std::string::npos ? host : host.substr(at + 1);
  auto fits = [](const std::string& part, bool colon) {
    if (part.empty() || part.size() > 255 || part[0] == '-' || part[0] == '.') return false;
    for (char ch : part) {
      const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                         (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '_';
      if (!plain && !(colon && ch == ':')) return false;
    }
    return true;
  };
  return (at == std::string::npos || fits(user, false)) && fits(machine, true);
}

std::shared_ptr<Connection> Connection::OpenRemote(const std::string& host) {
  if (!ValidRemoteHost(host))
    throw ServiceError(static_cast<int32_t>(0x80070057), "not a host name: " + host.substr(0, 64));
  std::shared_ptr<Connection> c(new Connection());
  c->description_ = "the system bus of " + host;
  try {
    c->bus_ = sdbus::createRemoteSystemBusConnection(host);
  } catch (const sdbus::Error& e) {
    throw ServiceError(kFailure, "cannot connect to " + c->description_ + ": " + e.getMessage());
  }
  return Finish(std::move(c));
}

// Stores the current unique owner of the service name in service_, so every later proxy addresses
// that owner. A name with no owner becomes the "not running" error and any other failure the
// "cannot reach" one; the event loop starts only after this check passes.
std::shared_ptr<Connection> Connection::Finish(std::shared_ptr<Connection> c) {
  try {
    auto driver = sdbus::createProxy(*c->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    driver->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(bus::kServiceName))
        .storeResultsTo(c->service_);
  } catch (const sdbus::Error& e) {
    if (e.getName() != "org.freedesktop.DBus.Error.NameHasNoOwner")
      throw ServiceError(kFailure, "cannot reach " + c->description_ + ": " + e.getMessage());
    throw ServiceError(kFailure, std::string("the delivery service (") + bus::kServiceName +
                                     ") is not running on " + c->description_);
  }
  // Events arrive on this thread; calls are made from the caller's.
  c->bus_->enterEventLoopAsync();
  return c;
}

Connection::~Connection() {
  // bus_ is null only when connecting threw, and then there is no loop to stop.
  if (bus_) bus_->leaveEventLoop();
}

// Maps errors the same way as ThrowServiceError and returns the new instance's object path as
// text.
std::string Connection::CreateInstance(const std::string& clsid) {
  try {
    auto factory = sdbus::createProxy(*bus_, service_, bus::kFactoryPath);
    sdbus::ObjectPath path;
    factory->callMethod("CreateInstance")
        .onInterface(bus::kFactoryInterface)
        .withArguments(clsid)
        .storeResultsTo(path);
    return path;
  } catch (const sdbus::Error& e) {
    if (e.getName() == bus::kErrorName) {
      auto [code, text] = ParseServiceError(e.getMessage());
      throw ServiceError(code, text);
    }
    throw ServiceError(kFailure, e.getName() + ": " + e.getMessage());
  }
}

Object::Object(std::shared_ptr<Connection> connection, std::string path, std::string interface)
    : connection_(std::move(connection)), path_(std::move(path)), interface_(std::move(interface)) {
  // The proxy targets the owner stored by Finish, so the connection must have gone through one of
  // the Open functions.
  proxy_ = sdbus::createProxy(connection_->bus(), connection_->service(), path_);
}

Object::~Object() {
  // Path "/" is the service's "no object" answer, so there is nothing to release. sdbus errors are
  // swallowed so the destructor never throws.
  if (!proxy_ || path_ == "/") return;
  try {
    proxy_->callMethod("Release").onInterface(bus::kObjectInterface);
  } catch (const sdbus::Error&) {
    // The service went first; nothing is left to release.
  }
}

void Object::CallCommon(const std::string& member) {
  // Advise and Unadvise live on org.velt.Object, not on the library interface.
  Guard([&] { proxy_->callMethod(member).onInterface(bus::kObjectInterface); });
}

std::pair<sdbus::Variant, std::vector<sdbus::Variant>> Object::Invoke(
    int32_t dispid, const std::vector<sdbus::Variant>& args) {
  // Late-bound call on org.velt.Object: a dispid and variant arguments in, the result and the out
  // arguments back.
  return Guard([&] {
    sdbus::Variant result;
    std::vector<sdbus::Variant> out;
    proxy_->callMethod("Invoke")
        .onInterface(bus::kObjectInterface)
        .withArguments(dispid, args)
        .storeResultsTo(result, out);
    return std::make_pair(result, out);
  });
}

void Object::CallWithBytes(const std::string& member, std::span<const uint8_t> bytes) {
  Guard([&] {
    // Appends the whole span as one block on the library interface and uses the default timeout,
    // unlike CallRaw.
    sdbus::MethodCall call = proxy_->createMethodCall(interface_, member);
    CheckRaw(sd_bus_message_append_array(RawMessage::Of(call), 'y', bytes.data(), bytes.size()),
             "append a byte array");
    proxy_->callMethod(call);
  });
}

void Object::CallRaw(const std::string& member, const RawWriter& append, const RawWriter& read,
                     uint64_t timeout_usec) {
  // `append` runs before sending and `read` after the reply arrives; an empty RawWriter skips its
  // step, as the descriptor members do for the reply.
  Guard([&] {
    sdbus::MethodCall call = proxy_->createMethodCall(interface_, member);
    if (append) append(RawMessage::Of(call));
    sdbus::MethodReply reply = proxy_->callMethod(call, timeout_usec);
    if (read) read(RawMessage::Of(reply));
  });
}

void Object::CheckRawCall(int r, const char* what) { CheckRaw(r, what); }

std::vector<uint8_t> Object::CallForBytes(const std::string& member, int64_t* rest) {
  return Guard([&] {
    // The reply is a byte array, optionally followed by an int64 that is read into `rest` only
    // when the caller asks; the bytes are copied out before the reply is freed.
    sdbus::MethodCall call = proxy_->createMethodCall(interface_, member);
    sdbus::MethodReply reply = proxy_->callMethod(call);
    sd_bus_message* raw = RawMessage::Of(reply);
    const void* data = nullptr;
    size_t size = 0;
    CheckRaw(sd_bus_message_read_array(raw, 'y', &data, &size), "read a byte array");
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> out(bytes, bytes + size);
    if (rest != nullptr) CheckRaw(sd_bus_message_read_basic(raw, 'x', rest), "read an int64");
    return out;
  });
}

std::vector<int32_t> Object::GetIDsOfNames(const std::vector<std::string>& names) {
  return Guard([&] {
    std::vector<int32_t> ids;
    proxy_->callMethod("GetIDsOfNames")
        .onInterface(bus::kObjectInterface)
        .withArguments(names)
        .storeResultsTo(ids);
    return ids;
  });
}

// The one-argument form creates a new message on the service; the path form adopts one the service
// returned.
Message::Message(std::shared_ptr<Connection> connection)
    : Object(connection, connection->CreateInstance("{C548220F-A1BA-409A-B92E-D59FB7BC4D84}"),
             ObjectInterface("IVELT3Message")) {}

Message::Message(std::shared_ptr<Connection> connection, std::string path)
    : Object(std::move(connection), std::move(path), ObjectInterface("IVELT3Message")) {}

DeliverySubSystem3::DeliverySubSystem3(std::shared_ptr<Connection> connection)
    : Object(connection, connection->CreateInstance("{43E45C95-7A6D-4A73-B676-CA472E4558B3}"),
             ObjectInterface("IDeliverySubSystem3")),
      events_(std::make_shared<Events>()) {}

// Handlers capture the shared Events, not `this`, so a later Advise only swaps the callbacks in
// place and the handlers registered the first time pick them up; events_registered_ keeps
// registration to once. The service's Advise is called every time.
void DeliverySubSystem3::Advise(Events events) {
  *events_ = std::move(events);
  if (!events_registered_) {
    const std::string iface = ObjectInterface("IDeliverySubSystem3Events");
    std::shared_ptr<Events> sink = events_;
    proxy_->uponSignal("OnNewMessage").onInterface(iface).call([sink](int32_t in_box) {
      // An empty callback is skipped, so a client may listen to only some events.
      if (sink->on_new_message) sink->on_new_message(in_box);
    });
    proxy_->uponSignal("OnConnection")
        .onInterface(iface)
        .call([sink](int32_t code, const std::string& text) {
          if (sink->on_connection) sink->on_connection(code, text);
        });
    proxy_->uponSignal("OnChangeStatus")
        .onInterface(iface)
        .call([sink](int32_t status, const std::string& text) {
          if (sink->on_change_status) sink->on_change_status(status, text);
        });
    proxy_->finishRegistration();
    events_registered_ = true;
  }
  // The service is told to send only after the handlers exist, so no early signal goes unhandled.
  CallCommon("Advise");
}

void DeliverySubSystem3::Unadvise() { CallCommon("Unadvise"); }

DSInfo DeliverySubSystem3::GetDSInfo() {
  // The struct's members map in order onto DSInfo's four fields.
  auto info = Call<sdbus::Struct<std::string, std::string, int32_t, std::string>>("GetDSInfo");
  return {std::get<0>(info), std::get<1>(info), std::get<2>(info), std::get<3>(info)};
}

bool DeliverySubSystem3::OffersDescriptors() {
  if (!offers_descriptors_) {
    const char* off = std::getenv(bus::kNoDescriptorsVariable);
    // "1" caches false without asking the service; any other value goes on to the probe. The
    // assignment yields the optional, which is dereferenced to false.
    if (off != nullptr && std::string_view(off) == "1") return *(offers_descriptors_ = false);
    const std::vector<int32_t> ids = GetIDsOfNames({"PutMessageBinFd", "GetMessageBinFd"});
    offers_descriptors_ = ids.size() == 2 && ids[0] != -1 && ids[1] != -1;
  }
  return *offers_descriptors_;
}

void DeliverySubSystem3::PutMessageBinFd(const Message& m, int fd) {
  // The message travels as its object path and the body as a descriptor the service reads.
  CallLong("PutMessageBinFd", sdbus::ObjectPath(m.path()), sdbus::UnixFd(fd));
}

void DeliverySubSystem3::PutMessageBinTransFd(const std::string& id, const Message& m, int fd) {
  CallLong("PutMessageBinTransFd", id, sdbus::ObjectPath(m.path()), sdbus::UnixFd(fd));
}

Message DeliverySubSystem3::GetMessageBinFd(int fd) {
  sdbus::MethodReply reply = CallLong("GetMessageBinFd", sdbus::UnixFd(fd));
  sdbus::ObjectPath path;
  // The reply holds the object path of the received message, which TakeMessage wraps.
  reply >> path;
  return TakeMessage(path);
}

Message DeliverySubSystem3::GetMessageBinTransFd(const std::string& id, int fd) {
  sdbus::MethodReply reply = CallLong("GetMessageBinTransFd", id, sdbus::UnixFd(fd));
  sdbus::ObjectPath path;
  reply >> path;
  return TakeMessage(path);
}

namespace {

// Writes the body of `fd` into `m` through the mapping members; the caller
// puts and leaves.
void WriteThroughMapping(Message& m, int fd) {
  // E.g. a 2.5 MiB file is announced as 2621440 bytes and written in blocks of 1 MiB, 1 MiB and
  // 0.5 MiB.
  const uint64_t size = BodyFileSize(fd);
  m.EnterMessageMapping(static_cast<int64_t>(size));
  std::vector<uint8_t> block(kMappingBlock);
  for (uint64_t at = 0; at < size;) {
    const ssize_t got = ::pread(fd, block.data(), std::min<uint64_t>(block.size(), size - at),
                                static_cast<off_t>(at));
    // An interrupted read retries at the same offset.
    if (got < 0 && errno == EINTR) continue;
    // A zero read before `size` bytes means the file shrank after fstat.
    if (got <= 0)
      throw ServiceError(kFailure,
                         got < 0 ? std::string("cannot read the body: ") + std::strerror(errno)
                                 : std::string("the body became shorter while read"));
    m.WriteMessageBuffMapping(std::span<const uint8_t>(block.data(), static_cast<size_t>(got)));
    at += static_cast<uint64_t>(got);
  }
  // LeaveMessageMapping is left to the caller so the put that follows can still use the mapped
  // body.
  m.SetMsgDataEx();
}

// Reads the body the service left for `m` into `fd` from its start.
void ReadThroughMapping(Message& m, int fd) {
  // Truncates first so an older, longer file keeps no tail past the new body.
  if (::ftruncate(fd, 0) != 0)
    throw ServiceError(kFailure, std::string("cannot truncate the file: ") + std::strerror(errno));
  m.EnterMessageMapping(0);
  m.EnterReadSession();
  uint64_t at = 0;
  // `rest` starts at 1 so the loop reads at least once; each read reports what is left, and the
  // loop ends when that reaches 0.
  for (int64_t rest = 1; rest > 0;) {
    auto [block, left] = m.ReadMessageBuffMapping();
    for (size_t done = 0; done < block.size();) {
      // pwrite may write less than asked, so it repeats for the remainder of the block at the
      // matching offset.
      const ssize_t n =
          ::pwrite(fd, block.data() + done, block.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw ServiceError(kFailure, std::string("cannot write the body: ") + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    at += block.size();
    rest = left;
  }
  // Released and left in the reverse of the order they were entered.
  m.ReleaseReadSession();
  m.LeaveMessageMapping();
}

}  // namespace

void DeliverySubSystem3::PutMessageBinFromFile(Message& m, int fd) {
  // With descriptors the service reads the file itself and the mapping is never entered.
  if (OffersDescriptors()) return PutMessageBinFd(m, fd);
  WriteThroughMapping(m, fd);
  PutMessageBin(m);
  // Left only after the put, so the mapped body stays until the service has taken it.
  m.LeaveMessageMapping();
}

void DeliverySubSystem3::PutMessageBinTransFromFile(const std::string& id, Message& m, int fd) {
  if (OffersDescriptors()) return PutMessageBinTransFd(id, m, fd);
  WriteThroughMapping(m, fd);
  PutMessageBinTrans(id, m);
  m.LeaveMessageMapping();
}

Message DeliverySubSystem3::GetMessageBinToFile(int fd) {
  if (OffersDescriptors()) return GetMessageBinFd(fd);
  // The Ex form leaves the body for the mapping members to read.
  Message m = GetMessageBinEx();
  ReadThroughMapping(m, fd);
  return m;
}

Message DeliverySubSystem3::GetMessageBinTransToFile(const std::string& id, int fd) {
  if (OffersDescriptors()) return GetMessageBinTransFd(id, fd);
  Message m = GetMessageBinTransEx(id);
  ReadThroughMapping(m, fd);
  return m;
}

ParticipantInfo DeliverySubSystem3::GetCryptoSrvName() {
  // Fields follow the reply's order.
  auto p = Call<sdbus::Struct<std::string, std::string, std::string>>("GetCryptoSrvName");
  return {std::get<0>(p), std::get<1>(p), std::get<2>(p)};
}

DSOptControl::DSOptControl(std::shared_ptr<Connection> connection)
    : Object(connection, connection->CreateInstance("{6F3EADFD-A41B-4630-AF11-5D708AF81E51}"),
             ObjectInterface("IDSOptControl")),
      events_(std::make_shared<Events>()) {}

// Follows the same pattern as DeliverySubSystem3::Advise for the IDSOptEvents signals.
void DSOptControl::Advise(Events events) {
  *events_ = std::move(events);
  if (!events_registered_) {
    const std::string iface = ObjectInterface("IDSOptEvents");
    std::shared_ptr<Events> sink = events_;
    proxy_->uponSignal("OnConnect")
        .onInterface(iface)
        .call([sink](int32_t code, const std::string& text) {
          if (sink->on_connect) sink->on_connect(code, text);
        });
    proxy_->uponSignal("OnChangeStatus")
        .onInterface(iface)
        .call([sink](int32_t code, const std::string& text) {
          if (sink->on_change_status) sink->on_change_status(code, text);
        });
    proxy_->finishRegistration();
    events_registered_ = true;
  }
  CallCommon("Advise");
}

void DSOptControl::Unadvise() { CallCommon("Unadvise"); }

}  // namespace velt::client
