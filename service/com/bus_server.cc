#include "service/com/bus_server.h"

#include <grp.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/bus_names.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/error.h"
#include "platform/text_encoding.h"
#include "service/com/bus_codec.h"
#include "service/com/dispatch_args.h"
#include "service/com/type_library.h"
#include "service/config/service_errors.h"

namespace velt {
namespace {

constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154);
constexpr HRESULT kConnectNoConnection = static_cast<HRESULT>(0x80040200);
constexpr HRESULT kConnectCannotConnect = static_cast<HRESULT>(0x80040202);
constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kAdminGroup[] = "velt-admin";

// A text that D-Bus accepts as a string: valid UTF-8 without NUL, bounded.
std::string BusText(std::string_view text) {
  constexpr size_t kMax = 4096;
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < kMax;) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b == 0) {
      out += "\\x00";
      ++i;
    } else if (b < 0x80) {
      out += text[i++];
    } else if (size_t n = Utf8SequenceLength(text.substr(i)); n != 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

std::string HexCode(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

// The HRESULT and text of the exception being handled: failure HRESULTs
// keep their code, anything else is E_UNEXPECTED with its text.
std::pair<HRESULT, std::string> CurrentFailure() {
  try {
    throw;
  } catch (const Error& e) {
    const int64_t code = e.code();
    const bool failure =
        (code < 0 && code >= INT32_MIN) || (code >= 0x80000000LL && code <= 0xFFFFFFFFLL);
    return {failure ? static_cast<HRESULT>(static_cast<uint32_t>(code)) : E_UNEXPECTED, e.what()};
  } catch (const std::bad_alloc&) {
    return {E_OUTOFMEMORY, "out of memory"};
  } catch (const std::exception& e) {
    return {E_UNEXPECTED, e.what()};
  } catch (...) {
    return {E_UNEXPECTED, "unknown exception"};
  }
}

// What fails inside a member reaches the client as E_UNEXPECTED with its
// text, a storage HRESULT included; only the closing state and the faults
// of a late-bound call's arguments keep their codes. Where the service keeps
// its files is not the client's business: `hidden` (when not empty) is taken
// out of the text, and `log` (when given) keeps the whole text.
[[noreturn]] void ThrowForClient(const Error& e, const std::string& hidden, TEventLogging* log) {
  // A code may come as a negative HRESULT or as its unsigned value.
  const int64_t code = e.code();
  const bool failure =
      (code < 0 && code >= INT32_MIN) || (code >= 0x80000000LL && code <= 0xFFFFFFFFLL);
  const HRESULT hr = failure ? static_cast<HRESULT>(static_cast<uint32_t>(code)) : S_OK;
  std::string text = e.what();
  if (!hidden.empty() && text.find(hidden) != std::string::npos) {
    if (log != nullptr) log->Write(kLogErr, text);
    for (size_t at; (at = text.find(hidden)) != std::string::npos;) text.erase(at, hidden.size());
  }
  const bool keeps_code = hr == kHrServiceClosing || IsDispatchCode(hr);
  throw Error(keeps_code ? e.code() : E_UNEXPECTED, text);
}

int ReplyFailure(sd_bus_message* m) {
  auto [hr, text] = CurrentFailure();
  return sd_bus_reply_method_errorf(m, bus::kErrorName, "%s: %s", HexCode(hr).c_str(),
                                    BusText(text).c_str());
}

// How the answer to a call carrying results is built and sent; throws when
// it cannot be.
using Answer = std::function<void(sd_bus_message* call, const AutoValue& result,
                                  const std::vector<AutoValue>& out)>;

// Starts a member that finishes later and answers `m` when it has: with no
// result (a late-bound call: "nothing" and no out values), with the results
// through `answer`, or with the failure as ThrowForClient gives it. The
// answer holds the call's message, and through it the bus, whatever becomes
// of the object meanwhile.
void InvokeLater(sd_bus_message* m, AutomationObject& object, int dispid, InvokeKind kind,
                 const std::vector<AutoValue>& in, bool late_bound, const std::string& hidden,
                 TEventLogging& log, Answer answer) {
  auto call = std::make_shared<BusMessagePtr>(sd_bus_message_ref(m));
  // The end may come after the bus layer has gone: it keeps no reference
  // to it (nor to its log); `answer` finds out whether it is still there.
  MemberDone done = MemberDone::WithResults(
      [call, late_bound, hidden, answer = std::move(answer)](const Error* failure, AutoValue result,
                                                             std::vector<AutoValue> out) {
        sd_bus_message* m = call->get();
        if (failure != nullptr) {
          try {
            ThrowForClient(*failure, hidden, nullptr);
          } catch (...) {
            ReplyFailure(m);
          }
          return;
        }
        if (!std::holds_alternative<std::monostate>(result) || !out.empty()) {
          try {
            answer(m, result, out);
          } catch (...) {
            ReplyFailure(m);
          }
          return;
        }
        if (!late_bound) {
          sd_bus_reply_method_return(m, "");
          return;
        }
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_return(m, &raw) < 0) return;
        BusMessagePtr reply(raw);
        if (sd_bus_message_append(reply.get(), "vav", "av", 0, 0) >= 0)
          sd_bus_send(nullptr, reply.get(), nullptr);
      });
  try {
    object.InvokeLater(dispid, kind, in, std::move(done));
  } catch (const Error& e) {
    ThrowForClient(e, hidden, &log);
  }
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The signature of the [in] parameters of `member`.
std::string InSignature(const MemberInfo& member) {
  std::string sig;
  for (const ParamInfo& p : member.params)
    if (p.dir == ParamDir::kIn) sig += DBusSignature(p.type);
  return sig;
}

const MemberInfo* FindNamed(const InterfaceInfo& iface, std::string_view name, MemberKind kind) {
  for (const MemberInfo& m : iface.members)
    if (m.kind == kind && m.name == name) return &m;
  return nullptr;
}

// The members every object answers on org.velt.Object, with their arguments.
struct CommonMember {
  std::string_view name;
  const char* signature;
};
constexpr CommonMember kCommonMembers[] = {
    {"Release", ""}, {"Invoke", "iav"}, {"GetIDsOfNames", "as"}, {"Advise", ""}, {"Unadvise", ""},
};

const CommonMember* FindCommon(std::string_view name) {
  for (const CommonMember& c : kCommonMembers)
    if (c.name == name) return &c;
  return nullptr;
}

// The signature of the standard properties members; null for another name.
const char* PropertiesSignature(std::string_view member) {
  if (member == "Get") return "ss";
  if (member == "Set") return "ssv";
  if (member == "GetAll") return "s";
  return nullptr;
}

// True when the arguments of `m` are `signature`; else replies InvalidArgs
// (naming only our own member and signature) and gives false. Nothing is
// read from a call of another shape.
bool ArgumentsAre(sd_bus_message* m, std::string_view member, std::string_view signature) {
  const char* got = sd_bus_message_get_signature(m, 1);
  if (signature == (got ? got : "")) return true;
  CheckBus(sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "%s takes the arguments \"%s\"",
                                      std::string(member).c_str(), std::string(signature).c_str()),
           "reply");
  return false;
}

// The number of the object at `path`, only in its canonical form (no
// leading zeros), so that every object has exactly one path.
std::optional<uint64_t> ObjectId(std::string_view path) {
  const std::string_view prefix = bus::kObjectPathPrefix;
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = path.substr(prefix.size());
  if (digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  return id;
}

// How many interface pointers `member` hands out (each becomes an object
// of the caller).
size_t ObjectsHandedOut(const MemberInfo& member) {
  return std::count_if(member.params.begin(), member.params.end(), [](const ParamInfo& p) {
    return p.dir != ParamDir::kIn && p.type == AutoType::kInterface;
  });
}

// The type of a property: the get's retval, else the put's value.
AutoType PropertyType(const MemberInfo& member) {
  return member.params.empty() ? AutoType::kVoid : member.params.front().type;
}

void Send(sd_bus_message* m) { CheckBus(sd_bus_send(nullptr, m, nullptr), "send"); }

struct CredsUnref {
  void operator()(sd_bus_creds* c) const noexcept { sd_bus_creds_unref(c); }
};
using CredsPtr = std::unique_ptr<sd_bus_creds, CredsUnref>;

// The id of group `name`, looked up each time so that a group made after the
// start counts; none when there is no such group.
std::optional<gid_t> GroupId(const char* name) {
  std::vector<char> buf(1024);
  for (;;) {
    group gr{};
    group* found = nullptr;
    const int r = getgrnam_r(name, &gr, buf.data(), buf.size(), &found);
    if (r == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

// The groups dbus-daemon reports for the sender of `m` (UnixGroupIDs of
// GetConnectionCredentials), for an sd-bus that does not read them itself;
// empty when the bus reports none.
std::vector<gid_t> BusGroupIds(sd_bus_message* m) {
  std::vector<gid_t> ids;
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr) return ids;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(sd_bus_message_get_bus(m), "org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionCredentials", &error, &raw, "s", sender);
  sd_bus_error_free(&error);
  if (r < 0) return ids;
  BusMessagePtr reply(raw);
  if (sd_bus_message_enter_container(raw, 'a', "{sv}") <= 0) return ids;
  while (sd_bus_message_enter_container(raw, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(raw, 's', &key) < 0) return {};
    if (std::strcmp(key, "UnixGroupIDs") == 0 &&
        sd_bus_message_enter_container(raw, 'v', "au") > 0) {
      const void* data = nullptr;
      size_t size = 0;
      if (sd_bus_message_read_array(raw, 'u', &data, &size) < 0) return {};
      const auto* gids = static_cast<const uint32_t*>(data);
      ids.assign(gids, gids + size / sizeof(uint32_t));
      return ids;
    }
    if (sd_bus_message_skip(raw, "v") < 0 || sd_bus_message_exit_container(raw) < 0) return {};
  }
  return ids;
}

int64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

std::string BusChoice::Describe() const {
  switch (kind) {
    case kAddress:
      return "the bus at " + address;
    case kSystem:
      return "the system bus";
    case kSession:
      return "the session bus";
  }
  return {};
}

BusChoice ChooseBus(bool service_mode) {
  if (const char* address = std::getenv(bus::kBusAddressVariable); address && *address)
    return {BusChoice::kAddress, address};
  return {service_mode ? BusChoice::kSystem : BusChoice::kSession, {}};
}

struct BusServer::Entry {
  ObjectRef object;
  std::string owner;  // unique name of the creator
  std::string path;
  std::unique_ptr<Sink> sink;
};

// Sends an object's events to its owner only.
class BusServer::Sink final : public EventSink {
 public:
  Sink(sd_bus* bus, const Entry& entry) : bus_(bus), entry_(entry) {}

  void Fire(int dispid, const std::vector<AutoValue>& args) override {
    const InterfaceInfo* events = entry_.object->Events();
    if (events == nullptr) return;
    std::span<const MemberInfo* const> members = FindMembers(*events, dispid);
    if (members.empty()) ThrowMemberNotFound(dispid);
    const MemberInfo& event = *members.front();
    sd_bus_message* raw = nullptr;
    CheckBus(sd_bus_message_new_signal(bus_, &raw, entry_.path.c_str(),
                                       DBusInterfaceName(*events).c_str(),
                                       std::string(event.name).c_str()),
             "new signal");
    BusMessagePtr signal(raw);
    CheckBus(sd_bus_message_set_destination(signal.get(), entry_.owner.c_str()), "destination");
    NoObjects none;
    for (size_t i = 0; i < event.params.size(); ++i)
      AppendValue(signal.get(), event.params[i].type, i < args.size() ? args[i] : AutoValue{},
                  none);
    CheckBus(sd_bus_send(bus_, signal.get(), nullptr), "send signal");
  }

 private:
  // Events carry no interface pointers.
  class NoObjects final : public ObjectResolver {
   public:
    ObjectRef Resolve(const std::string&) override { return nullptr; }
    std::string Publish(const ObjectRef&) override { return "/"; }
  };

  sd_bus* bus_;
  const Entry& entry_;
};

// The object paths of one call: only the caller's own objects resolve, and
// objects handed out become the caller's.
class BusServer::CallObjects final : public ObjectResolver {
 public:
  CallObjects(BusServer& server, std::string caller)
      : server_(server), caller_(std::move(caller)) {}

  ObjectRef Resolve(const std::string& path) override {
    if (path == "/") return nullptr;
    if (std::optional<uint64_t> id = ObjectId(path)) {
      auto it = server_.objects_.find(*id);
      if (it != server_.objects_.end() && it->second->owner == caller_) return it->second->object;
    }
    throw Error(E_INVALIDARG, "no object of this client at " + path.substr(0, 200));
  }

  std::string Publish(const ObjectRef& object) override {
    return object ? server_.Publish(object, caller_) : "/";
  }

 private:
  BusServer& server_;
  std::string caller_;
};

BusServer::BusServer(MessageLoop& loop, const BusChoice& choice, TEventLogging& log,
                     size_t max_objects_per_client, AdminCheck is_admin)
    : loop_(loop),
      log_(log),
      max_objects_per_client_(max_objects_per_client),
      is_admin_(is_admin ? std::move(is_admin) : AdminCheck(&BusServer::CallerIsAdmin)) {
  const std::string where = choice.Describe();
  auto check = [&](int r, const char* what) {
    if (r < 0) throw Error(E_FAIL, std::string(what) + " on " + where + ": " + std::strerror(-r));
  };
  try {
    switch (choice.kind) {
      case BusChoice::kAddress:
        check(sd_bus_new(&bus_), "cannot create a connection");
        check(sd_bus_set_address(bus_, choice.address.c_str()), "bad address");
        check(sd_bus_set_bus_client(bus_, 1), "cannot be a bus client");
        check(sd_bus_start(bus_), "cannot connect");
        break;
      case BusChoice::kSystem:
        check(sd_bus_open_system(&bus_), "cannot connect");
        break;
      case BusChoice::kSession:
        check(sd_bus_open_user(&bus_), "cannot connect");
        break;
    }
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(bus_, &unique), "no unique name");
    unique_name_ = unique;
    check(
        sd_bus_add_object(bus_, &factory_slot_, bus::kFactoryPath, &BusServer::OnFactoryCall, this),
        "cannot serve the factory");
    std::string objects_root = bus::kObjectPathPrefix;
    objects_root.pop_back();
    check(sd_bus_add_fallback(bus_, &objects_slot_, objects_root.c_str(), &BusServer::OnObjectCall,
                              this),
          "cannot serve the objects");
    check(sd_bus_match_signal(bus_, &owner_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameOwnerChanged",
                              &BusServer::OnNameOwnerChanged, this),
          "cannot watch the clients");
    check(sd_bus_request_name(bus_, bus::kServiceName, 0),
          (std::string("cannot take the name ") + bus::kServiceName).c_str());
  } catch (...) {
    sd_bus_slot_unref(owner_slot_);
    sd_bus_slot_unref(objects_slot_);
    sd_bus_slot_unref(factory_slot_);
    sd_bus_flush_close_unref(bus_);
    throw;
  }
  loop_.WatchFd(
      sd_bus_get_fd(bus_),
      [this] { return static_cast<short>(std::max(sd_bus_get_events(bus_), 0)); },
      [this](short) { Process(); },
      [this] {
        uint64_t until = 0;
        if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
        const int64_t left = static_cast<int64_t>(until) - MonotonicMicros();
        return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999) / 1000, 60000));
      });
  log_.Write(kLogInf,
             "Объекты службы доступны на шине D-Bus (" + where + ") как " + bus::kServiceName);
}

