// The registry's hive files (platform/REGISTRY_FORMAT.md): one hive as a tree
// of keys in memory, and its text form, read and written whole. The key API
// (platform/registry.h) loads, edits and writes hives through these under the
// registry lock. Stateless functions; a tree belongs to its caller.
#ifndef VELT_PLATFORM_REGISTRY_HIVE_H_
#define VELT_PLATFORM_REGISTRY_HIVE_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/registry.h"

namespace velt {

// One key of a hive in memory. Subkeys are keyed by their folded name, so
// that lookups ignore case and the file lists them in a stable order.
struct RegistryHiveKey {
  std::string name;
  std::vector<std::pair<std::string, RegistryValue>> values;
  std::map<std::string, std::unique_ptr<RegistryHiveKey>> subkeys;

  RegistryHiveKey* Find(std::string_view child) const {
    auto it = subkeys.find(AsciiStrToLower(child));
    return it == subkeys.end() ? nullptr : it->second.get();
  }
  RegistryHiveKey* FindOrAdd(std::string_view child) {
    auto& slot = subkeys[AsciiStrToLower(child)];
    if (!slot) {
      slot = std::make_unique<RegistryHiveKey>();
      slot->name = child;
    }
    return slot.get();
  }
  RegistryValue* FindValue(std::string_view value_name) {
    for (auto& [n, v] : values) {
      if (EqualsNoCase(n, value_name)) return &v;
    }
    return nullptr;
  }
};

// The key at `names` below `root`, or null.
RegistryHiveKey* WalkHive(RegistryHiveKey* root, const std::vector<std::string>& names);
// The key at `names` below `root`, created with its parents when missing.
RegistryHiveKey* WalkHiveCreating(RegistryHiveKey* root, const std::vector<std::string>& names);

// "a\b\c" -> {a, b, c}; leading and trailing "\" ignored. *ok is false for
// an empty name inside.
std::vector<std::string> SplitRegistryPath(std::string_view path, bool* ok);

// The hive in `text`, read from `file` (named in errors). Throws velt::Error
// EBADMSG naming the line for anything the format does not allow.
std::unique_ptr<RegistryHiveKey> ParseRegistryHive(std::string_view text, const std::string& file);
// The text form of the hive below `root`.
std::string SerializeRegistryHive(const RegistryHiveKey& root);

}  // namespace velt

#endif  // VELT_PLATFORM_REGISTRY_HIVE_H_
