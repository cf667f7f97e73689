// Fuzz harness of the command block as it arrives from the network: the
// field readers, the check, and the name and "Send" checks that guard the
// file system. The first 40 bytes of the input are the block (missing bytes
// are zero); a 41st byte with its low bit set has the check fixed up first,
// so that the fuzzer gets past the CRC to the name and size checks.
//
// Invariants for any block:
//   - decoding, rebuilding (BuildCommand) and decoding again gives the same
//     fields, and the rebuilt block's check matches;
//   - a block whose check matches and whose name field is zero after its
//     first zero (as BuildCommand writes it) rebuilds to the same 40 bytes;
//   - a name CheckedMessageName accepts is a safe file name (1-27 of
//     A-Z a-z 0-9 "-", so never "." or ".." or a path), or empty when allowed;
//     a refusal is EDSLightError 1000;
//   - CheckSendCommand accepts only a Send with a safe name and offset <= size;
//   - PrintableName gives printable ASCII only.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/crc32.h"
#include "service/protocol/command_block.h"
#include "service/protocol/protocol_errors.h"
#include "testing/fuzz_check.h"

namespace {

using velt::CommandBlock;

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsSafeFileName(const std::string& name) {
  return !name.empty() && name.size() <= velt::kCommandNameSize &&
         std::all_of(name.begin(), name.end(), IsNameChar);
}

bool IsPrintable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The name checks of one block; returns the accepted name or "\x01" for a
// refusal (a value no accepted name can take).
std::string TryCheckedName(const CommandBlock& block, bool allow_empty) {
  try {
    return velt::CheckedMessageName(block, allow_empty);
  } catch (const velt::EDSLightError& e) {
    VELT_FUZZ_CHECK(e.code() == 1000);
    VELT_FUZZ_CHECK(std::strlen(e.what()) > 0);
    return "\x01";
  }
}

bool TrySendCheck(const CommandBlock& block) {
  try {
    velt::CheckSendCommand(block);
    return true;
  } catch (const velt::EDSLightError& e) {
    VELT_FUZZ_CHECK(e.code() == 1000);
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CommandBlock block;
  std::memcpy(block.bytes.data(), data, std::min(size, velt::kCommandBlockSize));
  if (size > velt::kCommandBlockSize && (data[velt::kCommandBlockSize] & 1) != 0) {
    const uint32_t crc = velt::Crc32(std::span<const uint8_t>(block.bytes.data(), 36));
    for (int i = 0; i < 4; ++i) block.bytes[36 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  }

  const std::string name = block.name();
  VELT_FUZZ_CHECK(name.size() <= velt::kCommandNameSize);
  VELT_FUZZ_CHECK(name.find('\0') == std::string::npos);
  VELT_FUZZ_CHECK(IsPrintable(velt::PrintableName(name)));
  VELT_FUZZ_CHECK(!velt::CommandName(block.command()).empty());

  // Rebuilding from the decoded fields keeps them and gives a matching check.
  const CommandBlock rebuilt =
      velt::BuildCommand(block.command(), block.size(), block.offset(), name);
  VELT_FUZZ_CHECK(rebuilt.CheckMatches());
  VELT_FUZZ_CHECK(rebuilt.command() == block.command());
  VELT_FUZZ_CHECK(rebuilt.name() == name);
  VELT_FUZZ_CHECK(rebuilt.size() == block.size());
  VELT_FUZZ_CHECK(rebuilt.offset() == block.offset());
  // Readers ignore the bytes after the name's first zero; a block written the
  // way BuildCommand writes it (zeros there) rebuilds byte for byte.
  const bool zero_padded = std::all_of(block.bytes.begin() + 1 + static_cast<long>(name.size()),
                                       block.bytes.begin() + 1 + velt::kCommandNameSize,
                                       [](uint8_t b) { return b == 0; });
  if (block.CheckMatches() && zero_padded) VELT_FUZZ_CHECK(rebuilt.bytes == block.bytes);
  if (!block.CheckMatches()) VELT_FUZZ_CHECK(rebuilt.bytes != block.bytes);

  for (bool allow_empty : {false, true}) {
    const std::string accepted = TryCheckedName(block, allow_empty);
    if (accepted == "\x01") {
      VELT_FUZZ_CHECK(!IsSafeFileName(name) && !(allow_empty && name.empty()));
    } else {
      VELT_FUZZ_CHECK(accepted == name);
      VELT_FUZZ_CHECK(IsSafeFileName(accepted) || (allow_empty && accepted.empty()));
      VELT_FUZZ_CHECK(accepted != "." && accepted != "..");
    }
  }
  VELT_FUZZ_CHECK(velt::IsSafeMessageName(name) == IsSafeFileName(name));

  const bool send_ok = TrySendCheck(block);
  VELT_FUZZ_CHECK(send_ok == (block.command() == velt::kCmdSend && IsSafeFileName(name) &&
                              block.offset() <= block.size()));
  return 0;
}
