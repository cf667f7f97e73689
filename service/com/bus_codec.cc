/*
 * Converts between sd-bus messages and AutoValue, driven by a member's AutoType. ReadValue and
 * AppendValue map each AutoType to one D-Bus signature: BSTR to "s", long and enum to "i", the
 * records to "(sss)" and "(ssis)", and interfaces to object paths resolved or published through
 * ObjectResolver. ReadVariant and AppendVariant handle untyped values by choosing the AutoType
 * from the variant's signature or from the value's alternative. A badly shaped client argument
 * becomes kDispTypeMismatch, and a result of the wrong type or range becomes E_UNEXPECTED. Each
 * failing sd-bus call becomes an Error through CheckBus.
 */
#include "service/com/bus_codec.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "platform/com/hresult.h"
#include "platform/error.h"
#include "service/com/dispatch_args.h"

namespace velt {
namespace {

[[noreturn]] void ThrowShape(std::string_view wanted) {
  throw Error(kDispTypeMismatch, "a value of type \"" + std::string(wanted) + "\" was expected");
}

std::string ReadString(sd_bus_message* m, char type = 's') {
  const char* s = nullptr;
  // read_basic returns 0 at the end of the message or container, so both a missing argument and a
  // wrong type become the type-mismatch error. The string points into the message and is copied by
  // the return.
  if (sd_bus_message_read_basic(m, type, &s) <= 0) ThrowShape(std::string(1, type));
  return s;
}

template <typename T>
T ReadBasic(sd_bus_message* m, char type) {
  T v{};
  // A 'b' value is read into an int, which is why ReadValue uses ReadBasic<int> for booleans.
  if (sd_bus_message_read_basic(m, type, &v) <= 0) ThrowShape(std::string(1, type));
  return v;
}

ByteArray ReadBytes(sd_bus_message* m) {
  const void* data = nullptr;
  size_t size = 0;
  if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) ThrowShape("ay");
  const auto* p = static_cast<const uint8_t*>(data);
  // The array data points into the message, so it is copied into a ByteArray the value owns.
  return ByteArray(p, p + size);
}

StringArray ReadStrings(sd_bus_message* m) {
  char** strv = nullptr;
  // read_strv hands back a malloc'd vector of malloc'd strings; each string is copied and freed,
  // then the vector itself is freed.
  if (sd_bus_message_read_strv(m, &strv) < 0) ThrowShape("as");
  StringArray out;
  for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
    out.emplace_back(*s);
    std::free(*s);
  }
  std::free(strv);
  return out;
}

void Enter(sd_bus_message* m, char type, const char* contents) {
  if (sd_bus_message_enter_container(m, type, contents) <= 0)
    ThrowShape(std::string(1, type) + contents);
}

void Exit(sd_bus_message* m) { CheckBus(sd_bus_message_exit_container(m), "exit container"); }

// The value as a 64-bit integer, for the integer types.
int64_t AsInteger(const AutoValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (const uint8_t* y = std::get_if<uint8_t>(&v)) return *y;
  if (const int32_t* i = std::get_if<int32_t>(&v)) return *i;
  if (const int64_t* x = std::get_if<int64_t>(&v)) return *x;
  // Treats monostate as 0, so a member that returns nothing is still sent as a valid 0 (or false)
  // for an integer signature.
  if (std::holds_alternative<std::monostate>(v)) return 0;
  throw Error(E_UNEXPECTED, "an automation result is not a number");
}

// An integer result in the width of its type; one that does not fit is a
// fault of the object, never a silently different number.
template <typename T>
T Narrow(const AutoValue& v) {
  const int64_t n = AsInteger(v);
  // Checks the range before the cast. For example, Narrow<uint8_t> of int32 300 or of -1 throws
  // instead of sending 44 or 255.
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
    throw Error(E_UNEXPECTED, "an automation result is out of range: " + std::to_string(n));
  return static_cast<T>(n);
}

template <typename T>
const T& As(const AutoValue& v) {
  // A monostate result is sent as the type's empty value: "" for a string, an empty array, or a
  // record of empty fields.
  static const T kEmpty{};
  if (std::holds_alternative<std::monostate>(v)) return kEmpty;
  if (const T* p = std::get_if<T>(&v)) return *p;
  throw Error(E_UNEXPECTED, "an automation result has the wrong type");
}

void AppendString(sd_bus_message* m, const std::string& s) {
  // D-Bus strings are UTF-8 without NUL; sd-bus refuses others.
  CheckBus(sd_bus_message_append_basic(m, 's', s.c_str()), "append string");
}

}  // namespace

int CheckBus(int r, std::string_view what) {
  // sd-bus returns negative errno values, so strerror takes -r; for example, -ENOMEM reads "Cannot
  // allocate memory". A non-negative r is passed through.
  if (r < 0) throw Error(E_FAIL, "D-Bus: " + std::string(what) + ": " + std::strerror(-r));
  return r;
}

