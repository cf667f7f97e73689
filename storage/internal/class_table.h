// The creatable classes of libmsgstore.so: one entry per class, the single
// place the in-process server exports read (DllGetClassObject serves them,
// DllRegisterServer and DllUnregisterServer write and remove their registry
// entries). A new class is one more line in class_table.cc. Immutable data,
// thread-safe.
#ifndef VELT_STORAGE_INTERNAL_CLASS_TABLE_H_
#define VELT_STORAGE_INTERNAL_CLASS_TABLE_H_

#include <span>
#include <string_view>

#include "platform/com/class_factory.h"

namespace velt {

struct StorageClass {
  ClassEntry entry;              // CLSID and class factory
  std::string_view class_name;   // "VELTMessage"
  std::string_view prog_id;      // "msgstore.VELTMessage"
  std::string_view description;  // "DS Message class"
};

// Every class, in registration order. All are multiple-instance classes of
// the apartment threading model.
std::span<const StorageClass> StorageClasses();

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_CLASS_TABLE_H_
