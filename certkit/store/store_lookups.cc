// The store's lookups over the persistent client: one certificate by its
// owner's key, serial number or key algorithm, the CA groups, the groups of
// certificates below a name (at once or as a cursor), and the common names
// of a group in pages.
#include <algorithm>

#include "certkit/certkit_exports.h"
#include "certkit/der/certificate_reader.h"
#include "certkit/der/time_text.h"
#include "certkit/directory/ldap_filter.h"
#include "certkit/provider/algorithm_oids.h"
#include "certkit/provider/csp_operations.h"
#include "certkit/store/store_export.h"
#include "certkit/store/store_lookup.h"
#include "certkit/store/store_paths.h"
#include "certkit/store/value_groups.h"
#include "common/der/der.h"

namespace ck = velt::certkit;
namespace ldap = velt::certkit::ldap;
using ck::Failure;
using ck::GroupNames;
using ck::GroupValues;
using ck::Progress;
using ck::StoreGuard;
using ck::TextOf;

namespace {

// The digest whose value is a key's serial number in this system.
constexpr char kKeyDigestOid[] = "1.3.6.1.4.1.32473.1.1.1";

// An INTEGER's bytes without the leading zero octets of its content form,
// so that a digest and the serial number made of it compare equal.
std::string Trimmed(std::string bytes) {
  if (bytes.size() <= 4) return bytes;
  const size_t first = bytes.find_first_not_of('\0');
  return first == std::string::npos ? std::string() : bytes.substr(first);
}

bool OfClass(const std::string& key_oid, uint32_t alg_class) {
  return alg_class == 0 || (ck::AlgIdOfOid(key_oid) & 0xE000) == alg_class;
}

// Reads the time text a caller gave: now when null or empty, nullopt when
// it is no time.
std::optional<std::string> TimeOrNow(const char* time) {
  if (time == nullptr || *time == '\0') return ck::NowText();
  return ck::UniversalTimeText(time);
}

// Runs SearchGroups with no filter and no extra attributes and stops at the first value index
// whose `wanted` test holds, copying that certificate to `*found`. Returns 0 on a hit and the
// not-found code when the search ends without one. Any nonzero search result, including the
// missing-client code, becomes the search-failed code.
int FirstOf(CertStore& store, const std::string& base, ldap::Scope scope, const GroupNames& names,
            const std::function<bool(const GroupValues&, size_t)>& wanted, std::string* found) {
  bool hit = false;
  const int r = ck::SearchGroups(store, base, scope, {}, names, {},
                                 [&](const GroupValues& group, const auto&) {
                                   for (size_t j = 0; j < group.size(); ++j) {
                                     if (wanted(group, j)) {
                                       *found = group.certificates[j];
                                       hit = true;
                                       // Returning false ends the walk after the first hit, so
                                       // later values and entries are never read.
                                       return false;
                                     }
                                   }
                                   return true;
                                 });
  if (r != 0) return ck::kStoreSearchFailed;
  return hit ? 0 : ck::kStoreNotFound;
}

// Tries each group in the order given, first at the entry read from `name` and then at the empty
// base. The first certificate whose serial equals `serial` byte for byte is copied out. With
// groups {CA, old CA} that is up to four base searches: entry/CA, entry/old, ""/CA, ""/old.
int CaByNumber(CertStore* store, const char* name, const uint8_t* serial, uint32_t serial_length,
               std::initializer_list<const GroupNames*> groups, const char* method, uint8_t* out,
               uint32_t* out_length) {
  if (store == nullptr) return ck::kStoreNoHandle;
  if (serial == nullptr || out_length == nullptr) return ck::kStoreNullArgument;
  if (!store->persistent) return ck::kStoreBindFailed;
  // The serial is compared raw, without Trimmed, so its leading zero bytes must match the stored
  // value exactly.
  const std::string wanted(reinterpret_cast<const char*>(serial), serial_length);
  const std::string entry = ck::ReadNameOfText(TextOf(name));
  for (const std::string& base : {entry, std::string()}) {
    for (const GroupNames* names : groups) {
      std::string found;
      const int r = FirstOf(
          *store, base, ldap::Scope::kBase, *names,
          [&](const GroupValues& g, size_t j) {
            return j < g.serials.size() && g.serials[j] == wanted;
          },
          &found);
      // A hit ends every remaining search at once.
      if (r == 0) return ck::CopyOut(found, out, out_length);
      // Any result other than not-found stops the loop, so a failing search at the entry is never
      // followed by the store-wide try.
      if (r != ck::kStoreNotFound) {
        Failure(ck::kStoreLog, "Method: %s Error # %i:%i (%s:%s:%s)\n", method, 1, r,
                store->host.c_str(), store->port.c_str(), base.c_str());
        return ck::kStoreSearchFailed;
      }
    }
    // When `name` yields an empty entry, the first pass already searched the empty base, so the
    // second pass is skipped.
    if (base.empty()) break;
  }
  // Reported with the CA-specific code rather than the generic not-found code that FirstOf
  // returned.
  return ck::kStoreCaNotFound;
}

// A group's values that qualify, each handed to `take` until it returns
// false: lists of equal length, key algorithm of the class, and valid at
// `time` (validity flag 1) or ended before it (flag 0).
bool Qualifies(const GroupValues& g, size_t j, uint32_t alg_class, const std::string& time,
               int valid) {
  // Parallel is checked before key_oids[j] is indexed. Any `valid` other than 1, such as 0 or 2,
  // selects the ended-before test.
  if (!g.Parallel() || !OfClass(g.key_oids[j], alg_class)) return false;
  return valid == 1 ? g.ValidAt(j, time) : g.EndedBefore(j, time);
}

// Hands out one certificate into slot `*count` of the caller's arrays (or
// only counts when they are null): 0, or 347 when it does not fit.
int Emit(const std::string& der, uint32_t* count, uint8_t* const* out, uint32_t* lengths) {
  // If either array is null, nothing is copied and only the count grows, so such a call returns
  // just the number of matches.
  if (out != nullptr && lengths != nullptr) {
    // Slot `*count` must already hold a buffer from the caller. On a copy failure the count is
    // left unchanged, so it still names the failing slot.
    if (const int r = ck::CopyOut(der, out[*count], &lengths[*count]); r != 0) return r;
  }
  ++*count;
  return 0;
}

// Builds a DER present filter on the given attribute type. It matches every entry that holds that
// attribute and is used whenever the caller supplies no filter.
std::vector<uint8_t> PresentFilter(const char* type) {
  velt::der::Writer w;
  w.Add(ldap::kFilterPresent, ldap::Bytes(type));
  return w.bytes();
}

}  // namespace

