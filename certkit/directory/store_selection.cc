/*
 * Builds and reads the two messages of the store selection. EncodeSetStoreRequest and
 * ReadSetStoreRequest form the pair for the request, and EncodeExtendedResponse and
 * ReadExtendedResponse the pair for the answer. Both readers first require the whole message to be
 * one BER element. They then walk the outer SEQUENCE, the message identifier and the
 * application-tagged operation in that order, and give nullopt at the first part that does not
 * match.
 */
#include "certkit/directory/store_selection.h"

#include "certkit/directory/ber.h"
#include "common/der/der.h"

namespace velt::certkit::ldap {
namespace {

constexpr uint8_t kExtendedRequest = 0x77;   // [APPLICATION 23]
constexpr uint8_t kExtendedResponse = 0x78;  // [APPLICATION 24]
constexpr uint8_t kRequestName = 0x80;       // [0]
constexpr uint8_t kRequestValue = 0x81;      // [1]
// The longest requestValue ReadSetStoreRequest accepts; a longer one gives nullopt before any
// string is built.
constexpr size_t kMaxTopic = 64;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool IsStoreTopic(std::string_view topic) {
  return topic == "LOCAL" || topic == "ROOT" || topic == "CA" || topic == "MY" || topic == "ARCH";
}

std::vector<uint8_t> EncodeSetStoreRequest(std::string_view topic) {
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& m) {
    m.AddUnsigned(kSetStoreMessageId);
    m.AddNested(kExtendedRequest, [&](der::Writer& op) {
      op.Add(kRequestName, Bytes(kSetStoreName));
      op.Add(kRequestValue, Bytes(topic));
    });
  });
  return w.Take();
}

std::optional<SetStoreRequest> ReadSetStoreRequest(std::span<const uint8_t> message) {
  if (!IsOneBerElement(message)) return std::nullopt;
  // LDAPMessage ::= SEQUENCE { messageID, protocolOp, controls [0] OPTIONAL }
  auto r = BerReader(message);
  auto m = r.Enter(der::kSequence);
  if (!m) return std::nullopt;
  const auto id = m->ReadUnsigned();
  // The operation is entered only when the identifier reads; its value is not compared with
  // kSetStoreMessageId here but is returned in the request.
  auto op = id ? m->Enter(kExtendedRequest) : std::nullopt;
  if (!op) return std::nullopt;
  // ExtendedRequest ::= [APPLICATION 23] SEQUENCE { requestName [0] LDAPOID,
  //   requestValue [1] OCTET STRING OPTIONAL }
  const auto name = op->Read(kRequestName);
  if (!name ||
      std::string_view(reinterpret_cast<const char*>(name->data()), name->size()) != kSetStoreName)
    return std::nullopt;
  const auto value = op->Read(kRequestValue);
  // The operation must end right after the value, so an extra field inside the ExtendedRequest
  // refuses the message.
  if (!value || value->size() > kMaxTopic || !op->empty()) return std::nullopt;
  return SetStoreRequest{*id, std::string(value->begin(), value->end())};
}

std::vector<uint8_t> EncodeExtendedResponse(uint64_t message_id, int code) {
  // The result is written as one content octet; for the codes this exchange uses it is the code
  // itself, for example unwillingToPerform 53 becomes 0x35.
  const uint8_t result = static_cast<uint8_t>(code);
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& m) {
    m.AddUnsigned(message_id);
    m.AddNested(kExtendedResponse, [&](der::Writer& op) {
      op.Add(der::kEnumerated, std::span(&result, 1));
      // The two empty OCTET STRINGs are matchedDN and diagnosticMessage.
      op.Add(der::kOctetString, {});
      op.Add(der::kOctetString, {});
    });
  });
  return w.Take();
}

std::optional<int> ReadExtendedResponse(std::span<const uint8_t> message, uint64_t message_id) {
  if (!IsOneBerElement(message)) return std::nullopt;
  auto r = BerReader(message);
  auto m = r.Enter(der::kSequence);
  if (!m) return std::nullopt;
  const auto id = m->ReadUnsigned();
  if (!id || *id != message_id) return std::nullopt;
  auto op = m->Enter(kExtendedResponse);
  if (!op) return std::nullopt;
  // ExtendedResponse ::= [APPLICATION 24] SEQUENCE { COMPONENTS OF
  //   LDAPResult, responseName [10] OPTIONAL, responseValue [11] OPTIONAL }
  const auto code = op->Read(der::kEnumerated);
  // Only a one-octet ENUMERATED of 0 to 127 is taken, since a first octet above 127 would be
  // negative in BER; responseName and responseValue after it are not read.
  if (!code || code->size() != 1 || (*code)[0] > 127) return std::nullopt;
  return (*code)[0];
}

}  // namespace velt::certkit::ldap
