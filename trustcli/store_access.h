// What the store and state exports share: the folder of a store selector,
// the current CRL of an issuer read at its real size, the own and the
// authority's certificates looked up in the folders, and names compared by
// country, organisation and common name. Stateless; thread-safe.
#ifndef VELT_TRUSTCLI_STORE_ACCESS_H_
#define VELT_TRUSTCLI_STORE_ACCESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "certkit/certkit_exports.h"
#include "trustcli/client_context.h"

namespace velt::trustcli {

using Bytes = std::vector<uint8_t>;

// 1 MY, 2 CA, 3 ROOT, 4 LOCAL; throws 320 for another selector.
Folder FolderOfSelector(int selector);

// The current CRL of `issuer` in `store`, asked for its size first: any
// size the store holds is read whole. Throws 344 when there is none and the
// store's code for another failure.
Bytes ReadCurrentCrl(CertkitStore store, const std::string& issuer);

// The certificate of the CA named `issuer` whose serial is `serial`, from
// `first`, else `second`; throws the last lookup's code.
Bytes FindIssuer(CertkitStore first, CertkitStore second, const std::string& issuer,
                 const uint8_t* serial, uint32_t serial_length);

// "Now" as the library's time text.
std::string Now();

// The country, organisation and common name of a name text.
struct NameParts {
  std::string country, organization, common_name;
  bool operator==(const NameParts&) const = default;
};
NameParts SplitName(const std::string& name);

// The certificate's subject and issuer names and its issuer serial.
struct CertificateNames {
  std::string subject, issuer;
  uint8_t issuer_serial[CERTKIT_SERIAL_FIELD];
  uint32_t issuer_serial_length = 0;
};
CertificateNames NamesOf(CertkitStore store, const uint8_t* der, uint32_t length);

// Copies `text` with its terminator into `out` of `size` bytes; throws 315
// when it does not fit.
void CopyText(const std::string& text, char* out, size_t size);

}  // namespace velt::trustcli

#endif  // VELT_TRUSTCLI_STORE_ACCESS_H_
