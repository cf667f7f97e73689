// TMessageTransfer: the two steps of every session round with the node.
//
// The receive step asks the node for one message, writing it into a raw
// file in "<home>/RawMsg" as it arrives, stores a checked blob in the in
// queue and records it in "LastMsg.dat" (31 bytes: 27-byte zero-padded
// identifier, 32-bit little-endian blob size); that record, sent with the
// next request, is the acknowledgement. A partial raw file is resumed from
// 100 bytes before its end. The send step offers the first message of the
// out queue and removes it only when the node reports, under its
// identifier, an offset equal to its full size.
//
// Runs on the session thread only. Unexpected answers throw EDSLightError;
// storage failures are logged and leave the message where it was.
#ifndef VELT_SERVICE_PROTOCOL_MESSAGE_TRANSFER_H_
#define VELT_SERVICE_PROTOCOL_MESSAGE_TRANSFER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/com_ptr.h"
#include "service/hex_code.h"
#include "service/local_ds_info.h"
#include "service/protocol/ds_socket.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"

namespace velt {

inline constexpr const char* kLastMsgFile = "LastMsg.dat";
inline constexpr size_t kLastMsgRecordSize = 31;
// A partial raw file is resumed this many bytes before its end.
inline constexpr uint32_t kResumeOverlap = 100;

// Where the next "WantToReceive" starts.
struct ResumeState {
  std::string name;     // at most 27 characters
  uint32_t offset = 0;
  bool resuming = false;  // a partial raw file exists
};

class TMessageTransfer {
 public:
  TMessageTransfer(TDSSocket& socket, TLocalDSInfo& info, IMsgQueue* in_queue,
                   IMsgQueue* out_queue);

  // The state built at the start of every receive step.
  ResumeState BuildResumeState();

  // One receive exchange; true when the round did something (or the
  // connection needs a fresh look), false when the node had nothing.
  bool ReceiveStep();
  // One send exchange; true when a message was transferred or confirmed.
  bool SendStep();

 private:
  struct Outgoing {
    std::string name;
    std::vector<uint8_t> blob;
  };

  // Stores the complete raw file `name` in the in queue, then deletes it
  // and updates LastMsg.dat. Failures are logged; the raw file then stays.
  void CompleteRawMessage(const std::string& name);
  void DeleteRawMessage(const std::string& name);
  void WriteLastMsg(const std::string& name, uint32_t size);
  // True when the raw file holds a blob whose trailer CRC is right.
  bool RawFileIsGood(const std::string& path, uint32_t size);

  // The first entry of the out queue that loads, from `start` on (entries
  // that do not load are logged and skipped). False when none does.
  bool SelectOutgoing(Outgoing& out);
  bool LoadOutgoing(const std::string& name, Outgoing& out, bool log_missing);
  // Sends `out` from `offset` and reads the node's answer.
  bool Transfer(const Outgoing& out, uint32_t offset);
  // The node holds the whole message: remove it from the out queue.
  void RemoveSent(const std::string& name);
  // Reads the text of a "BadCommand" answer, logs it and throws.
  [[noreturn]] void FailOnBadCommand(const CommandBlock& block, const char* stage);
  [[noreturn]] void FailOnUnexpected(const CommandBlock& block);

  std::string RawPath(const std::string& name) const;

  TDSSocket& socket_;
  TLocalDSInfo& info_;
  TEventLogging& log_;
  IMsgQueue* in_queue_;
  IMsgQueue* out_queue_;
};

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_MESSAGE_TRANSFER_H_
