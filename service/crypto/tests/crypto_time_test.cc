#include "service/crypto/crypto_time.h"

#include <gtest/gtest.h>

#include "service/crypto/serial_text.h"

namespace velt {
namespace {

TEST(CryptoTimeTest, ReadsTheLibraryDatesAsUniversalTime) {
  struct Case {
    const char* text;
    bool valid;
    int64_t seconds;
  };
  const Case cases[] = {
      {"20261213101500Z", true, 1797156900}, {"20240229000000Z", true, 1709164800},  // a leap day
      {"19700101000000", true, 0},           {"20230229000000Z", false, 0},  // not a leap year
      {"20261301000000Z", false, 0},         {"20261213246000Z", false, 0},
      {"2026121310150", false, 0},  // short
      {"2026-2-13101500", false, 0},         {"", false, 0},
  };
  for (const Case& c : cases) {
    const auto t = CryptoTimeToSystem(c.text);
    ASSERT_EQ(t.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), c.seconds) << c.text;
    }
  }
}

TEST(CryptoTimeTest, LocalTextFollowsTheTimeZoneOfTheDateItself) {
  // The offset in force on the date, not the one of today: summer and
  // winter dates of a zone with daylight saving differ by an hour.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(LocalDateTimeText(CryptoTimeToSystem("20260715120000Z")), "15.07.2026 14:00:00");
  EXPECT_EQ(LocalDateTimeText(CryptoTimeToSystem("20260115120000Z")), "15.01.2026 13:00:00");
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(LocalDateTimeText(std::nullopt), "");
}

TEST(CryptoTimeTest, FieldTextStopsAtTheTerminatorOrTheFieldEnd) {
  const char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(FieldText(full, 4), "abcd");
  const char cut[4] = {'a', '\0', 'c', 'd'};
  EXPECT_EQ(FieldText(cut, 4), "a");
}

TEST(SerialTextTest, LeadingZeroBytesDoNotCount) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"9F01", "009F01", true},  // a certificate serial with its sign byte
      {"009F01", "9F01", true},  {"9F01", "9F01", true},
      {"9F01", "9F02", false},   {"0001", "01", true},
      {"00", "00", true},        {"", "", false},  // no key number matches nothing
      {"9F0100", "9F01", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameSerialText(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace velt
