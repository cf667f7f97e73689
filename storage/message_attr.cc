/*
 * Forwards each attribute method to the envelope member inside ComGuard, so an exception becomes
 * an HRESULT with error information instead of escaping. Getters go through Get, which rejects a
 * null out pointer and resets the value before reading. Setters go through Set, which only wraps
 * the write.
 */
#include "storage/internal/message_attr.h"

#include "platform/time_text.h"
#include "storage/internal/message_guard.h"

namespace velt {
namespace {

// Named as the source of the error information that each failed call leaves.
constexpr std::string_view kSource = "msgstore.VELTMessageAttr";

// A getter: the out value is emptied first, so a failure leaves it empty.
template <typename T, typename Read>
HRESULT Get(T* out, std::string_view what, Read&& read) {
  return ComGuard(kMessageMapping, kSource, [&] {
    // A null pointer throws here, before anything is written through it, so the guard turns it
    // into a failed result.
    RequireArgument(out, what);
    *out = T{};
    *out = read();
  });
}

// Setters have no out value; whatever the write throws is caught by the same guard with the same
// source.
template <typename Write>
HRESULT Set(Write&& write) {
  return ComGuard(kMessageMapping, kSource, [&] { write(); });
}

}  // namespace

HRESULT TVELTMessageAttr::GetMsgVersion(std::string* version) {
  return Get(version, "GetMsgVersion: version", [&] { return envelope_.Version(); });
}

HRESULT TVELTMessageAttr::GetMsgUUID(std::string* uuid) {
  return Get(uuid, "GetMsgUUID: uuid", [&] { return envelope_.Uuid(); });
}

HRESULT TVELTMessageAttr::SetMsgUUID(const std::string& uuid) {
  // Unlike the getters, no argument check is needed: the value arrives by reference.
  return Set([&] { envelope_.SetUuid(uuid); });
}

HRESULT TVELTMessageAttr::GetMsgDateTime(std::string* datetime) {
  return Get(datetime, "GetMsgDateTime: datetime", [&] { return envelope_.DateTime(); });
}

// The two number getters succeed whatever the envelope holds; only a null
// out pointer can fail them.
HRESULT TVELTMessageAttr::GetMsgNotify(uint8_t* notify) {
  return Get(notify, "GetMsgNotify: notify", [&] { return envelope_.Notify(); });
}

HRESULT TVELTMessageAttr::SetMsgNotify(uint8_t notify) {
  return Set([&] { envelope_.SetNotify(notify); });
}

HRESULT TVELTMessageAttr::GetMsgPriority(uint8_t* priority) {
  return Get(priority, "GetMsgPriority: priority", [&] { return envelope_.Priority(); });
}

HRESULT TVELTMessageAttr::SetMsgPriority(uint8_t priority) {
  return Set([&] { envelope_.SetPriority(priority); });
}

HRESULT TVELTMessageAttr::GetMsgSender(TParticipantInfo* sender) {
  return Get(sender, "GetMsgSender: sender", [&] { return envelope_.Sender(); });
}

HRESULT TVELTMessageAttr::SetMsgSender(const TParticipantInfo& sender) {
  return Set([&] { envelope_.SetSender(sender); });
}

HRESULT TVELTMessageAttr::GetMsgRecipient(TParticipantInfo* recipient) {
  return Get(recipient, "GetMsgRecipient: recipient", [&] { return envelope_.Recipient(); });
}

HRESULT TVELTMessageAttr::SetMsgRecipient(const TParticipantInfo& recipient) {
  return Set([&] { envelope_.SetRecipient(recipient); });
}

HRESULT TVELTMessageAttr::AddMsgTrace(const std::string& trace) {
  // The timestamp is taken at the moment of the call, so each trace carries the local time it was
  // added.
  return Set([&] { envelope_.AddTrace(trace, LocalTimeText()); });
}

HRESULT TVELTMessageAttr::GetMsgRoute(std::string* route) {
  return Get(route, "GetMsgRoute: route", [&] { return envelope_.Route(); });
}

HRESULT TVELTMessageAttr::GetDocInfo(TDocInfo* info) {
  return Get(info, "GetDocInfo: info", [&] { return envelope_.DocInfo(); });
}

HRESULT TVELTMessageAttr::SetDocInfo(const TDocInfo& info) {
  return Set([&] { envelope_.SetDocInfo(info); });
}

HRESULT TVELTMessageAttr::SetExternalSign(const std::string& sign) {
  return Set([&] { envelope_.SetExternalSign(sign); });
}

HRESULT TVELTMessageAttr::GetExternalSign(std::string* sign) {
  return Get(sign, "GetExternalSign: sign", [&] { return envelope_.ExternalSign(); });
}

HRESULT TVELTMessageAttr::GetXML(std::string* xml) {
  // Like every getter, a failed read leaves *xml as an empty string rather than a partial text.
  return Get(xml, "GetXML: xml", [&] { return envelope_.Xml(); });
}

}  // namespace velt
