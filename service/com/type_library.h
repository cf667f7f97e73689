// The service's type library "VELT_tlb" as one table: every interface with
// its members in vtable order, dispatch identifiers, parameter names, types
// and directions, the enumerations, records and classes, and the help
// strings. The bus layer builds its D-Bus interfaces, the introspection XML
// and the late-bound dispatch (Invoke, GetIDsOfNames) from this table alone.
#ifndef VELT_SERVICE_COM_TYPE_LIBRARY_H_
#define VELT_SERVICE_COM_TYPE_LIBRARY_H_

#include <span>
#include <string>
#include <string_view>

namespace velt {

// Automation types and their D-Bus form.
enum class AutoType {
  kVoid,             // no value
  kBstr,             // BSTR: s
  kLong,             // long: i
  kByte,             // unsigned char: y
  kBool,             // VARIANT_BOOL: b
  kInt64,            // int64: x
  kDouble,           // double: d
  kBytes,            // SAFEARRAY(unsigned char): ay
  kBstrArray,        // SAFEARRAY(BSTR): as
  kEnum,             // an enumeration (type_name tells which): i
  kParticipantInfo,  // record ParticipantInfo: (sss)
  kDSInfo,           // record DSInfo: (ssis)
  kInterface,        // an interface pointer (type_name tells which): o
  kFd,               // a file descriptor (this system's Linux extension only): h
};

// Members from this DISPID on are this system's own extensions for Linux
// clients, beside the published ones: they follow the published slots,
// and their introspection carries the annotation "org.velt.Extension".
inline constexpr int kFirstExtensionDispid = 1001;

enum class ParamDir { kIn, kOut, kRetval };

struct ParamInfo {
  std::string_view name;  // empty for the value of a property put
  AutoType type;
  ParamDir dir;
  std::string_view type_name;  // enumeration, record or interface name; else empty
};

enum class MemberKind { kMethod, kPropertyGet, kPropertyPut };

// One vtable slot. A property takes two slots (get and put) with one
// DISPID; the get's single parameter is its retval, the put's its [in].
struct MemberInfo {
  int dispid;
  std::string_view name;
  MemberKind kind;
  std::span<const ParamInfo> params;
  std::string_view help;  // empty when the library gives none
};

struct InterfaceInfo {
  std::string_view name;  // "IDeliverySubSystem3"
  std::string_view iid;   // registry text form
  bool dispinterface;     // the event interfaces
  std::string_view help;
  std::span<const MemberInfo> members;  // vtable order (events: DISPID order)
};

struct EnumMember {
  std::string_view name;
  int value;
};
struct EnumInfo {
  std::string_view name;
  std::string_view guid;
  std::span<const EnumMember> members;
};

struct RecordField {
  std::string_view name;
  AutoType type;
  std::string_view type_name;
  std::string_view help;
};
struct RecordInfo {
  std::string_view name;
  std::string_view guid;
  std::span<const RecordField> fields;
};

struct CoclassInfo {
  std::string_view name;   // "DeliverySubSystem3"
  std::string_view clsid;  // registry text form
  std::string_view flags;  // "app-object, creatable, pre-declared"
  std::string_view help;
  std::string_view default_interface;
  std::string_view source_interface;  // empty when none
};

struct TypeLibrary {
  std::string_view name;  // "VELT_tlb"
  std::string_view help;
  std::string_view libid;
  std::string_view version;
  int lcid;
  std::span<const InterfaceInfo> interfaces;
  std::span<const EnumInfo> enums;
  std::span<const RecordInfo> records;
  std::span<const CoclassInfo> coclasses;
};

const TypeLibrary& VeltTypeLibrary();

// Look-ups; null when there is none. Interface and class names compare
// exactly; a CLSID in either letter case, with its braces.
const InterfaceInfo* FindInterface(std::string_view name);
const CoclassInfo* FindCoclassById(std::string_view clsid);
const CoclassInfo* FindCoclassByName(std::string_view name);
// The slots of `dispid` (one for a method, the get and put of a property),
// in vtable order; empty when the interface has no such member.
std::span<const MemberInfo* const> FindMembers(const InterfaceInfo& iface, int dispid);
// GetIDsOfNames: the DISPID of a member name, ignoring letter case as
// automation does; -1 (DISPID_UNKNOWN) when there is none.
int DispidOfName(const InterfaceInfo& iface, std::string_view name);

// The D-Bus signature of one value of `type` ("s", "ay", "(sss)", ...).
std::string_view DBusSignature(AutoType type);
// The D-Bus name of a library interface: "org.velt." + its name.
std::string DBusInterfaceName(const InterfaceInfo& iface);

// The introspection XML of an object that implements `iface` (and, when
// given, the event interface `events`), as a D-Bus peer reads it: members
// keep their names, properties become D-Bus properties, DISPIDs, the IID,
// enumeration and record names and help strings travel as annotations
// "org.velt.DispId", "org.velt.Iid", "org.velt.Type", "org.velt.Help". The
// common object interface (Release, Invoke, GetIDsOfNames, Advise, Unadvise)
// and the standard ones are included.
std::string IntrospectionXml(const InterfaceInfo& iface, const InterfaceInfo* events);
// The whole library as one XML document (deliverysvc --typelib): library
// identity, enumerations, records, classes and every interface.
std::string TypeLibraryXml();

}  // namespace velt

#endif  // VELT_SERVICE_COM_TYPE_LIBRARY_H_
