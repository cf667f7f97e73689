/*
 * Failure chooses the code to return and logs it with that code. HashOf creates a hash object for
 * a digest OID and feeds it the data in pieces of at most 1 GiB.
 */
#include "certkit/provider/provider_calls.h"

#include "certkit/provider/algorithm_oids.h"
#include "certkit/provider/library_log.h"

namespace velt::certkit::provider_calls {

int Failure(HCRYPTPROV prov, int code, const char* log, const char* method) {
  uint32_t provider_error = 0;
  // The provider's last error is read only for operation codes, and only when the query returns
  // exactly four bytes, which are combined little-endian. A zero value leaves `code` as the
  // result.
  if (code >= 3001 && code <= 3013) {
    uint8_t value[4] = {};
    DWORD length = sizeof value;
    if (Cp().GetProvParam(prov, kLastErrorParameter, value, &length, 0) != 0 &&
        length == sizeof value) {
      provider_error = static_cast<uint32_t>(value[0]) | static_cast<uint32_t>(value[1]) << 8 |
                       static_cast<uint32_t>(value[2]) << 16 |
                       static_cast<uint32_t>(value[3]) << 24;
    }
  }
  const int result = provider_error != 0 ? static_cast<int>(provider_error) : code;
  if (method != nullptr) {
    AppendLibraryLog(log, Format("Method: _cspclass::%s Error # 0x%X::0x%i ", method,
                                 static_cast<unsigned>(result), code));
  } else {
    AppendLibraryLog(log, Format("Error # 0x%X::0x%i", static_cast<unsigned>(result), code));
  }
  return result;
}

int HashOf(HCRYPTPROV prov, std::string_view digest_oid, std::span<const uint8_t> data,
           ScopedHash& hash, HCRYPTKEY key) {
  const uint32_t alg = AlgIdOfOid(digest_oid);
  // Rejects an OID with no algorithm id, or one whose class bits (mask 0xE000) differ from
  // kClassHash.
  if (alg == 0 || (alg & 0xE000) != kClassHash) return 309;
  if (Cp().CreateHash(prov, alg, key, 0, hash.out()) == 0) return 3008;
  // The provider takes 32-bit lengths: longer data goes in pieces.
  while (!data.empty()) {
    // At most 1 << 30 bytes go in one call: 3 GiB of data takes three calls.
    const size_t piece = std::min<size_t>(data.size(), size_t{1} << 30);
    if (Cp().HashData(prov, hash.get(), data.data(), static_cast<DWORD>(piece), 0) == 0) {
      return 3009;
    }
    data = data.subspan(piece);
  }
  return 0;
}

}  // namespace velt::certkit::provider_calls
