// Windows-1251 conversion (checked against glibc's iconv) and time texts.
#include <gtest/gtest.h>
#include <iconv.h>

#include <ctime>
#include <regex>

#include "platform/error.h"
#include "platform/text_encoding.h"
#include "platform/time_text.h"

namespace velt {
namespace {

// Reference conversion by glibc iconv, independent of the code under test. The output buffer
// allows four bytes per input byte, and any iconv failure collapses into the "<error>" marker.
std::string IconvToUtf8(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "CP1251");
  std::string out(in.size() * 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return "<error>";
  // `dst_left` counts the bytes iconv did not write, so this trims the buffer to the converted
  // text.
  out.resize(out.size() - dst_left);
  return out;
}

// For each byte from 1 to 255: where iconv rejects it, the strict conversion must throw. Otherwise
// both directions must agree with iconv, and the UTF-8 must convert back to the same single byte.
TEST(TextEncoding, EveryByteAgreesWithIconvAndRoundTrips) {
  for (int b = 1; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    std::string reference = IconvToUtf8(one);
    if (reference == "<error>") {
      EXPECT_THROW(Cp1251ToUtf8(one), Error) << b;
      continue;
    }
    EXPECT_EQ(Cp1251ToUtf8(one), reference) << "byte " << b;
    EXPECT_EQ(Utf8ToCp1251(reference), one) << "byte " << b;
  }
}

// Each case is malformed UTF-8 or holds a character Windows-1251 lacks, and must throw rather than
// be replaced. The last line checks a valid text of nine characters that becomes nine bytes.
TEST(TextEncoding, UnconvertibleCharactersAreErrorsNotSubstitutes) {
  struct Case {
    const char* utf8;
    const char* why;
  } cases[] = {{"Привет ✓", "check mark"},
               {"€ 漢", "CJK"},
               {"\xD0", "truncated"},
               {"\xC0\x80", "overlong"},
               {"\xED\xA0\x80", "surrogate"}};
  for (const auto& c : cases) EXPECT_THROW(Utf8ToCp1251(c.utf8), Error) << c.why;
  EXPECT_EQ(Utf8ToCp1251("Клиент №1"), "\xCA\xEB\xE8\xE5\xED\xF2 \xB9\x31");
}

// 0x98 is the unassigned byte: the strict decode rejects the whole text, while the display decode
// writes the four characters \x98 and carries on with the rest.
TEST(TextEncoding, DisplayDecodingShowsTheUnassignedByteInsteadOfFailing) {
  EXPECT_THROW(Cp1251ToUtf8("\xCE\xF8\x98"), Error);
  EXPECT_EQ(Cp1251ToUtf8ForDisplay("\xCE\xF8\x98!"), "Ош\\x98!");
  EXPECT_EQ(Cp1251ToUtf8ForDisplay("\xCA\xEB\xE8\xE5\xED\xF2"), "Клиент");
}

// Six Cyrillic letters take twelve bytes in UTF-8 but count as six characters.
TEST(TextEncoding, LengthCountsCharacters) {
  EXPECT_EQ(Utf8Length("Клиент"), 6u);
  EXPECT_EQ(Utf8Length("abc"), 3u);
}

// mktime with tm_isdst -1 decides daylight saving itself, so the local texts come back as set. The
// extra 7 ms shows milliseconds padded to three digits. UTC of a local time depends on the time
// zone, so only its shape is checked, except at the epoch.
TEST(TimeText, Shapes) {
  struct tm v = {};
  v.tm_year = 2009 - 1900;
  v.tm_mon = 0;
  v.tm_mday = 2;
  v.tm_hour = 3;
  v.tm_min = 4;
  v.tm_sec = 5;
  v.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(mktime(&v)) + std::chrono::milliseconds(7);
  EXPECT_EQ(LocalTimeText(t), "20090102030405");
  EXPECT_EQ(LocalDateText(t), "20090102");
  EXPECT_EQ(LocalClockText(t), "03:04:05:007");
  EXPECT_TRUE(std::regex_match(UtcTimeText(t), std::regex("\\d{14}Z")));
  EXPECT_EQ(UtcTimeText(std::chrono::system_clock::from_time_t(0)), "19700101000000Z");
}

}  // namespace
}  // namespace velt