BusServer::~BusServer() {
  self_.reset();  // the answers still to come find no objects to publish
  loop_.UnwatchFd(sd_bus_get_fd(bus_));
  for (auto& [id, entry] : objects_)
    if (entry->sink) entry->object->SetEventSink(nullptr);
  // Objects may talk to the bus while they go (events of the last moment).
  auto objects = std::move(objects_);
  objects.clear();
  sd_bus_slot_unref(owner_slot_);
  sd_bus_slot_unref(objects_slot_);
  sd_bus_slot_unref(factory_slot_);
  sd_bus_release_name(bus_, bus::kServiceName);
  sd_bus_flush_close_unref(bus_);
}

void BusServer::AddClass(std::string_view clsid, Creator creator) {
  classes_[UpperAscii(clsid)] = std::move(creator);
}

void BusServer::Process() {
  if (processing_) return;  // a call that runs the loop itself
  processing_ = true;
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r == 0) break;
    if (r < 0) {
      loop_.UnwatchFd(sd_bus_get_fd(bus_));
      try {
        log_.Write(kLogErr, std::string("Соединение с шиной D-Bus потеряно: ") + std::strerror(-r));
      } catch (const std::exception&) {
        // The service goes on delivering without its bus.
      }
      break;
    }
  }
  processing_ = false;
}

