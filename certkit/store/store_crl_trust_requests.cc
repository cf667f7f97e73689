// The store's CRLs, trust nodes and pending certificate requests.
#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "certkit/certkit_exports.h"
#include "certkit/der/crl_reader.h"
#include "certkit/der/name.h"
#include "certkit/der/time_text.h"
#include "certkit/store/store_export.h"
#include "certkit/store/store_paths.h"
#include "certkit/store/value_groups.h"

namespace ck = velt::certkit;
namespace ldap = velt::certkit::ldap;
using ck::BindClient;
using ck::BoundClient;
using ck::Failure;
using ck::Progress;
using ck::StoreGuard;
using ck::TextOf;

namespace {

// The six trust-node attributes, in the order that the value and output arrays of AddTrustNode,
// GetTrustNode and DelTrustNode are indexed: index i pairs each name with values[i] or outputs[i].
constexpr char kTrustAttributes[6][12] = {"trustName", "caTrustName", "hostLDAP",
                                          "portLDAP",  "hostCRL",     "portCRL"};
// The attribute holding the transaction ids, to which one value is added beside each stored
// request.
constexpr char kRequestTransaction[] = "reqvestTransaction";

// A null pointer gives an empty span whatever the length, so callers need not check the pointer
// and the length separately.
std::span<const uint8_t> Bytes(const uint8_t* data, uint32_t length) {
  return data == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(data, length);
}

// Each request kind has its own attribute: kind 2 gives "reqvestCMC2". Callers keep kind within
// 0..3.
std::string RequestAttribute(int kind) { return "reqvestCMC" + std::to_string(kind); }

// Only text that inet_pton accepts as an IPv4 address passes, so host names are rejected.
bool IsDottedIpv4(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// The transactionId of a CMC request (id-cmc-transactionId,
// 1.3.6.1.5.5.7.7.5, RFC 5272 6.6: an INTEGER in the attribute's SET) as
// decimal text; empty when the request carries none this reading finds.
std::string TransactionIdOf(std::span<const uint8_t> request) {
  static constexpr uint8_t kOid[] = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x07, 0x05};
  // Finds the first occurrence of the encoded OID anywhere in the bytes, without walking the DER
  // structure.
  const auto at = std::search(request.begin(), request.end(), std::begin(kOid), std::end(kOid));
  if (at == request.end()) return {};
  // i is the octet right after the OID, where the SET tag must be. The SET's own length octet at i
  // + 1 is not examined.
  const size_t i = static_cast<size_t>(at - request.begin()) + sizeof kOid;
  // SET { INTEGER } with short lengths, at most 8 content octets.
  if (i + 4 > request.size() || request[i] != 0x31 || request[i + 2] != 0x02) return {};
  const size_t n = request[i + 3];
  if (n == 0 || n > 8 || i + 4 + n > request.size()) return {};
  uint64_t value = 0;
  // Octets are accumulated big-endian and unsigned: with n = 2 and octets 0x01 0x02 the value is 1
  // << 8 | 2 = 258, returned as "258".
  for (size_t k = 0; k < n; ++k) value = value << 8 | request[i + 4 + k];
  return std::to_string(value);
}

}  // namespace

