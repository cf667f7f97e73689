// The store handle's exports: open, properties, proxy, close, the root
// entry and the owner name.
#include <new>

#include "certkit/certkit_exports.h"
#include "certkit/store/store_export.h"
#include "certkit/store/store_paths.h"
#include "certkit/store/thread_table.h"

using velt::certkit::BindClient;
using velt::certkit::BindPersistent;
using velt::certkit::BoundClient;
using velt::certkit::Failure;
using velt::certkit::Progress;
using velt::certkit::StoreGuard;
using velt::certkit::TextOf;
using velt::certkit::ThreadTable;
namespace ck = velt::certkit;
namespace ldap = velt::certkit::ldap;

// Allocates a handle, records the carrier type, provider and placement, and registers the handle
// in the thread table. No bind happens here; CrtSetStoreProperty is the call that runs
// BindPersistent.
CERTKIT_STORE_EXPORT int CrtOpenStore(int carrier_type, CertkitProv prov, int placement_mode,
                                      uint8_t /*reserved_byte*/, int /*reserved*/,
                                      CertkitStore* store) {
  return StoreGuard(nullptr, ck::kStoreLog, [&] {
    if (store == nullptr) return ck::kStoreNullArgument;
    *store = nullptr;
    auto* handle = new (std::nothrow) CertStore;
    if (handle == nullptr) return ck::kStoreNoMemory;
    handle->carrier_type = carrier_type;
    handle->prov = prov;
    handle->placement = placement_mode;
    // When registration fails, the handle is freed and *store stays null.
    if (ThreadTable::Instance().Register(carrier_type, &handle->slot) != 0) {
      delete handle;
      return ck::kStoreNoHandle;
    }
    *store = handle;
    return 0;
  });
}

CERTKIT_STORE_EXPORT int CrtSetStoreProperty(CertkitStore store, int placement_mode,
                                             const char* host, const char* port, const char* user,
                                             const char* password) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    // Any placement other than 0 or 1 leaves the current one unchanged, while host, port and
    // credentials are always overwritten.
    if (placement_mode == 0 || placement_mode == 1) store->placement = placement_mode;
    store->host = TextOf(host);
    store->port = TextOf(port);
    // A null user or password is stored as absent rather than empty, unlike host and port.
    store->user = user == nullptr ? std::nullopt : std::optional<std::string>(user);
    store->password = password == nullptr ? std::nullopt : std::optional<std::string>(password);
    // Every bind failure becomes kStoreBindFailed, and the new properties stay set even when the
    // bind fails.
    const int r = BindPersistent(*store);
    return r == 0 ? 0 : ck::kStoreBindFailed;
  });
}

CERTKIT_STORE_EXPORT int CrtSetProxy(CertkitStore store, int type, const char* host,
                                     const char* port, const char* user, const char* password,
                                     const char* direct_hosts, int flags) {
  return StoreGuard(store, ck::kStoreLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    ck::StoreProxy proxy;
    proxy.type = type;
    proxy.host = TextOf(host);
    proxy.port = TextOf(port);
    proxy.user = TextOf(user);
    proxy.password = TextOf(password);
    proxy.direct_hosts = TextOf(direct_hosts);
    // Bit value 1 sets local_through_proxy and bit value 2 sets remote_resolve, so flags 3 sets
    // both.
    proxy.local_through_proxy = (flags & 1) != 0;
    proxy.remote_resolve = (flags & 2) != 0;
    // Taken by the TCP carrier only with a type and real host and port.
    if (type == 0 || proxy.host.size() <= 1 || proxy.port.size() <= 1) proxy = ck::StoreProxy{};
    store->proxy = proxy;
    return 0;
  });
}