namespace velt::certkit {

// Requests the group's attributes plus `extra`, walks the entries through ForEachEntry, and passes
// both the parsed group and the raw attributes to `each`. The raw attributes let callers read the
// extra values.
int SearchGroups(
    CertStore& store, const std::string& base, ldap::Scope scope, std::span<const uint8_t> filter,
    const GroupNames& names, std::initializer_list<const char*> extra,
    const std::function<bool(const GroupValues&, const std::vector<ldap::Attribute>&)>& each) {
  // Checked before the request is built, because everything below needs the client.
  if (!store.persistent) return kStoreBindFailed;
  const auto request = GroupRequest(names, extra);
  return ForEachEntry(*store.persistent, base, scope, filter, NamesOf(request),
                      [&](const std::string&, std::vector<ldap::Attribute>& values) {
                        return each(ReadGroup(values, names), values);
                      });
}

// The current time is taken once, so every value is tested against the same moment. ScopeOf(name)
// decides between a base search and a wider one.
int FindValidByKeyOid(CertStore& store, std::string_view name, std::string_view key_oid,
                      bool revoked, std::string* der) {
  const std::string now = NowText();
  return FirstOf(
      store, ReadNameOfText(name), ScopeOf(name), revoked ? kRevokedGroup : kUserGroup,
      [&](const GroupValues& g, size_t j) {
        // Parallel guards the key_oids index. The key OID must match as exact text.
        return g.Parallel() && g.key_oids[j] == key_oid && g.ValidAt(j, now);
      },
      der);
}

}  // namespace velt::certkit

