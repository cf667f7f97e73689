#include "certkit/der/name.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/der/der.h"
#include "platform/error.h"
#include "platform/text_encoding.h"

namespace velt::certkit {

namespace {

struct KeyType {
  const char* key;
  const char* oid;
  uint8_t string_tag;
};

// clang-format off
constexpr KeyType kKeys[] = {
    {"C",  "2.5.4.6",              der::kPrintableString},
    {"L",  "2.5.4.7",              der::kPrintableString},
    {"S",  "2.5.4.8",              der::kPrintableString},
    {"O",  "2.5.4.10",             der::kPrintableString},
    {"T",  "2.5.4.12",             der::kPrintableString},
    {"G",  "2.5.4.42",             der::kPrintableString},
    {"I",  "2.5.4.43",             der::kPrintableString},
    {"E",  "1.2.840.113549.1.9.1", der::kIa5String},
    {"CN", "2.5.4.3",              der::kPrintableString},
    {"SN", "2.5.4.4",              der::kPrintableString},
    {"OU", "2.5.4.11",             der::kPrintableString},
};
// clang-format on

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
           return up(x) == up(y);
         });
}

const KeyType* FindKey(std::string_view key) {
  for (const KeyType& k : kKeys) {
    if (EqualNoCase(key, k.key)) return &k;
  }
  return nullptr;
}

const KeyType* FindOid(std::string_view oid) {
  for (const KeyType& k : kKeys) {
    if (oid == k.oid) return &k;
  }
  return nullptr;
}

// Bytes of the first `chars` characters of UTF-8 text (a stray byte counts
// as one character).
size_t PrefixBytes(std::string_view s, size_t chars) {
  size_t pos = 0;
  for (size_t n = 0; n < chars && pos < s.size(); ++n) {
    const size_t len =
        static_cast<unsigned char>(s[pos]) < 0x80 ? 1 : Utf8SequenceLength(s.substr(pos));
    pos += len == 0 ? 1 : len;
  }
  return pos;
}

// The value of one part for SplitName, nullopt when none of the patterns
// occurs.
std::optional<std::string> PartValue(std::string_view text,
                                     std::initializer_list<const char*> patterns) {
  for (const char* pattern : patterns) {
    const size_t at = text.find(pattern);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + std::strlen(pattern));
    while (!rest.empty() &&
           (IsBlank(rest.front()) || rest.front() == '\r' || rest.front() == '\n')) {
      rest.remove_prefix(1);
    }
    const size_t end = rest.find_first_of(";\r\n,");
    std::string_view value = rest.substr(0, end);
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    value = value.substr(0, PrefixBytes(value, kNamePartChars));
    if (value.empty()) return std::string("NONAME");
    return std::string(value);
  }
  return std::nullopt;
}

// Writes `text` and a NUL into `out` when both fit.
int WriteBounded(std::string_view text, std::span<char> out) {
  if (text.size() + 1 > out.size()) {
    if (!out.empty()) out[0] = '\0';
    return kNameBufferTooSmall;
  }
  std::memcpy(out.data(), text.data(), text.size());
  out[text.size()] = '\0';
  return kNameOk;
}

