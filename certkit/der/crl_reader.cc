#include "certkit/der/crl_reader.h"

#include <cstring>

#include "certkit/der/extension_set.h"
#include "certkit/der/internal/raw_element.h"
#include "certkit/der/internal/signature_value.h"
#include "certkit/der/internal/tree_access.h"
#include "certkit/der/name.h"
#include "certkit/der/time_text.h"
#include "common/der/der.h"

namespace velt::certkit {

using internal::At;
using internal::ChildrenOf;
using internal::HasTag;
using internal::OidAt;

namespace {

// Fields of tbsCertList counted without the version.
constexpr uint32_t kSignature = 0, kIssuer = 1, kThisUpdate = 2;

// A UTCTime year with the century of RFC 5280 5.1.2.4 (as 4.1.2.5.1).
std::string Widened(std::string time) {
  if (const auto text = UniversalTimeText(time)) return *text;
  return time;
}

}  // namespace

void CrlReader::Reset() {
  tree_.Clear();
  input_.clear();
  parsed_ = version_present_ = false;
  version_ = next_update_ = revoked_ = extensions_ = 0;
  entry_count_ = 0;
}

int CrlReader::Parse(std::span<const uint8_t> der) {
  // The tree keeps its nodes for the next value (a failed parse frees them).
  parsed_ = version_present_ = false;
  version_ = next_update_ = revoked_ = extensions_ = 0;
  entry_count_ = 0;
  if (tree_.Parse(der) != TreeResult::kOk) {
    Reset();
    return -1;
  }
  input_.assign(der.begin(), der.end());
  const int result = Check();
  if (result != 0) {
    Reset();
    return result;
  }
  parsed_ = true;
  return 0;
}

int CrlReader::Check() {
  const auto top = At(tree_, {});
  if (!top || top->children != 3 || top->tag != der::kSequence) return -1;
  // signatureValue BIT STRING: the signature getters hand it back.
  if (!HasTag(tree_, {2}, der::kBitString)) return -1;
  const auto count = ChildrenOf(tree_, {0}, der::kSequence);
  if (!count || *count < 3 || *count > 7) return -2;
  uint32_t optional = static_cast<uint32_t>(*count) - 3;
  const uint32_t last = static_cast<uint32_t>(*count) - 1;

  // crlExtensions [0] EXPLICIT Extensions OPTIONAL
  if (HasTag(tree_, {0, last}, 0xA0) && optional > 0) {
    if (At(tree_, {0, last})->children != 1) return -3;
    if (const int r = internal::CheckExtensionsAt(tree_, {0, last, 0}); r != 0) return r;
    // The tree has shortened any longer length form already: the input says.
    if (!internal::IsShortestAt(tree_, input_, {0, last, 0})) return -3;
    extensions_ = static_cast<int>(last);
    --optional;
  }
  // version Version OPTIONAL. An element the tree cannot read (an OBJECT
  // IDENTIFIER too long for its room) has no NodeValue at all.
  if (const auto v = At(tree_, {0, 0}); v && v->tag == der::kInteger && optional > 0) {
    if (v->content_length > 4) return -2;
    uint32_t value = 0;
    if (v->content_length > 0 && v->value.size() == sizeof(value)) {
      std::memcpy(&value, v->value.data(), sizeof(value));
    }
    version_present_ = true;
    version_ = static_cast<int>(value);
    --optional;
  }
  // signature AlgorithmIdentifier
  const auto sig = At(tree_, {0, Tbs(kSignature)});
  if (!sig || sig->tag != der::kSequence || sig->children < 1 || sig->children > 2) return -5;
  if (!OidAt(tree_, {0, Tbs(kSignature), 0})) return -6;
  // issuer Name
  const auto issuer = ChildrenOf(tree_, {0, Tbs(kIssuer)}, der::kSequence);
  if (!issuer || *issuer == 0) return -7;
  if (const int r = CheckName(internal::EncodeAt(tree_, {0, Tbs(kIssuer)})); r != kNameOk) return r;
  // thisUpdate Time
  if (!internal::TimeAt(tree_, {0, Tbs(kThisUpdate)})) return -8;

  uint32_t next = Tbs(kThisUpdate) + 1;
  // nextUpdate Time OPTIONAL
  if (optional > 0 && internal::TimeAt(tree_, {0, next})) {
    next_update_ = static_cast<int>(next++);
    --optional;
  }
  // revokedCertificates SEQUENCE OF SEQUENCE {...} OPTIONAL
  if (optional > 0 && HasTag(tree_, {0, next}, der::kSequence)) {
    const size_t entries = At(tree_, {0, next})->children;
    for (uint32_t i = 0; i < entries; ++i) {
      const auto entry = At(tree_, {0, next, i});
      if (!entry || entry->tag != der::kSequence) return -20;
      if (entry->children < 1 || entry->children > 3) return -21;
      // userCertificate CertificateSerialNumber
      const auto serial = At(tree_, {0, next, i, 0});
      if (!serial || serial->tag != der::kInteger) return -22;
      if (serial->content_length == 0) return -23;
      // revocationDate Time
      if (entry->children < 2) return -24;
      const auto date = internal::TimeAt(tree_, {0, next, i, 1});
      if (!date) return -24;
      if (date->size() != 13 && date->size() != 15) return -25;
      // crlEntryExtensions Extensions OPTIONAL
      if (entry->children == 3) {
        if (!HasTag(tree_, {0, next, i, 2}, der::kSequence)) return -26;
        const int r = internal::CheckExtensionsAt(tree_, {0, next, i, 2});
        if (r != 0) return r;
        if (!internal::IsShortestAt(tree_, input_, {0, next, i, 2})) return -3;
      }
    }
    revoked_ = static_cast<int>(next);
    entry_count_ = entries;
    --optional;
  }
  if (optional != 0) return -9;
  const auto outer = OidAt(tree_, {1, 0});
  if (!outer || *outer != *OidAt(tree_, {0, Tbs(kSignature), 0})) return -10;
  return 0;
}

int CrlReader::SignatureAlgorithm(std::string* oid) {
  if (!parsed_) return -1;
  *oid = *OidAt(tree_, {0, Tbs(kSignature), 0});
  return 0;
}

int CrlReader::Version(int* version) {
  if (!parsed_) return -1;
  *version = version_;
  return 0;
}

size_t CrlReader::IssuerSize() {
  if (!parsed_) return 0;
  tree_.SetCursor({});
  const uint32_t path[] = {0, Tbs(kIssuer)};
  return tree_.EncodedSize(path);
}

int CrlReader::Issuer(std::vector<uint8_t>* name_der) {
  if (!parsed_) return -1;
  *name_der = internal::EncodeAt(tree_, {0, Tbs(kIssuer)});
  return 0;
}

int CrlReader::ThisUpdate(std::string* text) {
  if (!parsed_) return -1;
  *text = Widened(*internal::TimeAt(tree_, {0, Tbs(kThisUpdate)}));
  return 0;
}

int CrlReader::NextUpdate(std::string* text) {
  if (!parsed_) return -1;
  text->clear();
  if (next_update_ > 0) {
    *text = Widened(*internal::TimeAt(tree_, {0, static_cast<uint32_t>(next_update_)}));
  }
  return 0;
}

int CrlReader::EntryCheck(size_t index) const {
  if (!parsed_ || entry_count_ == 0) return -1;
  if (index >= entry_count_) return -2;
  return 0;
}

int CrlReader::EntrySerial(size_t index, std::vector<uint8_t>* serial) {
  if (const int r = EntryCheck(index); r != 0) return r;
  *serial = internal::ValueAt(
      tree_, {0, static_cast<uint32_t>(revoked_), static_cast<uint32_t>(index), 0});
  return 0;
}

int CrlReader::EntryDate(size_t index, std::string* text) {
  if (const int r = EntryCheck(index); r != 0) return r;
  *text = *internal::TimeAt(tree_,
                            {0, static_cast<uint32_t>(revoked_), static_cast<uint32_t>(index), 1});
  return 0;
}

size_t CrlReader::EntryExtensionsSize(size_t index) {
  if (EntryCheck(index) != 0) return 0;
  tree_.SetCursor({});
  const uint32_t path[] = {0, static_cast<uint32_t>(revoked_), static_cast<uint32_t>(index), 2};
  return tree_.EncodedSize(path);
}

int CrlReader::EntryExtensions(size_t index, std::vector<uint8_t>* der) {
  if (const int r = EntryCheck(index); r != 0) return r;
  if (EntryExtensionsSize(index) == 0) return -4;
  *der = internal::EncodeAt(tree_,
                            {0, static_cast<uint32_t>(revoked_), static_cast<uint32_t>(index), 2});
  return 0;
}

size_t CrlReader::ExtensionsSize() {
  if (!parsed_ || extensions_ == 0) return 0;
  tree_.SetCursor({});
  const uint32_t path[] = {0, static_cast<uint32_t>(extensions_), 0};
  return tree_.EncodedSize(path);
}

int CrlReader::Extensions(std::vector<uint8_t>* der) {
  if (!parsed_) return -1;
  if (extensions_ == 0) return -4;
  *der = internal::EncodeAt(tree_, {0, static_cast<uint32_t>(extensions_), 0});
  return 0;
}

int CrlReader::SignatureValue(std::span<uint8_t> out, size_t* length) {
  if (!parsed_) return -1;
  switch (internal::CopySignature(tree_, {1, 0}, {2}, out, length)) {
    case internal::SignatureCopy::kOk:
      return 0;
    case internal::SignatureCopy::kTooSmall:
      return -3;
    default:
      return -1;
  }
}

int CrlReader::SignatureValue(std::span<const uint8_t>* value) {
  size_t length = 0;
  const int r = SignatureValue(signature_, &length);
  if (r != 0) return r;
  *value = std::span<const uint8_t>(signature_.data(), length);
  return 0;
}

std::vector<uint8_t> CrlReader::SignedPart() {
  if (!parsed_) return {};
  const auto raw = internal::RawElementAt(input_, {0});
  if (!raw) return {};
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

}  // namespace velt::certkit
