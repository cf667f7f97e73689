/*
 * Helpers over the directory client: a store-wide search base, the attribute names of a request,
 * reading an entry, testing whether one exists, and creating a name's path. CreatePath tests each
 * level with EntryExists and adds the missing ones from level 0 up to `depth`.
 */
#include "certkit/store/store_paths.h"

namespace velt::certkit {

namespace {

constexpr int kEntryAlreadyExists = 68;

}  // namespace

std::string StoreWideEntry(const CertStore& store, std::string_view name) {
  return store.placement == 1 ? std::string() : ReadNameOfText(name);
}

std::vector<std::string> NamesOf(const std::vector<ldap::Attribute>& request) {
  std::vector<std::string> names;
  for (const auto& a : request) names.push_back(a.type);
  return names;
}

int ReadEntry(ldap::TLDC& client, const std::string& name,
              std::vector<ldap::Attribute>* attributes) {
  return client.cRead(name, *attributes);
}

int EntryExists(ldap::TLDC& client, const std::string& name) {
  std::vector<ldap::Attribute> cn{{"cn", {}}};
  const int r = client.cRead(name, cn);
  // A read failure other than no-entry gives -1, which CreatePath treats as an error.
  if (r == 0) return 1;
  if (r == ldap::kNoEntry) return 0;
  return -1;
}

int CreatePath(ldap::TLDC& client, const NameParts& parts, size_t depth,
               const std::vector<ldap::Attribute>& leaf) {
  for (size_t level = 0; level <= depth; ++level) {
    const std::string name = CreateName(parts, level);
    const int exists = EntryExists(client, name);
    if (exists < 0) return ldap::kNoEntry;
    if (exists == 1) continue;
    // Only the deepest level receives `leaf`'s attributes; an entry that appears meanwhile counts
    // as success.
    const int r = client.cAdd(name, level == depth ? leaf : std::vector<ldap::Attribute>{});
    if (r != 0 && r != kEntryAlreadyExists) return r;
  }
  return 0;
}

}  // namespace velt::certkit