// No exception may cross sd-bus (C) on its way back to the loop: a failure
// there becomes an errno reply, which sd-bus sends.
int BusServer::OnFactoryCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
  try {
    return static_cast<BusServer*>(userdata)->HandleFactory(m);
  } catch (...) {
    return -ENOMEM;
  }
}

int BusServer::OnObjectCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
  try {
    return static_cast<BusServer*>(userdata)->HandleObject(m);
  } catch (...) {
    return -ENOMEM;
  }
}

int BusServer::OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // Any client may send this signal to us directly, and the match lets it
  // through: only the bus's own word counts (the bus stamps every sender,
  // so that one cannot be forged).
  const char* from = sd_bus_message_get_sender(m);
  if (from == nullptr || std::strcmp(from, "org.freedesktop.DBus") != 0) return 0;
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // A unique name that goes away is a client that left or crashed.
  if (name[0] == ':' && new_owner[0] == '\0') {
    try {
      static_cast<BusServer*>(userdata)->ReleaseOwnedBy(name);
    } catch (...) {
      // Only the log line can fail; the objects are gone by then.
    }
  }
  return 0;
}

int BusServer::HandleFactory(sd_bus_message* m) {
  if (sd_bus_message_is_method_call(m, kIntrospectable, "Introspect")) {
    std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n"
        " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "  <method name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/></method>\n"
        " </interface>\n"
        " <interface name=\"" +
        std::string(bus::kFactoryInterface) +
        "\">\n"
        "  <method name=\"CreateInstance\"><arg name=\"clsid\" type=\"s\" direction=\"in\"/>"
        "<arg name=\"object\" type=\"o\" direction=\"out\"/></method>\n"
        " </interface>\n <node name=\"objects\"/>\n</node>\n";
    return sd_bus_reply_method_return(m, "s", xml.c_str());
  }
  // A call without an interface names its member alone.
  const char* iface = sd_bus_message_get_interface(m);
  if (!sd_bus_message_is_method_call(m, nullptr, "CreateInstance") ||
      (iface != nullptr && std::strcmp(iface, bus::kFactoryInterface) != 0))
    return 0;
  try {
    if (!ArgumentsAre(m, "CreateInstance", "s")) return 1;
    const char* clsid = nullptr;
    CheckBus(sd_bus_message_read(m, "s", &clsid), "read the class identifier");
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr) throw Error(E_ACCESSDENIED, "a caller without a bus name");
    auto it = classes_.find(UpperAscii(clsid));
    if (it == classes_.end()) {
      const bool guid = ParseGuid(clsid).has_value();
      throw Error(kClassNotRegistered, guid ? "this service has no class " + std::string(clsid)
                                            : std::string("malformed class identifier"));
    }
    MakeRoomFor(sender, 1);
    // An object of a caller the bus does not vouch for would pass as the
    // service's own.
    const std::optional<uid_t> uid = CallerUid(m);
    if (!uid) throw Error(E_ACCESSDENIED, "the bus does not say who the caller is");
    ObjectRef object = it->second();
    object->set_creator_uid(uid);
    const std::string path = Publish(object, sender);
    return sd_bus_reply_method_return(m, "o", path.c_str());
  } catch (...) {
    return ReplyFailure(m);
  }
}

