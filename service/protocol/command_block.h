// The 40-byte command block that precedes every exchange with the delivery
// node, the command codes, and the checks applied to the fields that come
// from the network before they are used.
//
//   offset 0   1 byte   command code
//   offset 1   27 bytes name: a message identifier, zero-padded, not
//                       terminated when all 27 bytes are used
//   offset 28  4 bytes  size   (big-endian)
//   offset 32  4 bytes  offset (big-endian)
//   offset 36  4 bytes  CRC-32 of bytes 0-35 (common/crc32.h), big-endian
//
// Plain values; thread-safe.
#ifndef VELT_SERVICE_PROTOCOL_COMMAND_BLOCK_H_
#define VELT_SERVICE_PROTOCOL_COMMAND_BLOCK_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velt {

inline constexpr size_t kCommandBlockSize = 40;
inline constexpr size_t kCommandNameSize = 27;

enum TDSCommand : uint8_t {
  kCmdWantToSend = 1,
  kCmdWantToReceive = 2,
  kCmdSend = 3,
  kCmdBadCommand = 4,
  kCmdReceiveResult = 5,
  kCmdNothingToReceive = 6,
  kCmdClientLocked = 7,
  kCmdAuthorization = 8,
  kCmdNotify = 9,
  kCmdRequestAuthorization = 10,
  kCmdWaitForNotify = 11,
  kCmdGoodBye = 12,
};

// Name of a command code as the logs and error texts show it ("WantToSend"
// ...); "Unknown(<code>)" for a code outside the table.
std::string CommandName(uint8_t code);

struct CommandBlock {
  std::array<uint8_t, kCommandBlockSize> bytes{};

  uint8_t command() const { return bytes[0]; }
  // The name field up to its first zero byte (at most 27 bytes; a full field
  // has no terminator).
  std::string name() const;
  uint32_t size() const;
  uint32_t offset() const;
  // The check carried in bytes 36-39.
  uint32_t check() const;
  // True when the carried check is the CRC-32 of bytes 0-35.
  bool CheckMatches() const;

  std::span<const uint8_t> span() const { return bytes; }
  std::span<uint8_t> span() { return bytes; }
};

// A complete block: zero-filled, then command, name (its first 27 bytes;
// a shorter name is zero-padded), size and offset, and the check last.
CommandBlock BuildCommand(uint8_t command, uint32_t size, uint32_t offset,
                          std::string_view name = {});

// True when `name` may become a file name in the raw message directory: 1 to
// 27 characters, each an ASCII letter, a digit or "-". This excludes path
// separators, "..", NUL and control characters.
bool IsSafeMessageName(std::string_view name);

// Throws EDSLightError (1000) naming `command` when `name` does not pass
// IsSafeMessageName.
void RequireSafeMessageName(std::string_view name, uint8_t command);

// The name field of a block received from the node, checked with
// IsSafeMessageName. Throws EDSLightError (1000) naming the command when it
// is not safe; an empty field is allowed only when `allow_empty`.
std::string CheckedMessageName(const CommandBlock& block, bool allow_empty = false);

// Checks a received "Send" block before any byte of its data is stored: a
// safe non-empty name, and an offset not beyond the announced size. Throws
// EDSLightError (1000) otherwise.
void CheckSendCommand(const CommandBlock& block);

// Text of a name field for a log line: printable ASCII as is, other bytes as
// "\xHH", so that nothing from the network can break a log line.
std::string PrintableName(std::string_view name);

// A text the node sends (a "BadCommand" answer, in Windows-1251) as logs and
// notes show it: decoded to UTF-8, cut after kShownNodeTextBytes bytes with
// a mark that says how long it was. The log writer escapes what is left.
inline constexpr size_t kShownNodeTextBytes = 4096;
std::string NodeText(std::span<const uint8_t> bytes);

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_COMMAND_BLOCK_H_
