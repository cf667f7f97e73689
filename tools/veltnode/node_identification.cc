/*
 * Builds the node's identification document from the identity values. When crypto is given, it
 * also fills in the serials, the CRL info and the DER bodies of the node's and the client's
 * certificates and CRLs.
 */
#include "tools/veltnode/node_identification.h"

#include <cerrno>

#include "platform/error.h"

namespace velt {

std::string NodeIdentificationText(const TIdentityValues& values,
                                   const TIdentificationCrypto* crypto) {
  TIdentityInfo own;
  // A build failure becomes velt::Error with EINVAL and the builder's own error text.
  if (own.Build(values) != 0) throw Error(EINVAL, own.error_text());
  if (crypto == nullptr) return own.ToText();
  own.SetNodeCryptSerial(crypto->node_crypt.serial);
  own.SetNodeSignSerial(crypto->node_sign.serial);
  // CRL info is set only when that CRL's DER is present; serials and DER bodies are set
  // unconditionally, even when empty.
  if (!crypto->node_crl.der.empty()) own.SetNodeCRLInfo(crypto->node_crl.info);
  own.SetClientCryptSerial(crypto->client_crypt.serial);
  own.SetClientSignSerial(crypto->client_sign.serial);
  if (!crypto->client_crl.der.empty()) own.SetClientCRLInfo(crypto->client_crl.info);
  own.SetNodeCryptCert(crypto->node_crypt.der);
  own.SetNodeSignCert(crypto->node_sign.der);
  own.SetNodeCRL(crypto->node_crl.der);
  own.SetClientCryptCert(crypto->client_crypt.der);
  own.SetClientSignCert(crypto->client_sign.der);
  own.SetClientCRL(crypto->client_crl.der);
  return own.ToText();
}

}  // namespace velt
