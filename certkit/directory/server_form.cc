#include "certkit/directory/server_form.h"

#include <array>
#include <utility>

#include "certkit/directory/ber.h"
#include "certkit/directory/entry_name.h"
#include "certkit/directory/ldap_filter.h"
#include "platform/ascii.h"

namespace velt::certkit::ldap {
namespace {

constexpr std::array<std::string_view, 3> kKeys = {"c", "o", "cn"};

// Store names that are core attributes of another syntax on the server,
// and the certificate attributes, which the server transfers only with the
// binary option (RFC 4522).
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRenamed = {{
    {"owner", "veltOwner"},
    {"serialNumber", "veltSerialNumber"},
    {"userCertificate", "userCertificate;binary"},
    {"CACertificate", "cACertificate;binary"},
}};

struct Rdn {
  std::string type;
  std::string value;
};

bool IsHex(char c) { return HexDigitValue(c) >= 0; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// RFC 4514 2.4: the characters a value escapes with '\', a leading ' ' or
// '#', a trailing ' ', and (as hex pairs) NUL and the control characters.
std::string EscapeValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) {
      out += '\\';
      AppendHexByte(out, b);
    } else if (c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
               c == '=' || (i == 0 && (c == ' ' || c == '#')) ||
               (i + 1 == value.size() && c == ' ')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// The RDNs of an RFC 4514 DN, most specific first; nullopt for a
// multi-valued RDN, a part without '=', or a broken escape.
std::optional<std::vector<Rdn>> ParseDn(std::string_view dn) {
  std::vector<Rdn> rdns;
  if (dn.empty()) return rdns;
  size_t i = 0;
  while (true) {
    Rdn rdn;
    while (i < dn.size() && dn[i] != '=') rdn.type += dn[i++];
    if (i == dn.size()) return std::nullopt;
    ++i;
    rdn.type = std::string(Trim(rdn.type));
    if (rdn.type.empty()) return std::nullopt;
    size_t trailing_blanks = 0;
    for (; i < dn.size() && dn[i] != ','; ++i) {
      const char c = dn[i];
      if (c == '+') return std::nullopt;
      if (c == '\\') {
        if (i + 1 >= dn.size()) return std::nullopt;
        if (IsHex(dn[i + 1])) {
          if (i + 2 >= dn.size() || !IsHex(dn[i + 2])) return std::nullopt;
          rdn.value += static_cast<char>(HexDigitValue(dn[i + 1]) * 16 + HexDigitValue(dn[i + 2]));
          i += 2;
        } else {
          rdn.value += dn[++i];
        }
        trailing_blanks = 0;
        continue;
      }
      if (c == ' ' && rdn.value.empty()) continue;  // blanks before the value
      rdn.value += c;
      trailing_blanks = c == ' ' ? trailing_blanks + 1 : 0;
    }
    rdn.value.resize(rdn.value.size() - trailing_blanks);
    rdns.push_back(std::move(rdn));
    if (i == dn.size()) break;
    ++i;  // the ','
  }
  return rdns;
}

bool SameRdn(const Rdn& a, const Rdn& b) {
  return EqualsNoCase(a.type, b.type) && EqualsNoCase(a.value, b.value);
}

bool IsStoreKept(std::string_view type) {
  return EqualsNoCase(type, "objectClass") || EqualsNoCase(type, "cn") || EqualsNoCase(type, "c") ||
         EqualsNoCase(type, "o") || EqualsNoCase(type, "timeCreate") ||
         EqualsNoCase(type, "timeModify");
}

bool RewriteFilter(der::Reader& in, der::Writer& out, int depth);

// SEQUENCE { type, rest } with the type renamed and the rest as it is.
bool RewriteTyped(const der::Element& e, der::Writer& out) {
  auto r = BerReader(e.content);
  const auto type = r.Read(der::kOctetString);
  if (!type) return false;
  out.AddNested(e.tag, [&](der::Writer& w) {
    w.Add(der::kOctetString, Bytes(ToServerType(Text(*type))));
    w.AddRaw(r.remaining());
  });
  return true;
}

// Filter ::= CHOICE { and [0] SET OF Filter, or [1] SET OF Filter,
//   not [2] Filter, equalityMatch [3] AttributeValueAssertion,
//   substrings [4] SubstringFilter, greaterOrEqual [5], lessOrEqual [6],
//   present [7] AttributeDescription, approxMatch [8],
//   extensibleMatch [9] MatchingRuleAssertion }   (RFC 4511 4.5.1)
bool RewriteFilter(der::Reader& in, der::Writer& out, int depth) {
  if (depth > kMaxFilterDepth) return false;
  const auto e = in.ReadAny();
  if (!e) return false;
  switch (e->tag) {
    case kFilterAnd:
    case kFilterOr:
    case kFilterNot: {
      auto inner = BerReader(e->content);
      der::Writer children;
      while (!inner.empty())
        if (!RewriteFilter(inner, children, depth + 1)) return false;
      out.Add(e->tag, children.bytes());
      return true;
    }
    case kFilterEquality:
    case kFilterSubstrings:
    case kFilterGreaterOrEqual:
    case kFilterLessOrEqual:
    case kFilterApprox:
      return RewriteTyped(*e, out);
    case kFilterPresent:
      out.Add(e->tag, Bytes(ToServerType(Text(e->content))));
      return true;
    default:
      // extensibleMatch and what the directory does not know: as it is.
      out.Add(e->tag, e->content);
      return true;
  }
}

}  // namespace

std::optional<std::string> ToServerDn(const ServerForm& form, std::string_view name) {
  const auto values = EntryNameValues(name);
  if (!values) return std::nullopt;
  std::string dn;
  for (size_t i = values->size(); i-- > 0;) {
    dn += kKeys[i];
    dn += '=';
    dn += EscapeValue((*values)[i]);
    dn += ',';
  }
  dn += form.suffix;
  return dn;
}

std::optional<std::string> FromServerDn(const ServerForm& form, std::string_view dn) {
  const auto rdns = ParseDn(dn);
  const auto suffix = ParseDn(form.suffix);
  if (!rdns || !suffix || rdns->size() < suffix->size()) return std::nullopt;
  const size_t own = rdns->size() - suffix->size();
  for (size_t i = 0; i < suffix->size(); ++i)
    if (!SameRdn((*rdns)[own + i], (*suffix)[i])) return std::nullopt;
  if (own > kKeys.size()) return std::nullopt;
  std::vector<std::string> values;
  for (size_t depth = 0; depth < own; ++depth) {
    const Rdn& rdn = (*rdns)[own - 1 - depth];
    if (!EqualsNoCase(rdn.type, kKeys[depth]) || rdn.value.empty()) return std::nullopt;
    values.push_back(rdn.value);
  }
  return EntryNameText(values);
}

std::string ToServerType(std::string_view type) {
  for (const auto& [store, server] : kRenamed)
    if (EqualsNoCase(type, store)) return std::string(server);
  return std::string(type);
}

std::string FromServerType(std::string_view type) {
  for (const auto& [store, server] : kRenamed)
    if (EqualsNoCase(type, server)) return std::string(store);
  return std::string(type);
}

std::optional<std::vector<uint8_t>> ToServerFilter(std::span<const uint8_t> filter) {
  auto in = BerReader(filter);
  der::Writer out;
  if (!RewriteFilter(in, out, 0) || !in.empty()) return std::nullopt;
  return out.Take();
}

std::vector<Attribute> ServerAddAttributes(const ServerForm& form, std::string_view name,
                                           const std::vector<Attribute>& attributes,
                                           const std::string& now) {
  const auto values = EntryNameValues(name).value_or(std::vector<std::string>{});
  std::vector<Attribute> out;
  out.push_back({"objectClass", {kStoreObjectClass}});
  if (values.empty()) {
    // The root entry: the suffix's own name part.
    const auto suffix = ParseDn(form.suffix);
    if (suffix && !suffix->empty()) out.push_back({suffix->front().type, {suffix->front().value}});
  } else {
    // cn is the last value, as the file-backed server writes it; for a
    // subject it is the naming value too.
    if (values.size() < kKeys.size())
      out.push_back({std::string(kKeys[values.size() - 1]), {values.back()}});
    out.push_back({"cn", {values.back()}});
  }
  out.push_back({"timeCreate", {now}});
  out.push_back({"timeModify", {now}});
  for (const auto& a : attributes) {
    if (IsStoreKept(a.type)) continue;
    out.push_back({ToServerType(a.type), a.values});
  }
  return out;
}

}  // namespace velt::certkit::ldap
