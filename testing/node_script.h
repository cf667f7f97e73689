// The node's side of the start of a session, for tests whose node is a
// plain socket: reading commands, answering identification and the plain
// authorization exchange, or refusing the client. Every step throws
// std::runtime_error when the client does not send what the exchange
// expects, so that a peer thread fails instead of hanging (give the socket
// a receive time-out). Header-only: a test using it links velt_protocol.
#ifndef VELT_TESTING_NODE_SCRIPT_H_
#define VELT_TESTING_NODE_SCRIPT_H_

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/protocol/command_block.h"
#include "service/protocol/identity_info.h"
#include "service/protocol/plain_authorization.h"
#include "testing/bytes.h"
#include "testing/loopback.h"

namespace velt::testing {

// The next command block of the client; throws when none arrives whole.
inline CommandBlock ReadCommand(int fd) {
  auto bytes = ReceiveExactly(fd, kCommandBlockSize);
  CommandBlock block;
  if (bytes.size() != kCommandBlockSize) throw std::runtime_error("the client sent no command");
  std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
  if (!block.CheckMatches()) throw std::runtime_error("the client sent a damaged command");
  return block;
}

// The next command, which must be `command`; then its `size` bytes of data.
inline std::vector<uint8_t> ReadCommandAndData(int fd, uint8_t command) {
  CommandBlock block = ReadCommand(fd);
  if (block.command() != command)
    throw std::runtime_error("expected " + CommandName(command) + ", got " +
                             CommandName(block.command()));
  auto data = ReceiveExactly(fd, block.size());
  if (data.size() != block.size()) throw std::runtime_error("the client's data ended early");
  return data;
}

inline void SendCommand(int fd, uint8_t command, uint32_t size, uint32_t offset,
                        std::string_view name = {}, std::span<const uint8_t> data = {}) {
  SendAll(fd, BuildCommand(command, size, offset, name).bytes.data(), kCommandBlockSize);
  if (!data.empty()) SendAll(fd, data.data(), data.size());
}

inline void SendCommandWithData(int fd, uint8_t command, std::string_view data) {
  SendCommand(fd, command, static_cast<uint32_t>(data.size()), 0, {},
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Reads the client's identification and answers it with the node's own
// document, then plays the node's part of the plain authorization. The
// client's first round follows.
inline void AcceptClient(int fd) {
  ReadCommandAndData(fd, kCmdAuthorization);
  TIdentityValues values;
  values.ds_name = "C=KZ;O=ORBEX3;CN=CENTRALNODE";
  TIdentityInfo node;
  if (node.Build(values) != 0) throw std::runtime_error(node.error_text());
  SendCommandWithData(fd, kCmdAuthorization, WithCrc(node.ToText()));

  if (ReadCommand(fd).command() != kCmdRequestAuthorization)
    throw std::runtime_error("the client did not ask for authorization");
  SendCommandWithData(fd, kCmdAuthorization, "node-challenge");
  ReadCommandAndData(fd, kCmdAuthorization);
  SendCommand(fd, kCmdRequestAuthorization, 0, 0);
  ReadCommandAndData(fd, kCmdAuthorization);
  SendCommandWithData(fd, kCmdAuthorization,
                      std::string(kPlainClientText) + ":" + std::string(kPlainServerText));
}

// Reads the client's identification and refuses it with "BadCommand",
// which ends the client's session.
inline void RefuseClient(int fd) {
  ReadCommandAndData(fd, kCmdAuthorization);
  SendCommandWithData(fd, kCmdBadCommand, "client unknown");
}

}  // namespace velt::testing

#endif  // VELT_TESTING_NODE_SCRIPT_H_