// Returns 0 only when the persistent client can read timeModify on the root entry. With no
// persistent client, the result is kStoreReadFailed.
CERTKIT_STORE_EXPORT int IsLDAPexist(CertkitStore store) {
  return StoreGuard(store, "isLDAPexist.log", [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    Progress("isLDAPexist.log", "Begin...(%x)", 0u);
    Progress("isLDAPexist.log", "method=%i, host=%s : port=%s", store->carrier_type,
             store->host.c_str(), store->port.c_str());
    ck::ProgressCredentials("isLDAPexist.log", "method=%i, name=%s : pass=%s", *store);
    int r = ck::kStoreReadFailed;
    if (store->persistent) {
      std::vector<ldap::Attribute> time{{"timeModify", {}}};
      if (store->persistent->cRead("", time) == 0) r = 0;
    }
    if (r != 0) {
      Failure("isLDAPexist.log", "Error # %i:%i (%s:%s)\n", r, r, store->host.c_str(),
              store->port.c_str());
    }
    return r;
  });
}

CERTKIT_STORE_EXPORT int CrtCloseStore(CertkitStore* store) {
  return StoreGuard(nullptr, ck::kStoreLog, [&] {
    if (store == nullptr || *store == nullptr) return ck::kStoreNoHandle;
    CertStore* handle = *store;
    // The persistent client is unbound before the handle is deleted, and the result of the unbind
    // is not checked.
    if (handle->persistent) handle->persistent->cUnBind();
    // The handle is deleted and *store set to null even when unregistering fails, so that failure
    // reaches the caller only as kStoreCloseFailed.
    const int r = ThreadTable::Instance().Unregister(handle->carrier_type, handle->slot);
    delete handle;
    *store = nullptr;
    return r == 0 ? 0 : ck::kStoreCloseFailed;
  });
}

// Creates the root entry with an owner only when the entry is missing. An existing root is left as
// it is, its owner unchanged, and the call returns 0.
CERTKIT_STORE_EXPORT int CreateUserStore(CertkitStore store, const char* owner) {
  constexpr char kLog[] = "createUserStore.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    BoundClient client;
    int r = BindClient(*store, &client);
    if (r == 0) {
      const int exists = ck::EntryExists(*client, "");
      if (exists < 0) {
        r = ck::kStoreReadFailed;
      } else if (exists == 0 && client->cAdd("", {{"owner", {std::string(TextOf(owner))}}}) != 0) {
        r = ck::kStoreAddFailed;
      }
    }
    if (r != 0) {
      Failure(kLog, "Method: createUserStore Error # %i:%i (%s:%s:%s)\n", r, r, store->host.c_str(),
              store->port.c_str(), "");
    }
    return r;
  });
}

CERTKIT_STORE_EXPORT int AddOwnerName(CertkitStore store, const char* name, const char* owner) {
  constexpr char kLog[] = "addOwnerName.log";
  return StoreGuard(store, kLog, [&] {
    if (store == nullptr) return ck::kStoreNoHandle;
    if (owner == nullptr) return ck::kStoreNullArgument;
    // The entry is worked out before the bind, so the failure line can name it even when the bind
    // fails.
    const std::string entry = ck::StoreWideEntry(*store, TextOf(name));
    BoundClient client;
    int r = BindClient(*store, &client);
    if (r == 0) {
      const ck::NameParts parts = ck::SplitName(TextOf(name));
      // With placement 1, only the depth-0 path is created.
      const size_t depth = store->placement == 1 ? 0 : ck::Depth(parts);
      // The path is created only when EntryExists reports the entry missing; a negative result
      // goes straight on to the modify.
      if (ck::EntryExists(*client, entry) == 0) {
        if (const int a = ck::CreatePath(*client, parts, depth); a != 0) {
          Failure(kLog, "Method: addNode Error # %i:%i (%s:%s:%s)\n", a, ck::kStoreAddFailed,
                  store->host.c_str(), store->port.c_str(), entry.c_str());
          r = ck::kStoreAddFailed;
        }
      }
      // Replace overwrites any owner already stored on the entry.
      if (r == 0 && client->cModify(
                        entry, {{ldap::Change::kReplace, {"owner", {std::string(owner)}}}}) != 0) {
        r = ck::kStoreWriteFailed;
      }
    }
    if (r != 0) {
      Failure(kLog, "Method: addOwnerName Error # %i:%i (%s:%s:%s)\n", r, r, store->host.c_str(),
              store->port.c_str(), entry.c_str());
    }
    return r;
  });
}

