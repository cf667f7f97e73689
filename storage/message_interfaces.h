// The interfaces of the message object and its attribute object, as the
// delivery service and the queues know them: by identifier and slot order.
// Header-only; the objects behind them live in libmsgstore.so (created by
// class identifier kClsidVELTMessage, or by the library's own code).
//
// Wide strings of these interfaces are UTF-8 std::string. Results are
// HRESULTs: 0 for success, the codes of storage/storage_codes.h, and
// kStorageFailed (1) for any other failure, with the reason in the thread's
// error info. An object is used by one thread at a time.
#ifndef VELT_STORAGE_MESSAGE_INTERFACES_H_
#define VELT_STORAGE_MESSAGE_INTERFACES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/iunknown.h"
#include "storage/message_records.h"

namespace velt {

// The creatable message class.
inline constexpr GUID kClsidVELTMessage = GuidLiteral("{B0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A58}");
inline constexpr std::string_view kVELTMessageClassName = "VELTMessage";
inline constexpr std::string_view kVELTMessageProgId = "msgstore.VELTMessage";
inline constexpr std::string_view kVELTMessageDescription = "DS Message class";

// The envelope of a message. Getters fail (1) for a missing element or
// attribute and then leave their out values empty or zero; setters fail (1)
// for a missing element or a text the blob cannot carry (a character that
// Windows-1251 cannot hold).
class IVELTMessageAttr : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{51BFF4CC-BF2F-457F-8ECF-7A7BD69E5635}");
  using BaseInterface = IUnknown;

  virtual HRESULT GetMsgVersion(std::string* version) = 0;
  virtual HRESULT GetMsgUUID(std::string* uuid) = 0;
  virtual HRESULT SetMsgUUID(const std::string& uuid) = 0;
  virtual HRESULT GetMsgDateTime(std::string* datetime) = 0;
  // Always 0; the value is 0 when the text is missing or not a number.
  virtual HRESULT GetMsgNotify(uint8_t* notify) = 0;
  virtual HRESULT SetMsgNotify(uint8_t notify) = 0;
  // Always 0; the value is 5 when the text is missing or not a number.
  virtual HRESULT GetMsgPriority(uint8_t* priority) = 0;
  virtual HRESULT SetMsgPriority(uint8_t priority) = 0;
  virtual HRESULT GetMsgSender(TParticipantInfo* sender) = 0;
  virtual HRESULT SetMsgSender(const TParticipantInfo& sender) = 0;
  virtual HRESULT GetMsgRecipient(TParticipantInfo* recipient) = 0;
  virtual HRESULT SetMsgRecipient(const TParticipantInfo& recipient) = 0;
  // Appends a route entry stamped with the local time now.
  virtual HRESULT AddMsgTrace(const std::string& trace) = 0;
  // Per entry: text, "|", timestamp, CR LF.
  virtual HRESULT GetMsgRoute(std::string* route) = 0;
  virtual HRESULT GetDocInfo(TDocInfo* info) = 0;
  virtual HRESULT SetDocInfo(const TDocInfo& info) = 0;
  virtual HRESULT SetExternalSign(const std::string& sign) = 0;
  virtual HRESULT GetExternalSign(std::string* sign) = 0;
  // The whole envelope as XML text.
  virtual HRESULT GetXML(std::string* xml) = 0;

 protected:
  ~IVELTMessageAttr() = default;
};

// A message blob: body, envelope and trailer.
class IVELTMessage : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{538BA91E-83E0-4049-BD90-10E69C2A7F99}");
  using BaseInterface = IUnknown;

  // Copies the body when *length >= its size and sets *length to it;
  // kStorageBufferTooSmall (length unchanged), kStorageNoBody.
  virtual HRESULT GetMessageBody(uint8_t* buffer, uint32_t* length) = 0;
  // Replaces the body, keeps the envelope.
  virtual HRESULT SetMessageBody(const uint8_t* buffer, uint32_t length) = 0;
  // A new attribute object for the envelope, or a fresh default envelope
  // when the message has none.
  virtual HRESULT GetMessageAttr(IVELTMessageAttr** attr) = 0;
  // Replaces the envelope with attr's XML text, keeps the body.
  virtual HRESULT SetMessageAttr(IVELTMessageAttr* attr) = 0;
  virtual HRESULT GetMessageBodySize(uint32_t* size) = 0;  // kStorageNoBody
  virtual HRESULT GetMessageAttrSize(uint32_t* size) = 0;  // kStorageNoAttributes
  // The stored CRC; 1 when the trailer is not valid.
  virtual HRESULT GetMessageCRC(uint32_t* crc) = 0;
  virtual HRESULT GetMessageBlobSize(uint32_t* size) = 0;
  // Copies the whole blob and sets *length to its size;
  // kStorageBufferTooSmall when *length is smaller.
  virtual HRESULT GetMessageBlob(uint8_t* buffer, uint32_t* length) = 0;
  // Loads and checks a complete blob: kStorageBlobTooShort, kStorageCrcMismatch,
  // kStorageXmlParseError for an envelope nested deeper than
  // kMaxEnvelopeDepth (storage/message_envelope.h).
  virtual HRESULT SetMessageBlob(const uint8_t* buffer, uint32_t length) = 0;

 protected:
  ~IVELTMessage() = default;
};

}  // namespace velt

#endif  // VELT_STORAGE_MESSAGE_INTERFACES_H_
