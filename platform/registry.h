// The file-backed registry that stands in for the Windows registry: COM
// registration, the provider key and the provider entry live here.
//
// Each root key (HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER) is
// one hive file "<root name>.hive" in the registry directory, which is
// $VELT_REGISTRY (read on every call) or /etc/velt/registry. The file format
// is described in platform/REGISTRY_FORMAT.md. Keys are paths of names
// separated by "\" ("CLSID\{...}\InprocServer32"); key and value names
// compare ASCII case-insensitively and keep the spelling they were created
// with. A value is a string, a 32-bit number or bytes; the default value of
// a key has the empty name.
//
// Nothing is cached: every call reads the hive file, so changes by other
// processes are seen at once. Every change rewrites the hive with
// WriteFileAtomically while holding the lock file "registry.lock" in the
// registry directory (NamedLock), so concurrent writers in any thread or
// process never lose each other's changes. A RegistryKey is a value naming a
// key (root and path), so it is cheap to copy and thread-safe. Failures
// (unreadable or malformed hive, unwritable directory, invalid path) throw
// velt::Error naming the file.
#ifndef VELT_PLATFORM_REGISTRY_H_
#define VELT_PLATFORM_REGISTRY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

enum class RegistryRoot { kLocalMachine, kClassesRoot, kCurrentUser };

// "HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT" or "HKEY_CURRENT_USER".
std::string_view RegistryRootName(RegistryRoot root);
// The root of a name above or of its short form (HKLM, HKCR, HKCU), any case.
std::optional<RegistryRoot> ParseRegistryRoot(std::string_view name);

// $VELT_REGISTRY when set and not empty, else "/etc/velt/registry".
std::string RegistryDirectory();
// The hive file of `root` in RegistryDirectory().
std::string RegistryHivePath(RegistryRoot root);

enum class RegistryValueKind { kString, kDword, kBinary };

struct RegistryValue {
  RegistryValueKind kind = RegistryValueKind::kString;
  std::string text;            // kString
  uint32_t number = 0;         // kDword
  std::vector<uint8_t> bytes;  // kBinary

  static RegistryValue String(std::string_view text);
  static RegistryValue Dword(uint32_t number);
  static RegistryValue Binary(std::span<const uint8_t> bytes);
  bool operator==(const RegistryValue&) const = default;
};

class RegistryKey {
 public:
  // Names the key `path` ("a\b\c"; leading and trailing "\" are ignored, ""
  // is the root key itself) under `root`. Touches no file. Throws
  // velt::Error for an empty name inside the path ("a\\b").
  RegistryKey(RegistryRoot root, std::string_view path);
  // Names a key by its full path, "HKEY_CLASSES_ROOT\CLSID\{...}". Throws
  // velt::Error when the path does not start with a root name.
  static RegistryKey FromFullPath(std::string_view full_path);

  RegistryRoot root() const { return root_; }
  // The path as given, without leading or trailing "\".
  std::string path() const;
  // Root name, "\" and path.
  std::string FullPath() const;
  // The key `relative` below this one.
  RegistryKey SubKey(std::string_view relative) const;

  bool Exists() const;
  // Creates the key and its missing parents; an existing key is fine.
  void Create() const;
  // Deletes the key with all its subkeys and values. False when it did not
  // exist. The root key itself cannot be deleted (throws).
  bool Delete() const;

  // nullopt when the key or the value does not exist.
  std::optional<RegistryValue> GetValue(std::string_view name) const;
  // nullopt also when the value is of another kind.
  std::optional<std::string> GetString(std::string_view name) const;
  std::optional<uint32_t> GetDword(std::string_view name) const;
  std::optional<std::vector<uint8_t>> GetBinary(std::string_view name) const;

  // Sets (creating or replacing) a value; creates the key when missing.
  void SetValue(std::string_view name, const RegistryValue& value) const;
  void SetString(std::string_view name, std::string_view text) const;
  void SetDword(std::string_view name, uint32_t number) const;
  void SetBinary(std::string_view name, std::span<const uint8_t> bytes) const;
  // False when the key or the value did not exist.
  bool DeleteValue(std::string_view name) const;

  // Names of the direct subkeys, sorted without regard to case; empty when
  // the key does not exist.
  std::vector<std::string> SubKeyNames() const;
  // Names of the values in the order they were first set.
  std::vector<std::string> ValueNames() const;

 private:
  RegistryKey(RegistryRoot root, std::vector<std::string> names)
      : root_(root), names_(std::move(names)) {}

  RegistryRoot root_;
  std::vector<std::string> names_;
};

}  // namespace velt

#endif  // VELT_PLATFORM_REGISTRY_H_