namespace {

// Reads one value of the store-wide entry over the persistent client.
int ReadStoreWide(CertStore* store, const char* name, const char* type, const char* log,
                  const char* method, std::string* value) {
  // Callers pass the handle straight in, so the null check is made here.
  if (store == nullptr) return ck::kStoreNoHandle;
  const std::string entry = ck::StoreWideEntry(*store, TextOf(name));
  int r = ck::kStoreReadFailed;
  if (store->persistent) {
    std::vector<ldap::Attribute> attributes{{type, {}}};
    // Only the first value is returned. An entry whose attribute has no value is reported as a
    // read failure.
    if (store->persistent->cRead(entry, attributes) == 0 && !attributes[0].values.empty()) {
      *value = attributes[0].values[0];
      r = 0;
    }
  } else {
    // With no persistent client the result is kStoreBindFailed, which is logged like a read
    // failure.
    r = ck::kStoreBindFailed;
  }
  if (r != 0) {
    Failure(log, "Method: %s Error # %i:%i (%s:%s:%s)\n", method, r, r, store->host.c_str(),
            store->port.c_str(), entry.c_str());
  }
  return r;
}

}  // namespace

CERTKIT_STORE_EXPORT int GetOwnerName(CertkitStore store, const char* name, char* owner,
                                      uint32_t* owner_length) {
  return StoreGuard(store, "getOwnerName.log", [&] {
    std::string value;
    const int r = ReadStoreWide(store, name, "owner", "getOwnerName.log", "getOwnerName", &value);
    // The length counts the NUL: an owner "abc" needs 4 bytes, and a null `owner` only reports
    // that length.
    return r != 0 ? r : ck::CopyTextOut(value, owner, owner_length);
  });
}

CERTKIT_STORE_EXPORT int GetModifyTime(CertkitStore store, const char* name, char* time,
                                       uint32_t* time_length) {
  return StoreGuard(store, "getModifyTime.log", [&] {
    std::string value;
    const int r =
        ReadStoreWide(store, name, "timeModify", "getModifyTime.log", "getModifyTime", &value);
    return r != 0 ? r : ck::CopyTextOut(value, time, time_length);
  });
}

CERTKIT_STORE_EXPORT int GetOwnerCountryGroup(CertkitStore store, const char* name, char* group,
                                              uint32_t* group_length) {
  // Uses the same log file and method name as GetOwnerName, so its failures are logged as
  // getOwnerName.
  return StoreGuard(store, "getOwnerName.log", [&] {
    std::string owner;
    const int r = ReadStoreWide(store, name, "owner", "getOwnerName.log", "getOwnerName", &owner);
    if (r != 0) return r;
    const std::string country = ck::CountryGroupOf(owner);
    // An owner from which no country group can be taken is reported as kStoreReadFailed.
    if (country.empty()) return ck::kStoreReadFailed;
    return ck::CopyTextOut(country, group, group_length);
  });
}

// Reports the thread table's state. A negative slot means this thread has no slot, and both store
// counts are then -1.
CERTKIT_STORE_EXPORT int CrtThreadSlots(int* used, int* slot, int* tcp_stores, int* local_stores) {
  return StoreGuard(nullptr, ck::kStoreLog, [&] {
    if (used == nullptr || slot == nullptr || tcp_stores == nullptr || local_stores == nullptr) {
      return ck::kStoreNullArgument;
    }
    ThreadTable& table = ThreadTable::Instance();
    *used = table.UsedSlots();
    *slot = table.SlotOfThisThread();
    *tcp_stores = *slot < 0 ? -1 : table.TcpCount(*slot);
    *local_stores = *slot < 0 ? -1 : table.LocalCount(*slot);
    return 0;
  });
}