AutoValue ReadValue(sd_bus_message* m, AutoType type, ObjectResolver& objects) {
  switch (type) {
    case AutoType::kVoid:
      return std::monostate{};
    case AutoType::kBstr:
      return ReadString(m);
    case AutoType::kLong:
    case AutoType::kEnum:
      return ReadBasic<int32_t>(m, 'i');
    case AutoType::kByte:
      return ReadBasic<uint8_t>(m, 'y');
    case AutoType::kBool:
      // Any nonzero int read for 'b' becomes true.
      return ReadBasic<int>(m, 'b') != 0;
    case AutoType::kInt64:
      return ReadBasic<int64_t>(m, 'x');
    case AutoType::kDouble:
      return ReadBasic<double>(m, 'd');
    case AutoType::kBytes:
      return ReadBytes(m);
    case AutoType::kBstrArray:
      return ReadStrings(m);
    case AutoType::kParticipantInfo: {
      Enter(m, 'r', "sss");
      TParticipantInfo p;
      p.Name = ReadString(m);
      p.Application = ReadString(m);
      p.AppInstance = ReadString(m);
      Exit(m);
      return p;
    }
    case AutoType::kDSInfo: {
      Enter(m, 'r', "ssis");
      DSInfoRecord r;
      r.ClientName = ReadString(m);
      r.ClientVer = ReadString(m);
      r.ClientStatus = ReadBasic<int32_t>(m, 'i');
      r.ProblemDesc = ReadString(m);
      Exit(m);
      return r;
    }
    case AutoType::kFd: {
      // The message owns its descriptor; the value gets a duplicate of its
      // own, which goes with the value.
      int fd = -1;
      if (sd_bus_message_read_basic(m, 'h', &fd) <= 0) ThrowShape("h");
      // F_DUPFD_CLOEXEC with a minimum of 3 makes a duplicate above the standard descriptors that
      // closes on exec. The message's own descriptor still goes away with the message.
      auto own = std::make_shared<UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
      if (!*own)
        throw Error(E_OUTOFMEMORY,
                    std::string("cannot take the descriptor: ") + std::strerror(errno));
      return Descriptor(std::move(own));
    }
    case AutoType::kInterface: {
      std::string path = ReadString(m, 'o');
      ObjectRef object = objects.Resolve(path);
      // An unknown path gives monostate rather than an error, so the object's Invoke decides what
      // a missing object means.
      if (!object) return std::monostate{};
      return object;
    }
  }
  // Reached only for an AutoType value outside the listed cases.
  ThrowShape("?");
}

void AppendValue(sd_bus_message* m, AutoType type, const AutoValue& value,
                 ObjectResolver& objects) {
  switch (type) {
    case AutoType::kVoid:
      return;
    case AutoType::kBstr:
      AppendString(m, As<std::string>(value));
      return;
    case AutoType::kLong:
    case AutoType::kEnum: {
      const auto v = Narrow<int32_t>(value);
      CheckBus(sd_bus_message_append_basic(m, 'i', &v), "append long");
      return;
    }
    case AutoType::kByte: {
      const auto v = Narrow<uint8_t>(value);
      CheckBus(sd_bus_message_append_basic(m, 'y', &v), "append byte");
      return;
    }
    case AutoType::kBool: {
      // Any nonzero integer becomes 1, so a boolean is always sent as 0 or 1.
      const int v = AsInteger(value) != 0;
      CheckBus(sd_bus_message_append_basic(m, 'b', &v), "append boolean");
      return;
    }
    case AutoType::kInt64: {
      const int64_t v = AsInteger(value);
      CheckBus(sd_bus_message_append_basic(m, 'x', &v), "append int64");
      return;
    }
    case AutoType::kDouble: {
      double v = 0;
      // Integer alternatives, and monostate as 0, are widened to double, so a double member may
      // return an int32_t.
      if (const double* d = std::get_if<double>(&value))
        v = *d;
      else
        v = static_cast<double>(AsInteger(value));
      CheckBus(sd_bus_message_append_basic(m, 'd', &v), "append double");
      return;
    }
    case AutoType::kBytes: {
      const ByteArray& bytes = As<ByteArray>(value);
      CheckBus(sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size()), "append bytes");
      return;
    }
    case AutoType::kBstrArray: {
      CheckBus(sd_bus_message_open_container(m, 'a', "s"), "open array");
      for (const std::string& s : As<StringArray>(value)) AppendString(m, s);
      CheckBus(sd_bus_message_close_container(m), "close array");
      return;
    }
    case AutoType::kParticipantInfo: {
      const TParticipantInfo& p = As<TParticipantInfo>(value);
      CheckBus(sd_bus_message_open_container(m, 'r', "sss"), "open record");
      AppendString(m, p.Name);
      AppendString(m, p.Application);
      AppendString(m, p.AppInstance);
      CheckBus(sd_bus_message_close_container(m), "close record");
      return;
    }
    case AutoType::kDSInfo: {
      const DSInfoRecord& r = As<DSInfoRecord>(value);
      CheckBus(sd_bus_message_open_container(m, 'r', "ssis"), "open record");
      AppendString(m, r.ClientName);
      AppendString(m, r.ClientVer);
      CheckBus(sd_bus_message_append_basic(m, 'i', &r.ClientStatus), "append long");
      AppendString(m, r.ProblemDesc);
      CheckBus(sd_bus_message_close_container(m), "close record");
      return;
    }
    case AutoType::kFd:
      // No member hands a descriptor out.
      throw Error(E_UNEXPECTED, "a descriptor is not a result");
    case AutoType::kInterface: {
      // Publish gives the object path that ReadValue's Resolve maps back to the object in a later
      // call.
      const std::string path = objects.Publish(As<ObjectRef>(value));
      CheckBus(sd_bus_message_append_basic(m, 'o', path.c_str()), "append object path");
      return;
    }
  }
}

