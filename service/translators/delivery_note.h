// Delivery notes ("velt-note"): the six-line XML text that tells a sender
// what became of its message, and the message that carries it back to the
// sender. The incoming translator answers a delivered message with one
// (result 2); the protocol session hands the sending application one that
// says its message was not delivered (result 0) when it gives up on it.
// Stateless functions; thread-safe as far as the queue and the message
// objects they are given are.
#ifndef VELT_SERVICE_TRANSLATORS_DELIVERY_NOTE_H_
#define VELT_SERVICE_TRANSLATORS_DELIVERY_NOTE_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com_ptr.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"

namespace velt {

// The document type of a note's envelope.
inline constexpr const char* kDeliveryNoteDocType = "velt-note";

// Values of a note's <result>.
inline constexpr int kNoteNotDelivered = 0;
inline constexpr int kNoteDelivered = 2;

// Signs the text of a note (the crypto worker's sign operation) and returns
// the signed body. Throws on failure.
using TNoteSigner = std::function<std::vector<uint8_t>(std::span<const uint8_t> text)>;

struct TDeliveryNote {
  std::string refer_id;  // the identifier of the message the note is about
  std::string datetime;  // local time of creation, "yyyymmddhhnnss"
  int result = kNoteDelivered;
  std::string error_code;  // empty for a delivered message
  std::string error_text;
};

// The note's text: six lines, each ended by CR LF, with no indentation:
//   <?xml version="1.0" encoding="utf-8"?>
//   <notify datetime="DATETIME">
//   <refer_uuid>REFER_ID</refer_uuid>
//   <result>RESULT</result>
//   <error code="ERROR_CODE">ERROR_TEXT</error>
//   </notify>
// The texts are escaped for XML: markup characters as entities, tab, CR and
// LF as character references (a text never adds a line), and what XML
// cannot carry (other control characters, bytes that are not UTF-8) as
// U+FFFD. Never throws but std::bad_alloc.
std::string DeliveryNoteText(const TDeliveryNote& note);

// The note saying that message `id` was delivered, created at `datetime`.
std::string DeliveryNoteText(const std::string& id, const std::string& datetime);

// The identifier of the delivery note of message `id`, the same for every
// note made for it: a note made again after a crash then replaces the first
// in the outgoing queue, or is recognised at the sender's service as one it
// delivered already. It keeps the time part of `id` and complements the
// hexadecimal digits of its last two groups, so it is as unlikely to meet
// another identifier as two fresh ones are. Empty when `id` is not of the
// system's form "XXXXXXXX-XXXXXXXX-XXXX-XXXX" (common/message_id.h).
std::string NoteIdentifier(std::string_view id);

// A new note message, made through `create_through` (not put into it) with
// the identifier `note_id` (a fresh one when empty) and a fresh creation time: notification 0, the
// priority of `original` (5 when it has none), recipient = the sender of `original`, sender = its
// recipient, document "2" / "velt-note" / "1", signed when `signer` is set, not encrypted, not
// compressed, one trace entry naming `ds_name`; the body is `note_text`, signed by `signer` when it
// is set. Throws velt::Error with the storage's text when a call fails, and what `signer` throws.
ComPtr<IVELTMessage> BuildDeliveryNote(IMsgQueue* create_through, IVELTMessageAttr* original,
                                       const std::string& note_text, const std::string& ds_name,
                                       const TNoteSigner& signer, const std::string& note_id = {});

}  // namespace velt

#endif  // VELT_SERVICE_TRANSLATORS_DELIVERY_NOTE_H_
