// The store's certificate writes: adding a certificate to one of the
// groups with the duplicate and replacement rules, removing, revoking, and
// pruning certificates that are out of date, revoked or superseded.
#include <algorithm>
#include <set>

#include "certkit/certkit_exports.h"
#include "certkit/der/crl_reader.h"
#include "certkit/der/time_text.h"
#include "certkit/store/store_export.h"
#include "certkit/store/store_paths.h"
#include "certkit/store/value_groups.h"

namespace ck = velt::certkit;
namespace ldap = velt::certkit::ldap;
using ck::BindClient;
using ck::BoundClient;
using ck::Failure;
using ck::GroupNames;
using ck::GroupValues;
using ck::Progress;
using ck::StoreGuard;
using ck::TextOf;

namespace {

// Caps the entries one FindEntries search collects; entries beyond it are not visited in that
// call.
constexpr size_t kMaxEntriesPerCall = 1024;

std::span<const uint8_t> Bytes(const uint8_t* data, uint32_t length) {
  // A null pointer becomes an empty span whatever the length, so a null buffer is never paired
  // with a non-zero size.
  return data == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(data, length);
}

bool SameSerial(const std::string& stored, const std::string& serial) {
  // True when the stored serial begins with the new one, not only when they are equal. Stored
  // bytes 01 02 03 match a new serial 01 02, and an empty new serial matches every stored one.
  return stored.size() >= serial.size() && std::equal(serial.begin(), serial.end(), stored.begin());
}

// Adds a certificate to `names` of `entry` (empty: the subject's entry),
// creating the path down to it. The read of the stored group, the removal
// of expired copies and the add happen under the store's write lock, so two
// writers (threads or processes) never lose each other's certificates nor
// both add the same one.
int AddToGroup(CertStore& store, const GroupNames& names, std::span<const uint8_t> der,
               const std::string* entry_text, int* step, std::string* entry) {
  constexpr char kLog[] = "AddCertificate.log";
  Progress(kLog, "bodySize=%i, method=%i", static_cast<int>(der.size()), store.carrier_type);
  *step = 1;
  Progress(kLog, "Step 1.");
  ck::CertificateFacts facts;
  // The certificate must parse before anything connects to the store; its error code is returned
  // unchanged.
  if (const int r = ck::ReadCertificateFacts(der, &facts); r != 0) return r;
  Progress(kLog, "GetValidity = %s : %s", facts.from.c_str(), facts.to.c_str());
  Progress(kLog, "oid = %s, sz = %i", facts.key_oid.c_str(), static_cast<int>(facts.serial.size()));
  *step = 2;
  Progress(kLog, "Step 2.");
  BoundClient client;
  if (const int r = BindClient(store, &client); r != 0) return r;
  *step = 3;
  Progress(kLog, "Step 3.");
  ck::NameParts parts = facts.subject;
  // Depth 3 is used for the subject's own entry. An explicit entry text of length 0 or 1 gives
  // depth 0; otherwise the depth comes from its parts.
  size_t depth = 3;
  if (entry_text != nullptr) {
    parts = ck::SplitName(*entry_text);
    depth = entry_text->size() <= 1 ? 0 : ck::Depth(parts);
  }
  *entry = ck::CreateName(parts, depth);
  Progress(kLog, "GetNameFullStr = %s", entry->c_str());
  // The lock is taken after binding and building the name, so the read, the duplicate check and
  // both modifies below run under it. It is released when the function returns.
  const ck::StoreWriteLock lock(store);
  *step = 4;
  Progress(kLog, "Step 4.");
  Progress(kLog, "host=%s, port=%s (%s:%s)", store.host.c_str(), store.port.c_str(),
           store.user.value_or("").c_str(), store.password ? ck::kPasswordMask : "");
  std::vector<ldap::Attribute> stored = ck::GroupRequest(names, {"cn"});
  const int read = ck::ReadEntry(*client, *entry, &stored);
  // A missing entry cannot hold a duplicate, so only the path is created and the add follows
  // without any check.
  if (read == ldap::kNoEntry) {
    Progress(kLog, "before cAdd : name = %s : %s", entry->c_str(), store.host.c_str());
    if (const int r = ck::CreatePath(*client, parts, depth); r != 0) {
      Progress(kLog, "cAdd_1 : user=%s, res=%i", entry->c_str(), r);
      return ck::kStoreAddFailed;
    }
  } else if (read != 0) {
    return ck::kStoreAddFailed;
  } else {
    *step = 5;
    Progress(kLog, "Step 5.");
    const GroupValues group = ck::ReadGroup(stored, names);
    const std::string now = ck::NowText();
    Progress(kLog, "cRead : count_c=%i, count_r=%i, tim=%s, user=%s",
             static_cast<int>(group.certificates.size()), static_cast<int>(group.serials.size()),
             now.c_str(), entry->c_str());
    std::vector<size_t> expired;
    // Every stored copy whose serial starts with the new serial is either reported as a duplicate
    // or marked for removal.
    for (size_t j = 0; j < group.serials.size(); ++j) {
      if (!SameSerial(group.serials[j], facts.serial)) continue;
      // A damaged group (lists of unequal length) is not believed: its copy
      // counts as expired.
      if (group.TimesParallel() && group.ValidAt(j, now) && group.from[j] < now &&
          now < group.to[j]) {
        // The copy is a duplicate only when both ValidAt and the strict window from < now < to
        // hold; anything else falls through to removal.
        Progress(kLog, "cRead : valid=%s:%s", group.from[j].c_str(), group.to[j].c_str());
        return ck::kStoreDuplicate;
      }
      Progress(kLog, "delete certificate j=%i", static_cast<int>(j));
      expired.push_back(j);
    }
    if (!expired.empty()) {
      // The expired copies are removed by their own modify before the add. If the add then fails,
      // they stay removed.
      if (client->cModify(*entry, ck::DropValues(names, group, expired)) != 0) {
        return ck::kStoreAddFailed;
      }
    }
  }
  *step = 6;
  Progress(kLog, "add certificate : user=%s, oid=%s", entry->c_str(), facts.key_oid.c_str());
  std::vector<ldap::Change> add;
  // Each group attribute built from the certificate's facts becomes one add change, and all of
  // them go in a single modify.
  for (auto& a : ck::GroupValueAttributes(names, facts)) {
    add.push_back({ldap::Change::kAdd, std::move(a)});
  }
  if (const int r = client->cModify(*entry, add); r != 0) {
    Progress(kLog, "ERROR = %i", r);
    return ck::kStoreAddFailed;
  }
  return 0;
}

int AddGroupExport(CertStore* store, const GroupNames& names, const char* name, const uint8_t* der,
                   uint32_t length, const char* method, bool to_log_file) {
  return StoreGuard(store, "addCertificate.log", [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (der == nullptr || length == 0) return ck::kStoreNullArgument;
    const std::string text = TextOf(name).data();
    int step = 0;
    std::string entry;
    // A null name passes no entry text, so AddToGroup uses the subject's entry. The CA variants
    // pass "" instead, which gives depth 0.
    const int r = AddToGroup(*store, names, Bytes(der, length), name == nullptr ? nullptr : &text,
                             &step, &entry);
    if (r != 0) {
      // Only AddCertificate (to_log_file true) writes its failures to its own log; the CA variants
      // write to the store log.
      Failure(to_log_file ? "addCertificate.log" : ck::kStoreLog,
              "Method: %s Error # %i:%i (%s:%s:%s)\n", method, step, r, store->host.c_str(),
              store->port.c_str(), entry.c_str());
    }
    return r;
  });
}

// The certificates of a search's entries, each entry's group read whole,
// for the pruning operations: at most kMaxEntriesPerCall entries.
struct FoundEntry {
  // The entry's name as the search returned it.
  std::string name;
  // The requested attributes of that entry, moved out of the search callback.
  std::vector<ldap::Attribute> values;
};

int FindEntries(ldap::TLDC& client, const std::string& base, ldap::Scope scope,
                const std::vector<ldap::Attribute>& request, std::vector<FoundEntry>* found) {
  std::vector<uint8_t> present;
  {
    // present [7] "userCertificate"
    const std::string type = "userCertificate";
    // Builds the search filter as BER: the present [7] tag byte, a one-byte short-form length,
    // then the attribute name. "userCertificate" is 15 characters, so its length fits in that
    // single byte.
    present.push_back(0x87);
    present.push_back(static_cast<uint8_t>(type.size()));
    present.insert(present.end(), type.begin(), type.end());
  }
  return ck::ForEachEntry(client, base, scope, present, ck::NamesOf(request),
                          [&](const std::string& name, std::vector<ldap::Attribute>& values) {
                            // Returning false stops the walk once kMaxEntriesPerCall entries are
                            // held, which truncates the result without an error.
                            if (found->size() >= kMaxEntriesPerCall) return false;
                            found->push_back({name, std::move(values)});
                            return true;
                          });
}

}  // namespace