// Parses the CRL before binding, so a damaged CRL fails with kCrlDamaged and nothing is written.
// The issuer entry comes from the caller's text or, when that is empty, from the CRL's own issuer
// name.
CERTKIT_STORE_EXPORT int AddCRL(CertkitStore store, const char* issuer, const uint8_t* der,
                                uint32_t length) {
  constexpr char kLog[] = "addCRL.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (der == nullptr || length == 0) return ck::kStoreNullArgument;
    ck::CrlReader reader;
    if (reader.Parse(Bytes(der, length)) != 0) return ck::kCrlDamaged;
    // A null issuer becomes empty text, so it also takes the issuer from the CRL.
    std::string issuer_text = TextOf(issuer).data();
    if (issuer_text.empty()) {
      std::vector<uint8_t> name;
      if (reader.Issuer(&name) != 0 || ck::NameToText(name, &issuer_text) != 0) return 343;
    }
    const ck::NameParts parts = ck::SplitName(issuer_text);
    const std::string entry = ck::ReadName(parts);
    Progress(kLog, "DName=%s", entry.c_str());
    BoundClient client;
    // Writes in this file go through a client bound for the call, while reads go through
    // store->persistent.
    int r = BindClient(*store, &client);
    if (r == 0) {
      Progress(kLog, "cBind - OK.");
      // The lock is held from the existence check through the path creation to the modify, so all
      // three run under it.
      const ck::StoreWriteLock lock(*store);
      const std::string crl(reinterpret_cast<const char*>(der), length);
      const int exists = ck::EntryExists(*client, entry);
      Progress(kLog, "1. DName=%s, Flag=%i", entry.c_str(), store->placement);
      std::string target = entry;
      // A negative EntryExists result is a read error, zero means the entry is missing, and
      // anything else means it is present.
      if (exists < 0) {
        r = ck::kStoreWriteFailed;
      } else if (exists == 0 && store->placement == 1) {
        Progress(kLog, "Add to ROOT node");
        target.clear();
        if (ck::CreatePath(*client, parts, 0) != 0) r = ck::kStoreWriteFailed;
      } else if (exists == 0) {
        const int a = ck::CreatePath(*client, parts, ck::Depth(parts));
        Progress(kLog, "Add to node = %s : %s (cAdd = %i)", entry.c_str(), store->host.c_str(), a);
        if (a != 0) r = ck::kStoreWriteFailed;
      }
      // When the issuer entry already exists, the target stays that entry and only the modify
      // below runs.
      Progress(kLog, "2. DName=%s, Flag=%i", target.c_str(), store->placement);
      // An issuer entry holds one CRL: the latest stored.
      Progress(kLog, "Modify...");
      // Skipped when an earlier step has already set r.
      if (r == 0 && client->cModify(target, {{ldap::Change::kReplace, {"CRL", {crl}}}}) != 0) {
        r = ck::kStoreWriteFailed;
      }
    }
    Progress(kLog, "End...(%x)\n", static_cast<unsigned>(r));
    // A failed bind also reaches this point, carrying BindClient's own code.
    if (r != 0) {
      Failure(kLog, "Error # %i:%i (%s:%s:%s)\n", r, r, store->host.c_str(), store->port.c_str(),
              entry.c_str());
    }
    return r;
  });
}

// Reads the CRL attribute of the issuer's entry over the persistent client. When there is no
// persistent client, the call fails with kStoreBindFailed before reading.
CERTKIT_STORE_EXPORT int GetCurrentCRL(CertkitStore store, const char* issuer, uint8_t* out,
                                       uint32_t* out_length) {
  constexpr char kLog[] = "getCRL.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (issuer == nullptr || out_length == nullptr) return ck::kStoreNullArgument;
    if (!store->persistent) return ck::kStoreBindFailed;
    // The issuer text is converted directly; unlike in AddCRL, an empty issuer has no fallback.
    const std::string entry = ck::ReadNameOfText(issuer);
    Progress(kLog, "method=%i, host=%s : port=%s : DName=%s", store->carrier_type,
             store->host.c_str(), store->port.c_str(), entry.c_str());
    std::vector<ldap::Attribute> crl{{"CRL", {}}};
    // An entry that has no CRL value is reported the same way as a read that fails.
    if (store->persistent->cRead(entry, crl) != 0 || crl[0].values.empty()) {
      Failure(kLog, "Error # %i:%i (%s:%s)", 1, ck::kStoreCrlNotFound, store->host.c_str(),
              store->port.c_str());
      return ck::kStoreCrlNotFound;
    }
    Progress(kLog, "_crl_size_=%i", static_cast<int>(crl[0].values[0].size()));
    // Returns the first CRL value. With `out` null only the size is reported, so a caller can ask
    // for the size and then call again with a buffer.
    return ck::CopyOut(crl[0].values[0], out, out_length);
  });
}

