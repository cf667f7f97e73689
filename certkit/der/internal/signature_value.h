// The signature value of a certificate or CRL as the readers hand it back.
// Internal to certkit/der.
#ifndef VELT_CERTKIT_DER_INTERNAL_SIGNATURE_VALUE_H_
#define VELT_CERTKIT_DER_INTERNAL_SIGNATURE_VALUE_H_

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "certkit/der/certificate_reader.h"
#include "certkit/der/internal/tree_access.h"

namespace velt::certkit::internal {

enum class SignatureCopy { kOk, kNoAlgorithm, kNoValue, kTooSmall };

// Copies the BIT STRING at `bits` (without its unused-bits octet) into
// `out`, reversed unless the algorithm at `algorithm` keeps the order.
// `*length` is the length needed; nothing is written when `out` is smaller.
inline SignatureCopy CopySignature(DerTree& tree, const TreePath& algorithm, const TreePath& bits,
                                   std::span<uint8_t> out, size_t* length) {
  const auto oid = OidAt(tree, algorithm);
  if (!oid) return SignatureCopy::kNoAlgorithm;
  const auto v = At(tree, bits);
  if (!v || v->tag != der::kBitString) return SignatureCopy::kNoValue;
  *length = v->value.size();
  if (out.size() < v->value.size()) return SignatureCopy::kTooSmall;
  if (KeepsSignatureOrder(*oid)) {
    std::copy(v->value.begin(), v->value.end(), out.begin());
  } else {
    std::reverse_copy(v->value.begin(), v->value.end(), out.begin());
  }
  return SignatureCopy::kOk;
}

}  // namespace velt::certkit::internal

#endif  // VELT_CERTKIT_DER_INTERNAL_SIGNATURE_VALUE_H_
