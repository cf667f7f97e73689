/*
 * Walks, writes and reads the in-memory hive tree. SerializeRegistryHive writes the header, then
 * each key depth-first as a key line with its full path followed by its value lines.
 * ParseRegistryHive reads that text back line by line through LineReader, rebuilds keys with
 * WalkHiveCreating and stops with Malformed at the first line it cannot accept. Quoted text keeps
 * printable ASCII and accepted UTF-8 sequences as they are and writes every other byte as a %
 * escape, which Quoted decodes.
 */
#include "platform/registry_hive.h"

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/text_encoding.h"

namespace velt {

RegistryHiveKey* WalkHive(RegistryHiveKey* root, const std::vector<std::string>& names) {
  RegistryHiveKey* key = root;
  for (const std::string& n : names) {
    // Stops at the first missing name and returns null; an empty names list returns root itself.
    if (key == nullptr) break;
    key = key->Find(n);
  }
  return key;
}

RegistryHiveKey* WalkHiveCreating(RegistryHiveKey* root, const std::vector<std::string>& names) {
  RegistryHiveKey* key = root;
  // FindOrAdd creates each missing level with the spelling from `names`; levels that exist keep
  // their stored spelling.
  for (const std::string& n : names) key = key->FindOrAdd(n);
  return key;
}

namespace {

constexpr std::string_view kHeader = "velt-registry 1";

// '"' and '%' are left out because they delimit and escape quoted text, so both are always written
// as escapes.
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
    // Bytes below 0x80 that are not plain skip the UTF-8 check. A byte from 0x80 up is kept with
    // its whole sequence when Utf8SequenceLength accepts it, and is otherwise escaped alone; '"',
    // for example, is written as "%22".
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

void AppendKey(std::string& out, const RegistryHiveKey& key, const std::string& path) {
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
        // An empty byte vector is written as "-" because the grammar otherwise needs at least one
        // hex pair.
        if (value.bytes.empty()) out += '-';
        AppendHexBytes(out, value.bytes);
        break;
    }
    out += '\n';
  }
  for (const auto& [folded, child] : key.subkeys) {
    // Child paths join the parent's path and the stored name. The root's path is "", so its
    // children get no leading "\", and every parent is written before its subkeys.
    AppendKey(out, *child, path.empty() ? child->name : path + "\\" + child->name);
  }
}

}  // namespace

std::string SerializeRegistryHive(const RegistryHiveKey& root) {
  std::string out(kHeader);
  out += '\n';
  AppendKey(out, root, "");
  return out;
}

namespace {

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
        // A '%' needs two hex digits after it; fewer bytes left, or a digit that is not hex,
        // refuses the whole string.
        if (s.size() < 3 || HexDigitValue(s[1]) < 0 || HexDigitValue(s[2]) < 0) return std::nullopt;
        out += static_cast<char>(HexDigitValue(s[1]) * 16 + HexDigitValue(s[2]));
        s.remove_prefix(3);
      } else {
        // Control bytes, 0x7F, and bytes from 0x80 up that start no accepted sequence refuse the
        // string, since quoted text holds them only as escapes.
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
    // A run with no pair at all is refused. An odd trailing digit stays in rest_ and fails the
    // caller's end check.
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
    // By integer division, runs of 8 or 9 digits pass and runs of 7 or fewer or 10 or more fail.
    // Only the first 8 digits are taken, so ParseHex always sees eight hex digits.
    if (run / 2 != 4) return std::nullopt;
    const std::optional<uint64_t> number = ParseHex(rest_.substr(0, 8));
    rest_.remove_prefix(8);
    return static_cast<uint32_t>(*number);
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

[[noreturn]] void Malformed(const std::string& file, size_t line_no, std::string_view why) {
  throw Error(EBADMSG, "malformed registry hive " + file + " line " + std::to_string(line_no) +
                           ": " + std::string(why));
}

}  // namespace

std::unique_ptr<RegistryHiveKey> ParseRegistryHive(std::string_view text, const std::string& file) {
  auto root = std::make_unique<RegistryHiveKey>();
  size_t line_no = 0;
  RegistryHiveKey* current = nullptr;
  std::map<std::string, bool> seen_keys;
  // An empty text has no lines and gives an empty hive without any header check.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without '\n' is still read. The trailing '\n' the serializer writes leaves text
    // empty and adds no extra line.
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
      std::vector<std::string> names = SplitRegistryPath(*path, &ok);
      if (!ok) Malformed(file, line_no, "empty name in key path");
      std::string folded;
      // Each name is folded and followed by "\", so "A\b" and "a\B" both give "a\b\", and the root
      // key's empty path gives "".
      for (const std::string& n : names) folded += AsciiStrToLower(n) + "\\";
      // Only keys with their own key line are marked. A parent created by a deeper path may still
      // get its own line later, and WalkHiveCreating then returns the existing node.
      if (seen_keys[folded]) Malformed(file, line_no, "key listed twice");
      seen_keys[folded] = true;
      current = WalkHiveCreating(root.get(), names);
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
      // Duplicate value names are found without case, in the same way FindValue looks values up
      // later.
      if (current->FindValue(*name) != nullptr) Malformed(file, line_no, "value listed twice");
      current->values.emplace_back(std::move(*name), std::move(value));
    } else {
      Malformed(file, line_no, "unknown line");
    }
  }
  return root;
}

std::vector<std::string> SplitRegistryPath(std::string_view path, bool* ok) {
  *ok = true;
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  std::vector<std::string> names;
  // Edge separators were trimmed, so "\a\b\" gives {a, b}. Adjacent separators inside give an
  // empty name, which is still added but sets *ok false: "a\\b" gives {a, "", b}.
  while (!path.empty()) {
    size_t sep = path.find('\\');
    std::string_view name = path.substr(0, sep);
    if (name.empty()) *ok = false;
    names.emplace_back(name);
    path.remove_prefix(sep == std::string_view::npos ? path.size() : sep + 1);
  }
  return names;
}

}  // namespace velt