// Writes the six trust attributes to the organization's entry and creates the entry's path when it
// is missing. All six are replaced even if only one of them changed.
CERTKIT_STORE_EXPORT int AddTrustNode(CertkitStore store, const char* organization,
                                      const char* trust_name, const char* ca_trust_name,
                                      const char* ldap_host, const char* ldap_port,
                                      const char* crl_host, const char* crl_port) {
  constexpr char kLog[] = "addTrustNode.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (organization == nullptr) return ck::kStoreNullArgument;
    // A null argument becomes an empty string and is stored as that empty value.
    const std::string values[6] = {
        std::string(TextOf(trust_name)), std::string(TextOf(ca_trust_name)),
        std::string(TextOf(ldap_host)),  std::string(TextOf(ldap_port)),
        std::string(TextOf(crl_host)),   std::string(TextOf(crl_port))};
    // Only the two host fields are checked, and an empty host is allowed. Ports are stored as
    // given.
    for (const std::string* host : {&values[2], &values[4]}) {
      if (!host->empty() && !IsDottedIpv4(*host)) return ck::kStoreBadAddress;
    }
    ck::NameParts parts = ck::SplitName(organization);
    // With the common name cleared, names that differ only in CN map to the same organization
    // entry.
    parts.common_name.clear();
    const std::string entry = ck::ReadName(parts);
    BoundClient client;
    int r = BindClient(*store, &client);
    if (r == 0) {
      const ck::StoreWriteLock lock(*store);
      std::vector<ldap::Attribute> stored;
      for (const char* type : kTrustAttributes) stored.push_back({type, {}});
      const int read = ck::ReadEntry(*client, entry, &stored);
      // The node counts as unchanged only when each of the six attributes holds exactly one value
      // equal to the new one. It then returns kStoreTrustExists and writes nothing.
      bool same = read == 0;
      for (size_t i = 0; same && i < 6; ++i) {
        same = stored[i].values.size() == 1 && stored[i].values[0] == values[i];
      }
      if (same) {
        r = ck::kStoreTrustExists;
      } else if (read == ldap::kNoEntry && ck::CreatePath(*client, parts, ck::Depth(parts)) != 0) {
        r = ck::kStoreAddFailed;
      } else if (read != 0 && read != ldap::kNoEntry) {
        r = ck::kStoreAddFailed;
      } else {
        std::vector<ldap::Change> changes;
        // Every attribute is replaced, empty ones included: a node with no CRL host gets an empty
        // hostCRL value.
        for (size_t i = 0; i < 6; ++i) {
          changes.push_back({ldap::Change::kReplace, {kTrustAttributes[i], {values[i]}}});
        }
        if (client->cModify(entry, changes) != 0) r = ck::kStoreAddFailed;
      }
    }
    if (r != 0) {
      Failure(kLog, "Method: addTrustNode Error # %i:%i (%s:%s:%s)\n", r, r, store->host.c_str(),
              store->port.c_str(), entry.c_str());
    }
    return r;
  });
}

// Reads the node over the persistent client. *count is set to the number of the six attributes
// that hold a value, whichever output pointers are given.
CERTKIT_STORE_EXPORT int GetTrustNode(CertkitStore store, const char* organization, uint32_t* count,
                                      char* trust_name, char* ca_trust_name, char* ldap_host,
                                      char* ldap_port, char* crl_host, char* crl_port) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (organization == nullptr || count == nullptr) return ck::kStoreNullArgument;
    if (!store->persistent) return ck::kStoreBindFailed;
    ck::NameParts parts = ck::SplitName(organization);
    parts.common_name.clear();
    const std::string entry = ck::ReadName(parts);
    std::vector<ldap::Attribute> stored;
    for (const char* type : kTrustAttributes) stored.push_back({type, {}});
    if (store->persistent->cRead(entry, stored) != 0) {
      Failure(ck::kStoreLog, "Method: getTrustNode Error # %i:%i (%s:%s:%s)\n", 1,
              ck::kStoreSearchFailed, store->host.c_str(), store->port.c_str(), entry.c_str());
      return ck::kStoreSearchFailed;
    }
    char* outputs[6] = {trust_name, ca_trust_name, ldap_host, ldap_port, crl_host, crl_port};
    *count = 0;
    for (size_t i = 0; i < 6; ++i) {
      if (stored[i].values.empty()) continue;
      ++*count;
      // A null output is skipped but still counted, so a call with all outputs null reports how
      // many fields are present.
      if (outputs[i] == nullptr) continue;
      // Each non-null output is taken to hold CERTKIT_TRUST_FIELD bytes. A value that needs more,
      // NUL included, stops the call with kStoreTooSmall, leaving earlier outputs written and
      // *count partial.
      uint32_t capacity = CERTKIT_TRUST_FIELD;
      if (const int r = ck::CopyTextOut(stored[i].values[0], outputs[i], &capacity); r != 0) {
        return r;
      }
    }
    return 0;
  });
}

