/*
 * Maps entry names such as "c=KZ;o=Bank" to file names and back. EntryNameValues parses the parts
 * into C, O, CN order. MapEntryName escapes each value with AppendEscaped and joins the values
 * under the base with dots. EntryValuesOfFile splits a file name at the dots and unescapes each
 * part with Unescape, which accepts only the exact spelling AppendEscaped writes, so each list of
 * values has one file name. EntryNameText rebuilds name text from values.
 */
#include "certkit/directory/entry_name.h"

#include <array>

#include "platform/ascii.h"

namespace velt::certkit::ldap {
namespace {

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

void AppendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    if (IsAlnum(c)) {
      out += c;
    } else {
      out += '#';
      // Every other byte, '.' and '#' included, becomes '#' and two hex digits; '.' is written
      // "#2E", so a literal dot only ever separates parts.
      AppendHexByte(out, static_cast<uint8_t>(c));
    }
  }
}

std::optional<std::string> Unescape(std::string_view part) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (IsAlnum(c)) {
      out += c;
      continue;
    }
    // A '#' needs two more characters: for the part "#4", i + 2 is 2, not below the size 2, so the
    // part is refused.
    if (c != '#' || i + 2 >= part.size()) return std::nullopt;
    const int hi = HexDigitValue(part[i + 1]);
    const int lo = HexDigitValue(part[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Only the one spelling escaping writes ("#2E", never "#2e" or "#41").
  std::string again;
  AppendEscaped(again, out);
  if (again != part) return std::nullopt;
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool IsValidBaseName(std::string_view base) {
  // This 64-character limit is the base's own, apart from kMaxFileName.
  if (base.empty() || base.size() > 64) return false;
  if (base.front() == 'x' || base.front() == 'X') return false;
  for (char c : base)
    if (!IsAlnum(c) && c != '-' && c != '_') return false;
  return true;
}

std::optional<std::vector<std::string>> EntryNameValues(std::string_view name) {
  // The length is checked before trimming, so trailing separators count toward kMaxEntryName.
  if (name.size() > kMaxEntryName) return std::nullopt;
  // Trailing blanks, commas and semicolons are dropped, so "c=KZ;" reads like "c=KZ". A name made
  // only of these becomes empty, the root entry.
  while (!name.empty() && (IsBlank(name.back()) || name.back() == ',' || name.back() == ';'))
    name.remove_suffix(1);
  std::vector<std::string> values;
  if (name.empty()) return values;

  // c, o, cn in that slot order; a key given twice makes the name invalid.
  std::array<std::optional<std::string>, 3> slots;
  size_t parts = 0;
  while (true) {
    const size_t end = name.find_first_of(",;");
    const std::string_view part = name.substr(0, end);
    // A fourth part refuses the name before it is read.
    if (++parts > 3) return std::nullopt;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key;
    for (char c : part.substr(0, eq))
      if (!IsBlank(c)) key += AsciiToLower(c);
    // The value is trimmed only at its ends; inner blanks such as "Desk 1" stay and are escaped
    // later.
    const std::string_view value = Trim(part.substr(eq + 1));
    // An empty value would give a file name with an empty part.
    if (value.empty()) return std::nullopt;
    size_t slot;
    if (key == "c") {
      slot = 0;
    } else if (key == "o") {
      slot = 1;
    } else if (key == "cn") {
      slot = 2;
    } else {
      return std::nullopt;
    }
    if (slots[slot]) return std::nullopt;
    slots[slot] = std::string(value);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  // Parts may come in any order, but the filled slots must be the first `parts` ones:
  // "o=Bank;c=KZ" gives {"KZ", "Bank"}, while "c=KZ;cn=Desk" leaves slot 1 empty and is refused.
  for (size_t i = 0; i < parts; ++i) {
    if (!slots[i]) return std::nullopt;
    values.push_back(std::move(*slots[i]));
  }
  return values;
}

std::optional<EntryPath> MapEntryName(std::string_view base, std::string_view name) {
  auto values = EntryNameValues(name);
  if (!values) return std::nullopt;
  EntryPath path;
  path.file_name = std::string(base);
  for (const auto& v : *values) {
    path.file_name += '.';
    AppendEscaped(path.file_name, v);
  }
  // The limit is checked after escaping, since each escaped byte takes three characters.
  if (path.file_name.size() > kMaxFileName) return std::nullopt;
  path.values = std::move(*values);
  return path;
}

std::optional<std::vector<std::string>> EntryValuesOfFile(std::string_view base,
                                                          std::string_view file_name) {
  // The base must be a prefix. The loop then needs '.' next, so "<base>2" and other bases that
  // merely start with it are refused.
  if (file_name.size() < base.size() || file_name.substr(0, base.size()) != base)
    return std::nullopt;
  std::string_view rest = file_name.substr(base.size());
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    if (rest.front() != '.') return std::nullopt;
    rest.remove_prefix(1);
    const size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    // The dot is kept in rest so the next round checks it. "a..b" gives an empty middle part, and
    // a trailing dot gives an empty last part; both are refused below.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
  }
  // A write in progress is "<entry file>.tmp.<pid>.<n>"; for the root entry
  // that has three parts, so it is told apart by its shape.
  if (parts.size() == 3 && parts[0] == "tmp" && AllDigits(parts[1]) && AllDigits(parts[2]))
    return std::nullopt;
  // Four or more parts are refused after the tmp test, so only a three-part tmp shape is singled
  // out.
  if (parts.size() > 3) return std::nullopt;
  std::vector<std::string> values;
  for (std::string_view p : parts) {
    auto v = Unescape(p);
    // An empty value is refused, as EntryNameValues never yields one.
    if (!v || v->empty()) return std::nullopt;
    values.push_back(std::move(*v));
  }
  return values;
}

std::string EntryNameText(const std::vector<std::string>& values) {
  static constexpr std::array<std::string_view, 3> kKeys = {"C=", "O=", "CN="};
  std::string out;
  // Keys follow slot order with ';' between them; values past the third are ignored.
  for (size_t i = 0; i < values.size() && i < kKeys.size(); ++i) {
    if (i > 0) out += ';';
    out += kKeys[i];
    out += values[i];
  }
  return out;
}

}  // namespace velt::certkit::ldap
