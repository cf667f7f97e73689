#include "platform/registry.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/named_lock.h"
#include "platform/text_encoding.h"

namespace velt {
namespace {

constexpr std::string_view kHeader = "velt-registry 1";
constexpr std::string_view kDefaultDirectory = "/etc/velt/registry";

// One key of a hive in memory. Subkeys are keyed by their folded name, so
// that lookups ignore case and the file lists them in a stable order.
struct Key {
  std::string name;
  std::vector<std::pair<std::string, RegistryValue>> values;
  std::map<std::string, std::unique_ptr<Key>> subkeys;

  Key* Find(std::string_view child) const {
    auto it = subkeys.find(AsciiStrToLower(child));
    return it == subkeys.end() ? nullptr : it->second.get();
  }
  Key* FindOrAdd(std::string_view child) {
    auto& slot = subkeys[AsciiStrToLower(child)];
    if (!slot) {
      slot = std::make_unique<Key>();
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

Key* Walk(Key* root, const std::vector<std::string>& names) {
  Key* key = root;
  for (const std::string& n : names) {
    if (key == nullptr) break;
    key = key->Find(n);
  }
  return key;
}

Key* WalkCreating(Key* root, const std::vector<std::string>& names) {
  Key* key = root;
  for (const std::string& n : names) key = key->FindOrAdd(n);
  return key;
}

// --- Text form (platform/REGISTRY_FORMAT.md) ---

bool IsPlainAscii(uint8_t c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '%'; }

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (IsPlainAscii(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = c >= 0x80 ? Utf8SequenceLength(s.substr(i)) : 0;
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out += '%';
    AppendHexByte(out, c);
    ++i;
  }
  out += '"';
}

void AppendKey(std::string& out, const Key& key, const std::string& path) {
  out += "key ";
  AppendQuoted(out, path);
  out += '\n';
  for (const auto& [name, value] : key.values) {
    out += "value ";
    AppendQuoted(out, name);
    switch (value.kind) {
      case RegistryValueKind::kString:
        out += " string ";
        AppendQuoted(out, value.text);
        break;
      case RegistryValueKind::kDword:
        out += " dword 0x";
        AppendHexNumber(out, value.number, 8);
        break;
      case RegistryValueKind::kBinary:
        out += " binary ";
        if (value.bytes.empty()) out += '-';
        AppendHexBytes(out, value.bytes);
        break;
    }
    out += '\n';
  }
  for (const auto& [folded, child] : key.subkeys) {
    AppendKey(out, *child, path.empty() ? child->name : path + "\\" + child->name);
  }
}

std::string Serialize(const Key& root) {
  std::string out(kHeader);
  out += '\n';
  AppendKey(out, root, "");
  return out;
}

// A bounds-checked cursor over one line of a hive file. Reads advance only
// on success.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : rest_(line) {}

  [[nodiscard]] bool Word(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }

  // quoted = DQUOTE *(plain / utf8 / "%" 2HEXDIG) DQUOTE
  [[nodiscard]] std::optional<std::string> Quoted() {
    std::string_view s = rest_;
    if (s.empty() || s.front() != '"') return std::nullopt;
    s.remove_prefix(1);
    std::string out;
    for (;;) {
      if (s.empty()) return std::nullopt;
      uint8_t c = static_cast<uint8_t>(s.front());
      if (c == '"') break;
      if (IsPlainAscii(c)) {
        out += static_cast<char>(c);
        s.remove_prefix(1);
      } else if (c == '%') {
        if (s.size() < 3 || HexDigitValue(s[1]) < 0 || HexDigitValue(s[2]) < 0) return std::nullopt;
        out += static_cast<char>(HexDigitValue(s[1]) * 16 + HexDigitValue(s[2]));
        s.remove_prefix(3);
      } else {
        size_t n = c >= 0x80 ? Utf8SequenceLength(s) : 0;
        if (n == 0) return std::nullopt;
        out.append(s.substr(0, n));
        s.remove_prefix(n);
      }
    }
    rest_ = s.substr(1);
    return out;
  }

  // 1*(2HEXDIG)
  [[nodiscard]] std::optional<std::vector<uint8_t>> Hex() {
    std::string_view s = rest_;
    std::vector<uint8_t> out;
    while (s.size() >= 2 && HexDigitValue(s[0]) >= 0 && HexDigitValue(s[1]) >= 0) {
      out.push_back(static_cast<uint8_t>(HexDigitValue(s[0]) * 16 + HexDigitValue(s[1])));
      s.remove_prefix(2);
    }
    if (out.empty()) return std::nullopt;
    rest_ = s;
    return out;
  }

  // 8HEXDIG, most significant first. Digits go in pairs as in binary
  // values: a ninth is left over (text after the value), a tenth is one
  // pair too many.
  [[nodiscard]] std::optional<uint32_t> Dword() {
    size_t run = 0;
    while (run < rest_.size() && HexDigitValue(rest_[run]) >= 0) ++run;
    if (run / 2 != 4) return std::nullopt;
    const std::optional<uint64_t> number = ParseHex(rest_.substr(0, 8));
    rest_.remove_prefix(8);
    return static_cast<uint32_t>(*number);
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::vector<std::string> SplitPath(std::string_view path, bool* ok);

[[noreturn]] void Malformed(const std::string& file, size_t line_no, std::string_view why) {
  throw Error(EBADMSG, "malformed registry hive " + file + " line " + std::to_string(line_no) +
                           ": " + std::string(why));
}

std::unique_ptr<Key> Parse(std::string_view text, const std::string& file) {
  auto root = std::make_unique<Key>();
  size_t line_no = 0;
  Key* current = nullptr;
  std::map<std::string, bool> seen_keys;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    if (line_no == 1) {
      if (line != kHeader) Malformed(file, line_no, "not a registry hive (bad header)");
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    LineReader r(line);
    if (r.Word("key ")) {
      // key-line = "key" SP quoted
      std::optional<std::string> path = r.Quoted();
      if (!path || !r.AtEnd()) Malformed(file, line_no, "bad key line");
      bool ok = true;
      std::vector<std::string> names = SplitPath(*path, &ok);
      if (!ok) Malformed(file, line_no, "empty name in key path");
      std::string folded;
      for (const std::string& n : names) folded += AsciiStrToLower(n) + "\\";
      if (seen_keys[folded]) Malformed(file, line_no, "key listed twice");
      seen_keys[folded] = true;
      current = WalkCreating(root.get(), names);
    } else if (r.Word("value ")) {
      // value-line = "value" SP quoted SP ("string" SP quoted /
      //              "dword" SP "0x" 8HEXDIG / "binary" SP ("-" / 1*(2HEXDIG)))
      if (current == nullptr) Malformed(file, line_no, "value before any key");
      std::optional<std::string> name = r.Quoted();
      if (!name) Malformed(file, line_no, "bad value name");
      RegistryValue value;
      if (r.Word(" string ")) {
        std::optional<std::string> s = r.Quoted();
        if (!s) Malformed(file, line_no, "bad string value");
        value = RegistryValue::String(*s);
      } else if (r.Word(" dword 0x")) {
        std::optional<uint32_t> number = r.Dword();
        if (!number) Malformed(file, line_no, "a dword needs 8 hex digits");
        value = RegistryValue::Dword(*number);
      } else if (r.Word(" binary ")) {
        if (r.Word("-")) {
          value = RegistryValue::Binary({});
        } else {
          std::optional<std::vector<uint8_t>> b = r.Hex();
          if (!b) Malformed(file, line_no, "bad binary value");
          value = RegistryValue::Binary(*b);
        }
      } else {
        Malformed(file, line_no, "unknown value kind");
      }
      if (!r.AtEnd()) Malformed(file, line_no, "text after the value");
      if (current->FindValue(*name) != nullptr) Malformed(file, line_no, "value listed twice");
      current->values.emplace_back(std::move(*name), std::move(value));
    } else {
      Malformed(file, line_no, "unknown line");
    }
  }
  return root;
}

// "a\b\c" -> {a, b, c}; leading and trailing "\" ignored. *ok is false for
// an empty name inside.
std::vector<std::string> SplitPath(std::string_view path, bool* ok) {
  *ok = true;
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  std::vector<std::string> names;
  while (!path.empty()) {
    size_t sep = path.find('\\');
    std::string_view name = path.substr(0, sep);
    if (name.empty()) *ok = false;
    names.emplace_back(name);
    path.remove_prefix(sep == std::string_view::npos ? path.size() : sep + 1);
  }
  return names;
}

std::vector<std::string> SplitOrThrow(std::string_view path) {
  bool ok = true;
  std::vector<std::string> names = SplitPath(path, &ok);
  if (!ok) throw Error(EINVAL, "invalid registry key path \"" + std::string(path) + "\"");
  return names;
}

std::unique_ptr<Key> LoadHive(RegistryRoot root) {
  std::string file = RegistryHivePath(root);
  std::optional<std::string> text = ReadFileIfExists(file);
  if (!text) return std::make_unique<Key>();
  return Parse(*text, file);
}

// Runs `edit` on the hive under the registry lock and writes the hive back
// when `edit` returns true.
template <typename Edit>
auto ModifyHive(RegistryRoot root, Edit&& edit) {
  std::string dir = RegistryDirectory();
  NamedLock lock(dir, "registry");  // creates the directory too
  lock.Acquire();
  std::unique_ptr<Key> hive = LoadHive(root);
  bool changed = edit(*hive);
  if (changed) WriteFileAtomically(RegistryHivePath(root), Serialize(*hive));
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
  if (!names_.empty()) out += "\\" + path();
  return out;
}

RegistryKey RegistryKey::SubKey(std::string_view relative) const {
  std::vector<std::string> names = names_;
  for (std::string& n : SplitOrThrow(relative)) names.push_back(std::move(n));
  return RegistryKey(root_, std::move(names));
}

bool RegistryKey::Exists() const {
  std::unique_ptr<Key> hive = LoadHive(root_);
  return Walk(hive.get(), names_) != nullptr;
}

void RegistryKey::Create() const {
  ModifyHive(root_, [&](Key& hive) {
    if (Walk(&hive, names_) != nullptr) return false;
    WalkCreating(&hive, names_);
    return true;
  });
}

bool RegistryKey::Delete() const {
  if (names_.empty()) throw Error(EINVAL, "the root key " + FullPath() + " cannot be deleted");
  return ModifyHive(root_, [&](Key& hive) {
    std::vector<std::string> parent_names(names_.begin(), names_.end() - 1);
    Key* parent = Walk(&hive, parent_names);
    return parent != nullptr && parent->subkeys.erase(AsciiStrToLower(names_.back())) > 0;
  });
}

std::optional<RegistryValue> RegistryKey::GetValue(std::string_view name) const {
  std::unique_ptr<Key> hive = LoadHive(root_);
  Key* key = Walk(hive.get(), names_);
  if (key == nullptr) return std::nullopt;
  RegistryValue* value = key->FindValue(name);
  if (value == nullptr) return std::nullopt;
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
  ModifyHive(root_, [&](Key& hive) {
    Key* key = WalkCreating(&hive, names_);
    if (RegistryValue* old = key->FindValue(name)) {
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
  return ModifyHive(root_, [&](Key& hive) {
    Key* key = Walk(&hive, names_);
    if (key == nullptr) return false;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
      if (EqualsNoCase(it->first, name)) {
        key->values.erase(it);
        return true;
      }
    }
    return false;
  });
}

std::vector<std::string> RegistryKey::SubKeyNames() const {
  std::unique_ptr<Key> hive = LoadHive(root_);
  std::vector<std::string> out;
  if (Key* key = Walk(hive.get(), names_)) {
    for (const auto& [folded, child] : key->subkeys) out.push_back(child->name);
  }
  return out;
}

std::vector<std::string> RegistryKey::ValueNames() const {
  std::unique_ptr<Key> hive = LoadHive(root_);
  std::vector<std::string> out;
  if (Key* key = Walk(hive.get(), names_)) {
    for (const auto& [name, value] : key->values) out.push_back(name);
  }
  return out;
}

}  // namespace velt
