/*
 * Evaluates LDAP search filters, given as DER elements, against an entry. MatchesAt dispatches on
 * the filter tag. It recurses through and, or and not with a depth count and hands each leaf to
 * MatchValue, MatchSubstrings or an attribute lookup. MayMatchAt walks the same tree but decides
 * only leaves on cn, against an entry holding that one attribute, and treats every other leaf and
 * every not as possibly true. This makes a cheap check before an entry's file is read. An element
 * that does not read yields false.
 */
#include "certkit/directory/ldap_filter.h"

#include <algorithm>

#include "certkit/directory/ber.h"
#include "platform/ascii.h"

namespace velt::certkit::ldap {
namespace {

bool MatchesAt(const der::Element& filter, const Entry& entry, int depth);

// AttributeValueAssertion ::= SEQUENCE { attributeDesc, assertionValue }
bool MatchValue(const der::Element& filter, const Entry& entry) {
  auto r = BerReader(filter.content);
  const auto type = r.Read(der::kOctetString);
  if (!type) return false;
  const auto value = r.Read(der::kOctetString);
  // Nothing may follow the assertion value.
  if (!value || !r.empty()) return false;
  const Attribute* a = FindAttribute(entry, Text(*type));
  if (a == nullptr) return false;
  const std::string_view assertion = Text(*value);
  for (const auto& v : a->values) {
    // approxMatch is decided exactly as equality: same length and same bytes.
    switch (filter.tag) {
      case kFilterEquality:
      case kFilterApprox:
        if (v == assertion) return true;
        break;
      case kFilterGreaterOrEqual:
        // Bytewise, so "10" >= "9" is false because '1' comes before '9'.
        if (std::string_view(v) >= assertion) return true;
        break;
      case kFilterLessOrEqual:
        if (std::string_view(v) <= assertion) return true;
        break;
      // Not reached from MatchesAt, which sends only the four tags above here.
      default:
        return false;
    }
  }
  return false;
}

// SubstringFilter ::= SEQUENCE { type, substrings SEQUENCE OF CHOICE {
//   initial [0], any [1], final [2] } }
bool MatchSubstrings(const der::Element& filter, const Entry& entry) {
  auto r = BerReader(filter.content);
  const auto type = r.Read(der::kOctetString);
  if (!type) return false;
  auto subs = r.Enter(der::kSequence);
  if (!subs || !r.empty()) return false;
  struct Piece {
    uint8_t tag;
    std::string_view text;
  };
  std::vector<Piece> pieces;
  while (!subs->empty()) {
    const auto e = subs->ReadAny();
    // Only the initial, any and final choices are accepted. One unknown piece fails the whole
    // filter before any value is looked at.
    if (!e || e->tag < 0x80 || e->tag > 0x82) return false;
    pieces.push_back({e->tag, Text(e->content)});
  }
  const Attribute* a = FindAttribute(entry, Text(*type));
  if (a == nullptr) return false;
  for (const std::string_view v : a->values) {
    // `at` is where the next piece may start, and `end` is where a matched final begins;
    // any-pieces search only before `end`.
    size_t at = 0;
    size_t end = v.size();
    bool ok = true;
    for (const auto& p : pieces) {
      if (p.tag == 0x80) {
        // initial matches only when nothing has been consumed, so in practice only as the first
        // piece.
        ok = at == 0 && v.substr(0, p.text.size()) == p.text;
        if (ok) at = p.text.size();
      } else if (p.tag == 0x81) {
        const size_t found = v.substr(0, end).find(p.text, at);
        ok = found != std::string_view::npos;
        if (ok) at = found + p.text.size();
      } else {
        // final must fit after what was consumed: for the value "abc" with initial "ab" and final
        // "bc", 3 - 2 = 1 is below at 2, so it fails.
        ok = v.size() >= p.text.size() && v.size() - p.text.size() >= at &&
             v.substr(v.size() - p.text.size()) == p.text;
        if (ok) end = v.size() - p.text.size();
      }
      if (!ok) break;
    }
    // One value matching every piece is enough. A filter with no pieces matches any entry that has
    // the attribute.
    if (ok) return true;
  }
  return false;
}

bool MatchesAt(const der::Element& filter, const Entry& entry, int depth) {
  if (depth > kMaxFilterDepth) return false;
  switch (filter.tag) {
    case kFilterAnd:
    case kFilterOr: {
      const bool is_and = filter.tag == kFilterAnd;
      auto r = BerReader(filter.content);
      while (!r.empty()) {
        const auto sub = r.ReadAny();
        if (!sub) return false;
        // This stops at the first decisive child: and returns false at the first false, or returns
        // true at the first true. An empty and is true; an empty or is false.
        if (MatchesAt(*sub, entry, depth + 1) != is_and) return !is_and;
      }
      return is_and;
    }
    case kFilterNot: {
      auto r = BerReader(filter.content);
      const auto sub = r.ReadAny();
      // not takes exactly one element; a malformed not yields false rather than true.
      if (!sub || !r.empty()) return false;
      return !MatchesAt(*sub, entry, depth + 1);
    }
    case kFilterPresent:
      // present on objectclass passes every entry, even one without that attribute.
      return IsPresentObjectClass(filter) || FindAttribute(entry, Text(filter.content)) != nullptr;
    case kFilterEquality:
    case kFilterApprox:
    case kFilterGreaterOrEqual:
    case kFilterLessOrEqual:
      return MatchValue(filter, entry);
    case kFilterSubstrings:
      return MatchSubstrings(filter, entry);
    default:
      return false;
  }
}

// The attribute a leaf filter tests, empty for and, or, not and what does
// not read.
std::string_view LeafType(const der::Element& filter) {
  switch (filter.tag) {
    case kFilterPresent:
      return Text(filter.content);
    case kFilterEquality:
    case kFilterApprox:
    case kFilterGreaterOrEqual:
    case kFilterLessOrEqual:
    case kFilterSubstrings: {
      auto r = BerReader(filter.content);
      const auto type = r.Read(der::kOctetString);
      return type ? Text(*type) : std::string_view();
    }
    default:
      return {};
  }
}

bool MayMatchAt(const der::Element& filter, const Entry& named, int depth) {
  if (depth > kMaxFilterDepth) return false;  // matches nothing anyway
  switch (filter.tag) {
    case kFilterAnd:
    case kFilterOr: {
      const bool is_and = filter.tag == kFilterAnd;
      auto r = BerReader(filter.content);
      while (!r.empty()) {
        const auto sub = r.ReadAny();
        if (!sub) return false;
        // The same short-circuit as in MatchesAt, over possible rather than actual matches.
        if (MayMatchAt(*sub, named, depth + 1) != is_and) return !is_and;
      }
      return is_and;
    }
    case kFilterNot:
      return true;  // undecided: the negation of a possible match
    default:
      // Only cn leaves are decided. Equality cn=Desk against "Desk 1" is false, so an and holding
      // it is false and the entry can be passed over.
      if (EqualsNoCase(LeafType(filter), "cn")) return MatchesAt(filter, named, depth);
      return true;
  }
}

}  // namespace

bool MayMatchEntryNamed(const der::Element& filter, std::string_view cn) {
  // The type is spelled "cn", and FindAttribute ignores case, so filters on "CN" are decided the
  // same way.
  const Entry named = {{"cn", {std::string(cn)}}};
  return MayMatchAt(filter, named, 0);
}

bool IsPresentObjectClass(const der::Element& filter) {
  return filter.tag == kFilterPresent && EqualsNoCase(Text(filter.content), "objectclass");
}

bool Matches(const der::Element& filter, const Entry& entry) { return MatchesAt(filter, entry, 0); }

}  // namespace velt::certkit::ldap