CERTKIT_STORE_EXPORT int AddCertificate(CertkitStore store, const uint8_t* der, uint32_t length) {
  // Adds to the user group under the subject's own entry, because the name is null.
  return AddGroupExport(store, ck::kUserGroup, nullptr, der, length, "addCertificate", true);
}

CERTKIT_STORE_EXPORT int AddCACertificate(CertkitStore store, const char* name, const uint8_t* der,
                                          uint32_t length) {
  // A null name becomes "", so the certificate goes into an entry of depth 0 rather than the
  // subject's entry.
  return AddGroupExport(store, ck::kCaGroup, name == nullptr ? "" : name, der, length,
                        "addCACertificate", false);
}

CERTKIT_STORE_EXPORT int AddCAOldCertificate(CertkitStore store, const char* name,
                                             const uint8_t* der, uint32_t length) {
  return AddGroupExport(store, ck::kCaOldGroup, name == nullptr ? "" : name, der, length,
                        "addCAOldCertificate", false);
}

CERTKIT_STORE_EXPORT int AddCANewOld(CertkitStore store, const char* name, const uint8_t* der,
                                     uint32_t length) {
  return AddGroupExport(store, ck::kNewWithOldGroup, name == nullptr ? "" : name, der, length,
                        "addCANewOld", false);
}

