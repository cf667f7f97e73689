// What the bus layer needs of an automation object: its default interface
// in the type library, one late-bound entry point for every member, and an
// event sink for the classes that raise events. Values cross that entry
// point as AutoValue, whose alternatives are the library's types.
//
// Objects throw to fail: velt::Error with a failure HRESULT (the closing
// state 0x8004040E, a storage code) keeps its code; any other failure,
// a service error number included, reaches the client as 0x8000FFFF with
// the exception's text (the bus layer's guard does that).
#ifndef VELT_SERVICE_COM_AUTOMATION_OBJECT_H_
#define VELT_SERVICE_COM_AUTOMATION_OBJECT_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"
#include "service/com/held_bytes.h"
#include "service/com/type_library.h"
#include "storage/message_records.h"

namespace velt {

class AutomationObject;

// Record DSInfo.
struct DSInfoRecord {
  std::string ClientName;
  std::string ClientVer;
  int32_t ClientStatus = 0;  // DSStatus
  std::string ProblemDesc;
  bool operator==(const DSInfoRecord&) const = default;
};

using ByteArray = std::vector<uint8_t>;

// The largest byte array the service puts in one D-Bus message: 31 MiB.
// The system bus refuses messages over 32 MiB (dbus-daemon's default
// max_message_size) by dropping the connection that sent one, which would
// take the whole service off the bus for every client; the rest of the 32
// MiB is headroom for the message's header and other arguments. A larger
// body travels through a temporary file and the mapping members.
inline constexpr size_t kMaxBusByteArray = size_t{31} << 20;
using StringArray = std::vector<std::string>;
using ObjectRef = std::shared_ptr<AutomationObject>;
// A file descriptor a client handed over (the Linux extension's members):
// the service's own duplicate, closed with the last copy of the value.
using Descriptor = std::shared_ptr<const UniqueFd>;

// One automation value. monostate is "nothing" (VT_EMPTY): a missing
// argument, no array, no result. Enumerations travel as int32_t.
using AutoValue =
    std::variant<std::monostate, bool, uint8_t, int32_t, int64_t, double, std::string, ByteArray,
                 StringArray, TParticipantInfo, DSInfoRecord, ObjectRef, Descriptor>;

enum class InvokeKind { kMethod, kPropertyGet, kPropertyPut };

// The end of a member that finishes after its call has returned, called
// once, on the main thread: done(null) on success without results,
// done(failure) on failure, or Return(result, out) on success with the
// results Invoke would have given (the retval or property value, and the
// [out] values that are not the retval).
class MemberDone {
 public:
  using End =
      std::function<void(const Error* failure, AutoValue result, std::vector<AutoValue> out)>;

  MemberDone() = default;
  // The end of a caller that takes no results.
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, MemberDone> &&
           std::is_invocable_v<F&, const Error*>)
      MemberDone(F f)  // NOLINT(google-explicit-constructor): a plain callback is one
      : end_([f = std::move(f)](const Error* failure, AutoValue, std::vector<AutoValue>) mutable {
          f(failure);
        }) {}
  // The end of a caller that takes the results.
  static MemberDone WithResults(End end) {
    MemberDone done;
    done.end_ = std::move(end);
    return done;
  }

  void operator()(const Error* failure) const { end_(failure, {}, {}); }
  void Return(AutoValue result, std::vector<AutoValue> out) const {
    end_(nullptr, std::move(result), std::move(out));
  }
  explicit operator bool() const { return static_cast<bool>(end_); }

 private:
  End end_;
};

// Where an object's events go: the bus layer's signal sender for the
// client that called Advise.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `dispid` of the event interface; `args` in its parameter order.
  virtual void Fire(int dispid, const std::vector<AutoValue>& args) = 0;
};

class AutomationObject {
 public:
  virtual ~AutomationObject() = default;

  // The class's default interface, and its event interface (null when the
  // class raises none).
  virtual const InterfaceInfo& Interface() const = 0;
  virtual const InterfaceInfo* Events() const { return nullptr; }

  // Runs member `dispid` of Interface(): `in` holds the [in] parameters in
  // table order (a put: the one value); the [out] parameters that are not
  // the retval are appended to `out` in table order; the retval (or the
  // value of a property get) is returned, monostate when there is none.
  // An argument of the wrong type or a missing one is a failure with a
  // clear text, never a crash.
  virtual AutoValue Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                           std::vector<AutoValue>& out) = 0;

  // The sink of the client that advised, or null when it unadvised or left
  // the bus. Called on the main thread only, and only for classes with
  // Events(); the bus layer allows one sink at a time.
  virtual void SetEventSink(EventSink* sink) { (void)sink; }

  // The count of the bytes held in memory by the objects of the client that
  // owns this one; objects that hold bytes a client gives them report to
  // it. Called by the bus layer when the object gets its owner.
  virtual void SetHeldBytes(std::shared_ptr<HeldBytes> held) { (void)held; }

  // True when member `dispid` used as `kind` changes the service or shows
  // what only an administrator may see: the bus layer then lets only root
  // and the group "velt-admin" run it.
  virtual bool NeedsAdmin(int dispid, InvokeKind kind) const {
    (void)dispid;
    (void)kind;
    return false;
  }

  // True when member `dispid` used as `kind` finishes later (it waits for
  // the outside world, or runs long on a worker): the bus layer then calls
  // InvokeLater instead of Invoke and answers its caller when `done` ends,
  // serving other calls meanwhile.
  virtual bool FinishesLater(int dispid, InvokeKind kind) const {
    (void)dispid;
    (void)kind;
    return false;
  }
  // Starts such a member. Throws when it fails at once; `done` is then
  // never called.
  virtual void InvokeLater(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                           MemberDone done) {
    (void)kind;
    (void)in;
    (void)done;
    throw Error(static_cast<int32_t>(0x80020003),
                "member " + std::to_string(dispid) + " does not finish later");
  }

  // The user whose bus connection created the object, as the bus vouches
  // for it; none for an object the service made itself. Set once, by the
  // bus layer, before the first call.
  const std::optional<uid_t>& creator_uid() const { return creator_uid_; }
  void set_creator_uid(std::optional<uid_t> uid) { creator_uid_ = uid; }

 private:
  std::optional<uid_t> creator_uid_;
};

}  // namespace velt

#endif  // VELT_SERVICE_COM_AUTOMATION_OBJECT_H_
