// The store selection spoken between the local-socket carrier (TDDE) and
// veltdir before the directory protocol starts: the carrier names the store
// it wants by its topic ("LOCAL", "ROOT", "CA", "MY", "ARCH") in an LDAP
// ExtendedRequest (RFC 4511 4.12) { requestName "SETSTORE", requestValue
// topic } with message identifier kSetStoreMessageId, and veltdir answers
// with an ExtendedResponse: success when it serves that store,
// unwillingToPerform when it serves another, protocolError for a topic that
// is none of the five. The exchange is private to these two programs; see
// FORMAT.md. Stateless; thread-safe.
#ifndef VELT_CERTKIT_DIRECTORY_STORE_SELECTION_H_
#define VELT_CERTKIT_DIRECTORY_STORE_SELECTION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velt::certkit::ldap {

inline constexpr std::string_view kSetStoreName = "SETSTORE";
// The largest identifier of RFC 4511 (maxInt): never one the client's own
// counter, which starts at 1 with the bind, reaches on one connection.
inline constexpr uint32_t kSetStoreMessageId = 0x7FFFFFFF;
inline constexpr int kUnwillingToPerform = 53;

// One of the five topics, exactly as written (upper case).
bool IsStoreTopic(std::string_view topic);

std::vector<uint8_t> EncodeSetStoreRequest(std::string_view topic);

struct SetStoreRequest {
  uint64_t message_id = 0;
  std::string topic;  // as sent: not checked here
};
// The request when `message` is a whole SETSTORE ExtendedRequest (a topic
// of at most 64 bytes), nullopt for anything else.
std::optional<SetStoreRequest> ReadSetStoreRequest(std::span<const uint8_t> message);

// ExtendedResponse { resultCode, matchedDN "", diagnosticMessage "" }.
std::vector<uint8_t> EncodeExtendedResponse(uint64_t message_id, int code);
// The result code of a whole ExtendedResponse with `message_id`, nullopt
// for anything else.
std::optional<int> ReadExtendedResponse(std::span<const uint8_t> message, uint64_t message_id);

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_STORE_SELECTION_H_