CERTKIT_STORE_EXPORT int AddCAOldNew(CertkitStore store, const char* name, const uint8_t* der,
                                     uint32_t length) {
  return AddGroupExport(store, ck::kOldWithNewGroup, name == nullptr ? "" : name, der, length,
                        "addCAOldNew", false);
}

CERTKIT_STORE_EXPORT int DelCertificate(CertkitStore store, const char* name, int kind,
                                        const uint8_t* der, uint32_t length) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (der == nullptr || length == 0) return ck::kStoreNullArgument;
    // kind 1 selects the CA group; any other value selects the user group.
    const GroupNames& names = kind == 1 ? ck::kCaGroup : ck::kUserGroup;
    // Stored certificates are compared byte for byte with this copy of the DER.
    const std::string certificate(reinterpret_cast<const char*>(der), length);
    std::string entry;
    if (name != nullptr) {
      // An explicit name picks the entry; otherwise it comes from the certificate's subject. An
      // unparsable certificate is then reported as kStoreTooSmall.
      entry = ck::ReadNameOfText(name);
    } else {
      ck::CertificateFacts facts;
      if (ck::ReadCertificateFacts(Bytes(der, length), &facts) != 0) return ck::kStoreTooSmall;
      entry = ck::ReadName(facts.subject);
    }
    BoundClient client;
    int r = BindClient(*store, &client);
    if (r == 0) {
      const ck::StoreWriteLock lock(*store);
      std::vector<ldap::Attribute> stored = ck::GroupRequest(names);
      // Any read failure, a missing entry included, is reported as kStoreNotRemoved.
      if (ck::ReadEntry(*client, entry, &stored) != 0) {
        r = ck::kStoreNotRemoved;
      } else {
        const GroupValues group = ck::ReadGroup(stored, names);
        std::vector<size_t> drop;
        for (size_t j = 0; j < group.certificates.size(); ++j) {
          // Every identical copy is removed, so stored duplicates all go in one modify.
          if (group.certificates[j] == certificate) drop.push_back(j);
        }
        // Finding no match is reported with the same code as a failed write.
        if (drop.empty() || client->cModify(entry, ck::DropValues(names, group, drop)) != 0) {
          r = ck::kStoreNotRemoved;
        }
      }
    }
    if (r != 0) {
      Failure(ck::kStoreLog, "Method: delCertificate Error # %i:%i (%s:%s:%s)\n", r, r,
              store->host.c_str(), store->port.c_str(), entry.c_str());
    }
    return r;
  });
}

