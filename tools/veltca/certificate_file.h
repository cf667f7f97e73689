// A certificate veltca issued, read back from its file for what signing
// under it or certifying its key again needs: the fields as they stand in
// the DER. Throws velt::Error naming the file when it is not a v3
// certificate of that shape.
#ifndef VELT_TOOLS_VELTCA_CERTIFICATE_FILE_H_
#define VELT_TOOLS_VELTCA_CERTIFICATE_FILE_H_

#include <string>

#include "tools/veltca/x509_writer.h"

namespace velt::ca {

struct CertificateFile {
  Bytes der;
  Bytes serial;      // INTEGER content octets
  Bytes issuer;      // Name DER
  Bytes not_before;  // whole Time elements
  Bytes not_after;
  Bytes subject;  // Name DER
  std::string key_oid;
  Bytes public_key;  // the BIT STRING's bytes after its unused-bits octet

  // The authority this certificate is when it signs.
  Authority AsAuthority() const { return {subject, issuer, serial, key_oid, public_key}; }
};

CertificateFile ReadCertificateFile(const std::string& path);

}  // namespace velt::ca

#endif  // VELT_TOOLS_VELTCA_CERTIFICATE_FILE_H_
