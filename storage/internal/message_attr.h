// TVELTMessageAttr: the attribute object of a message, IVELTMessageAttr over
// a MessageEnvelope. It has no class identifier: TVELTMessage makes one per
// GetMessageAttr, and the library's own code may make one with
// MakeComObject<TVELTMessageAttr>() and Load. Methods never throw: they
// return 0, or kStorageFailed with the reason in the thread's error info
// (GetMsgNotify and GetMsgPriority always succeed with their fallbacks).
// One thread at a time.
#ifndef VELT_STORAGE_INTERNAL_MESSAGE_ATTR_H_
#define VELT_STORAGE_INTERNAL_MESSAGE_ATTR_H_

#include <string>
#include <string_view>

#include "platform/com/com_object.h"
#include "storage/internal/message_envelope.h"
#include "storage/message_interfaces.h"

namespace velt {

class TVELTMessageAttr final : public ComObject<IVELTMessageAttr> {
 public:
  TVELTMessageAttr() = default;

  // A default envelope for an empty text, otherwise the parsed UTF-8 text.
  // Throws velt::Error kStorageXmlParseError ("XML parse error: ...", or an
  // envelope nested deeper than kMaxEnvelopeDepth).
  void Load(std::string_view utf8) { envelope_.Load(utf8); }
  const MessageEnvelope& envelope() const { return envelope_; }

  HRESULT GetMsgVersion(std::string* version) override;
  HRESULT GetMsgUUID(std::string* uuid) override;
  HRESULT SetMsgUUID(const std::string& uuid) override;
  HRESULT GetMsgDateTime(std::string* datetime) override;
  HRESULT GetMsgNotify(uint8_t* notify) override;
  HRESULT SetMsgNotify(uint8_t notify) override;
  HRESULT GetMsgPriority(uint8_t* priority) override;
  HRESULT SetMsgPriority(uint8_t priority) override;
  HRESULT GetMsgSender(TParticipantInfo* sender) override;
  HRESULT SetMsgSender(const TParticipantInfo& sender) override;
  HRESULT GetMsgRecipient(TParticipantInfo* recipient) override;
  HRESULT SetMsgRecipient(const TParticipantInfo& recipient) override;
  HRESULT AddMsgTrace(const std::string& trace) override;
  HRESULT GetMsgRoute(std::string* route) override;
  HRESULT GetDocInfo(TDocInfo* info) override;
  HRESULT SetDocInfo(const TDocInfo& info) override;
  HRESULT SetExternalSign(const std::string& sign) override;
  HRESULT GetExternalSign(std::string* sign) override;
  HRESULT GetXML(std::string* xml) override;

 private:
  MessageEnvelope envelope_;
};

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_MESSAGE_ATTR_H_
