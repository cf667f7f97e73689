/*
 * Reads and writes the fields of the 40-byte command block at fixed byte positions, with
 * big-endian integers and a CRC-32 over bytes 0-35. The checks are layered: CheckSendCommand calls
 * CheckedMessageName, which calls RequireSafeMessageName, which calls IsSafeMessageName. Each
 * failure throws EDSLightError with kErrUnformalized and a text naming the command. PrintableName
 * and NodeText turn network bytes into log text.
 */
#include "service/protocol/command_block.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "platform/ascii.h"
#include "platform/text_encoding.h"
#include "service/protocol/protocol_errors.h"

namespace velt {
namespace {

constexpr size_t kNameAt = 1;
constexpr size_t kSizeAt = 28;
constexpr size_t kOffsetAt = 32;
constexpr size_t kCheckAt = 36;

// Slot 0 is null and never read, because CommandName only indexes codes 1 to 12; code 0 or 13
// gives "Unknown(0)" or "Unknown(13)".
constexpr const char* kCommandNames[] = {
    nullptr,         "WantToSend",    "WantToReceive",        "Send",
    "BadCommand",    "ReceiveResult", "NothingToReceive",     "ClientLocked",
    "Authorization", "Notify",        "RequestAuthorization", "WaitForNotify",
    "GoodBye",
};

// The CRC covers every byte before the check field, so the check can be stored into the same array
// after it is computed.
uint32_t ComputeCheck(const std::array<uint8_t, kCommandBlockSize>& bytes) {
  return Crc32(std::span<const uint8_t>(bytes.data(), kCheckAt));
}

[[noreturn]] void RefuseSend(const std::string& why) {
  throw EDSLightError(kErrUnformalized,
                      "Неформализованная ошибка : " + CommandName(kCmdSend) + " : " + why);
}

}  // namespace

std::string CommandName(uint8_t code) {
  if (code >= 1 && code < std::size(kCommandNames)) return kCommandNames[code];
  return "Unknown(" + std::to_string(code) + ")";
}

std::string CommandBlock::name() const {
  const auto* first = bytes.data() + kNameAt;
  // Without a zero byte, find returns first + 27, so a full field yields all 27 bytes.
  const auto* last = std::find(first, first + kCommandNameSize, uint8_t{0});
  return std::string(first, last);
}

uint32_t CommandBlock::size() const { return LoadBe32(bytes.data() + kSizeAt); }
uint32_t CommandBlock::offset() const { return LoadBe32(bytes.data() + kOffsetAt); }
uint32_t CommandBlock::check() const { return LoadBe32(bytes.data() + kCheckAt); }
bool CommandBlock::CheckMatches() const { return check() == ComputeCheck(bytes); }

CommandBlock BuildCommand(uint8_t command, uint32_t size, uint32_t offset, std::string_view name) {
  CommandBlock block;
  block.bytes[0] = command;
  // Longer names are cut to 27 bytes; the bytes left over stay zero from the value-initialised
  // array, which gives the padding.
  std::copy_n(name.begin(), std::min(name.size(), kCommandNameSize), block.bytes.begin() + kNameAt);
  StoreBe32(block.bytes.data() + kSizeAt, size);
  StoreBe32(block.bytes.data() + kOffsetAt, offset);
  // This must stay the last write, or a field written afterwards would fall outside the check.
  StoreBe32(block.bytes.data() + kCheckAt, ComputeCheck(block.bytes));
  return block;
}

bool IsSafeMessageName(std::string_view name) {
  if (name.empty() || name.size() > kCommandNameSize) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

void RequireSafeMessageName(std::string_view name, uint8_t command) {
  if (IsSafeMessageName(name)) return;
  throw EDSLightError(kErrUnformalized, "Неформализованная ошибка : " + CommandName(command) +
                                            " : недопустимое имя сообщения \"" +
                                            PrintableName(name) + "\"");
}

std::string CheckedMessageName(const CommandBlock& block, bool allow_empty) {
  std::string name = block.name();
  // With allow_empty, only an empty name skips the check; an empty name otherwise fails, since
  // IsSafeMessageName rejects it.
  if (!(name.empty() && allow_empty)) RequireSafeMessageName(name, block.command());
  return name;
}

void CheckSendCommand(const CommandBlock& block) {
  if (block.command() != kCmdSend) RefuseSend("команда " + CommandName(block.command()));
  CheckedMessageName(block);
  // An offset equal to the size passes (100 of 100), while 101 of 100 is refused.
  if (block.offset() > block.size()) {
    RefuseSend("смещение " + std::to_string(block.offset()) + " больше размера " +
               std::to_string(block.size()));
  }
}

std::string PrintableName(std::string_view name) {
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a literal "\x41" in a name cannot pass for an escape.
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      AppendHexEscape(out, u);
    }
  }
  return out;
}

std::string NodeText(std::span<const uint8_t> bytes) {
  // One byte is one character in Windows-1251, so the cut splits none.
  const size_t shown = std::min(bytes.size(), kShownNodeTextBytes);
  std::string text =
      Cp1251ToUtf8ForDisplay(std::string_view(reinterpret_cast<const char*>(bytes.data()), shown));
  // For example, 5000 bytes show the first 4096 decoded, followed by " ... (5000 bytes)".
  if (shown < bytes.size()) text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

}  // namespace velt
