// Entries of the store's tree as the write operations need them: the root
// and the target of store-wide values, and the path of entries down to a
// name, created in order (root, country, organisation, subject).
#ifndef VELT_CERTKIT_STORE_STORE_PATHS_H_
#define VELT_CERTKIT_STORE_STORE_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

#include "certkit/der/name.h"
#include "certkit/directory/tldc.h"
#include "certkit/store/cert_store.h"

namespace velt::certkit {

// The entry of store-wide values: the root in placement mode 1, else the
// named entry.
std::string StoreWideEntry(const CertStore& store, std::string_view name);

// Adds the entries of the path down to `depth` parts of `parts` that do not
// exist yet, in order from the root; `leaf` attributes go into the last
// entry when it is created. 0, or the directory's code of the add that
// failed (an entry that another writer added meanwhile is no failure).
int CreatePath(ldap::TLDC& client, const NameParts& parts, size_t depth,
               const std::vector<ldap::Attribute>& leaf = {});

// Whether the entry exists: 1 yes, 0 no, negative: the read failed.
int EntryExists(ldap::TLDC& client, const std::string& name);

// Reads `attributes` of `name`: 0, kNoEntry, or a failure code.
int ReadEntry(ldap::TLDC& client, const std::string& name,
              std::vector<ldap::Attribute>* attributes);

// Runs a search and hands each entry to `each` (which returns false to
// stop reading further entries: the rest are drained). 0 when the search
// ended (no entries is no failure), else the search's failure code (the
// start's, or a final result other than success and noSuchObject).
template <typename Each>
int ForEachEntry(ldap::TLDC& client, const std::string& base, ldap::Scope scope,
                 std::span<const uint8_t> filter, const std::vector<std::string>& attributes,
                 Each&& each);

// The scope of a search under a name: base when it names a subject.
inline ldap::Scope ScopeOf(std::string_view name) {
  return HasCommonName(name) ? ldap::Scope::kBase : ldap::Scope::kSubtree;
}

std::vector<std::string> NamesOf(const std::vector<ldap::Attribute>& request);

// --- implementation -------------------------------------------------------

inline constexpr int kNoSuchObject = 32;

template <typename Each>
int ForEachEntry(ldap::TLDC& client, const std::string& base, ldap::Scope scope,
                 std::span<const uint8_t> filter, const std::vector<std::string>& attributes,
                 Each&& each) {
  if (const int r = client.cSearchStart(base, scope, filter, attributes); r != 0) return r;
  bool reading = true;
  for (;;) {
    std::vector<ldap::Attribute> values;
    for (const auto& a : attributes) values.push_back({a, {}});
    std::string entry_name;
    const int r = client.cSearchNext(values, &entry_name);
    if (r != ldap::kEntryFollows) return r == 0 || r == kNoSuchObject ? 0 : r;
    if (reading) reading = each(entry_name, values);
  }
}

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_STORE_STORE_PATHS_H_
