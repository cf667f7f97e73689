#include "certkit/der/general_name_list.h"

#include <optional>

#include "certkit/der/internal/tree_access.h"
#include "common/der/der.h"

namespace velt::certkit {

using internal::At;
using internal::ChildrenOf;

namespace {

uint8_t TagOf(int kind) {
  switch (kind) {
    case kRfc822Name:
      return 0x81;
    case kDnsName:
      return 0x82;
    case kDirectoryName:
      return 0xA4;
    case kUri:
      return 0x86;
    case kIpAddress:
      return 0x87;
    case kRegisteredId:
      return 0x88;
    case kOtherName:
    case kOtherNameValue:
      return 0xA0;
    default:
      return 0;
  }
}

// The universal type a kind is read as.
uint8_t ReadAs(int kind) {
  switch (kind) {
    case kIpAddress:
      return der::kOctetString;
    case kRegisteredId:
      return der::kOid;
    default:
      return der::kIa5String;
  }
}

}  // namespace

int GeneralNameList::Parse(std::span<const uint8_t> der) {
  parsed_ = false;
  found_ = false;
  position_ = 0;
  tree_.Clear();
  DerTree tree;
  if (tree.Parse(der) != TreeResult::kOk) return -2;
  const auto n = ChildrenOf(tree, {}, der::kSequence);
  if (!n || tree.EncodedSize() != der.size()) return -2;
  for (uint32_t i = static_cast<uint32_t>(*n); i-- > 0;) {
    const auto e = At(tree, {i});
    if (!e) return -9;  // an element the tree cannot read is no GeneralName
    switch (e->tag) {
      case 0x81:
      case 0x82:
      case 0x86:
      case 0x87:
      case 0x88:
        if (e->content_length == 0) return -3;
        break;
      case 0xA0: {
        // OtherName ::= SEQUENCE { type-id OBJECT IDENTIFIER, value [0] EXPLICIT ANY }
        if (e->children != 2) return -4;
        if (!internal::OidAt(tree, {i, 0})) return -5;
        const auto value = ChildrenOf(tree, {i, 1}, 0xA0);
        if (!value || *value != 1) return -6;
        break;
      }
      case 0xA4:
        if (e->children != 1) return -7;
        break;
      case 0xA5:
        if (e->children > 2) return -8;
        break;
      default:
        return -9;
    }
  }
  if (tree_.Parse(der) != TreeResult::kOk) return -2;
  parsed_ = true;
  return 0;
}

int GeneralNameList::ReadFrom(size_t start, int kind, std::vector<uint8_t>* value) {
  const uint8_t tag = TagOf(kind);
  if (!parsed_ || tag == 0) return -1;
  const size_t n = At(tree_, {})->children;
  for (size_t i = start; i < n; ++i) {
    const uint32_t at = static_cast<uint32_t>(i);
    if (At(tree_, {at})->tag != tag) continue;
    if (kind == kDirectoryName) {
      *value = internal::EncodeAt(tree_, {at, 0});
    } else if (kind == kOtherName || kind == kOtherNameValue) {
      const auto oid = internal::OidAt(tree_, {at, 0});
      if (!oid) continue;  // not one the tree can give as text
      value->assign(oid->begin(), oid->end());
    } else {
      // Read as the universal type of the kind, then tagged back.
      const std::vector<uint32_t> path = {at};
      tree_.SetCursor({});
      if (tree_.Retag(path, ReadAs(kind)) != TreeResult::kOk) continue;
      std::optional<std::vector<uint8_t>> got;
      if (const auto v = At(tree_, {at})) got.emplace(v->value.begin(), v->value.end());
      tree_.SetCursor({});
      (void)tree_.Retag(path, tag);
      if (!got) continue;
      *value = std::move(*got);
    }
    position_ = i;
    found_ = true;
    return 0;
  }
  return -1;
}

bool GeneralNameList::Has(int kind) {
  std::vector<uint8_t> ignored;
  const size_t position = position_;
  const bool found = found_;
  const bool has = ReadFrom(0, kind, &ignored) == 0;
  position_ = position;
  found_ = found;
  return has;
}

int GeneralNameList::First(int kind, std::vector<uint8_t>* value) {
  return ReadFrom(0, kind, value);
}

int GeneralNameList::Next(int kind, std::vector<uint8_t>* value) {
  if (!found_) return ReadFrom(0, kind, value);
  return ReadFrom(position_ + 1, kind, value);
}

size_t GeneralNameList::OtherNameValueSize() {
  if (!parsed_ || !found_ || !internal::HasTag(tree_, {static_cast<uint32_t>(position_)}, 0xA0)) {
    return 0;
  }
  tree_.SetCursor({});
  const std::vector<uint32_t> path = {static_cast<uint32_t>(position_), 1, 0};
  return tree_.EncodedSize(path);
}

int GeneralNameList::OtherNameValue(std::vector<uint8_t>* der) {
  if (OtherNameValueSize() == 0) return -1;
  *der = internal::EncodeAt(tree_, {static_cast<uint32_t>(position_), 1, 0});
  return 0;
}

}  // namespace velt::certkit