void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of a value as a peer wrote it: UTF8String as it stands,
// BMPString as UCS-2, every other string as Windows-1251 bytes.
std::optional<std::string> ValueTextOf(uint8_t tag, std::span<const uint8_t> content) {
  const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
  if (tag == der::kUtf8String) {
    for (size_t pos = 0; pos < bytes.size();) {
      const size_t len =
          static_cast<unsigned char>(bytes[pos]) < 0x80 ? 1 : Utf8SequenceLength(bytes.substr(pos));
      if (len == 0) return std::nullopt;
      pos += len;
    }
    return std::string(bytes);
  }
  if (tag == der::kBmpString) {
    if (content.size() % 2) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < content.size(); i += 2) {
      const uint32_t cp = (uint32_t{content[i]} << 8) | content[i + 1];
      if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
      AppendUtf8(cp, out);
    }
    return out;
  }
  try {
    return Cp1251ToUtf8(bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> StringValueText(uint8_t tag, std::span<const uint8_t> content) {
  return ValueTextOf(tag, content);
}

std::string CutToCharacters(std::string_view text, size_t characters) {
  return std::string(text.substr(0, PrefixBytes(text, characters)));
}

const char* NameResultText(int result) {
  switch (result) {
    case kNameOk:
      return "Операция выполнена успешно.";
    case kNameBadKey:
      return "Неверный идентификатор части имени.";
    case kNameBadValue:
      return "Неверное значение части имени.";
    case kNameBadKeyType:
      return "Неверный тип идентификатора части имени.";
    case kNameBadStructure:
      return "Неверная структура имени.";
    default:
      return "Unknown.";
  }
}

NameParts SplitName(std::string_view text) {
  NameParts parts;
  parts.country = PartValue(text, {"C=", "c=", "C =", "c ="}).value_or("");
  parts.organization = PartValue(text, {"O=", "o=", "O =", "o ="}).value_or("");
  parts.common_name = PartValue(text, {"CN=", "cn=", "CN =", "cn ="}).value_or("");
  return parts;
}

int SplitNameInto(std::string_view text, std::span<char, kNameFieldSize> country,
                  std::span<char, kNameFieldSize> organization,
                  std::span<char, kNameFieldSize> common_name) {
  const NameParts parts = SplitName(text);
  const int results[] = {WriteBounded(parts.country, country),
                         WriteBounded(parts.organization, organization),
                         WriteBounded(parts.common_name, common_name)};
  for (int r : results) {
    if (r != kNameOk) {
      country[0] = organization[0] = common_name[0] = '\0';
      return r;
    }
  }
  return kNameOk;
}

std::string FormatName(const NameParts& parts, NameSpelling spelling) {
  const char* sep = spelling == NameSpelling::kCompact ? ";" : "; ";
  return "C=" + parts.country + sep + "O=" + parts.organization + sep + "CN=" + parts.common_name;
}

int FormatName(const NameParts& parts, NameSpelling spelling, std::span<char> out) {
  return WriteBounded(FormatName(parts, spelling), out);
}

int TextToName(std::string_view text, std::vector<uint8_t>* name_der) {
  std::string_view rest = TrimBlanks(text);
  if (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);

  struct Rdn {
    const KeyType* key;
    std::vector<uint8_t> der;
  };
  std::vector<Rdn> rdns;
  bool more = true;
  while (more) {
    const size_t cut = rest.rfind(';');
    std::string_view part;
    if (cut == std::string_view::npos) {
      part = rest;
      more = false;
    } else {
      part = rest.substr(cut + 1);
      rest = rest.substr(0, cut);
    }
    while (!part.empty() && IsBlank(part.front())) part.remove_prefix(1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return kNameBadValue;
    if (eq == 0) return kNameBadKey;
    const std::string_view before = part.substr(0, eq);
    const bool two = before.size() >= 2 && !IsBlank(before[1]) && !IsControl(before[1]);
    const KeyType* key = FindKey(part.substr(0, two ? 2 : 1));
    const std::string_view value = TrimBlanks(part.substr(eq + 1));
    if (!key || value.empty()) return kNameBadKey;
    std::string bytes;
    try {
      bytes = Utf8ToCp1251(value);
    } catch (const Error&) {
      return kNameBadValue;
    }
    der::Writer rdn;
    rdn.AddNested(der::kSet, [&](der::Writer& set) {
      set.AddNested(der::kSequence, [&](der::Writer& atv) {
        atv.AddOid(key->oid);
        atv.Add(key->string_tag, std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      });
    });
    std::erase_if(rdns, [&](const Rdn& r) { return r.key == key; });
    rdns.push_back({key, rdn.Take()});
  }
  der::Writer name;
  name.AddNested(der::kSequence, [&](der::Writer& seq) {
    for (const Rdn& r : rdns) seq.AddRaw(r.der);
  });
  *name_der = name.Take();
  return kNameOk;
}

int CheckName(std::span<const uint8_t> name_der) {
  der::Reader outer(name_der, der::Lengths::kAnyDefinite);
  std::optional<der::Reader> seq = outer.Enter(der::kSequence);
  if (!seq || !outer.empty()) return kNameBadStructure;
  while (!seq->empty()) {
    std::optional<der::Reader> set = seq->Enter(der::kSet);
    if (!set) return kNameBadStructure;
    std::optional<der::Reader> atv = set->Enter(der::kSequence);
    if (!atv || !set->empty()) return kNameBadStructure;
    if (!atv->Read(der::kOid) || !atv->ReadAny() || !atv->empty()) return kNameBadStructure;
  }
  return kNameOk;
}

int NameToText(std::span<const uint8_t> name_der, std::string* text) {
  if (CheckName(name_der) != kNameOk) return kNameBadStructure;
  // The check passed: every read below succeeds.
  der::Reader outer(name_der, der::Lengths::kAnyDefinite);
  der::Reader seq = *outer.Enter(der::kSequence);
  std::vector<std::string> parts;
  while (!seq.empty()) {
    der::Reader set = *seq.Enter(der::kSet);
    der::Reader atv = *set.Enter(der::kSequence);
    const std::span<const uint8_t> oid_octets = *atv.Read(der::kOid);
    const der::Element value = *atv.ReadAny();
    const std::optional<std::string> oid = der::OidText(oid_octets);
    if (!oid) return kNameBadKeyType;
    const KeyType* key = FindOid(*oid);
    const std::optional<std::string> value_text = ValueTextOf(value.tag, value.content);
    // What ends a part or starts a key when a name text is split (control
    // characters such as CR and LF, ';', '=') never reaches a text from a
    // peer's Name: split again, it would give parts the peer chose.
    if (!value_text || std::any_of(value_text->begin(), value_text->end(),
                                   [](char c) { return IsControl(c) || c == ';' || c == '='; })) {
      return kNameBadValue;
    }
    parts.push_back((key ? std::string(key->key) : *oid) + " = " + *value_text + " ; ");
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += *it;
  *text = std::move(out);
  return kNameOk;
}

int NameToText(std::span<const uint8_t> name_der, std::span<char> out) {
  std::string text;
  const int r = NameToText(name_der, &text);
  if (r != kNameOk) {
    if (!out.empty()) out[0] = '\0';
    return r;
  }
  return WriteBounded(text, out);
}

}  // namespace velt::certkit
