/*
 * Implements registry keys over whole hive files. Every read loads the root's hive afresh with
 * LoadHive and walks it. Every change goes through ModifyHive, which takes the registry lock,
 * loads, edits, and writes only when the edit reports a change. A RegistryKey holds only its root
 * and its split, checked names, so its methods share no state beyond the hive files. Reads take no
 * lock; only ModifyHive does.
 */
#include "platform/registry.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/named_lock.h"
#include "platform/registry_hive.h"
#include "platform/text_encoding.h"

namespace velt {
namespace {

constexpr std::string_view kDefaultDirectory = "/etc/velt/registry";

std::vector<std::string> SplitOrThrow(std::string_view path) {
  bool ok = true;
  std::vector<std::string> names = SplitRegistryPath(path, &ok);
  // SplitRegistryPath reports an empty inner name through ok, and here that becomes a velt::Error,
  // so no RegistryKey holds an empty name.
  if (!ok) throw Error(EINVAL, "invalid registry key path \"" + std::string(path) + "\"");
  return names;
}

std::unique_ptr<RegistryHiveKey> LoadHive(RegistryRoot root) {
  std::string file = RegistryHivePath(root);
  std::optional<std::string> text = ReadFileIfExists(file);
  // A missing hive file is an empty root key, so reads of a never-written root find the root
  // itself and nothing below it.
  if (!text) return std::make_unique<RegistryHiveKey>();
  return ParseRegistryHive(*text, file);
}

// Runs `edit` on the hive under the registry lock and writes the hive back
// when `edit` returns true.
template <typename Edit>
auto ModifyHive(RegistryRoot root, Edit&& edit) {
  std::string dir = RegistryDirectory();
  // The lock is taken before loading, so load, edit and write form one step against other writers.
  // Leaving scope releases it, also when edit or the write throws, and in that case nothing is
  // written.
  NamedLock lock(dir, "registry");  // creates the directory too
  lock.Acquire();
  std::unique_ptr<RegistryHiveKey> hive = LoadHive(root);
  bool changed = edit(*hive);
  if (changed) WriteFileAtomically(RegistryHivePath(root), SerializeRegistryHive(*hive));
  return changed;
}

struct RootInfo {
  RegistryRoot root;
  std::string_view name;
  std::string_view short_name;
};

constexpr RootInfo kRoots[] = {
    {RegistryRoot::kLocalMachine, "HKEY_LOCAL_MACHINE", "HKLM"},
    {RegistryRoot::kClassesRoot, "HKEY_CLASSES_ROOT", "HKCR"},
    {RegistryRoot::kCurrentUser, "HKEY_CURRENT_USER", "HKCU"},
};

}  // namespace

std::string_view RegistryRootName(RegistryRoot root) {
  for (const RootInfo& r : kRoots) {
    if (r.root == root) return r.name;
  }
  return "?";
}

std::optional<RegistryRoot> ParseRegistryRoot(std::string_view name) {
  for (const RootInfo& r : kRoots) {
    // Both forms compare without case, so "hkcr" and "HKEY_classes_root" both give kClassesRoot.
    if (EqualsNoCase(name, r.name) || EqualsNoCase(name, r.short_name)) return r.root;
  }
  return std::nullopt;
}

std::string RegistryDirectory() {
  const char* env = std::getenv("VELT_REGISTRY");
  if (env == nullptr || *env == '\0') return std::string(kDefaultDirectory);
  return ToSlashes(env);
}

std::string RegistryHivePath(RegistryRoot root) {
  return JoinPath(RegistryDirectory(), std::string(RegistryRootName(root)) + ".hive");
}

RegistryValue RegistryValue::String(std::string_view text) {
  RegistryValue v;
  v.kind = RegistryValueKind::kString;
  v.text = text;
  return v;
}

RegistryValue RegistryValue::Dword(uint32_t number) {
  RegistryValue v;
  v.kind = RegistryValueKind::kDword;
  v.number = number;
  return v;
}

RegistryValue RegistryValue::Binary(std::span<const uint8_t> bytes) {
  RegistryValue v;
  v.kind = RegistryValueKind::kBinary;
  v.bytes.assign(bytes.begin(), bytes.end());
  return v;
}

RegistryKey::RegistryKey(RegistryRoot root, std::string_view path)
    : root_(root), names_(SplitOrThrow(path)) {}

RegistryKey RegistryKey::FromFullPath(std::string_view full_path) {
  while (!full_path.empty() && full_path.front() == '\\') full_path.remove_prefix(1);
  // The root is the text up to the first "\" after leading ones are dropped. For "HKCR\CLSID\x"
  // that is HKCR with path "CLSID\x". For "HKLM" alone find gives npos, substr takes the whole
  // text, and the path is empty, naming the root key.
  size_t sep = full_path.find('\\');
  std::optional<RegistryRoot> root = ParseRegistryRoot(full_path.substr(0, sep));
  if (!root) {
    throw Error(EINVAL, "registry path \"" + std::string(full_path) + "\" names no root key");
  }
  return RegistryKey(
      *root, sep == std::string_view::npos ? std::string_view() : full_path.substr(sep + 1));
}

std::string RegistryKey::path() const {
  std::string out;
  for (const std::string& n : names_) {
    if (!out.empty()) out += '\\';
    out += n;
  }
  return out;
}

std::string RegistryKey::FullPath() const {
  std::string out(RegistryRootName(root_));
  // The root key has no names, so its full path is the root name alone, with no trailing "\".
  if (!names_.empty()) out += "\\" + path();
  return out;
}

RegistryKey RegistryKey::SubKey(std::string_view relative) const {
  std::vector<std::string> names = names_;
  // The relative path is split and checked as a constructor path would be, then appended; ""
  // leaves the names unchanged and names this same key.
  for (std::string& n : SplitOrThrow(relative)) names.push_back(std::move(n));
  return RegistryKey(root_, std::move(names));
}

bool RegistryKey::Exists() const {
  std::unique_ptr<RegistryHiveKey> hive = LoadHive(root_);
  return WalkHive(hive.get(), names_) != nullptr;
}

void RegistryKey::Create() const {
  ModifyHive(root_, [&](RegistryHiveKey& hive) {
    // An existing key returns false and causes no write. This includes the root key, whose empty
    // name list always walks to the hive root.
    if (WalkHive(&hive, names_) != nullptr) return false;
    WalkHiveCreating(&hive, names_);
    return true;
  });
}

bool RegistryKey::Delete() const {
  if (names_.empty()) throw Error(EINVAL, "the root key " + FullPath() + " cannot be deleted");
  return ModifyHive(root_, [&](RegistryHiveKey& hive) {
    // The key is erased from its parent's subkeys by folded name, and the erased unique_ptr frees
    // the whole subtree with its values. A missing parent or child gives false and no write.
    std::vector<std::string> parent_names(names_.begin(), names_.end() - 1);
    RegistryHiveKey* parent = WalkHive(&hive, parent_names);
    return parent != nullptr && parent->subkeys.erase(AsciiStrToLower(names_.back())) > 0;
  });
}

std::optional<RegistryValue> RegistryKey::GetValue(std::string_view name) const {
  std::unique_ptr<RegistryHiveKey> hive = LoadHive(root_);
  RegistryHiveKey* key = WalkHive(hive.get(), names_);
  if (key == nullptr) return std::nullopt;
  RegistryValue* value = key->FindValue(name);
  if (value == nullptr) return std::nullopt;
  // The hive is a local copy loaded for this call, so the value can be moved out of it.
  return std::move(*value);
}

std::optional<std::string> RegistryKey::GetString(std::string_view name) const {
  std::optional<RegistryValue> v = GetValue(name);
  if (!v || v->kind != RegistryValueKind::kString) return std::nullopt;
  return std::move(v->text);
}

std::optional<uint32_t> RegistryKey::GetDword(std::string_view name) const {
  std::optional<RegistryValue> v = GetValue(name);
  if (!v || v->kind != RegistryValueKind::kDword) return std::nullopt;
  return v->number;
}

std::optional<std::vector<uint8_t>> RegistryKey::GetBinary(std::string_view name) const {
  std::optional<RegistryValue> v = GetValue(name);
  if (!v || v->kind != RegistryValueKind::kBinary) return std::nullopt;
  return std::move(v->bytes);
}

void RegistryKey::SetValue(std::string_view name, const RegistryValue& value) const {
  ModifyHive(root_, [&](RegistryHiveKey& hive) {
    RegistryHiveKey* key = WalkHiveCreating(&hive, names_);
    if (RegistryValue* old = key->FindValue(name)) {
      // An equal value returns false and skips the write. A replaced value keeps its slot, so its
      // stored name spelling and its place in the value order stay. A new name is appended at the
      // end.
      if (*old == value) return false;
      *old = value;
    } else {
      key->values.emplace_back(std::string(name), value);
    }
    return true;
  });
}

void RegistryKey::SetString(std::string_view name, std::string_view text) const {
  SetValue(name, RegistryValue::String(text));
}

void RegistryKey::SetDword(std::string_view name, uint32_t number) const {
  SetValue(name, RegistryValue::Dword(number));
}

void RegistryKey::SetBinary(std::string_view name, std::span<const uint8_t> bytes) const {
  SetValue(name, RegistryValue::Binary(bytes));
}

bool RegistryKey::DeleteValue(std::string_view name) const {
  return ModifyHive(root_, [&](RegistryHiveKey& hive) {
    RegistryHiveKey* key = WalkHive(&hive, names_);
    if (key == nullptr) return false;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
      // Names match without case. SetValue and the parser never let two entries share a name, so
      // at most one matches.
      if (EqualsNoCase(it->first, name)) {
        key->values.erase(it);
        return true;
      }
    }
    return false;
  });
}

std::vector<std::string> RegistryKey::SubKeyNames() const {
  std::unique_ptr<RegistryHiveKey> hive = LoadHive(root_);
  std::vector<std::string> out;
  if (RegistryHiveKey* key = WalkHive(hive.get(), names_)) {
    // The map is ordered by folded name, while child->name keeps the spelling the key was created
    // with.
    for (const auto& [folded, child] : key->subkeys) out.push_back(child->name);
  }
  return out;
}

std::vector<std::string> RegistryKey::ValueNames() const {
  std::unique_ptr<RegistryHiveKey> hive = LoadHive(root_);
  std::vector<std::string> out;
  if (RegistryHiveKey* key = WalkHive(hive.get(), names_)) {
    // The values vector keeps insertion order, and the hive file preserves it.
    for (const auto& [name, value] : key->values) out.push_back(name);
  }
  return out;
}

}  // namespace velt
