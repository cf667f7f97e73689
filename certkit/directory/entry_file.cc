/*
 * Encodes and decodes directory entries as a DER SEQUENCE of attributes, each a SEQUENCE of an
 * OCTET STRING type and a SET of OCTET STRING values. Writing goes through nested der::Writer
 * callbacks; reading goes through a BER reader. AddAttribute and ReadAttribute are the
 * per-attribute halves that EncodeEntry and DecodeEntry loop over. FindAttribute looks an
 * attribute up by type without regard to ASCII case.
 */
#include "certkit/directory/entry_file.h"

#include "certkit/directory/ber.h"
#include "platform/ascii.h"

namespace velt::certkit::ldap {

void AddAttribute(der::Writer& w, const Attribute& attribute) {
  w.AddNested(der::kSequence, [&](der::Writer& a) {
    a.Add(der::kOctetString, Bytes(attribute.type));
    a.AddNested(der::kSet, [&](der::Writer& set) {
      // Values go out in vector order, unsorted, so decoding gives them back in the same order.
      for (const auto& v : attribute.values) set.Add(der::kOctetString, Bytes(v));
    });
  });
}

std::optional<Attribute> ReadAttribute(der::Reader& r) {
  auto a = r.Enter(der::kSequence);
  if (!a) return std::nullopt;
  Attribute out;
  // type OCTET STRING
  const auto type = a->Read(der::kOctetString);
  if (!type) return std::nullopt;
  out.type = std::string(Text(*type));
  // values SET OF OCTET STRING
  auto set = a->Enter(der::kSet);
  // The value set must be the attribute's last element; anything after it refuses the attribute.
  if (!set || !a->empty()) return std::nullopt;
  while (!set->empty()) {
    const auto v = set->Read(der::kOctetString);
    if (!v) return std::nullopt;
    out.values.emplace_back(Text(*v));
  }
  return out;
}

std::vector<uint8_t> EncodeEntry(const Entry& entry) {
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& seq) {
    for (const auto& a : entry) AddAttribute(seq, a);
  });
  return w.Take();
}

std::optional<Entry> DecodeEntry(std::span<const uint8_t> bytes) {
  // The first byte is checked here. The BER reader accepts any definite length form, so a
  // non-minimal outer length still decodes.
  if (bytes.empty() || bytes[0] != der::kSequence) return std::nullopt;
  auto r = BerReader(bytes);
  auto seq = r.Enter(der::kSequence);
  // Bytes after the outer sequence refuse the whole file.
  if (!seq || !r.empty()) return std::nullopt;
  Entry entry;
  while (!seq->empty()) {
    auto a = ReadAttribute(*seq);
    if (!a) return std::nullopt;
    entry.push_back(std::move(*a));
  }
  return entry;
}

const Attribute* FindAttribute(const Entry& entry, std::string_view type) {
  // When a type appears twice, the first attribute found is returned.
  for (const auto& a : entry)
    if (EqualsNoCase(a.type, type)) return &a;
  return nullptr;
}

Attribute* FindAttribute(Entry& entry, std::string_view type) {
  for (auto& a : entry)
    if (EqualsNoCase(a.type, type)) return &a;
  return nullptr;
}

}  // namespace velt::certkit::ldap