// Empties the six attributes by replacing each one that has a value with no values. The entry
// itself stays in place.
CERTKIT_STORE_EXPORT int DelTrustNode(CertkitStore store, const char* organization) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (organization == nullptr) return ck::kStoreNullArgument;
    ck::NameParts parts = ck::SplitName(organization);
    parts.common_name.clear();
    const std::string entry = ck::ReadName(parts);
    BoundClient client;
    int r = BindClient(*store, &client);
    if (r == 0) {
      const ck::StoreWriteLock lock(*store);
      std::vector<ldap::Attribute> stored;
      for (const char* type : kTrustAttributes) stored.push_back({type, {}});
      std::vector<ldap::Change> changes;
      if (ck::ReadEntry(*client, entry, &stored) == 0) {
        for (const auto& a : stored) {
          if (!a.values.empty()) changes.push_back({ldap::Change::kReplace, {a.type, {}}});
        }
      }
      // An unreadable entry, or one with none of the attributes set, is reported as
      // kStoreNotRemoved.
      if (changes.empty() || client->cModify(entry, changes) != 0) r = ck::kStoreNotRemoved;
    }
    if (r != 0) {
      Failure(ck::kStoreLog, "Method: delTrustNode Error # %i:%i (%s:%s:%s)\n", r, r,
              store->host.c_str(), store->port.c_str(), entry.c_str());
    }
    return r;
  });
}

// Adds the request bytes under the attribute of their kind, plus the request's transaction id.
// Identical bytes already stored under that kind give kStoreRequestExists.
CERTKIT_STORE_EXPORT int AddUserRequest(CertkitStore store, int kind, const char* name,
                                        const uint8_t* data, uint32_t length) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (data == nullptr || length == 0 || name == nullptr) return ck::kStoreNullArgument;
    if (kind < 0 || kind > 3) return ck::kStoreBadKind;
    const ck::NameParts parts = ck::SplitName(name);
    const std::string entry = ck::ReadName(parts);
    const std::string request(reinterpret_cast<const char*>(data), length);
    BoundClient client;
    int r = BindClient(*store, &client);
    if (r == 0) {
      const ck::StoreWriteLock lock(*store);
      // Only the kind's own attribute is read. The duplicate check below compares whole byte
      // strings.
      std::vector<ldap::Attribute> stored{{RequestAttribute(kind), {}}};
      const int read = ck::ReadEntry(*client, entry, &stored);
      const auto& requests = stored[0].values;
      if (read == 0 && std::find(requests.begin(), requests.end(), request) != requests.end()) {
        r = ck::kStoreRequestExists;
      } else if (read == ldap::kNoEntry && ck::CreatePath(*client, parts, ck::Depth(parts)) != 0) {
        r = ck::kStoreAddFailed;
      } else if (read != 0 && read != ldap::kNoEntry) {
        r = ck::kStoreAddFailed;
      } else if (client->cModify(entry, {{ldap::Change::kAdd, {RequestAttribute(kind), {request}}},
                                         {ldap::Change::kAdd,
                                          {kRequestTransaction,
                                           {TransactionIdOf(Bytes(data, length))}}}}) != 0) {
        // The transaction value is added even when it is empty. GetUserRequest pairs transaction
        // values with requests by index only when the two lists have the same size.
        r = ck::kStoreAddFailed;
      }
    }
    if (r != 0) {
      Failure(ck::kStoreLog, "Method: addUserRequest Error # %i:%i (%s:%s)\n", r, r,
              store->host.c_str(), store->port.c_str());
    }
    return r;
  });
}

