#include "service/translators/delivery_note.h"

#include <string_view>

#include "common/xml_text.h"
#include "platform/error.h"
#include "platform/text_encoding.h"
#include "service/config/storage_error_text.h"

namespace velt {

std::string DeliveryNoteText(const TDeliveryNote& note) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  text += "<notify datetime=\"" + XmlEscaped(note.datetime) + "\">\r\n";
  text += "<refer_uuid>" + XmlEscaped(note.refer_id) + "</refer_uuid>\r\n";
  text += "<result>" + std::to_string(note.result) + "</result>\r\n";
  text += "<error code=\"" + XmlEscaped(note.error_code) + "\">" + XmlEscaped(note.error_text) +
          "</error>\r\n";
  text += "</notify>\r\n";
  return text;
}

std::string DeliveryNoteText(const std::string& id, const std::string& datetime) {
  TDeliveryNote note;
  note.refer_id = id;
  note.datetime = datetime;
  return DeliveryNoteText(note);
}

std::string NoteIdentifier(std::string_view id) {
  constexpr std::string_view kForm = "XXXXXXXX-XXXXXXXX-XXXX-XXXX";
  if (id.size() != kForm.size()) return {};
  std::string note(id);
  for (size_t i = 0; i < kForm.size(); ++i) {
    const char c = id[i];
    if (kForm[i] == '-') {
      if (c != '-') return {};
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return {};
    }
    if (i >= 18) note[i] = "0123456789ABCDEF"[15 - v];
  }
  return note;
}

ComPtr<IVELTMessage> BuildDeliveryNote(IMsgQueue* create_through, IVELTMessageAttr* original,
                                       const std::string& note_text, const std::string& ds_name,
                                       const TNoteSigner& signer, const std::string& note_id) {
  if (create_through == nullptr || original == nullptr)
    throw Error(E_POINTER, "BuildDeliveryNote: no queue or no original message");
  uint8_t priority = 5;
  original->GetMsgPriority(&priority);
  TParticipantInfo sender, recipient;
  CheckStorage(original->GetMsgSender(&sender), "GetMsgSender");
  CheckStorage(original->GetMsgRecipient(&recipient), "GetMsgRecipient");

  std::vector<uint8_t> body(note_text.begin(), note_text.end());
  const bool is_signed = static_cast<bool>(signer);
  if (is_signed) body = signer(body);

  ComPtr<IVELTMessage> note;
  CheckStorage(create_through->CreateMessage(note.Put()), "CreateMessage");
  ComPtr<IVELTMessageAttr> attr;
  CheckStorage(note->GetMessageAttr(attr.Put()), "GetMessageAttr");
  if (!note_id.empty()) CheckStorage(attr->SetMsgUUID(note_id), "SetMsgUUID");
  CheckStorage(attr->SetMsgNotify(0), "SetMsgNotify");
  CheckStorage(attr->SetMsgPriority(priority), "SetMsgPriority");
  CheckStorage(attr->SetMsgRecipient(sender), "SetMsgRecipient");
  CheckStorage(attr->SetMsgSender(recipient), "SetMsgSender");
  TDocInfo doc;
  doc.DocVer = "2";
  doc.DocType = kDeliveryNoteDocType;
  doc.DocID = "1";
  // Says signed only when the body really is.
  doc.Signed = is_signed ? 1 : 0;
  doc.Crypted = 0;
  doc.Compressed = 0;
  CheckStorage(attr->SetDocInfo(doc), "SetDocInfo");
  CheckStorage(attr->AddMsgTrace(ds_name), "AddMsgTrace");
  CheckStorage(note->SetMessageAttr(attr.get()), "SetMessageAttr");
  CheckStorage(note->SetMessageBody(body.data(), static_cast<uint32_t>(body.size())),
               "SetMessageBody");
  return note;
}

}  // namespace velt