std::optional<uid_t> BusServer::CallerUid(sd_bus_message* m) {
  sd_bus_creds* raw = nullptr;
  if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID, &raw) < 0)
    return std::nullopt;
  CredsPtr creds(raw);
  uid_t uid = 0;
  if (sd_bus_creds_get_euid(raw, &uid) < 0 && sd_bus_creds_get_uid(raw, &uid) < 0)
    return std::nullopt;
  return uid;
}

AutoValue BusServer::InvokeObject(AutomationObject& object, int dispid, InvokeKind kind,
                                  const std::vector<AutoValue>& in, std::vector<AutoValue>& out) {
  try {
    return object.Invoke(dispid, kind, in, out);
  } catch (const Error& e) {
    ThrowForClient(e, hidden_path_, &log_);
  }
}

bool BusServer::CallerIsAdmin(sd_bus_message* m) {
  // No augmenting from /proc: only what the bus itself vouches for counts.
  // dbus-daemon reports the peer's uid of the connection (its effective uid
  // then) as the plain uid, so that stands in when no effective uid comes.
  sd_bus_creds* raw = nullptr;
  if (sd_bus_query_sender_creds(m,
                                SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID | SD_BUS_CREDS_EGID |
                                    SD_BUS_CREDS_GID | SD_BUS_CREDS_SUPPLEMENTARY_GIDS,
                                &raw) < 0)
    return false;
  CredsPtr creds(raw);
  uid_t uid = 0;
  if (sd_bus_creds_get_euid(raw, &uid) < 0 && sd_bus_creds_get_uid(raw, &uid) < 0) return false;
  if (uid == 0) return true;
  const std::optional<gid_t> admin = GroupId(kAdminGroup);
  if (!admin) return false;
  gid_t gid = 0;
  if ((sd_bus_creds_get_egid(raw, &gid) >= 0 || sd_bus_creds_get_gid(raw, &gid) >= 0) &&
      gid == *admin)
    return true;
  const gid_t* gids = nullptr;
  const int n = sd_bus_creds_get_supplementary_gids(raw, &gids);
  if (n >= 0) return std::find(gids, gids + n, *admin) != gids + n;
  const std::vector<gid_t> reported = BusGroupIds(m);
  return std::find(reported.begin(), reported.end(), *admin) != reported.end();
}

