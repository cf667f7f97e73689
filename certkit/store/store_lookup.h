// Lookups over a store's persistent client that several export families
// use (the single lookups, the collections).
#ifndef VELT_CERTKIT_STORE_STORE_LOOKUP_H_
#define VELT_CERTKIT_STORE_STORE_LOOKUP_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "certkit/directory/tldc.h"
#include "certkit/store/cert_store.h"
#include "certkit/store/value_groups.h"

namespace velt::certkit {

// Searches under `base` and hands each entry's group (and all its read
// values) to `each`, which returns false to stop. 0, 353 without a
// persistent client, or the search's failure code.
int SearchGroups(
    CertStore& store, const std::string& base, ldap::Scope scope, std::span<const uint8_t> filter,
    const GroupNames& names, std::initializer_list<const char*> extra,
    const std::function<bool(const GroupValues&, const std::vector<ldap::Attribute>&)>& each);

// The first certificate of `name` (a base search when it names a subject)
// whose key algorithm is `key_oid` and which is valid now, in the user or
// the revoked group: 0, 323 when there is none, 322 when the search fails.
int FindValidByKeyOid(CertStore& store, std::string_view name, std::string_view key_oid,
                      bool revoked, std::string* der);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_STORE_STORE_LOOKUP_H_
