// The LDAP-server form of the directory client: what the client changes in
// its requests and in the answers when its directory is an established LDAP
// server (OpenLDAP's slapd with the store's schema, velt-store.schema)
// instead of the file-backed directory. The file-backed directory's rules
// and the LDAP server's differ in these ways (FORMAT.md, "An LDAP server"):
//
//   - names: the store's "C=KZ;O=Bank;CN=Desk 1" names the country first; an
//     LDAP DN names the most specific part first and reads ';' as ',', so
//     the same text would be the entry C=KZ below O=Bank below CN=Desk 1.
//     The form writes "cn=Desk 1,o=Bank,c=KZ,<suffix>" (RFC 4514 escaping)
//     and reads entry names back; the store's root entry (the empty name)
//     is the suffix's entry;
//   - bind: the LDAP server takes the user as the bind DN and the password
//     as the simple credentials, not "<user>:<password>" under the empty name;
//   - entries need an object class and their naming value: an add carries
//     objectClass veltStoreEntry and the attribute of the entry's own name
//     part (c, o, cn, or the suffix's), and, as the file-backed server does
//     by itself, cn, timeCreate and timeModify; a modify sets timeModify;
//   - owner and serialNumber are core attributes of another syntax there:
//     they travel as veltOwner and veltSerialNumber; userCertificate and
//     CACertificate are the core's, which travel only with ";binary";
//   - a subtree search answers its base too: the form drops the base entry,
//     as the file-backed directory never returns it.
//
// Stateless functions; thread-safe.
#ifndef VELT_CERTKIT_DIRECTORY_SERVER_FORM_H_
#define VELT_CERTKIT_DIRECTORY_SERVER_FORM_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "certkit/directory/entry_file.h"

namespace velt::certkit::ldap {

struct ServerForm {
  // The DN of the store's root entry on the server ("o=velt"); its own
  // name part (the first) must be one the object class allows: c, o, cn
  // or dc.
  std::string suffix;
};

inline constexpr char kStoreObjectClass[] = "veltStoreEntry";

// The server's DN of the store's entry `name`, or nullopt when the name is
// not one of the directory's (invalidDNSyntax, as the file-backed directory
// answers).
std::optional<std::string> ToServerDn(const ServerForm& form, std::string_view name);

// The store's name of the server's DN `dn` ("C=KZ;O=Bank"; "" for the
// suffix), or nullopt when the DN is not below the suffix or not of the
// store's shape (c, then o, then cn, one value each).
std::optional<std::string> FromServerDn(const ServerForm& form, std::string_view dn);

// Attribute names as the server knows them, and back.
std::string ToServerType(std::string_view type);
std::string FromServerType(std::string_view type);

// An encoded search filter with its attribute names as the server knows
// them; nullopt when it does not read (nested beyond kMaxFilterDepth, or
// not BER).
std::optional<std::vector<uint8_t>> ToServerFilter(std::span<const uint8_t> filter);

// The attributes of an add of the entry `name` (already valid for
// ToServerDn): the object class, the naming value, cn, timeCreate and
// timeModify (`now`), then `attributes` without those, renamed.
std::vector<Attribute> ServerAddAttributes(const ServerForm& form, std::string_view name,
                                           const std::vector<Attribute>& attributes,
                                           const std::string& now);

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_SERVER_FORM_H_