void BusServer::CheckRights(sd_bus_message* m, const AutomationObject& object, int dispid,
                            InvokeKind kind) const {
  if (object.NeedsAdmin(dispid, kind) && !is_admin_(m))
    throw Error(E_ACCESSDENIED, std::string("this needs the rights of the group ") + kAdminGroup);
}

void BusServer::MakeRoomFor(const std::string& owner, size_t count) const {
  if (count == 0) return;
  const size_t owned = std::count_if(objects_.begin(), objects_.end(),
                                     [&](const auto& e) { return e.second->owner == owner; });
  if (owned + count > max_objects_per_client_)
    throw Error(E_OUTOFMEMORY, "too many objects for one client");
}

std::string BusServer::Publish(const ObjectRef& object, const std::string& owner) {
  auto entry = std::make_unique<Entry>();
  const uint64_t id = next_id_++;
  entry->object = object;
  entry->owner = owner;
  entry->path = bus::kObjectPathPrefix + std::to_string(id);
  std::shared_ptr<HeldBytes>& held = held_bytes_[owner];
  if (!held) held = std::make_shared<HeldBytes>();
  object->SetHeldBytes(held);
  std::string path = entry->path;
  objects_.emplace(id, std::move(entry));
  return path;
}

int BusServer::HandleObject(sd_bus_message* m) {
  uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  const std::string path = sd_bus_message_get_path(m);
  const uint64_t id = ObjectId(path).value_or(0);  // 0 is never an object
  auto it = objects_.find(id);
  if (it == objects_.end()) {
    if (sd_bus_message_is_method_call(m, kIntrospectable, "Introspect")) return 0;
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_OBJECT, "no object at %s",
                                      BusText(path.substr(0, 200)).c_str());
  }
  try {
    // The type information is public; everything else is the owner's.
    if (sd_bus_message_is_method_call(m, kIntrospectable, "Introspect")) {
      const AutomationObject& object = *it->second->object;
      const std::string xml = IntrospectionXml(object.Interface(), object.Events());
      return sd_bus_reply_method_return(m, "s", xml.c_str());
    }
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || it->second->owner != sender)
      throw Error(E_ACCESSDENIED, "the object belongs to another client");
    HandleObjectCall(m, id, sender);
  } catch (...) {
    return ReplyFailure(m);
  }
  return 1;
}

