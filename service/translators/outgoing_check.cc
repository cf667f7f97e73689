/*
 * Decides whether an outgoing message file can be sent without loading its blob. Check runs a
 * chain of tests and stops at the first that fails: file access, size bounds, the CRC read in
 * pieces, the trailer's envelope length, the envelope itself and its recipient. A fault in the
 * content gives kRefused with a service code. A failure that may pass later gives kUnreadable.
 * CheckOutgoing turns any exception into kUnreadable, so it never throws.
 */
#include "service/translators/outgoing_check.h"

#include <exception>

#include "common/blob_trailer.h"
#include "platform/files.h"
#include "service/config/hex_code.h"
#include "service/config/service_errors.h"
#include "service/config/storage_error_text.h"
#include "storage/message_files.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

// Both helpers return void, so that `return Refuse(...)` ends Check in one statement; LeaveUnread
// leaves code at 0.
void Refuse(OutgoingCheck& check, int code, std::string reason) {
  check.verdict = OutgoingCheck::Verdict::kRefused;
  check.code = code;
  check.reason = std::move(reason);
}

void LeaveUnread(OutgoingCheck& check, std::string reason) {
  check.verdict = OutgoingCheck::Verdict::kUnreadable;
  check.reason = std::move(reason);
}

// CheckOutgoing, filling `check` (which starts unread).
void Check(IMsgQueue* queue, const std::string& name, OutgoingCheck& check) {
  ComPtr<IMessageFiles> files;
  if (FAILED(queue->QueryInterface(IMessageFiles::kIid, files.PutVoid())) || !files)
    return LeaveUnread(check, "очередь не даёт доступа к файлам сообщений");
  int fd = -1;
  HRESULT hr = files->OpenMessageFile(name, &fd, &check.size);
  // Wrapped before hr is checked, so a descriptor opened by a failing call is still closed.
  check.file = UniqueFd(fd);
  if (hr != S_OK) return LeaveUnread(check, StorageErrorText("OpenMessageFile", hr));
  const std::string path = "message " + name;
  // Size faults are refused, not left for a retry: a later read would not change them.
  if (check.size < kBlobTrailerSize)
    return Refuse(check, kErrUnformalized, "файл сообщения короче 12 байт");
  if (check.size > UINT32_MAX)
    return Refuse(check, kErrUnformalized, "файл сообщения больше 4 ГиБ");
  // Read in pieces, like a received file; a failed read leaves it for later.
  bool whole = false;
  try {
    // A read that throws may succeed later, so the message is left unread; a CRC that does not
    // match is refused.
    whole = FileEndsWithItsCrc(check.file, check.size, path);
  } catch (const std::exception& e) {
    return LeaveUnread(check, e.what());
  }
  if (!whole)
    return Refuse(check, kErrUnformalized, "контрольная сумма файла сообщения не совпадает");
  uint8_t bytes[kBlobTrailerSize];
  ReadFileAt(check.file, check.size - kBlobTrailerSize, bytes, path);
  const BlobTrailer trailer = ReadBlobTrailer(bytes);
  // A length with its top bit set counts as no envelope at all.
  if (static_cast<int32_t>(trailer.envelope_size) > static_cast<int32_t>(kMaxOutgoingEnvelope))
    return Refuse(check, kErrUnformalized,
                  "конверт сообщения больше " + std::to_string(kMaxOutgoingEnvelope) +
                      " байт: " + std::to_string(trailer.envelope_size));
  hr = files->ReadMessageAttr(check.file.get(), check.size, check.attr.Put());
  // Three outcomes are told apart: no attributes means no recipient, a storage refusal means a
  // damaged envelope, and any other failure is left for a retry.
  if (hr == kStorageNoAttributes)
    return Refuse(check, kErrEmptyParameter, "сообщение без получателя");
  if (IsMessageFileRefusal(hr))
    return Refuse(check, kErrUnformalized,
                  "конверт сообщения не читается: " + StorageErrorText("ReadMessageAttr", hr));
  if (hr != S_OK) return LeaveUnread(check, StorageErrorText("ReadMessageAttr", hr));
  TParticipantInfo recipient;
  if (check.attr->GetMsgRecipient(&recipient) != S_OK || recipient.Name.empty())
    return Refuse(check, kErrEmptyParameter, "сообщение без получателя");
  // Only a message that passes every test reaches kSendable, with file and attr still held for the
  // caller.
  check.verdict = OutgoingCheck::Verdict::kSendable;
}

}  // namespace

OutgoingCheck CheckOutgoing(IMsgQueue* queue, const std::string& name) {
  OutgoingCheck check;
  try {
    Check(queue, name, check);
  } catch (const std::exception& e) {
    LeaveUnread(check, e.what());
  }
  return check;
}

}  // namespace velt