CERTKIT_STORE_EXPORT int RevCertificate(CertkitStore store, int reason, const uint8_t* der,
                                        uint32_t length) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (der == nullptr || length == 0) return ck::kStoreNullArgument;
    ck::CertificateFacts facts;
    int r = ck::ReadCertificateFacts(Bytes(der, length), &facts);
    // When parsing fails, the entry stays empty and binding is skipped; r then carries the parse
    // error to the caller.
    const std::string entry = r == 0 ? ck::ReadName(facts.subject) : std::string();
    BoundClient client;
    if (r == 0) r = BindClient(*store, &client);
    if (r == 0) {
      const ck::StoreWriteLock lock(*store);
      std::vector<ldap::Attribute> stored = ck::GroupRequest(ck::kUserGroup);
      if (ck::ReadEntry(*client, entry, &stored) != 0) {
        r = ck::kStoreNotFound;
      } else {
        const GroupValues group = ck::ReadGroup(stored, ck::kUserGroup);
        std::vector<size_t> drop;
        for (size_t j = 0; j < group.certificates.size(); ++j) {
          // The match is on the whole DER, so a different certificate with the same serial does
          // not count.
          if (group.certificates[j] == facts.der) drop.push_back(j);
        }
        if (drop.empty()) {
          r = ck::kStoreNotFound;
        } else {
          // One modification: the user group without it, the revoked group
          // with it, its reason and the date of now.
          std::vector<ldap::Change> changes = ck::DropValues(ck::kUserGroup, group, drop);
          for (auto& a : ck::GroupValueAttributes(ck::kRevokedGroup, facts)) {
            changes.push_back({ldap::Change::kAdd, std::move(a)});
          }
          // The reason is stored as decimal text next to the revocation date. All of it goes in
          // the same modify, so the certificate is never dropped from the user group without being
          // added to the revoked group.
          changes.push_back({ldap::Change::kAdd, {ck::kRevokeReason, {std::to_string(reason)}}});
          changes.push_back({ldap::Change::kAdd, {ck::kRevokeDate, {ck::NowText()}}});
          if (client->cModify(entry, changes) != 0) r = ck::kStoreWriteFailed;
        }
      }
    }
    if (r != 0) {
      Failure(ck::kStoreLog, "Method: revCertificate Error # %i:%i (%s:%s)\n", r, r,
              store->host.c_str(), store->port.c_str());
    }
    return r;
  });
}