// Hashes and exports the provider's public key for `key_spec`, then searches the CA group (when
// `ca` is set) or the user group. A value matches when its trimmed serial equals the trimmed
// digest and its certificate carries exactly the exported key bytes.
CERTKIT_STORE_EXPORT int GetMYCertificate(CertkitStore store, const char* name, uint32_t key_spec,
                                          int ca, uint8_t* out, uint32_t* out_length) {
  constexpr char kLog[] = "getMYCertificate.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (name == nullptr || out_length == nullptr) return ck::kStoreNullArgument;
    // The provider is checked before the client, so a store lacking both reports no provider.
    if (store->prov == 0) return ck::kStoreNoProvider;
    if (!store->persistent) return ck::kStoreBindFailed;
    Progress(kLog, "keySpec=%i, DName=%s", static_cast<int>(key_spec), name);
    // The serial number of the own certificate is the digest of the own
    // public key; nothing of it is written anywhere but the log.
    uint8_t digest[128];
    // Each length starts as the buffer's capacity and is updated by the provider call to the
    // length actually written.
    uint32_t digest_length = sizeof digest;
    uint8_t blob[2048];
    uint32_t blob_length = sizeof blob;
    // A failure of either provider call is reported as no provider and logged as stage 1.
    if (ck::CspHashPublicKey(store->prov, key_spec, kKeyDigestOid, digest, &digest_length) != 0 ||
        ck::CspExportPublicKey(store->prov, key_spec, blob, &blob_length) != 0) {
      Failure(kLog, "Error # %i:%i (%s:%s)", 1, ck::kStoreNoProvider, store->host.c_str(),
              store->port.c_str());
      return ck::kStoreNoProvider;
    }
    // The digest is trimmed exactly as stored serials are at the comparison, so both sides drop
    // leading zero bytes the same way.
    const std::string serial =
        Trimmed(std::string(reinterpret_cast<const char*>(digest), digest_length));
    const std::string key(reinterpret_cast<const char*>(blob), blob_length);
    const ck::NameParts parts = ck::SplitName(name);
    const std::string base = ck::ReadName(parts);
    std::string found;
    // A name without a common name searches the whole subtree under its entry; a name with one
    // searches only that entry.
    const int r = FirstOf(
        *store, base, parts.common_name.empty() ? ldap::Scope::kSubtree : ldap::Scope::kBase,
        ca ? ck::kCaGroup : ck::kUserGroup,
        [&](const GroupValues& g, size_t j) {
          // A serial match alone is not enough. The certificate must also parse and carry the same
          // public-key bytes as the export, and a parse failure only skips that value.
          if (j >= g.serials.size() || Trimmed(g.serials[j]) != serial) return false;
          ck::CertificateReader reader;
          std::string oid;
          std::vector<uint8_t> public_key;
          return reader.Parse(ldap::Bytes(g.certificates[j])) == 0 &&
                 reader.PublicKey(&oid, &public_key) == 0 &&
                 std::string(public_key.begin(), public_key.end()) == key;
        },
        &found);
    // Not-found becomes the own-certificate-not-found code. Other codes are logged as stage 2 and
    // returned unchanged.
    if (r == ck::kStoreNotFound) return ck::kStoreOwnNotFound;
    if (r != 0) {
      Failure(kLog, "Error # %i:%i (%s:%s)", 2, r, store->host.c_str(), store->port.c_str());
      return r;
    }
    Progress(kLog, "find serial num - OK.");
    return ck::CopyOut(found, out, out_length);
  });
}

// Matches the serial raw, without trimming, in the revoked group when `revoked` is nonzero and
// otherwise in the user group. The first value found is copied out.
CERTKIT_STORE_EXPORT int GetNumberCertificate(CertkitStore store, const char* name,
                                              const uint8_t* serial, uint32_t serial_length,
                                              int revoked, uint8_t* out, uint32_t* out_length) {
  constexpr char kLog[] = "getCertificate.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (name == nullptr || serial == nullptr || out_length == nullptr) {
      return ck::kStoreNullArgument;
    }
    if (!store->persistent) return ck::kStoreBindFailed;
    const std::string wanted(reinterpret_cast<const char*>(serial), serial_length);
    std::string found;
    const int r = FirstOf(
        *store, ck::ReadNameOfText(name), ck::ScopeOf(name),
        revoked ? ck::kRevokedGroup : ck::kUserGroup,
        [&](const GroupValues& g, size_t j) { return g.TimesParallel() && g.serials[j] == wanted; },
        &found);
    if (r != 0) {
      Failure(kLog, "Error # %i:%i (%s:%s)", 1, r, store->host.c_str(), store->port.c_str());
      return r;
    }
    return ck::CopyOut(found, out, out_length);
  });
}