void BusServer::HandleObjectCall(sd_bus_message* m, uint64_t id, const std::string& sender) {
  const char* iface_name = sd_bus_message_get_interface(m);
  const std::string iface = iface_name ? iface_name : "";
  const std::string member = sd_bus_message_get_member(m);
  const AutomationObject& object = *objects_.at(id)->object;
  if (iface == kProperties) return CallProperty(m, id, member);
  // Without an interface, a method of the library interface comes first.
  const CommonMember* common = FindCommon(member);
  if (common != nullptr &&
      (iface == bus::kObjectInterface ||
       (iface.empty() && FindNamed(object.Interface(), member, MemberKind::kMethod) == nullptr))) {
    if (!ArgumentsAre(m, member, common->signature)) return;
    if (member == "Invoke") return CallInvoke(m, id);
    if (member == "GetIDsOfNames") {
      char** names = nullptr;
      CheckBus(sd_bus_message_read_strv(m, &names), "read the names");
      std::vector<int32_t> ids;
      for (char** n = names; n != nullptr && *n != nullptr; ++n) {
        ids.push_back(DispidOfName(object.Interface(), *n));
        std::free(*n);
      }
      std::free(names);
      sd_bus_message* raw = nullptr;
      CheckBus(sd_bus_message_new_method_return(m, &raw), "new reply");
      BusMessagePtr reply(raw);
      CheckBus(sd_bus_message_append_array(reply.get(), 'i', ids.data(), ids.size() * 4),
               "append ids");
      return Send(reply.get());
    }
    if (member == "Advise") {
      Advise(id, sender);
      CheckBus(sd_bus_reply_method_return(m, ""), "reply");
      return;
    }
    if (member == "Unadvise") {
      Unadvise(id);
      CheckBus(sd_bus_reply_method_return(m, ""), "reply");
      return;
    }
    if (member == "Release") {
      Release(id);
      CheckBus(sd_bus_reply_method_return(m, ""), "reply");
      return;
    }
  }
  if (iface.empty() || iface == DBusInterfaceName(object.Interface()))
    return CallMember(m, id, member);
  CheckBus(sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "no member %s.%s",
                                      BusText(iface.substr(0, 200)).c_str(),
                                      BusText(member.substr(0, 200)).c_str()),
           "reply");
}

void BusServer::CallMember(sd_bus_message* m, uint64_t id, const std::string& name) {
  ObjectRef object = objects_.at(id)->object;  // kept while it runs
  const MemberInfo* member = FindNamed(object->Interface(), name, MemberKind::kMethod);
  if (member == nullptr) {
    CheckBus(sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                        BusText(name.substr(0, 200)).c_str()),
             "reply");
    return;
  }
  if (!ArgumentsAre(m, member->name, InSignature(*member))) return;
  CheckRights(m, *object, member->dispid, InvokeKind::kMethod);
  CallObjects objects(*this, objects_.at(id)->owner);
  std::vector<AutoValue> in;
  for (const ParamInfo& p : member->params)
    if (p.dir == ParamDir::kIn) in.push_back(ReadValue(m, p.type, objects));
  // Refused before the call, so that nothing the call takes is lost.
  MakeRoomFor(objects_.at(id)->owner, ObjectsHandedOut(*member));
  // The reply: the [out] values in table order, then the retval.
  auto reply_with = [member](sd_bus_message* m, const AutoValue& result,
                             const std::vector<AutoValue>& out, ObjectResolver& objects) {
    sd_bus_message* raw = nullptr;
    CheckBus(sd_bus_message_new_method_return(m, &raw), "new reply");
    BusMessagePtr reply(raw);
    size_t next_out = 0;
    for (const ParamInfo& p : member->params) {
      if (p.dir != ParamDir::kOut) continue;
      AppendValue(reply.get(), p.type, next_out < out.size() ? out[next_out] : AutoValue{},
                  objects);
      ++next_out;
    }
    for (const ParamInfo& p : member->params)
      if (p.dir == ParamDir::kRetval) AppendValue(reply.get(), p.type, result, objects);
    Send(reply.get());
  };
  if (object->FinishesLater(member->dispid, InvokeKind::kMethod))
    return InvokeLater(m, *object, member->dispid, InvokeKind::kMethod, in, false, hidden_path_,
                       log_, LaterAnswer(objects_.at(id)->owner, reply_with));
  std::vector<AutoValue> out;
  AutoValue result = InvokeObject(*object, member->dispid, InvokeKind::kMethod, in, out);
  reply_with(m, result, out, objects);
}