namespace {

// Whether a stored request passes the owner and time filters (each may be
// null). Only a request the message engine can read is filtered: a single
// sender's name must have the owner's C, O and CN; a signing time must lie
// within the bounds, compared as times.
bool PassesOwnerAndTime(const std::string& request, const char* owner, const char* time_from,
                        const char* time_to) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(request.data());
  const auto length = static_cast<uint32_t>(request.size());
  uint32_t senders = 0, recipients = 0;
  // This first call only counts senders and recipients; no name buffers are passed.
  if (MessageName(bytes, length, &senders, nullptr, &recipients, nullptr) != 0) return true;
  // The owner filter applies only to a request with exactly one sender; with zero or several
  // senders it is skipped.
  if (owner != nullptr && senders == 1) {
    char sender[CERTKIT_CMS_NAME_FIELD] = {};
    char* names[] = {sender};
    uint32_t one = 1;
    recipients = 0;
    if (MessageName(bytes, length, &one, names, &recipients, nullptr) == 0) {
      const ck::NameParts a = ck::SplitName(sender), b = ck::SplitName(owner);
      if (a.country != b.country || a.organization != b.organization ||
          a.common_name != b.common_name) {
        return false;
      }
    }
  }
  char time[CERTKIT_CMS_TIME_FIELD] = {};
  // A request without a signing time passes the time filter.
  if (MessageInfo(bytes, length, nullptr, time) != 0 || time[0] == '\0') return true;
  const auto before = [](const char* a, const char* b) {
    const std::optional<int> c = ck::CompareTimeTexts(a, b);
    // When CompareTimeTexts cannot compare the two texts, plain string order decides.
    return c ? *c < 0 : std::string_view(a) < std::string_view(b);
  };
  // Both bounds are inclusive: a time equal to time_from is not before it, and one equal to
  // time_to passes because time_to is not before it.
  if (time_from != nullptr && before(time, time_from)) return false;
  return time_to == nullptr || !before(time_to, time);
}

}  // namespace

// *count comes in as the number of caller slots and goes out as the number of matches. With
// `requests` or `lengths` null, every match is counted and nothing is copied.
CERTKIT_STORE_EXPORT int GetUserRequest(CertkitStore store, int kind, const char* name,
                                        const char* transaction_id, const char* owner,
                                        const char* time_from, const char* time_to, uint32_t* count,
                                        uint8_t* const* requests, uint32_t* lengths) {
  constexpr char kLog[] = "getUserRequest.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (name == nullptr || count == nullptr) return ck::kStoreNullArgument;
    if (!store->persistent) return ck::kStoreBindFailed;
    if (kind < 0 || kind > 3) return ck::kStoreBadKind;
    const uint32_t slots = *count;
    *count = 0;
    const std::string base = ck::ReadNameOfText(name);
    const ldap::Scope scope = ck::ScopeOf(name);
    Progress(kLog, "DName=%s, type=%i, ldap=%i\n", base.c_str(), kind, static_cast<int>(scope));
    const std::vector<std::string> attributes{RequestAttribute(kind), kRequestTransaction};
    int copy_result = 0;
    const int r = ck::ForEachEntry(
        *store->persistent, base, scope, {}, attributes,
        [&](const std::string&, std::vector<ldap::Attribute>& values) {
          // values[0] and values[1] follow the order of `attributes`: the requests first, then the
          // transaction ids.
          const auto& stored = values[0].values;
          const auto& transactions = values[1].values;
          for (size_t i = 0; i < stored.size(); ++i) {
            if (transaction_id != nullptr) {
              // Stored transaction ids are used only when there is one per request. Otherwise the
              // id is parsed from the request itself.
              const std::string id = transactions.size() == stored.size()
                                         ? transactions[i]
                                         : TransactionIdOf(ldap::Bytes(stored[i]));
              // A request whose transaction cannot be read passes.
              if (!id.empty() && id != transaction_id) continue;
            }
            if (!PassesOwnerAndTime(stored[i], owner, time_from, time_to)) continue;
            if (requests != nullptr && lengths != nullptr) {
              // Returning false ends the walk once the caller's slots are full. *count then equals
              // the number of slots and the result stays 0.
              if (*count >= slots) return false;
              // lengths[*count] brings in the capacity of requests[*count] and returns the stored
              // request's length.
              if (const int c = ck::CopyOut(stored[i], requests[*count], &lengths[*count]);
                  c != 0) {
                // The callback can only return a bool, so the copy error is kept here and returned
                // after the walk, unless the search itself failed.
                copy_result = c;
                return false;
              }
            }
            ++*count;
          }
          return true;
        });
    Progress(kLog, "count=%i\n", static_cast<int>(*count));
    // A failed search is reported instead of any copy error.
    if (r != 0) {
      Failure(ck::kStoreLog, "Method: getUserRequest Error # %i:%i (%s:%s:%s)\n", 1,
              ck::kStoreSearchFailed, store->host.c_str(), store->port.c_str(), base.c_str());
      return ck::kStoreSearchFailed;
    }
    return copy_result;
  });
}