// Logs the request and the store's credentials, then returns the first certificate that is valid
// now and has this key OID, from the revoked or user group.
CERTKIT_STORE_EXPORT int GetNameCertificate(CertkitStore store, const char* name,
                                            const char* key_oid, int revoked, uint8_t* out,
                                            uint32_t* out_length) {
  constexpr char kLog[] = "getNameCertificate.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (name == nullptr || key_oid == nullptr || out_length == nullptr) {
      return ck::kStoreNullArgument;
    }
    if (!store->persistent) return ck::kStoreBindFailed;
    Progress(kLog, "DName=%s : keyOID=%s", name, key_oid);
    ck::ProgressCredentials(kLog, "method=%i, aname=%s : apass=%s", *store);
    std::string found;
    const int r = ck::FindValidByKeyOid(*store, name, key_oid, revoked != 0, &found);
    if (r != 0) {
      Failure(kLog, "Error # %i:%i (%s:%s)", 1, r, store->host.c_str(), store->port.c_str());
      return r;
    }
    return ck::CopyOut(found, out, out_length);
  });
}

// Searches the CA group before the old CA group at each base. The last int parameter is ignored.
CERTKIT_STORE_EXPORT int GetCACertificateNum(CertkitStore store, const char* name,
                                             const uint8_t* serial, uint32_t serial_length,
                                             int /*reserved*/, uint8_t* out, uint32_t* out_length) {
  return StoreGuard(store, "getCACertificate.log", [&] {
    return CaByNumber(store, name, serial, serial_length, {&ck::kCaGroup, &ck::kCaOldGroup},
                      "getCACertificate", out, out_length);
  });
}

// This lookup and the next two each search a single group and log to the store's common log.
CERTKIT_STORE_EXPORT int GetCAOldCertificate(CertkitStore store, const char* name,
                                             const uint8_t* serial, uint32_t serial_length,
                                             int /*reserved*/, uint8_t* out, uint32_t* out_length) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    return CaByNumber(store, name, serial, serial_length, {&ck::kCaOldGroup}, "getCAOldCertificate",
                      out, out_length);
  });
}

CERTKIT_STORE_EXPORT int GetCANewOld(CertkitStore store, const char* name, const uint8_t* serial,
                                     uint32_t serial_length, int /*reserved*/, uint8_t* out,
                                     uint32_t* out_length) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    return CaByNumber(store, name, serial, serial_length, {&ck::kNewWithOldGroup}, "getCANewOld",
                      out, out_length);
  });
}

CERTKIT_STORE_EXPORT int GetCAOldNew(CertkitStore store, const char* name, const uint8_t* serial,
                                     uint32_t serial_length, int /*reserved*/, uint8_t* out,
                                     uint32_t* out_length) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    return CaByNumber(store, name, serial, serial_length, {&ck::kOldWithNewGroup}, "getCAOldNew",
                      out, out_length);
  });
}

// Walks every entry and value without stopping and keeps the last qualifying certificate. With
// several matches, the one returned is the last in search order.
CERTKIT_STORE_EXPORT int GetCACertificateKey(CertkitStore store, const char* name,
                                             const char* key_oid, int valid, uint8_t* out,
                                             uint32_t* out_length) {
  constexpr char kLog[] = "getCACertificate.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (out_length == nullptr) return ck::kStoreNullArgument;
    if (!store->persistent) return ck::kStoreBindFailed;
    // A null `key_oid` gives class 0, which OfClass accepts for every key. Otherwise the masked
    // algorithm id becomes the class to match.
    const uint32_t alg_class = key_oid == nullptr ? 0 : (ck::AlgIdOfOid(key_oid) & 0xE000);
    const std::string now = ck::NowText();
    std::string base;
    ldap::Scope scope = ldap::Scope::kBase;
    // With placement 1, `name` is ignored and the search is a base search at the empty name.
    if (store->placement != 1) {
      base = ck::ReadNameOfText(TextOf(name));
      scope = ck::ScopeOf(TextOf(name));
    }
    std::string last;
    const int r = ck::SearchGroups(
        *store, base, scope, {}, ck::kCaGroup, {}, [&](const GroupValues& g, const auto&) {
          for (size_t j = 0; j < g.size(); ++j) {
            if (j >= g.key_oids.size() || !OfClass(g.key_oids[j], alg_class)) continue;
            // A group of unequal lists is taken without the time test.
            if (g.TimesParallel() && g.ValidAt(j, now) != (valid == 1)) continue;
            last = g.certificates[j];
          }
          return true;
        });
    if (r != 0) {
      Failure(kLog, "Error # %i:%i (%s:%s)", 1, r, store->host.c_str(), store->port.c_str());
      return ck::kStoreSearchFailed;
    }
    // An empty `last` means nothing qualified, or that the qualifying certificates were empty.
    if (last.empty()) return ck::kStoreCaNotFound;
    return ck::CopyOut(last, out, out_length);
  });
}

