// ASCII case folding and hexadecimal digits.
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace velt {
namespace {

using std::string_view_literals::operator""sv;

TEST(AsciiCase, FoldsOnlyTheLettersOfEveryByte) {
  // The "C" locale of the C library is the reference: it folds A-Z only.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(AsciiToLower(c), static_cast<char>(std::tolower(b))) << b;
    EXPECT_EQ(AsciiToUpper(c), static_cast<char>(std::toupper(b))) << b;
  }
  EXPECT_EQ(AsciiStrToLower("OutQueue Ä1"), "outqueue Ä1");
  EXPECT_EQ(AsciiStrToUpper("OutQueue ä1"), "OUTQUEUE ä1");
}

TEST(AsciiCase, ComparesIgnoringTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"OutQueue", "OUTQUEUE", true},
      {"", "", true},
      {"LocalSystem", "localsystem", true},
      {"ab", "a", false},          // lengths differ
      {"@[\\]^", "`{|}~", false},  // one bit apart, but not letters
      {"Ä", "ä", false},           // UTF-8 letters are not folded
      {"a\0b"sv, "A\0B"sv, true},  // NUL is a byte like any other
      {"a\0b"sv, "A\0C"sv, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  static_assert(EqualsNoCase("CLSID", "clsid"));
}

TEST(AsciiHex, ReadsDigitsOfEitherCaseAndNothingElse) {
  for (int b = 0; b < 256; ++b) {
    // strtol of the "C" locale is the reference.
    const char text[2] = {static_cast<char>(b), '\0'};
    const long want = std::isxdigit(b) ? std::strtol(text, nullptr, 16) : -1;
    EXPECT_EQ(HexDigitValue(text[0]), want) << b;
  }
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"2a", 42},
      {"DeadBeef", 0xDEADBEEF},
      {"FFFFffffFFFFffff", UINT64_MAX},
      {"", std::nullopt},                   // no digit
      {"10000000000000000", std::nullopt},  // seventeen digits
      {"12G4", std::nullopt},               // not a digit
      {"0x1", std::nullopt},                // no prefix
      {" 1", std::nullopt},                 // no blanks
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHex(c.text), c.value) << c.text;
  static_assert(ParseHex("7fFF") == 0x7FFF);
}

TEST(AsciiHex, WritesUpperCaseDigitsWithLeadingZeros) {
  std::string out;
  AppendHexByte(out, 0x0A);
  AppendHexEscape(out, 0xFF);
  const std::vector<uint8_t> bytes = {0x00, 0xAB, 0x7F};
  AppendHexBytes(out, bytes);
  out += '|';
  AppendHexNumber(out, 42, 8);
  out += '|';
  AppendHexNumber(out, 0xDEADBEEF, 4);
  out += '|';
  AppendHexNumber(out, UINT64_MAX, 16);
  EXPECT_EQ(out, "0A\\xFF00AB7F|0000002A|BEEF|FFFFFFFFFFFFFFFF");
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{0x0123456789ABCDEF}, UINT64_MAX}) {
    std::string text;
    AppendHexNumber(text, v, 16);
    EXPECT_EQ(ParseHex(text), v) << text;
  }
}

}  // namespace
}  // namespace velt
