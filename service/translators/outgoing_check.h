// CheckOutgoing: whether a message file of an outgoing queue (an
// application's or "OutQueue") can be sent, read as its sender would have it
// read: the file in pieces for its CRC, then only its trailer and its
// envelope, never the whole blob into memory. The outgoing translator
// checks a message before it moves it into "OutQueue", the session before
// it offers one to the node; a message refused for what it holds goes to
// the dead-letter queue (TOutRejected) instead. Stateless; any thread.
#ifndef VELT_SERVICE_TRANSLATORS_OUTGOING_CHECK_H_
#define VELT_SERVICE_TRANSLATORS_OUTGOING_CHECK_H_

#include <cstdint>
#include <string>

#include "platform/com/com_ptr.h"
#include "platform/unique_fd.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"

namespace velt {

// An envelope is a few fields of XML; one past this bound is taken for
// damage, not read into memory.
inline constexpr uint32_t kMaxOutgoingEnvelope = 1u << 20;

struct OutgoingCheck {
  enum class Verdict {
    kSendable,    // whole, with an envelope that names a recipient
    kRefused,     // never sendable as it is: for the dead-letter queue
    kUnreadable,  // not read now (gone, or a read failed): left where it is
  };
  Verdict verdict = Verdict::kUnreadable;
  UniqueFd file;  // open read-only, at least when kSendable
  uint64_t size = 0;
  ComPtr<IVELTMessageAttr> attr;  // the envelope, whenever it reads
  int code = 0;                   // kRefused: service error number for the sender's note
  std::string reason;             // kRefused, kUnreadable: why, for the log
};

// Checks message `name` of `queue`, which must offer IMessageFiles (else
// kUnreadable). Refused: a blob the storage would refuse (too short,
// lengths past its end, CRC mismatch, an envelope that does not read or is
// larger than kMaxOutgoingEnvelope), a blob larger than a transfer can
// describe, and one with no envelope or no recipient. Never throws.
OutgoingCheck CheckOutgoing(IMsgQueue* queue, const std::string& name);

}  // namespace velt

#endif  // VELT_SERVICE_TRANSLATORS_OUTGOING_CHECK_H_
