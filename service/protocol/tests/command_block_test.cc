/*
 * Checks the command block and the helpers around it. BuildCommand writes the command code in byte
 * 0, the name in bytes 1-27, the size and the offset big-endian in bytes 28-35, and a CRC32 of the
 * first 36 bytes in bytes 36-39; the accessors read these back. Other tests pin the command name
 * table, which message names count as safe, the checks a Send command must pass before its data is
 * stored, and how node and name texts are escaped and bounded for the log.
 */
#include "service/protocol/command_block.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crc32.h"
#include "service/protocol/protocol_errors.h"

namespace velt {
namespace {

using namespace std::string_literals;

// Fills the 27-byte name field exactly, with no room left for a terminator.
constexpr char kId[] = "0123ABCD-4567EF01-89AB-CDEF";  // 27 characters

// Reads four bytes most significant first, so the bytes 01 02 03 04 at `at` give 0x01020304.
uint32_t BigEndianAt(const CommandBlock& b, size_t at) {
  return (uint32_t{b.bytes[at]} << 24) | (uint32_t{b.bytes[at + 1]} << 16) |
         (uint32_t{b.bytes[at + 2]} << 8) | b.bytes[at + 3];
}

TEST(ACommandBlock, LaysOutEveryFieldBigEndianWithTheCheckLast) {
  CommandBlock b = BuildCommand(kCmdSend, 0x01020304, 0xA0B0C0D0, "AB-12");
  EXPECT_EQ(b.bytes[0], kCmdSend);
  EXPECT_EQ(std::string(b.bytes.begin() + 1, b.bytes.begin() + 6), "AB-12");
  // After the five-character name, the rest of the name field, bytes 6 to 27, must be zero.
  for (size_t i = 6; i < 28; ++i) EXPECT_EQ(b.bytes[i], 0) << "padding byte " << i;
  EXPECT_EQ(BigEndianAt(b, 28), 0x01020304u);
  EXPECT_EQ(BigEndianAt(b, 32), 0xA0B0C0D0u);
  // The check covers bytes 0 to 35, that is, everything before it.
  EXPECT_EQ(BigEndianAt(b, 36), Crc32(std::span<const uint8_t>(b.bytes.data(), 36)));
  EXPECT_TRUE(b.CheckMatches());
  EXPECT_EQ(b.command(), kCmdSend);
  EXPECT_EQ(b.name(), "AB-12");
  EXPECT_EQ(b.size(), 0x01020304u);
  EXPECT_EQ(b.offset(), 0xA0B0C0D0u);
}

TEST(ACommandBlock, UsesAFullNameFieldWithoutTerminator) {
  CommandBlock b = BuildCommand(kCmdWantToSend, 5000, 0, kId);
  // Byte 27 is the last name byte and holds the identifier's final character, so a full name
  // leaves no zero byte.
  EXPECT_EQ(b.bytes[27], 'F');
  EXPECT_EQ(b.name(), kId);
  EXPECT_EQ(b.name().size(), kCommandNameSize);
}

TEST(ACommandBlock, KeepsOnlyTheFirst27BytesOfALongerName) {
  // A longer name is cut to the field, not refused.
  EXPECT_EQ(BuildCommand(kCmdSend, 0, 0, kId + "XYZ"s).name(), kId);
}

TEST(ACommandBlock, RefusesAnyOneAlteredByte) {
  const CommandBlock good = BuildCommand(kCmdReceiveResult, 1234, 56, kId);
  for (size_t i = 0; i < kCommandBlockSize; ++i) {
    CommandBlock bad = good;
    // Flipping bit 4 of each of the 40 bytes in turn, the check bytes included, must make the CRC
    // comparison fail every time.
    bad.bytes[i] ^= 0x10;
    EXPECT_FALSE(bad.CheckMatches()) << "byte " << i;
  }
}

TEST(ACommandBlock, AllZeroNameReadsAsEmpty) {
  EXPECT_EQ(BuildCommand(kCmdWaitForNotify, 0, 0).name(), "");
}

TEST(CommandNames, AreTheNamesOfTheTable) {
  const std::pair<uint8_t, const char*> table[] = {
      {1, "WantToSend"},     {2, "WantToReceive"},
      {3, "Send"},           {4, "BadCommand"},
      {5, "ReceiveResult"},  {6, "NothingToReceive"},
      {7, "ClientLocked"},   {8, "Authorization"},
      {9, "Notify"},         {10, "RequestAuthorization"},
      {11, "WaitForNotify"}, {12, "GoodBye"},
  };
  for (const auto& [code, name] : table) EXPECT_EQ(CommandName(code), name);
  // Codes outside 1-12 get a generated "Unknown(n)" text instead of failing.
  EXPECT_EQ(CommandName(0), "Unknown(0)");
  EXPECT_EQ(CommandName(13), "Unknown(13)");
}

TEST(MessageNames, AcceptOnlyPlainIdentifiers) {
  struct Case {
    std::string name;
    bool safe;
    const char* why;
  };
  // Together the cases pin the rule: only ASCII letters, digits and dashes, from 1 to 27
  // characters.
  const Case cases[] = {
      {kId, true, "a message identifier"},
      {"abc-XYZ-019", true, "letters, digits and dashes"},
      {"a", true, "one character"},
      {"", false, "empty"},
      {"..", false, "parent directory"},
      {"../LastMsg", false, "leaves the folder"},
      {"a/b", false, "separator"},
      {"a\\b", false, "Windows separator"},
      {"a.b", false, "dot"},
      {"a\0b"s, false, "NUL inside"},
      {"a\nb", false, "line break"},
      {"a\x7f", false, "DEL"},
      {"a b", false, "space"},
      {"\xD0\x96", false, "non-ASCII letter"},
      {kId + "0"s, false, "28 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(IsSafeMessageName(c.name), c.safe);
  }
}

TEST(ASendCommand, IsCheckedBeforeItsDataIsStored) {
  struct Case {
    CommandBlock block;
    bool accepted;
    const char* why;
  };
  // An offset equal to the size is accepted because nothing is left to receive; one byte more, as
  // with 1101 against 1100, is refused.
  const Case cases[] = {
      {BuildCommand(kCmdSend, 1100, 1000, kId), true, "resume inside the message"},
      {BuildCommand(kCmdSend, 1100, 1100, kId), true, "offset at the end (no data)"},
      {BuildCommand(kCmdSend, 1100, 0, kId), true, "from the start"},
      {BuildCommand(kCmdSend, 1100, 1101, kId), false, "offset beyond the size"},
      {BuildCommand(kCmdSend, 0, 0xFFFFFFFF, kId), false, "offset beyond a zero size"},
      {BuildCommand(kCmdSend, 10, 0, "../../etc/passwd"), false, "unsafe name"},
      {BuildCommand(kCmdSend, 10, 0, ""), false, "no name"},
      {BuildCommand(kCmdWantToSend, 10, 0, kId), false, "not a Send command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.accepted) {
      EXPECT_NO_THROW(CheckSendCommand(c.block));
    } else {
      try {
        CheckSendCommand(c.block);
        ADD_FAILURE() << "accepted";
      } catch (const EDSLightError& e) {
        // Each refusal is a light error carrying the unformalized code and a text that names the
        // command, so only this exchange is abandoned.
        EXPECT_EQ(e.code(), kErrUnformalized);
        EXPECT_NE(std::string(e.what()).find("Send"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(CheckedMessageName, AllowsAnEmptyFieldOnlyWhenAsked) {
  CommandBlock empty = BuildCommand(kCmdNothingToReceive, 0, 0);
  // An empty name field passes only when allow_empty is set; otherwise it throws like an unsafe
  // name.
  EXPECT_EQ(CheckedMessageName(empty, /*allow_empty=*/true), "");
  EXPECT_THROW(CheckedMessageName(empty), EDSLightError);
  EXPECT_THROW(CheckedMessageName(BuildCommand(kCmdNothingToReceive, 0, 0, "..")), EDSLightError);
  EXPECT_EQ(CheckedMessageName(BuildCommand(kCmdNothingToReceive, 0, 0, kId)), kId);
}

TEST(PrintableName, EscapesWhatCouldBreakALogLine) {
  EXPECT_EQ(PrintableName(kId), kId);
  // CR, LF and the backslash become \xHH with uppercase hex, so a name can neither split a log
  // line nor pass itself off as an escape.
  EXPECT_EQ(PrintableName("a\r\nb\\"), "a\\x0D\\x0Ab\\x5C");
}

TEST(NodeText, IsDecodedFromWindows1251AndBounded) {
  const std::string russian = "\xCD\xE5\xF2 \xEC\xE0\xF0\xF8\xF0\xF3\xF2\xE0";  // "Нет маршрута"
  EXPECT_EQ(NodeText(std::span(reinterpret_cast<const uint8_t*>(russian.data()), russian.size())),
            "Нет маршрута");
  const std::vector<uint8_t> long_text(kShownNodeTextBytes + 10, 'x');
  // Ten bytes past the limit: the text keeps the first kShownNodeTextBytes bytes and appends the
  // full byte count.
  EXPECT_EQ(NodeText(long_text), std::string(kShownNodeTextBytes, 'x') + " ... (" +
                                     std::to_string(kShownNodeTextBytes + 10) + " bytes)");
}

}  // namespace
}  // namespace velt