BusServer::LaterAnswerFn BusServer::LaterAnswer(const std::string& owner, LaterReply reply) {
  return [alive = std::weak_ptr<BusServer*>(self_), owner, reply = std::move(reply)](
             sd_bus_message* m, const AutoValue& result, const std::vector<AutoValue>& out) {
    const std::shared_ptr<BusServer*> server = alive.lock();
    if (!server) throw Error(kHrServiceClosing, "the service is closing");
    CallObjects objects(**server, owner);
    reply(m, result, out, objects);
  };
}

void BusServer::CallInvoke(sd_bus_message* m, uint64_t id) {
  ObjectRef object = objects_.at(id)->object;
  CallObjects objects(*this, objects_.at(id)->owner);
  int32_t dispid = 0;
  CheckBus(sd_bus_message_read_basic(m, 'i', &dispid), "read the DISPID");
  std::vector<AutoValue> in;
  if (sd_bus_message_enter_container(m, 'a', "v") <= 0)
    throw Error(kDispTypeMismatch, "Invoke takes the arguments \"iav\"");
  while (sd_bus_message_at_end(m, 0) == 0) in.push_back(ReadVariant(m, objects));
  CheckBus(sd_bus_message_exit_container(m), "exit container");

  std::span<const MemberInfo* const> slots = FindMembers(object->Interface(), dispid);
  if (slots.empty()) ThrowMemberNotFound(dispid);
  // A property: no argument reads it, one argument writes it.
  InvokeKind kind = InvokeKind::kMethod;
  const MemberInfo* slot = slots.front();
  if (slot->kind != MemberKind::kMethod) {
    const MemberKind wanted = in.empty() ? MemberKind::kPropertyGet : MemberKind::kPropertyPut;
    auto it = std::find_if(slots.begin(), slots.end(),
                           [&](const MemberInfo* s) { return s->kind == wanted; });
    if (it == slots.end())
      throw Error(kDispBadParamCount,
                  in.empty() ? "the property cannot be read" : "the property cannot be written");
    if (in.size() > 1) throw Error(kDispBadParamCount, "a property takes one value");
    kind = in.empty() ? InvokeKind::kPropertyGet : InvokeKind::kPropertyPut;
    slot = *it;
  } else {
    // Arguments beyond the member's would be dropped without a word.
    const size_t takes = std::count_if(slot->params.begin(), slot->params.end(),
                                       [](const ParamInfo& p) { return p.dir == ParamDir::kIn; });
    if (in.size() > takes)
      throw Error(kDispBadParamCount, std::string(slot->name) + " takes " + std::to_string(takes) +
                                          " arguments, not " + std::to_string(in.size()));
  }
  CheckRights(m, *object, dispid, kind);
  MakeRoomFor(objects_.at(id)->owner, ObjectsHandedOut(*slot));
  // The reply: the result, then the [out] values, as variants.
  auto reply_with = [](sd_bus_message* m, const AutoValue& result,
                       const std::vector<AutoValue>& out, ObjectResolver& objects) {
    sd_bus_message* raw = nullptr;
    CheckBus(sd_bus_message_new_method_return(m, &raw), "new reply");
    BusMessagePtr reply(raw);
    AppendVariant(reply.get(), result, objects);
    CheckBus(sd_bus_message_open_container(reply.get(), 'a', "v"), "open array");
    for (const AutoValue& v : out) AppendVariant(reply.get(), v, objects);
    CheckBus(sd_bus_message_close_container(reply.get()), "close array");
    Send(reply.get());
  };
  if (object->FinishesLater(dispid, kind))
    return InvokeLater(m, *object, dispid, kind, in, true, hidden_path_, log_,
                       LaterAnswer(objects_.at(id)->owner, reply_with));
  std::vector<AutoValue> out;
  AutoValue result = InvokeObject(*object, dispid, kind, in, out);
  reply_with(m, result, out, objects);
}

