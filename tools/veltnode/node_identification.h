// The node's identification document: who the node is (the same shape as
// the client's document) and, with keys, what the client installs: the
// node's encryption and signature certificates and the CRL of the node's
// issuer, then the client's two certificates and the CRL of its issuer, each
// as base64 in the CDATA section of its element with its serial number or
// CRL dates and number in the attributes. A part the node does not have
// leaves its element without content. Stateless and thread-safe.
#ifndef VELT_TOOLS_VELTNODE_NODE_IDENTIFICATION_H_
#define VELT_TOOLS_VELTNODE_NODE_IDENTIFICATION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "service/protocol/identity_info.h"

namespace velt {

struct TSentCertificate {
  std::vector<uint8_t> der;  // empty: the node has none
  std::string serial;        // hexadecimal text
};

struct TSentCrl {
  std::vector<uint8_t> der;  // empty: the node has none
  TCrlInfo info;
};

// What the node's document delivers.
struct TIdentificationCrypto {
  TSentCertificate node_crypt, node_sign;
  TSentCrl node_crl;
  TSentCertificate client_crypt, client_sign;
  TSentCrl client_crl;
};

// The node's document as it is sent (Windows-1251, without its CRC): the
// builder's elements as they are when `crypto` is null, else filled from
// it. Throws velt::Error when the document cannot be made.
std::string NodeIdentificationText(const TIdentityValues& values,
                                   const TIdentificationCrypto* crypto);

}  // namespace velt

#endif  // VELT_TOOLS_VELTNODE_NODE_IDENTIFICATION_H_
