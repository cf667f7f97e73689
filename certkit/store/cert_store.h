// The store handle (CertStore) and what every store operation shares:
// binding a directory client over a fresh carrier, the persistent client of
// the read operations, the lock of read-modify-write operations, entry
// names, and the store's log lines.
//
// A store handle is used by one thread at a time (its operations are not
// thread-safe); different handles may be used by different threads.
#ifndef VELT_CERTKIT_STORE_CERT_STORE_H_
#define VELT_CERTKIT_STORE_CERT_STORE_H_

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certkit/der/name.h"
#include "certkit/directory/tldc.h"
#include "certkit/store/store_carrier.h"
#include "platform/named_lock.h"

namespace velt::certkit {

// Library codes of the store.
inline constexpr int kStoreUnexpected = 300;
inline constexpr int kStoreNullArgument = 301;
inline constexpr int kStoreNoMemory = 302;
inline constexpr int kStoreOwnNotFound = 303;
inline constexpr int kStoreBadKind = 315;
inline constexpr int kStoreWriteFailed = 319;
inline constexpr int kStoreNoHandle = 320;
inline constexpr int kStoreCloseFailed = 321;
inline constexpr int kStoreSearchFailed = 322;
inline constexpr int kStoreNotFound = 323;
inline constexpr int kStoreNoProvider = 324;
inline constexpr int kStoreCrlNotFound = 344;
inline constexpr int kStoreTooSmall = 347;
inline constexpr int kStoreBindFailed = 353;
inline constexpr int kStoreRequestExists = 356;
inline constexpr int kStoreTrustExists = 357;
inline constexpr int kStoreAddFailed = 359;
inline constexpr int kStoreReadFailed = 360;
inline constexpr int kStoreCertSearchFailed = 363;
inline constexpr int kStoreCaNotFound = 374;
inline constexpr int kStoreNoHost = 382;
inline constexpr int kStoreDuplicate = 389;
inline constexpr int kStoreNotRemoved = 391;
inline constexpr int kStoreTooFewFound = 392;
inline constexpr int kStoreBadAddress = 395;

// What progress lines write in place of a password.
inline constexpr char kPasswordMask[] = "********";

}  // namespace velt::certkit

// The handle CrtOpenStore gives out (opaque to callers).
struct CertStore {
  int carrier_type = 0;
  uintptr_t prov = 0;
  int placement = 0;  // 1: store-wide values in the root entry
  int slot = -1;
  std::string host, port;
  std::optional<std::string> user, password;
  velt::certkit::StoreProxy proxy;
  std::unique_ptr<velt::certkit::ldap::TLDC> persistent;

  // The search of StartGroupCertificate / NextGroupCertificate.
  struct Cursor {
    bool open = false;
    bool revoked = false;
    bool ended = false;
    std::vector<velt::certkit::ldap::Attribute> entry;  // values not yet handed out
    size_t next_value = 0;
  } cursor;
};

namespace velt::certkit {

// A client bound for the length of one operation; unbound when it goes.
class BoundClient {
 public:
  BoundClient() = default;
  BoundClient(BoundClient&&) = default;
  BoundClient& operator=(BoundClient&&) = default;
  ~BoundClient();
  ldap::TLDC* operator->() { return client_.get(); }
  ldap::TLDC& operator*() { return *client_; }
  explicit operator bool() const { return client_ != nullptr; }
  // Keeps the client bound past this object (the persistent client).
  std::unique_ptr<ldap::TLDC> Release() { return std::move(client_); }

 private:
  friend int BindClient(const CertStore& store, BoundClient* out);
  std::unique_ptr<ldap::TLDC> client_;
};

// Binds a client over a fresh carrier of the store: 0, 382 (no host or
// port), 315 (no carrier of the store's type) or 353 (bind failed).
int BindClient(const CertStore& store, BoundClient* out);
// The same for the store's persistent client (CrtSetStoreProperty).
int BindPersistent(CertStore& store);

// Held by the operations that read an entry and then change it, for the
// whole read-modify-write: a lock beside the directory's files for the
// in-process directory (every process that serves those files takes it),
// else a lock of the home named after host and port. Throws velt::Error
// when the lock file cannot be opened.
class StoreWriteLock {
 public:
  explicit StoreWriteLock(const CertStore& store);
  ~StoreWriteLock();
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;

 private:
  std::unique_ptr<NamedLock> lock_;
};

// Entry names. Created entries are named "C=%s;O=%s;CN=%s;" and read as
// "C=%s; O=%s; CN=%s" (the directory ignores the blanks); a name takes its
// parts up to the first missing one.
std::string CreateName(const NameParts& parts, size_t depth);
std::string ReadName(const NameParts& parts);
// The read name of a caller's text ("" for a text of at most one
// character: the root entry).
std::string ReadNameOfText(std::string_view text);
bool HasCommonName(std::string_view text);
size_t Depth(const NameParts& parts);

// Log lines. Progress lines go to the library log `log` only while the
// library's debug log is on; failure lines always. Texts from outside are
// escaped by the log (one call, one line).
void Progress(std::string_view log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Failure(std::string_view log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "method=%i, name=%s : pass=%s" with the password masked.
void ProgressCredentials(std::string_view log, const char* format, const CertStore& store);
// Failure lines the store's design printed on standard output: a library
// writes nothing there, so they go to "store.log".
inline constexpr char kStoreLog[] = "store.log";

// "C=%s;" of the country of a name text; empty when it has none.
std::string CountryGroupOf(std::string_view text);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_STORE_CERT_STORE_H_