CERTKIT_STORE_EXPORT int DelInvalidNode(CertkitStore store, const char* group_name,
                                        const char* time, int /*reserved*/) {
  constexpr char kLog[] = "delInvalidNode.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (group_name == nullptr) return ck::kStoreNullArgument;
    Progress(kLog, "Begin...(%x)\n", 0u);
    Progress(kLog, "groupName=%s", group_name);
    Progress(kLog, "method=%i, host=%s : port=%s", store->carrier_type, store->host.c_str(),
             store->port.c_str());
    // A null or empty time means now. Any other text must convert to universal time text;
    // otherwise the call returns kStoreNullArgument before connecting.
    std::string at = ck::NowText();
    if (time != nullptr && *time != '\0') {
      const auto text = ck::UniversalTimeText(time);
      if (!text) return ck::kStoreNullArgument;
      at = *text;
    }
    const std::string base = ck::ReadNameOfText(group_name);
    BoundClient client;
    int r = BindClient(*store, &client);
    int step = 1;
    if (r == 0) {
      const ck::StoreWriteLock lock(*store);
      step = 2;
      std::vector<FoundEntry> found;
      const auto request = ck::GroupRequest(ck::kUserGroup);
      // A failed search still leaves r set, and the loop below then stops before its first entry.
      if (FindEntries(*client, base, ldap::Scope::kSubtree, request, &found) != 0) {
        r = ck::kStoreCertSearchFailed;
      }
      // Out of date certificates go one by one: the subject's certificates
      // that are still valid (after a renewal, a key change) stay, and the
      // entry goes only when none remains.
      for (const FoundEntry& e : found) {
        if (r != 0) break;
        const GroupValues group = ck::ReadGroup(e.values, ck::kUserGroup);
        // Groups whose lists have unequal lengths are skipped entirely; nothing is removed from
        // them.
        if (!group.TimesParallel()) continue;
        std::vector<size_t> drop;
        for (size_t j = 0; j < group.size(); ++j) {
          // A certificate whose times do not read is kept.
          if (!ck::IsTimeText(group.from[j]) || !ck::IsTimeText(group.to[j])) continue;
          if (!group.ValidAt(j, at)) drop.push_back(j);
        }
        if (drop.empty()) continue;
        step = 3;
        // When every certificate is out of date, the whole entry is deleted; otherwise only those
        // values go. Per-entry write failures are logged but leave r alone, so the call can still
        // return 0.
        const int w = drop.size() == group.size()
                          ? client->cDel(e.name)
                          : client->cModify(e.name, ck::DropValues(ck::kUserGroup, group, drop));
        if (w != 0) {
          Failure(ck::kStoreLog, "Method: delInvalidNode Error # %i:%i (%s:%s:%s)\n", step, w,
                  store->host.c_str(), store->port.c_str(), e.name.c_str());
        }
      }
    }
    if (r != 0) {
      Failure(ck::kStoreLog, "Method: delInvalidNode Error # %i:%i (%s:%s:%s)\n", step, r,
              store->host.c_str(), store->port.c_str(), base.c_str());
    }
    return r;
  });
}

CERTKIT_STORE_EXPORT int DelRevokedNode(CertkitStore store, const char* name, const uint8_t* crl,
                                        uint32_t length) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (crl == nullptr || length == 0 || name == nullptr) return ck::kStoreNullArgument;
    ck::CrlReader reader;
    // 348 is the same value as kCrlDamaged.
    if (reader.Parse(Bytes(crl, length)) != 0) return 348;
    std::vector<uint8_t> crl_issuer;
    if (reader.Issuer(&crl_issuer) != 0) return 348;
    std::set<std::vector<uint8_t>> revoked;
    for (size_t i = 0; i < reader.EntryCount(); ++i) {
      std::vector<uint8_t> serial;
      // A CRL entry whose serial does not read is left out of the set.
      if (reader.EntrySerial(i, &serial) == 0) revoked.insert(serial);
    }
    const std::string base = ck::ReadNameOfText(name);
    BoundClient client;
    int r = BindClient(*store, &client);
    if (r == 0) {
      std::vector<FoundEntry> found;
      const auto request = ck::GroupRequest(ck::kUserGroup);
      // ScopeOf derives the search scope from the given name.
      if (FindEntries(*client, base, ck::ScopeOf(name), request, &found) != 0) {
        r = ck::kStoreCertSearchFailed;
      }
      // A certificate is revoked when its issuer's CRL lists its serial.
      for (const FoundEntry& e : found) {
        if (r != 0) break;
        const GroupValues group = ck::ReadGroup(e.values, ck::kUserGroup);
        for (const std::string& c : group.certificates) {
          ck::CertificateReader cert;
          std::vector<uint8_t> serial, issuer, subject;
          if (cert.Parse(ck::ldap::Bytes(c)) != 0 || cert.SerialNumber(&serial) != 0 ||
              cert.Issuer(&issuer) != 0 || issuer != crl_issuer || !revoked.count(serial)) {
            continue;
          }
          std::string subject_text;
          if (cert.Subject(&subject) != 0 || ck::NameToText(subject, &subject_text) != 0) continue;
          // The entry deleted is the one built from the certificate's subject, which may differ
          // from the found entry e.name.
          const std::string subject_entry = ck::ReadName(ck::SplitName(subject_text));
          if (const int d = client->cDel(subject_entry); d != 0) {
            Failure(ck::kStoreLog, "Method: delRevokedNode Error # %i:%i (%s:%s:%s)\n", 2, d,
                    store->host.c_str(), store->port.c_str(), subject_entry.c_str());
          }
          // After the first revoked certificate of an entry, that entry's remaining certificates
          // are not checked.
          break;
        }
      }
    }
    if (r != 0) {
      Failure(ck::kStoreLog, "Method: delRevokedNode Error # %i:%i (%s:%s:%s)\n", 1, r,
              store->host.c_str(), store->port.c_str(), base.c_str());
    }
    return r;
  });
}