// `*count` is the capacity on entry (0 means no limit) and the number emitted on return. With
// `*count` 2 and five qualifying values, two are copied, `*count` becomes 2, and the result is 0.
CERTKIT_STORE_EXPORT int GetGroupCertificate(CertkitStore store, const char* group,
                                             const uint8_t* filter, uint32_t filter_length,
                                             uint32_t alg_class, const char* time, int valid,
                                             int revoked, uint32_t* count,
                                             uint8_t* const* certificates, uint32_t* lengths) {
  constexpr char kLog[] = "getGroupCertificate.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (group == nullptr || count == nullptr) return ck::kStoreNullArgument;
    if (!store->persistent) return ck::kStoreBindFailed;
    // Time text that cannot be read is reported as a null argument.
    const auto at = TimeOrNow(time);
    if (!at) return ck::kStoreNullArgument;
    const GroupNames& names = revoked ? ck::kRevokedGroup : ck::kUserGroup;
    Progress(kLog, "certCount=%i, groupName=%s : algClass=%x", static_cast<int>(*count), group,
             alg_class);
    ck::ProgressCredentials(kLog, "method=%i, name=%s : pass=%s", *store);
    const std::vector<uint8_t> present = PresentFilter(names.certificate);
    // The caller's filter is used only when it is non-null and has a nonzero length. Otherwise the
    // present filter on the group's certificate attribute applies.
    const std::span<const uint8_t> used = filter != nullptr && filter_length > 0
                                              ? std::span(filter, filter_length)
                                              : std::span<const uint8_t>(present);
    const uint32_t limit = *count;
    *count = 0;
    int emit = 0;
    const int r = ck::SearchGroups(
        *store, ck::ReadNameOfText(group), ck::ScopeOf(group), used, names, {},
        [&](const GroupValues& g, const auto&) {
          for (size_t j = 0; j < g.size(); ++j) {
            // The limit is checked before the next value is tested, so the walk stops as soon as
            // the capacity is filled.
            if (limit > 0 && *count >= limit) return false;
            if (!Qualifies(g, j, alg_class, *at, valid)) continue;
            // `emit` holds the first copy failure. It is returned only when the search itself
            // succeeded, and `*count` then counts only the slots copied before it.
            if ((emit = Emit(g.certificates[j], count, certificates, lengths)) != 0) return false;
          }
          return true;
        });
    if (r != 0) {
      Failure(kLog, "Error # %i:%i (%s:%s)", 1, r, store->host.c_str(), store->port.c_str());
      return ck::kStoreSearchFailed;
    }
    return emit;
  });
}

