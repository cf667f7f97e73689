// Automation values on the wire: how each library type is read from and
// written into a D-Bus message (sd-bus), and the variants of the late-bound
// Invoke, whose type travels with the value. Interface pointers travel as
// object paths; the ObjectResolver of the call turns them into objects and
// back.
#ifndef VELT_SERVICE_COM_BUS_CODEC_H_
#define VELT_SERVICE_COM_BUS_CODEC_H_

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <string_view>

#include "service/com/automation_object.h"
#include "service/com/type_library.h"

namespace velt {

// Owns one reference to an sd-bus message.
struct BusMessageUnref {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using BusMessagePtr = std::unique_ptr<sd_bus_message, BusMessageUnref>;

// Object paths of the current call, in both directions.
class ObjectResolver {
 public:
  virtual ~ObjectResolver() = default;
  // The object at `path`; throws when there is none the caller may use.
  // "/" is no object (a null pointer).
  virtual ObjectRef Resolve(const std::string& path) = 0;
  // Serves `object` and gives its path; the caller of the call owns it.
  // Null gives "/".
  virtual std::string Publish(const ObjectRef& object) = 0;
};

// Throws velt::Error naming `what` when an sd-bus call returned a negative
// errno.
int CheckBus(int r, std::string_view what);

// One value of `type` (the arguments and results of named members).
// Reading fails with DISP_E_TYPEMISMATCH on a value of another shape.
AutoValue ReadValue(sd_bus_message* m, AutoType type, ObjectResolver& objects);
// Integers convert to the wanted width when they fit; "nothing" writes the
// type's empty value (an empty string or array, the path "/").
void AppendValue(sd_bus_message* m, AutoType type, const AutoValue& value, ObjectResolver& objects);

// A variant ("v"): the value's own type decides. "Nothing" is an empty
// array of variants.
AutoValue ReadVariant(sd_bus_message* m, ObjectResolver& objects);
void AppendVariant(sd_bus_message* m, const AutoValue& value, ObjectResolver& objects);

}  // namespace velt

#endif  // VELT_SERVICE_COM_BUS_CODEC_H_
