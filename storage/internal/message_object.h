// TVELTMessage: the message object, IVELTMessage over a MessageBlob. It is
// the creatable class "VELTMessage" of the library (kClsidVELTMessage); the
// library's own code (the queues) makes one with
// MakeComObject<TVELTMessage>(). Methods never throw; failures return the
// message codes of storage/storage_codes.h or kStorageFailed, with the reason
// in the thread's error info. An unexpected failure in SetMessageBody or
// SetMessageBlob leaves the object empty; other methods keep their state.
// SetMessageBlob (and AdoptBlob) also refuse, with kStorageXmlParseError, a
// blob whose envelope nests deeper than kMaxEnvelopeDepth, and are left
// empty.
// One thread at a time.
#ifndef VELT_STORAGE_INTERNAL_MESSAGE_OBJECT_H_
#define VELT_STORAGE_INTERNAL_MESSAGE_OBJECT_H_

#include <cstdint>

#include "platform/com/com_object.h"
#include "storage/internal/message_blob.h"
#include "storage/message_interfaces.h"

namespace velt {

class TVELTMessage final : public ComObject<IVELTMessage> {
 public:
  TVELTMessage() = default;

  // The blob and its flags, for the library's own code.
  const MessageBlob& blob() const { return blob_; }
  // SetMessageBlob for bytes the library read itself, without copying them.
  HRESULT AdoptBlob(std::vector<uint8_t>&& bytes);

  HRESULT GetMessageBody(uint8_t* buffer, uint32_t* length) override;
  HRESULT SetMessageBody(const uint8_t* buffer, uint32_t length) override;
  HRESULT GetMessageAttr(IVELTMessageAttr** attr) override;
  HRESULT SetMessageAttr(IVELTMessageAttr* attr) override;
  HRESULT GetMessageBodySize(uint32_t* size) override;
  HRESULT GetMessageAttrSize(uint32_t* size) override;
  HRESULT GetMessageCRC(uint32_t* crc) override;
  HRESULT GetMessageBlobSize(uint32_t* size) override;
  HRESULT GetMessageBlob(uint8_t* buffer, uint32_t* length) override;
  HRESULT SetMessageBlob(const uint8_t* buffer, uint32_t length) override;

 private:
  MessageBlob blob_;
};

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_MESSAGE_OBJECT_H_
