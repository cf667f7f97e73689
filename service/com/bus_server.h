// The service's automation objects on D-Bus (names in client/bus_names.h).
// A factory object creates instances by class identifier; every instance
// belongs to the connection that created it: only that connection may call
// it, and it is released by Release() or when its owner leaves the bus, so
// a crashed application leaves nothing registered. Members, properties,
// introspection and the late-bound Invoke/GetIDsOfNames all come from the
// type library table; errors go back as org.velt.Error "0xHHHHHHHH: text".
// Members an object marks NeedsAdmin run only for an administrator (root or
// the group "velt-admin"), whichever way they are called: the bus policy
// cannot see a property put or a call through Invoke.
//
// Served on the main thread: the bus connection is polled by the service's
// MessageLoop, so every automation call runs where the posted messages do.
#ifndef VELT_SERVICE_COM_BUS_SERVER_H_
#define VELT_SERVICE_COM_BUS_SERVER_H_

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_logging.h"
#include "platform/message_loop.h"
#include "service/com/automation_object.h"

namespace velt {

class ObjectResolver;

// Which bus a program takes: VELT_BUS_ADDRESS when set, else the system bus
// for the installed service, else the session bus.
struct BusChoice {
  enum Kind { kAddress, kSystem, kSession } kind;
  std::string address;  // kAddress only
  std::string Describe() const;
};
BusChoice ChooseBus(bool service_mode);

class BusServer {
 public:
  using Creator = std::function<ObjectRef()>;
  // Whether the caller of a call is an administrator.
  using AdminCheck = std::function<bool(sd_bus_message*)>;
  // One client cannot make the service hold objects without bound.
  static constexpr size_t kMaxObjectsPerClient = 4096;

  // Connects, takes the well-known name and serves the factory. Throws
  // velt::Error (naming the bus) when any of that fails. Without
  // `is_admin`, CallerIsAdmin decides.
  BusServer(MessageLoop& loop, const BusChoice& bus, TEventLogging& log,
            size_t max_objects_per_client = kMaxObjectsPerClient, AdminCheck is_admin = {});
  // Releases every object (their sinks first) and leaves the bus.
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  // CreateInstance of `clsid` (registry text form) calls `creator`.
  void AddClass(std::string_view clsid, Creator creator);
  // Failure texts that name `path` (the service's home) reach clients
  // without it; the log keeps them whole.
  void HideFromClients(std::string path) { hidden_path_ = std::move(path); }

  size_t object_count() const { return objects_.size(); }

  // The bus's word on the sender of `m`: effective uid 0, or the group
  // "velt-admin" (looked up now) among its primary and supplementary
  // groups. A bus that does not report groups lets only root pass.
  static bool CallerIsAdmin(sd_bus_message* m);
  // The bus's word on the (effective) uid of the sender of `m`; none when
  // the bus does not say.
  static std::optional<uid_t> CallerUid(sd_bus_message* m);
  const std::string& unique_name() const { return unique_name_; }

 private:
  struct Entry;
  class Sink;
  class CallObjects;

  static int OnFactoryCall(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnObjectCall(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);

  int HandleFactory(sd_bus_message* m);
  int HandleObject(sd_bus_message* m);
  void HandleObjectCall(sd_bus_message* m, uint64_t id, const std::string& sender);
  void CallMember(sd_bus_message* m, uint64_t id, const std::string& member);
  void CallInvoke(sd_bus_message* m, uint64_t id);
  void CallProperty(sd_bus_message* m, uint64_t id, const std::string& member);
  // Throws E_ACCESSDENIED when `object` wants an administrator for
  // `dispid` as `kind` and the caller of `m` is none.
  void CheckRights(sd_bus_message* m, const AutomationObject& object, int dispid,
                   InvokeKind kind) const;
  void Advise(uint64_t id, const std::string& sender);
  void Unadvise(uint64_t id);
  void Release(uint64_t id);
  void ReleaseOwnedBy(const std::string& owner);
  // Throws E_OUTOFMEMORY when `owner` may not hold `count` objects more.
  void MakeRoomFor(const std::string& owner, size_t count) const;
  std::string Publish(const ObjectRef& object, const std::string& owner);
  void Process();
  // Builds and sends the reply to call `m` from a member's results,
  // publishing the objects among them through `objects`.
  using LaterReply =
      std::function<void(sd_bus_message* m, const AutoValue& result,
                         const std::vector<AutoValue>& out, ObjectResolver& objects)>;
  // The answer of a member that finishes later: `reply` with the objects
  // handed out published for `owner`, when the bus layer is still there
  // (else it throws the closing state).
  using LaterAnswerFn =
      std::function<void(sd_bus_message*, const AutoValue&, const std::vector<AutoValue>&)>;
  LaterAnswerFn LaterAnswer(const std::string& owner, LaterReply reply);
  // Runs a member of `object`, its failure as the client may see it.
  AutoValue InvokeObject(AutomationObject& object, int dispid, InvokeKind kind,
                         const std::vector<AutoValue>& in, std::vector<AutoValue>& out);

  MessageLoop& loop_;
  TEventLogging& log_;
  const size_t max_objects_per_client_;
  const AdminCheck is_admin_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* factory_slot_ = nullptr;
  sd_bus_slot* objects_slot_ = nullptr;
  sd_bus_slot* owner_slot_ = nullptr;
  std::string unique_name_;
  std::map<std::string, Creator> classes_;  // upper-case CLSID
  std::map<uint64_t, std::unique_ptr<Entry>> objects_;
  // What the objects of each client hold in memory; shared with them.
  std::map<std::string, std::shared_ptr<HeldBytes>> held_bytes_;
  uint64_t next_id_ = 1;
  std::string hidden_path_;
  bool processing_ = false;
  // What the answers of members that finish later hold to find this
  // server; reset when it goes.
  std::shared_ptr<BusServer*> self_ = std::make_shared<BusServer*>(this);
};

}  // namespace velt

#endif  // VELT_SERVICE_COM_BUS_SERVER_H_
