#include "certkit/der/extension_set.h"

#include <algorithm>
#include <cstring>

#include "certkit/der/internal/tree_access.h"
#include "certkit/der/name.h"
#include "common/der/der.h"

namespace velt::certkit {

using internal::At;
using internal::Child;
using internal::ChildrenOf;
using internal::NonEmpty;
using internal::OidAt;
using internal::TreePath;

namespace {

constexpr int kNothingParsed = -1;
constexpr int kAbsent = -2;
constexpr int kWrongShape = -3;
constexpr int kBadTypedValue = -8;

uint32_t U32(std::span<const uint8_t> value) {
  uint32_t v = 0;
  if (value.size() == 4) std::memcpy(&v, value.data(), 4);
  return v;
}

// UserNotice ::= SEQUENCE { noticeRef NoticeReference OPTIONAL,
//   explicitText DisplayText OPTIONAL }
// NoticeReference ::= SEQUENCE { organization DisplayText,
//   noticeNumbers SEQUENCE OF INTEGER }
bool ReadUserNotice(DerTree& tree, const TreePath& notice, PolicyInfo* info) {
  const auto n = ChildrenOf(tree, notice, der::kSequence);
  if (!n || *n > 2) return false;
  auto display_text = [&](const TreePath& at, size_t characters, std::string* out) {
    const auto v = At(tree, at);
    if (!v || internal::IsConstructed(v->tag)) return false;
    const auto text = StringValueText(v->tag, v->value);
    if (!text) return false;
    *out = CutToCharacters(*text, characters);
    return true;
  };
  for (uint32_t i = 0; i < *n; ++i) {
    const TreePath e = Child(notice, i);
    if (const auto ref = ChildrenOf(tree, e, der::kSequence)) {
      if (*ref != 2 || !display_text(Child(e, 0), 255, &info->notice_organization)) return false;
      const auto numbers = ChildrenOf(tree, Child(e, 1), der::kSequence);
      if (!numbers) return false;
      if (*numbers > 0) {
        const auto first = At(tree, Child(Child(e, 1), 0));
        if (!first || first->tag != der::kInteger || first->content_length == 0 ||
            first->content_length > 4) {
          return false;
        }
        info->notice_number = U32(first->value);
      }
    } else if (!display_text(e, 200, &info->notice_text)) {
      return false;
    }
  }
  return true;
}

// policyQualifiers ::= SEQUENCE SIZE (1..MAX) OF PolicyQualifierInfo
// PolicyQualifierInfo ::= SEQUENCE { policyQualifierId, qualifier ANY }
// Only the CPS pointer and the user notice are read; absent qualifiers leave
// `info` as it is.
bool ReadQualifiers(DerTree& tree, const TreePath& qualifiers, PolicyInfo* info) {
  const size_t q = ChildrenOf(tree, qualifiers, der::kSequence).value_or(0);
  for (uint32_t i = 0; i < q; ++i) {
    const TreePath qi = Child(qualifiers, i);
    const auto id = OidAt(tree, Child(qi, 0));
    if (id && *id == "1.3.6.1.5.5.7.2.1" && internal::HasTag(tree, Child(qi, 1), der::kIa5String)) {
      const auto text = internal::ValueAt(tree, Child(qi, 1));
      info->cps.assign(text.begin(), text.begin() + std::min<size_t>(text.size(), 255));
    } else if (id && *id == "1.3.6.1.5.5.7.2.2") {
      if (!ReadUserNotice(tree, Child(qi, 1), info)) return false;
    }
  }
  return true;
}

}  // namespace

namespace internal {

int CheckExtensionsAt(DerTree& tree, const TreePath& at) {
  // Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
  const auto top = ChildrenOf(tree, at, der::kSequence);
  if (!top) return -2;
  if (*top == 0) return -4;
  for (uint32_t i = 0; i < *top; ++i) {
    // Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue }
    const TreePath ext = Child(at, i);
    const auto n = ChildrenOf(tree, ext, der::kSequence);
    if (!n || *n < 2 || *n > 3) return -5;
    if (*n == 3 && !internal::HasTag(tree, Child(ext, 1), der::kBoolean)) return -6;
    if (!OidAt(tree, Child(ext, 0)) ||
        !internal::HasTag(tree, Child(ext, static_cast<uint32_t>(*n - 1)), der::kOctetString)) {
      return -7;
    }
  }
  return 0;
}

}  // namespace internal

int ExtensionSet::Parse(std::span<const uint8_t> der) {
  parsed_ = false;
  tree_.Clear();
  if (tree_.Parse(der) != TreeResult::kOk) return -2;
  int result = internal::CheckExtensionsAt(tree_, {});
  // A longer length form anywhere makes the value re-encode shorter.
  if (result != -2 && tree_.EncodedSize() != der.size()) result = -3;
  if (result != 0) {
    tree_.Clear();
    return result;
  }
  parsed_ = true;
  return 0;
}

size_t ExtensionSet::count() {
  if (!parsed_) return 0;
  const auto v = At(tree_, {});
  return v ? v->children : 0;
}

int ExtensionSet::Find(std::string_view oid, bool create) {
  if (!parsed_) {
    if (!create) return kNothingParsed;
    const uint8_t empty[] = {der::kSequence, 0};
    if (tree_.Parse(empty) != TreeResult::kOk) return kNothingParsed;
    parsed_ = true;
  }
  const size_t n = count();
  for (size_t i = n; i-- > 0;) {
    const auto text = OidAt(tree_, {static_cast<uint32_t>(i), 0});
    if (text && *text == oid) return static_cast<int>(i);
  }
  if (!create) return kAbsent;
  der::Writer w;
  try {
    w.AddNested(der::kSequence,
                [&](der::Writer& ext) { ext.AddOid(oid).Add(der::kOctetString, {}); });
  } catch (...) {
    return kWrongShape;
  }
  tree_.SetCursor({});
  if (tree_.ParseAppend({}, w.bytes()) != TreeResult::kOk) return kWrongShape;
  return static_cast<int>(n);
}

bool ExtensionSet::Critical(int index) {
  if (index < 0) return false;
  const auto v = At(tree_, {static_cast<uint32_t>(index), 1});
  return v && v->tag == der::kBoolean && !v->value.empty() && v->value[0] != 0;
}

template <typename Read>
int ExtensionSet::Inside(std::string_view oid, Read&& read) {
  const int index = Find(oid);
  if (index < 0) return index;
  const auto ext = At(tree_, {static_cast<uint32_t>(index)});
  const TreePath value = {static_cast<uint32_t>(index), static_cast<uint32_t>(ext->children - 1)};
  // Put back as it was read, not re-encoded: content with longer length
  // forms inside would otherwise come back shorter.
  const std::vector<uint8_t> saved = internal::EncodeAt(tree_, value);
  tree_.SetCursor({});
  if (tree_.Retag(value, der::kSequence) != TreeResult::kOk) return kWrongShape;
  const int result = read(value);
  tree_.SetCursor({});
  (void)tree_.ParseAt(value, saved);
  return result;
}

int ExtensionSet::ReadAuthorityKeyId(AuthorityKeyId* out) {
  return Inside(kOidAuthorityKeyId, [&](const TreePath& v) {
    // AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] IMPLICIT OCTET STRING OPTIONAL,
    //   authorityCertIssuer [1] GeneralNames OPTIONAL,
    //   authorityCertSerialNumber [2] IMPLICIT CertificateSerialNumber OPTIONAL }
    const auto top = At(tree_, v);
    const auto n = ChildrenOf(tree_, Child(v, 0), der::kSequence);
    if (top->children != 1 || !n) return kWrongShape;
    const TreePath seq = Child(v, 0);
    AuthorityKeyId aki;
    uint32_t next = 0;
    if (const auto e = At(tree_, Child(seq, 0)); e && e->tag == 0x80) {
      aki.key_id = internal::ValueAt(tree_, Child(seq, 0));
      next = 1;
    }
    if (*n == next + 2) {
      if (!internal::HasTag(tree_, Child(seq, next), 0xA1) ||
          !internal::HasTag(tree_, Child(seq, next + 1), 0x82)) {
        return kBadTypedValue;
      }
      tree_.SetCursor({});
      if (tree_.Retag(Child(seq, next), der::kSequence) != TreeResult::kOk) return kBadTypedValue;
      aki.issuer = internal::EncodeAt(tree_, Child(seq, next));
      tree_.SetCursor({});
      (void)tree_.Retag(Child(seq, next), 0xA1);
      tree_.SetCursor({});
      (void)tree_.Retag(Child(seq, next + 1), der::kInteger);
      aki.serial = internal::ValueAt(tree_, Child(seq, next + 1));
      tree_.SetCursor({});
      (void)tree_.Retag(Child(seq, next + 1), 0x82);
    } else if (*n != next) {
      return kBadTypedValue;
    }
    *out = std::move(aki);
    return 0;
  });
}

int ExtensionSet::ReadSubjectKeyId(std::vector<uint8_t>* out) {
  return Inside(kOidSubjectKeyId, [&](const TreePath& v) {
    const auto top = At(tree_, v);
    if (top->children != 1 || !internal::HasTag(tree_, Child(v, 0), der::kOctetString)) {
      return kWrongShape;
    }
    *out = internal::ValueAt(tree_, Child(v, 0));
    return 0;
  });
}

int ExtensionSet::ReadKeyUsage(uint32_t* out) {
  return Inside(kOidKeyUsage, [&](const TreePath& v) {
    const auto top = At(tree_, v);
    const auto bits = At(tree_, Child(v, 0));
    if (top->children != 1 || !bits || bits->tag != der::kBitString || bits->value.empty()) {
      return kWrongShape;
    }
    *out = bits->value.size() >= 2 ? bits->value[0] * 256u + bits->value[1] : bits->value[0];
    return 0;
  });
}

int ExtensionSet::ReadPrivateKeyUsagePeriod(std::string* not_before, std::string* not_after) {
  return Inside(kOidPrivateKeyUsagePeriod, [&](const TreePath& v) {
    const auto n = ChildrenOf(tree_, Child(v, 0), der::kSequence);
    if (At(tree_, v)->children != 1 || !n || *n > 2) return kWrongShape;
    std::string before, after;
    for (uint32_t i = 0; i < *n; ++i) {
      const auto e = At(tree_, {v[0], v[1], 0, i});
      if (!e || (e->tag != 0x80 && e->tag != 0x81) || e->value.size() > 15) return kBadTypedValue;
      (e->tag == 0x80 ? before : after).assign(e->value.begin(), e->value.end());
    }
    *not_before = before;
    *not_after = after;
    return 0;
  });
}

int ExtensionSet::ReadCertificatePolicies(PolicyInfo* out) {
  return Inside(kOidCertificatePolicies, [&](const TreePath& v) {
    const TreePath seq = Child(v, 0);
    const auto n = ChildrenOf(tree_, seq, der::kSequence);
    if (At(tree_, v)->children != 1 || !n) return kWrongShape;
    PolicyInfo info;
    for (uint32_t i = 0; i < *n; ++i) {
      // PolicyInformation ::= SEQUENCE { policyIdentifier, policyQualifiers OPTIONAL }
      const auto oid = OidAt(tree_, Child(Child(seq, i), 0));
      if (!ChildrenOf(tree_, Child(seq, i), der::kSequence) || !oid) return kBadTypedValue;
      info.policy_oids.push_back(*oid);
    }
    if (*n == 1 && !ReadQualifiers(tree_, Child(Child(seq, 0), 1), &info)) return kBadTypedValue;
    *out = std::move(info);
    return 0;
  });
}

int ExtensionSet::ReadEachPolicy(std::vector<PolicyInfo>* out) {
  return Inside(kOidCertificatePolicies, [&](const TreePath& v) {
    const TreePath seq = Child(v, 0);
    const auto n = ChildrenOf(tree_, seq, der::kSequence);
    if (At(tree_, v)->children != 1 || !n) return kWrongShape;
    std::vector<PolicyInfo> each;
    for (uint32_t i = 0; i < *n; ++i) {
      const auto oid = OidAt(tree_, Child(Child(seq, i), 0));
      if (!ChildrenOf(tree_, Child(seq, i), der::kSequence) || !oid) return kBadTypedValue;
      PolicyInfo info;
      info.policy_oids.push_back(*oid);
      if (!ReadQualifiers(tree_, Child(Child(seq, i), 1), &info)) return kBadTypedValue;
      each.push_back(std::move(info));
    }
    *out = std::move(each);
    return 0;
  });
}

int ExtensionSet::ReadAltNames(std::string_view oid, std::vector<uint8_t>* general_names) {
  if (oid != kOidSubjectAltName && oid != kOidIssuerAltName) return kAbsent;
  return Inside(oid, [&](const TreePath& v) {
    if (At(tree_, v)->children != 1 || !ChildrenOf(tree_, Child(v, 0), der::kSequence)) {
      return kWrongShape;
    }
    *general_names = internal::EncodeAt(tree_, Child(v, 0));
    return 0;
  });
}

int ExtensionSet::ReadBasicConstraints(bool* ca, std::optional<uint32_t>* path_length) {
  return Inside(kOidBasicConstraints, [&](const TreePath& v) {
    // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL
    // }
    const TreePath seq = Child(v, 0);
    const auto n = ChildrenOf(tree_, seq, der::kSequence);
    if (At(tree_, v)->children != 1 || !n || *n > 2) return kWrongShape;
    bool is_ca = false;
    std::optional<uint32_t> length;
    for (uint32_t i = 0; i < *n; ++i) {
      const auto e = At(tree_, Child(seq, i));
      if (!e) return kBadTypedValue;
      if (e->tag == der::kBoolean && i == 0 && e->value.size() == 1) {
        is_ca = e->value[0] != 0;
      } else if (e->tag == der::kInteger && e->content_length <= 4 && e->content_length > 0) {
        length = U32(e->value);
      } else {
        return kBadTypedValue;
      }
    }
    *ca = is_ca;
    *path_length = length;
    return 0;
  });
}

size_t ExtensionSet::CrlDistributionPointCount() {
  size_t count = 0;
  Inside(kOidCrlDistributionPoints, [&](const TreePath& v) {
    count = ChildrenOf(tree_, Child(v, 0), der::kSequence).value_or(0);
    return 0;
  });
  return count;
}

int ExtensionSet::ReadCrlDistributionPoint(size_t index, DistributionPoint* out) {
  return Inside(kOidCrlDistributionPoints, [&](const TreePath& v) {
    const TreePath seq = Child(v, 0);
    const auto n = ChildrenOf(tree_, seq, der::kSequence);
    if (At(tree_, v)->children != 1 || !n) return kWrongShape;
    if (index >= *n) return kAbsent;
    // DistributionPoint ::= SEQUENCE { distributionPoint [0] DistributionPointName OPTIONAL,
    //   reasons [1] ReasonFlags OPTIONAL, cRLIssuer [2] GeneralNames OPTIONAL }
    const TreePath dp = Child(seq, static_cast<uint32_t>(index));
    const auto m = ChildrenOf(tree_, dp, der::kSequence);
    if (!m) return kBadTypedValue;
    DistributionPoint point;
    for (uint32_t i = 0; i < *m; ++i) {
      const TreePath e = Child(dp, i);
      const auto node = At(tree_, e);
      if (!node) return kBadTypedValue;
      if (node->tag == 0xA0) {
        // DistributionPointName ::= CHOICE { fullName [0] GeneralNames,
        //   nameRelativeToCRLIssuer [1] RelativeDistinguishedName }
        const auto choice = At(tree_, Child(e, 0));
        if (node->children != 1 || !choice) return kBadTypedValue;
        if (choice->tag == 0xA0) {
          point.form = DistributionPoint::NameForm::kFullName;
          tree_.SetCursor({});
          if (tree_.Retag(Child(e, 0), der::kSequence) != TreeResult::kOk) return kBadTypedValue;
          point.full_name = internal::EncodeAt(tree_, Child(e, 0));
          tree_.SetCursor({});
          (void)tree_.Retag(Child(e, 0), 0xA0);
        } else if (choice->tag == 0xA1) {
          point.form = DistributionPoint::NameForm::kRelativeToIssuer;
        } else {
          return kBadTypedValue;
        }
      } else if (node->tag == 0x81) {
        if (node->content_length >= 2) point.reasons = node->value[1];
      } else if (node->tag == 0xA2) {
        tree_.SetCursor({});
        if (tree_.Retag(e, der::kSequence) != TreeResult::kOk) return kBadTypedValue;
        point.crl_issuer = internal::EncodeAt(tree_, e);
        tree_.SetCursor({});
        (void)tree_.Retag(e, 0xA2);
      } else {
        return kBadTypedValue;
      }
    }
    *out = std::move(point);
    return 0;
  });
}

int ExtensionSet::ReadCrlNumber(uint32_t* out) {
  return Inside(kOidCrlNumber, [&](const TreePath& v) {
    const auto e = At(tree_, Child(v, 0));
    if (At(tree_, v)->children != 1 || !e || e->tag != der::kInteger || e->content_length == 0) {
      return kWrongShape;
    }
    if (e->content_length > 4) return kBadTypedValue;
    *out = U32(e->value);
    return 0;
  });
}

int ExtensionSet::ReadReasonCode(uint8_t* out) {
  return Inside(kOidReasonCode, [&](const TreePath& v) {
    const auto e = At(tree_, Child(v, 0));
    if (At(tree_, v)->children != 1 || !e || e->tag != der::kEnumerated || e->value.empty()) {
      return kWrongShape;
    }
    *out = e->value[0];
    return 0;
  });
}

int ExtensionSet::ReadHoldInstructionCode(std::string* oid) {
  return Inside(kOidHoldInstructionCode, [&](const TreePath& v) {
    const auto text = OidAt(tree_, Child(v, 0));
    if (At(tree_, v)->children != 1 || !text) return kWrongShape;
    *oid = text->substr(0, 255);
    return 0;
  });
}

int ExtensionSet::ReadInvalidityDate(std::string* text) {
  return Inside(kOidInvalidityDate, [&](const TreePath& v) {
    const auto t = internal::TimeAt(tree_, Child(v, 0));
    if (At(tree_, v)->children != 1 || !t ||
        !internal::HasTag(tree_, Child(v, 0), der::kGeneralizedTime) || t->size() != 15) {
      return kWrongShape;
    }
    *text = *t;
    return 0;
  });
}

int ExtensionSet::WriteValue(std::string_view oid, std::span<const uint8_t> value_der) {
  const int index = Find(oid, true);
  if (index < 0) return index;
  const auto ext = At(tree_, {static_cast<uint32_t>(index)});
  der::Writer octets;
  octets.Add(der::kOctetString, value_der);
  const uint32_t last = static_cast<uint32_t>(ext->children - 1);
  tree_.SetCursor({});
  const std::vector<uint32_t> path = {static_cast<uint32_t>(index), last};
  return tree_.ParseAt(path, octets.bytes()) == TreeResult::kOk ? 0 : kWrongShape;
}

int ExtensionSet::WriteSubjectKeyId(std::span<const uint8_t> key_id) {
  der::Writer w;
  w.Add(der::kOctetString, key_id);
  return WriteValue(kOidSubjectKeyId, w.bytes());
}

int ExtensionSet::WriteKeyUsage(uint32_t usage) {
  if (usage > 0xFF) return kBadTypedValue;
  const uint8_t bits[] = {0, static_cast<uint8_t>(usage)};
  der::Writer w;
  w.Add(der::kBitString, bits);
  return WriteValue(kOidKeyUsage, w.bytes());
}

size_t ExtensionSet::EncodedSize() const { return parsed_ ? tree_.EncodedSize() : 0; }

std::vector<uint8_t> ExtensionSet::Encode() const {
  if (!parsed_) return {};
  return tree_.Encode();
}

}  // namespace velt::certkit