CERTKIT_STORE_EXPORT int DelNode(CertkitStore store, const char* name) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (name == nullptr) return ck::kStoreNullArgument;
    // The name is split and rebuilt into the entry to delete; the whole entry goes in one delete.
    const std::string entry = ck::ReadName(ck::SplitName(name));
    BoundClient client;
    int r = BindClient(*store, &client);
    // A binding failure keeps its own code; a failed delete becomes kStoreWriteFailed.
    if (r == 0 && client->cDel(entry) != 0) r = ck::kStoreWriteFailed;
    if (r != 0) {
      Failure(ck::kStoreLog, "Method: delNode Error # %i:%i (%s:%s:%s)\n", r, r,
              store->host.c_str(), store->port.c_str(), entry.c_str());
    }
    return r;
  });
}

CERTKIT_STORE_EXPORT int killZombi(CertkitStore store, const char* name) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (name == nullptr || store->host.empty() || store->port.empty()) {
      return ck::kStoreNullArgument;
    }
    const std::string entry = ck::ReadNameOfText(name);
    BoundClient client;
    int r = BindClient(*store, &client);
    int step = 1;
    // A store without a host reports the same code as a null argument.
    if (r == ck::kStoreNoHost) r = ck::kStoreNullArgument;
    if (r == 0) {
      const ck::StoreWriteLock lock(*store);
      step = 2;
      std::vector<ldap::Attribute> stored = ck::GroupRequest(ck::kUserGroup);
      if (ck::ReadEntry(*client, entry, &stored) != 0) {
        r = ck::kStoreSearchFailed;
      } else {
        const GroupValues group = ck::ReadGroup(stored, ck::kUserGroup);
        // Pruning needs at least three certificates and parallel lists; otherwise the entry is
        // left as it is and the call returns 0.
        if (group.size() >= 3 && group.TimesParallel()) {
          const std::string now = ck::NowText();
          // The latest start among the certificates begun by now, to the
          // minute; every one begun before it is superseded.
          std::string latest;
          for (size_t j = 0; j < group.size(); ++j) {
            // Only the first 13 characters of each start are compared, and starts after now are
            // ignored. latest begins empty, which any non-empty prefix exceeds.
            if (group.from[j] <= now && group.from[j].substr(0, 13) > latest.substr(0, 13)) {
              latest = group.from[j];
            }
          }
          std::vector<size_t> drop;
          for (size_t j = 0; j < group.size(); ++j) {
            // Starts A < B ≤ now with different prefixes, plus C after now, give latest = B. A is
            // dropped, while B and C stay, as does any start whose prefix ties with B.
            if (group.from[j] <= now && group.from[j].substr(0, 13) < latest.substr(0, 13)) {
              drop.push_back(j);
            }
          }
          step = 3;
          // With nothing to drop, no write is made and r stays 0.
          if (!drop.empty() &&
              client->cModify(entry, ck::DropValues(ck::kUserGroup, group, drop)) != 0) {
            r = ck::kStoreWriteFailed;
          }
        }
      }
    }
    if (r != 0) {
      Failure(ck::kStoreLog, "Method: killZombi Error # %i:%i (%s:%s:%s)\n", step, r,
              store->host.c_str(), store->port.c_str(), entry.c_str());
    }
    return r;
  });
}