// Opens a search on the persistent client for a later sequence of NextGroupCertificate calls. Only
// the revoked flag is kept in the cursor; algorithm class, time and validity are given on each
// Next call.
CERTKIT_STORE_EXPORT int StartGroupCertificate(CertkitStore store, const char* group,
                                               const uint8_t* filter, uint32_t filter_length,
                                               int revoked) {
  constexpr char kLog[] = "startGroupCertificate.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (group == nullptr) return ck::kStoreNullArgument;
    if (!store->persistent) return ck::kStoreBindFailed;
    // A search left open by an earlier cursor is read to its end first.
    while (store->cursor.open && !store->cursor.ended) {
      std::vector<ldap::Attribute> rest;
      if (store->persistent->cSearchNext(rest) != ldap::kEntryFollows) break;
    }
    // Value-initializing resets every cursor field, including the ended flag, the held entry and
    // the value position.
    store->cursor = {};
    const GroupNames& names = revoked ? ck::kRevokedGroup : ck::kUserGroup;
    const std::vector<uint8_t> present = PresentFilter(names.certificate);
    const std::span<const uint8_t> used = filter != nullptr && filter_length > 0
                                              ? std::span(filter, filter_length)
                                              : std::span<const uint8_t>(present);
    Progress(kLog, "groupName=%s", group);
    if (store->persistent->cSearchStart(ck::ReadNameOfText(group), ck::ScopeOf(group), used,
                                        ck::NamesOf(ck::GroupRequest(names))) != 0) {
      Failure(kLog, "Error # %i:%i (%s:%s)", 1, ck::kStoreSearchFailed, store->host.c_str(),
              store->port.c_str());
      return ck::kStoreSearchFailed;
    }
    // The cursor is marked open only after the start succeeds, so after a failed start Next
    // returns the bind-failed code.
    store->cursor.open = true;
    store->cursor.revoked = revoked != 0;
    return 0;
  });
}

// Resumes the cursor: it finishes the held entry from `next_value`, then fetches further entries
// until the limit is reached or the search ends. With limit 1 and an entry of three qualifying
// values, the first call emits value 0 and returns with `next_value` 1, and the next call resumes
// there.
CERTKIT_STORE_EXPORT int NextGroupCertificate(CertkitStore store, uint32_t alg_class,
                                              const char* time, int valid, uint32_t* count,
                                              uint8_t* const* certificates, uint32_t* lengths) {
  constexpr char kLog[] = "nextGroupCertificate.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (count == nullptr) return ck::kStoreNullArgument;
    if (!store->persistent || !store->cursor.open) return ck::kStoreBindFailed;
    const auto at = TimeOrNow(time);
    if (!at) return ck::kStoreNullArgument;
    CertStore::Cursor& cursor = store->cursor;
    const GroupNames& names = cursor.revoked ? ck::kRevokedGroup : ck::kUserGroup;
    const uint32_t limit = *count;
    *count = 0;
    for (;;) {
      // The group is parsed anew from the held entry on each round, so `next_value` indexes the
      // same lists across calls.
      const GroupValues g = ck::ReadGroup(cursor.entry, names);
      for (; cursor.next_value < g.size(); ++cursor.next_value) {
        if (limit > 0 && *count >= limit) return 0;
        if (!Qualifies(g, cursor.next_value, alg_class, *at, valid)) continue;
        if (const int r = Emit(g.certificates[cursor.next_value], count, certificates, lengths);
            r != 0) {
          // A copy failure returns before `next_value` advances, so the next call retries the same
          // value.
          return r;
        }
      }
      // Once the search has ended, the call returns 0 with whatever was emitted; later calls
      // return 0 with a count of 0.
      if (cursor.ended) return 0;
      // The entry is refilled with the requested attribute names for cSearchNext to fill in.
      cursor.entry = ck::GroupRequest(names);
      cursor.next_value = 0;
      const int r = store->persistent->cSearchNext(cursor.entry);
      Progress(kLog, "cSearchNext = %i", r);
      if (r != ldap::kEntryFollows) {
        cursor.entry.clear();
        cursor.ended = true;
        // A result of 0 or no-such-object ends the search quietly; any other code reports a failed
        // search. Either way the cursor is already marked ended.
        if (r != 0 && r != ck::kNoSuchObject) return ck::kStoreSearchFailed;
      }
    }
  });
}

