// Time texts read as moments: real dates only, arithmetic that carries
// across month ends, leap days and year ends, and the RFC 5280 century of
// a UTCTime year.
#include "certkit/der/time_text.h"

#include <gtest/gtest.h>

namespace velt::certkit {
namespace {

TEST(TimeTexts, AddHoursAcrossMonthEndsLeapDaysAndYearEnds) {
  struct Case {
    const char* text;
    int64_t hours;
    const char* sum;  // nullptr: refused
  } cases[] = {
      {"20240131230000Z", 1, "20240201000000Z"},   // month end
      {"20240228230000Z", 1, "20240229000000Z"},   // leap day exists in 2024
      {"20230228230000Z", 1, "20230301000000Z"},   // and not in 2023
      {"21000228230000Z", 1, "21000301000000Z"},   // century years are common
      {"20000228230000Z", 1, "20000229000000Z"},   // unless divisible by 400
      {"20241231230000Z", 1, "20250101000000Z"},   // year end
      {"20250101000000Z", -1, "20241231230000Z"},  // and back
      {"20240229120000Z", 24 * 365, "20250228120000Z"},
      {"20240101000000Z", 0, "20240101000000Z"},
      {"99991231230000Z", 1, nullptr},  // leaves the years 0001-9999
      {"20230229000000Z", 1, nullptr},  // no 29 February in 2023
      {"20240431000000Z", 1, nullptr},  // no 31 April
      {"20240101240000Z", 1, nullptr},  // hour 24
      {"20240101000060Z", 1, nullptr},  // second 60
      {"2024010100000Z", 1, nullptr},   // too short
      {"20240101000000+", 1, nullptr},  // not universal
      {"2024-101000000Z", 1, nullptr},  // not digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto sum = TimeTextPlusHours(c.text, c.hours);
    if (c.sum == nullptr) {
      EXPECT_FALSE(sum.has_value());
    } else {
      ASSERT_TRUE(sum.has_value());
      EXPECT_EQ(*sum, c.sum);
    }
  }
}

TEST(TimeTexts, CompareAsMomentsNotAsText) {
  EXPECT_EQ(CompareTimeTexts("20240101000000Z", "20240101000001Z"), -1);
  EXPECT_EQ(CompareTimeTexts("20240101000001Z", "20240101000001Z"), 0);
  EXPECT_EQ(CompareTimeTexts("21000101000000Z", "20991231235959Z"), 1);
  EXPECT_FALSE(CompareTimeTexts("20240101000000Z", "240101000000Z").has_value());
  EXPECT_FALSE(CompareTimeTexts("20241301000000Z", "20240101000000Z").has_value());
}

TEST(TimeTexts, GiveUtcTimeYearsTheirRfc5280Century) {
  EXPECT_EQ(UniversalTimeText("991231235959Z"), "19991231235959Z");
  EXPECT_EQ(UniversalTimeText("500101000000Z"), "19500101000000Z");
  EXPECT_EQ(UniversalTimeText("491231235959Z"), "20491231235959Z");
  EXPECT_EQ(UniversalTimeText("20491231235959Z"), "20491231235959Z");
  EXPECT_FALSE(UniversalTimeText("9912312359Z").has_value());
}

}  // namespace
}  // namespace velt::certkit
