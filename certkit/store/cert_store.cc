/*
 * Provides the helpers that the store operations share: binding directory clients, keeping the
 * persistent client, the write lock, entry names and log lines. A client is bound over a new
 * carrier and reaches a BoundClient only after cBind succeeds. That lets the BoundClient
 * destructor unbind whatever it still holds, and it lets BindPersistent move the client into the
 * store with Release. Depth decides how many name parts CreateName and ReadName write.
 */
#include "certkit/store/cert_store.h"

#include <cstdio>

#include "certkit/provider/library_log.h"

namespace velt::certkit {

namespace {

std::string Formatted(const char* format, va_list args) {
  char line[1024];
  // Output longer than 1023 characters is cut off, because vsnprintf writes at most sizeof line
  // bytes, terminator included.
  std::vsnprintf(line, sizeof line, format, args);
  return line;
}

// A plain lock name for a remote directory: its host and port as hex
// digits of a 64-bit FNV-1a hash.
std::string RemoteLockName(const CertStore& store) {
  uint64_t h = 1469598103934665603ull;
  // Host "a" and port "1" hash the text "a:1", so two handles on the same host and port get the
  // same lock name.
  for (char c : store.host + ":" + store.port) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  char name[40];
  // Padding to 16 hex digits gives a name of 26 characters, which fits the 40-byte buffer.
  std::snprintf(name, sizeof name, "certstore-%016llx", static_cast<unsigned long long>(h));
  return name;
}

}  // namespace

BoundClient::~BoundClient() {
  if (client_) client_->cUnBind();
}

int BindClient(const CertStore& store, BoundClient* out) {
  if (store.host.empty() || store.port.empty()) return kStoreNoHost;
  std::unique_ptr<ldap::Carrier> carrier = MakeStoreCarrier(store.carrier_type, store.proxy);
  if (carrier == nullptr) return kStoreBadKind;
  auto client = std::make_unique<ldap::TLDC>(std::move(carrier));
  if (client->cBind(store.host, store.port, store.user.value_or(""), store.password.value_or("")) !=
      0) {
    // On failure the new client is dropped without cUnBind, and *out is left untouched.
    return kStoreBindFailed;
  }
  out->client_ = std::move(client);
  return 0;
}

int BindPersistent(CertStore& store) {
  if (store.persistent) {
    store.persistent->cUnBind();
    store.persistent.reset();
  }
  // The cursor is cleared even if the new bind then fails, which leaves the store with no
  // persistent client.
  store.cursor = {};
  BoundClient bound;
  if (const int r = BindClient(store, &bound); r != 0) return r;
  // Release takes the client out of bound, so bound's destructor does not unbind it.
  store.persistent = bound.Release();
  return 0;
}

StoreWriteLock::StoreWriteLock(const CertStore& store) {
  if (store.carrier_type == kCarrierInProcess) {
    // Other carrier types use the hashed host:port name instead.
    lock_ = std::make_unique<NamedLock>(store.host, store.port + "~store");
  } else {
    lock_ = std::make_unique<NamedLock>(RemoteLockName(store));
  }
  // The lock is taken in the constructor and released in the destructor, so holding the object
  // covers the whole read-modify-write.
  lock_->Acquire();
}

StoreWriteLock::~StoreWriteLock() { lock_->Release(); }

// A missing part hides the ones after it: country "US", no organization and CN "x" give 1.
size_t Depth(const NameParts& parts) {
  if (parts.country.empty()) return 0;
  if (parts.organization.empty()) return 1;
  if (parts.common_name.empty()) return 2;
  return 3;
}

// depth is used as given and is not checked against parts: depth 2 with "US" and "Acme" gives
// "C=US;O=Acme;".
std::string CreateName(const NameParts& parts, size_t depth) {
  std::string name;
  if (depth >= 1) name += "C=" + parts.country + ";";
  if (depth >= 2) name += "O=" + parts.organization + ";";
  if (depth >= 3) name += "CN=" + parts.common_name + ";";
  return name;
}

// Separators go between parts only, so depth 2 reads "C=US; O=Acme".
std::string ReadName(const NameParts& parts) {
  const size_t depth = Depth(parts);
  std::string name;
  if (depth >= 1) name += "C=" + parts.country;
  if (depth >= 2) name += "; O=" + parts.organization;
  if (depth >= 3) name += "; CN=" + parts.common_name;
  return name;
}

std::string ReadNameOfText(std::string_view text) {
  if (text.size() <= 1) return {};
  return ReadName(SplitName(text));
}

bool HasCommonName(std::string_view text) { return !SplitName(text).common_name.empty(); }

void Progress(std::string_view log, const char* format, ...) {
  // Returns before formatting when the debug log is off.
  if (!LibraryDebugLogOn()) return;
  va_list args;
  va_start(args, format);
  const std::string line = Formatted(format, args);
  va_end(args);
  AppendLibraryLog(log, line);
}

void Failure(std::string_view log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = Formatted(format, args);
  va_end(args);
  AppendLibraryLog(log, line);
}

void ProgressCredentials(std::string_view log, const char* format, const CertStore& store) {
  // The bind password never reaches a log: a fixed mask stands in its place.
  Progress(log, format, store.carrier_type, store.user.value_or("").c_str(),
           store.password ? kPasswordMask : "");
}

std::string CountryGroupOf(std::string_view text) {
  const NameParts parts = SplitName(text);
  // With no country the result is "" rather than "C=;".
  if (parts.country.empty()) return {};
  return "C=" + parts.country + ";";
}

}  // namespace velt::certkit