AutoValue ReadVariant(sd_bus_message* m, ObjectResolver& objects) {
  char type = 0;
  const char* contents = nullptr;
  // Peeks first to learn the inner signature. The signature is copied because it is compared after
  // Enter moves the read position.
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || contents == nullptr)
    ThrowShape("v");
  const std::string inner = contents;
  Enter(m, 'v', inner.c_str());
  AutoValue value;
  if (inner == "b")
    value = ReadValue(m, AutoType::kBool, objects);
  else if (inner == "y")
    value = ReadValue(m, AutoType::kByte, objects);
  else if (inner == "i")
    value = ReadValue(m, AutoType::kLong, objects);
  else if (inner == "x")
    value = ReadValue(m, AutoType::kInt64, objects);
  else if (inner == "d")
    value = ReadValue(m, AutoType::kDouble, objects);
  else if (inner == "s")
    value = ReadValue(m, AutoType::kBstr, objects);
  else if (inner == "o")
    value = ReadValue(m, AutoType::kInterface, objects);
  else if (inner == "ay")
    value = ReadValue(m, AutoType::kBytes, objects);
  else if (inner == "as")
    value = ReadValue(m, AutoType::kBstrArray, objects);
  else if (inner == "(sss)")
    value = ReadValue(m, AutoType::kParticipantInfo, objects);
  else if (inner == "(ssis)")
    value = ReadValue(m, AutoType::kDSInfo, objects);
  else if (inner == "n")
    value = static_cast<int32_t>(ReadBasic<int16_t>(m, 'n'));
  else if (inner == "q")
    value = static_cast<int32_t>(ReadBasic<uint16_t>(m, 'q'));
  else if (inner == "u")
    value = static_cast<int64_t>(ReadBasic<uint32_t>(m, 'u'));
  else if (inner == "av")
    CheckBus(sd_bus_message_skip(m, "av"), "skip");  // nothing
  else
    ThrowShape("a supported variant, not " + inner);
  Exit(m);
  return value;
}

void AppendVariant(sd_bus_message* m, const AutoValue& value, ObjectResolver& objects) {
  struct Shape {
    const char* signature;
    AutoType type;
  };
  const Shape shape = std::visit(
      [](const auto& v) -> Shape {
        using T = std::decay_t<decltype(v)>;
        // One signature per alternative. The final else is reached only for ObjectRef, the one
        // alternative not named above.
        if constexpr (std::is_same_v<T, std::monostate>)
          return {"av", AutoType::kVoid};
        else if constexpr (std::is_same_v<T, bool>)
          return {"b", AutoType::kBool};
        else if constexpr (std::is_same_v<T, uint8_t>)
          return {"y", AutoType::kByte};
        else if constexpr (std::is_same_v<T, int32_t>)
          return {"i", AutoType::kLong};
        else if constexpr (std::is_same_v<T, int64_t>)
          return {"x", AutoType::kInt64};
        else if constexpr (std::is_same_v<T, double>)
          return {"d", AutoType::kDouble};
        else if constexpr (std::is_same_v<T, std::string>)
          return {"s", AutoType::kBstr};
        else if constexpr (std::is_same_v<T, ByteArray>)
          return {"ay", AutoType::kBytes};
        else if constexpr (std::is_same_v<T, StringArray>)
          return {"as", AutoType::kBstrArray};
        else if constexpr (std::is_same_v<T, TParticipantInfo>)
          return {"(sss)", AutoType::kParticipantInfo};
        else if constexpr (std::is_same_v<T, DSInfoRecord>)
          return {"(ssis)", AutoType::kDSInfo};
        else if constexpr (std::is_same_v<T, Descriptor>)
          return {"h", AutoType::kFd};
        else
          return {"o", AutoType::kInterface};
      },
      value);
  CheckBus(sd_bus_message_open_container(m, 'v', shape.signature), "open variant");
  // D-Bus has no empty variant, so monostate travels as a variant holding an empty "av" array,
  // which ReadVariant turns back into monostate.
  if (shape.type == AutoType::kVoid) {
    CheckBus(sd_bus_message_open_container(m, 'a', "v"), "open array");
    CheckBus(sd_bus_message_close_container(m), "close array");
  } else {
    AppendValue(m, shape.type, value, objects);
  }
  CheckBus(sd_bus_message_close_container(m), "close variant");
}

}  // namespace velt
