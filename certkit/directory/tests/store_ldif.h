// LDIF (RFC 2849) of a file-backed store, for loading the same entries into
// an LDAP server with ldapadd: every entry file of the store "<root>/<base>",
// parents before children, named and shaped by the client's LDAP-server form
// (certkit/directory/server_form.h) with the times the files hold. Values
// are written in base64. Test and benchmark support only.
#ifndef VELT_CERTKIT_DIRECTORY_TESTS_STORE_LDIF_H_
#define VELT_CERTKIT_DIRECTORY_TESTS_STORE_LDIF_H_

#include <string>

#include "certkit/directory/server_form.h"

namespace velt::certkit::ldap {

// Throws std::runtime_error when an entry file does not read.
std::string StoreLdif(const std::string& root, const std::string& base, const ServerForm& form);

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_TESTS_STORE_LDIF_H_