// Reads the revoked group together with the revocation reason and date. It filters by exact key
// OID, by a revocation date at or before `revoked_before`, and by validity at `valid_at`. Each
// time field holds CERTKIT_TIME_FIELD bytes per slot, at the certificate's index.
CERTKIT_STORE_EXPORT int GetGroupRevoke(CertkitStore store, const char* group, const char* key_oid,
                                        const char* revoked_before, const char* valid_at,
                                        uint32_t* count, uint8_t* const* certificates,
                                        uint32_t* lengths, char* revoke_dates, char* valid_from,
                                        char* valid_to, int* reasons) {
  constexpr char kLog[] = "getGroupRevoke.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (group == nullptr || count == nullptr) return ck::kStoreNullArgument;
    if (!store->persistent) return ck::kStoreBindFailed;
    std::optional<std::string> before, at;
    // A null or empty time applies no filter; unreadable time text is reported as a null argument.
    if (revoked_before != nullptr && *revoked_before != '\0') {
      if (!(before = ck::UniversalTimeText(revoked_before))) return ck::kStoreNullArgument;
    }
    if (valid_at != nullptr && *valid_at != '\0') {
      if (!(at = ck::UniversalTimeText(valid_at))) return ck::kStoreNullArgument;
    }
    Progress(kLog, "certCount=%i, groupName=%s", static_cast<int>(*count), group);
    const uint32_t limit = *count;
    *count = 0;
    int emit = 0;
    const std::vector<uint8_t> present = PresentFilter(ck::kRevokedGroup.certificate);
    const int r = ck::SearchGroups(
        *store, ck::ReadNameOfText(group), ck::ScopeOf(group), present, ck::kRevokedGroup,
        {ck::kRevokeReason, ck::kRevokeDate},
        [&](const GroupValues& g, const std::vector<ldap::Attribute>& values) {
          const auto& reason = ck::ValuesOf(values, ck::kRevokeReason);
          const auto& date = ck::ValuesOf(values, ck::kRevokeDate);
          // An entry whose reason or date list differs in length from its certificates is skipped
          // whole.
          if (!g.Parallel() || reason.size() != g.size() || date.size() != g.size()) return true;
          for (size_t j = 0; j < g.size(); ++j) {
            if (limit > 0 && *count >= limit) return false;
            if (key_oid != nullptr && g.key_oids[j] != key_oid) continue;
            // Dates are compared as text. When this filter is set, a date that is not time text
            // excludes its certificate.
            if (before && !(ck::IsTimeText(date[j]) && date[j] <= *before)) continue;
            if (at && !g.ValidAt(j, *at)) continue;
            // The slot is taken before Emit advances the count, so the side arrays use the same
            // index as the certificate.
            const uint32_t slot = *count;
            if ((emit = Emit(g.certificates[j], count, certificates, lengths)) != 0) return false;
            // Calls that only count skip the side fields.
            if (certificates == nullptr || lengths == nullptr) continue;
            const std::pair<char*, const std::string*> texts[] = {
                {revoke_dates, &date[j]}, {valid_from, &g.from[j]}, {valid_to, &g.to[j]}};
            for (const auto& [field, text] : texts) {
              if (field == nullptr) continue;
              // The capacity is reset for each field, because CopyTextOut updates it.
              uint32_t capacity = CERTKIT_TIME_FIELD;
              if ((emit = ck::CopyTextOut(*text, field + slot * CERTKIT_TIME_FIELD, &capacity)) !=
                  0) {
                return false;
              }
            }
            // atoi yields 0 for a reason that is not numeric.
            if (reasons != nullptr) reasons[slot] = std::atoi(reason[j].c_str());
          }
          return true;
        });
    if (r != 0) {
      Failure(kLog, "Error # %i:%i (%s:%s)", 1, r, store->host.c_str(), store->port.c_str());
      return ck::kStoreSearchFailed;
    }
    return emit;
  });
}

// Collects CA certificates under `group`, skipping whole entries whose time lists are not
// parallel. `valid` 1 keeps certificates valid at the time; any other value keeps those that ended
// before it.
CERTKIT_STORE_EXPORT int GetGroupCA(CertkitStore store, const char* group, const char* time,
                                    int valid, uint32_t* count, uint8_t* const* certificates,
                                    uint32_t* lengths) {
  constexpr char kLog[] = "getGroupCA.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (group == nullptr || count == nullptr) return ck::kStoreNullArgument;
    if (!store->persistent) return ck::kStoreBindFailed;
    const auto at = TimeOrNow(time);
    if (!at) return ck::kStoreNullArgument;
    const uint32_t limit = *count;
    *count = 0;
    int emit = 0;
    const std::vector<uint8_t> present = PresentFilter(ck::kCaGroup.certificate);
    const int r = ck::SearchGroups(
        *store, ck::ReadNameOfText(group), ck::ScopeOf(group), present, ck::kCaGroup, {},
        [&](const GroupValues& g, const auto&) {
          if (!g.TimesParallel()) return true;
          for (size_t j = 0; j < g.size(); ++j) {
            if (limit > 0 && *count >= limit) return false;
            if (valid == 1 ? !g.ValidAt(j, *at) : !g.EndedBefore(j, *at)) continue;
            if ((emit = Emit(g.certificates[j], count, certificates, lengths)) != 0) return false;
          }
          return true;
        });
    if (r != 0) {
      Failure(kLog, "Error # %i:%i (%s:%s)\n", 1, r, store->host.c_str(), store->port.c_str());
      return ck::kStoreSearchFailed;
    }
    return emit;
  });
}

