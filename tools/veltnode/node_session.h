// TNodeSession: the node's side of one client connection. It answers the
// client's identification with the node's own document (with keys, it
// carries the certificates and CRLs the client installs), runs the
// authorization in the node's role (plain texts, or with keys the challenge
// exchange), and then serves the client's commands:
// "WantToReceive" (send the next message of the client's inbox, resume one,
// or take the client's report of the last message as its acknowledgement),
// "WantToSend" and "Send" (uploads into the spool, resumable, routed when
// whole), "WaitForNotify" (park until a message for the client arrives) and
// "GoodBye". Anything the node cannot accept is answered with "BadCommand"
// and a text; a refusal during identification or authorization, or of a
// "Send" whose data cannot be trusted, also closes the connection.
//
// One object per connection, run by one thread (Execute); Terminate() from
// any thread. Failures of the socket or the spool throw velt::Error out of
// Execute.
#ifndef VELT_TOOLS_VELTNODE_NODE_SESSION_H_
#define VELT_TOOLS_VELTNODE_NODE_SESSION_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_logging.h"
#include "platform/unique_fd.h"
#include "service/protocol/command_block.h"
#include "service/protocol/ds_socket.h"
#include "tools/veltnode/node_faults.h"
#include "tools/veltnode/node_options.h"
#include "tools/veltnode/node_spool.h"

namespace velt {

class TNodeCrypto;

// What every session of one node shares.
struct TNodeContext {
  const TNodeOptions& options;
  TNodeSpool& spool;
  TNodeFaults& faults;
  TEventLogging& log;
  TNodeCrypto* crypto = nullptr;  // null: the plain authorization
};

class TNodeSession : public TDSSocket {
 public:
  // Takes ownership of the accepted socket `fd`.
  TNodeSession(int fd, TNodeContext& context);
  ~TNodeSession() override;

  // The client's name from its identification document; empty before.
  const std::string& participant() const { return participant_; }

 protected:
  void RunSession() override;

 private:
  bool Identify();
  bool Authorize();
  bool AuthorizeWithKeys();
  void Serve();
  void OnWantToReceive(const CommandBlock& command);
  void OnWantToSend(const CommandBlock& command);
  void OnSend(const CommandBlock& command);
  void WaitForNotify();

  // "Send" for `entry` from `offset`, then its bytes, with the faults of the plan.
  void SendMessage(const TSpoolEntry& entry, uint32_t offset);
  // Keeps the connection open without sending until the peer closes it or
  // the node stops.
  void Stall();
  // "ReceiveResult" naming `id`: the blob size and the bytes held.
  void SendReceiveResult(std::string_view id, uint32_t size, uint32_t held);
  // "BadCommand" with `text` (UTF-8) as its data, in Windows-1251.
  void Refuse(std::string_view text);
  // Receives a command that must be `expected` with `min_size` to
  // `max_size` bytes of data; refuses it and returns false otherwise, or
  // when the connection ended.
  bool ReceiveExpected(uint8_t expected, uint32_t min_size, uint32_t max_size,
                       std::vector<uint8_t>& data);
  // Reads and drops the data block that follows `command`, if any.
  void DiscardData(const CommandBlock& command);
  void Discard(uint64_t count);
  std::string Who() const;

  TNodeContext& context_;
  std::string participant_;
  std::string key_;  // ParticipantKey(participant_)
  UniqueFd wake_fd_;
};

}  // namespace velt

#endif  // VELT_TOOLS_VELTNODE_NODE_SESSION_H_