void BusServer::CallProperty(sd_bus_message* m, uint64_t id, const std::string& member) {
  ObjectRef object = objects_.at(id)->object;
  CallObjects objects(*this, objects_.at(id)->owner);
  const InterfaceInfo& iface = object->Interface();
  const char* signature = PropertiesSignature(member);
  if (signature == nullptr) {
    CheckBus(sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "no member %s.%s",
                                        kProperties, BusText(member.substr(0, 200)).c_str()),
             "reply");
    return;
  }
  if (!ArgumentsAre(m, member, signature)) return;
  const char* iface_name = nullptr;
  CheckBus(sd_bus_message_read_basic(m, 's', &iface_name), "read the interface");
  const bool ours = iface_name[0] == '\0' || DBusInterfaceName(iface) == iface_name;
  sd_bus_message* raw = nullptr;
  auto get_into = [&](sd_bus_message* reply, const MemberInfo& get) {
    CheckRights(m, *object, get.dispid, InvokeKind::kPropertyGet);
    std::vector<AutoValue> out;
    AutoValue value = InvokeObject(*object, get.dispid, InvokeKind::kPropertyGet, {}, out);
    const AutoType type = PropertyType(get);
    CheckBus(sd_bus_message_open_container(reply, 'v', std::string(DBusSignature(type)).c_str()),
             "open variant");
    AppendValue(reply, type, value, objects);
    CheckBus(sd_bus_message_close_container(reply), "close variant");
  };
  if (member == "GetAll") {
    CheckBus(sd_bus_message_new_method_return(m, &raw), "new reply");
    BusMessagePtr reply(raw);
    CheckBus(sd_bus_message_open_container(reply.get(), 'a', "{sv}"), "open array");
    if (ours) {
      for (const MemberInfo& get : iface.members) {
        if (get.kind != MemberKind::kPropertyGet) continue;
        CheckBus(sd_bus_message_open_container(reply.get(), 'e', "sv"), "open entry");
        CheckBus(sd_bus_message_append_basic(reply.get(), 's', std::string(get.name).c_str()),
                 "append name");
        get_into(reply.get(), get);
        CheckBus(sd_bus_message_close_container(reply.get()), "close entry");
      }
    }
    CheckBus(sd_bus_message_close_container(reply.get()), "close array");
    return Send(reply.get());
  }
  const char* property = nullptr;
  CheckBus(sd_bus_message_read_basic(m, 's', &property), "read the property");
  const MemberKind kind = member == "Set" ? MemberKind::kPropertyPut : MemberKind::kPropertyGet;
  const MemberInfo* slot = ours ? FindNamed(iface, property, kind) : nullptr;
  if (slot == nullptr) {
    const bool read_only = kind == MemberKind::kPropertyPut && ours &&
                           FindNamed(iface, property, MemberKind::kPropertyGet) != nullptr;
    CheckBus(sd_bus_reply_method_errorf(
                 m, read_only ? SD_BUS_ERROR_PROPERTY_READ_ONLY : SD_BUS_ERROR_UNKNOWN_PROPERTY,
                 read_only ? "the property %s is read-only" : "no such property %s",
                 BusText(std::string(property).substr(0, 200)).c_str()),
             "reply");
    return;
  }
  if (kind == MemberKind::kPropertyPut) {
    CheckRights(m, *object, slot->dispid, InvokeKind::kPropertyPut);
    // The value has the property's own type, as the introspection says.
    const AutoType type = PropertyType(*slot);
    const std::string wanted(DBusSignature(type));
    char variant = 0;
    const char* contents = nullptr;
    CheckBus(sd_bus_message_peek_type(m, &variant, &contents), "peek the value");
    if (contents == nullptr || wanted != contents) {
      CheckBus(sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS,
                                          "the property %s takes a value of type \"%s\"",
                                          std::string(slot->name).c_str(), wanted.c_str()),
               "reply");
      return;
    }
    CheckBus(sd_bus_message_enter_container(m, 'v', wanted.c_str()), "enter the value");
    std::vector<AutoValue> in{ReadValue(m, type, objects)};
    CheckBus(sd_bus_message_exit_container(m), "exit the value");
    std::vector<AutoValue> out;
    InvokeObject(*object, slot->dispid, InvokeKind::kPropertyPut, in, out);
    CheckBus(sd_bus_reply_method_return(m, ""), "reply");
    return;
  }
  CheckBus(sd_bus_message_new_method_return(m, &raw), "new reply");
  BusMessagePtr reply(raw);
  get_into(reply.get(), *slot);
  Send(reply.get());
}

void BusServer::Advise(uint64_t id, const std::string& sender) {
  Entry& entry = *objects_.at(id);
  if (entry.object->Events() == nullptr)
    throw Error(kConnectNoConnection, "the object raises no events");
  if (entry.sink) throw Error(kConnectCannotConnect, "an event sink is already connected");
  (void)sender;  // the owner: only it reaches this point
  auto sink = std::make_unique<Sink>(bus_, entry);
  // An object that refuses the sink (the service is closing) keeps none.
  entry.object->SetEventSink(sink.get());
  entry.sink = std::move(sink);
}

void BusServer::Unadvise(uint64_t id) {
  Entry& entry = *objects_.at(id);
  if (!entry.sink) throw Error(kConnectNoConnection, "no event sink is connected");
  entry.object->SetEventSink(nullptr);
  entry.sink.reset();
}

void BusServer::Release(uint64_t id) {
  auto it = objects_.find(id);
  if (it == objects_.end()) return;
  std::unique_ptr<Entry> entry = std::move(it->second);
  objects_.erase(it);
  if (entry->sink) entry->object->SetEventSink(nullptr);
  // The object goes here unless a call still holds it.
}

void BusServer::ReleaseOwnedBy(const std::string& owner) {
  std::vector<uint64_t> ids;
  for (const auto& [id, entry] : objects_)
    if (entry->owner == owner) ids.push_back(id);
  held_bytes_.erase(owner);  // the objects a call still holds keep theirs
  if (ids.empty()) return;
  for (uint64_t id : ids) Release(id);
  log_.Write(kLogInf, "Клиент " + owner +
                          " покинул шину, освобождено объектов: " + std::to_string(ids.size()));
}

}  // namespace velt