// Gathers common names under `group` in search order, up to `offset` plus the page size, and
// copies those from `offset` on into slots of `name_field` bytes. It then builds a DER filter that
// excludes every gathered name. With offset 10 and `*count` 5, fifteen names are gathered and
// names 10 to 14 are returned with `*count` 5.
CERTKIT_STORE_EXPORT int GetDName(CertkitStore store, const char* group, int scope, uint32_t offset,
                                  uint32_t* count, char* names, uint32_t name_field,
                                  uint8_t* filter, uint32_t* filter_length) {
  constexpr char kLog[] = "getDName.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (group == nullptr || count == nullptr) return ck::kStoreNullArgument;
    if (!store->persistent) return ck::kStoreBindFailed;
    // The integer is cast directly to ldap::Scope, so only 0, 1 and 2 are accepted.
    if (scope < 0 || scope > 2) return ck::kStoreNullArgument;
    // A `*count` of 0 means a page of 1024 names.
    const uint32_t page = *count < 1 ? 1024 : *count;
    Progress(kLog, "groupName=%s", group);
    Progress(kLog, "max_ind=%i : offset=%i", static_cast<int>(page), static_cast<int>(offset));
    std::vector<std::string> numbered;
    const int r = ck::ForEachEntry(*store->persistent, ck::ReadNameOfText(group),
                                   static_cast<ldap::Scope>(scope), {}, {"cn"},
                                   [&](const std::string&, std::vector<ldap::Attribute>& values) {
                                     // Index 0 is the single cn attribute requested; each of its
                                     // values is one name.
                                     for (const std::string& cn : values[0].values) {
                                       if (numbered.size() >= offset + page) return false;
                                       numbered.push_back(cn);
                                     }
                                     return numbered.size() < offset + page;
                                   });
    if (r != 0) {
      Failure(kLog, "Error # %i:%i (%s:%s:%s)\n", 1, ck::kStoreCertSearchFailed,
              store->host.c_str(), store->port.c_str(), group);
      return ck::kStoreCertSearchFailed;
    }
    *count = 0;
    // If fewer than `offset` names were gathered, nothing is copied and `*count` stays 0.
    for (size_t i = offset; i < numbered.size(); ++i) {
      if (names != nullptr) {
        uint32_t capacity = name_field;
        if (const int c = ck::CopyTextOut(numbered[i], names + *count * name_field, &capacity);
            c != 0) {
          return c;
        }
      }
      ++*count;
    }
    // and [0] { present [7] "userCertificate",
    //           and [0] { not [2] { equalityMatch [3] { "cn", value } } ... } }
    velt::der::Writer w;
    w.AddNested(ldap::kFilterAnd, [&](velt::der::Writer& both) {
      both.Add(ldap::kFilterPresent, ldap::Bytes("userCertificate"));
      both.AddNested(ldap::kFilterAnd, [&](velt::der::Writer& none) {
        // The exclusion covers every gathered name, including those before `offset`, not only the
        // page returned.
        for (const std::string& cn : numbered) {
          none.AddNested(ldap::kFilterNot, [&](velt::der::Writer& n) {
            n.AddNested(ldap::kFilterEquality, [&](velt::der::Writer& eq) {
              eq.Add(velt::der::kOctetString, ldap::Bytes("cn"));
              eq.Add(velt::der::kOctetString, ldap::Bytes(cn));
            });
          });
        }
      });
    });
    // The filter is copied out only when `filter_length` is given; otherwise the names alone are
    // the result.
    if (filter_length != nullptr) {
      const std::vector<uint8_t>& bytes = w.bytes();
      return ck::CopyOut(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), filter,
          filter_length);
    }
    return 0;
  });
}
