/*
 * Converts the 15-character time texts to and from seconds since 1970 in UTC through timegm and
 * gmtime_r, and builds normalizing, adding hours and comparing on that conversion. TimeTextSeconds
 * is the one gate: TimeTextOf, TimeTextPlusHours and CompareTimeTexts each refuse any text it
 * refuses, so only texts naming a real moment go on. SecondsTimeText goes the other way and keeps
 * the year to four digits.
 */
#include "certkit/der/validity_time.h"

#include <cstdio>
#include <ctime>

#include "platform/time_text.h"

namespace velt::certkit {
namespace {

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Field(std::string_view text, size_t at, size_t n) {
  int value = 0;
  // Reads n decimal digits from `at`, most significant first: "2024" at 0 with n 4 gives 2024.
  // There is no check here, so callers must have checked the digits and the bounds first.
  for (size_t i = at; i < at + n; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

std::optional<int64_t> TimeTextSeconds(std::string_view text) {
  // Positions 0-13 must be digits and position 14 must be 'Z'. A sign, blank or fractional second
  // anywhere refuses the text.
  if (text.size() != kTimeTextLength || text.back() != 'Z' || !AllDigits(text.substr(0, 14))) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = Field(text, 0, 4) - 1900;
  tm.tm_mon = Field(text, 4, 2) - 1;
  tm.tm_mday = Field(text, 6, 2);
  tm.tm_hour = Field(text, 8, 2);
  tm.tm_min = Field(text, 10, 2);
  tm.tm_sec = Field(text, 12, 2);
  // Copied before timegm, which normalizes tm in place; the comparison below needs the fields as
  // they were read.
  const std::tm given = tm;
  const time_t seconds = ::timegm(&tm);
  // timegm carries out-of-range fields into the next ones: a field that
  // changed named no real moment (31 April, 24:00, second 60).
  if (tm.tm_year != given.tm_year || tm.tm_mon != given.tm_mon || tm.tm_mday != given.tm_mday ||
      tm.tm_hour != given.tm_hour || tm.tm_min != given.tm_min || tm.tm_sec != given.tm_sec ||
      given.tm_year + 1900 < 1) {
    // Year 0000 reads as tm_year -1900 and is refused by the last test, so accepted texts stay
    // within years 0001-9999.
    return std::nullopt;
  }
  return static_cast<int64_t>(seconds);
}

std::optional<std::string> SecondsTimeText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  // Widened to long before 1900 is added, so a tm_year near the int maximum cannot overflow.
  const long year = static_cast<long>(tm.tm_year) + 1900;
  // Four year digits at most and at least, so the text is always exactly kTimeTextLength
  // characters.
  if (year < 1 || year > 9999) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%04ld%02d%02d%02d%02d%02dZ", year, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(text);
}

std::string TimeTextOf(std::string_view encoded) {
  std::string text;
  if (encoded.size() == 13) {
    // UTCTime: RFC 5280 4.1.2.5.1.
    if (!AllDigits(encoded.substr(0, 2))) return {};
    // Years 50-99 take 19 and 00-49 take 20: "491231235959Z" becomes "20491231235959Z", and
    // "500101000000Z" becomes "19500101000000Z".
    text = (Field(encoded, 0, 2) >= 50 ? "19" : "20") + std::string(encoded);
  } else if (encoded.size() == kTimeTextLength) {
    text = encoded;
  } else {
    return {};
  }
  // The check runs after the century is added, so a UTCTime naming no real moment also gives the
  // empty text.
  return TimeTextSeconds(text) ? text : std::string();
}

std::optional<std::string> TimeTextPlusHours(std::string_view text, int64_t hours) {
  const std::optional<int64_t> seconds = TimeTextSeconds(text);
  // 10000 * 366 * 24 is 87,840,000 hours. Refusing more keeps hours * 3600, about 3.2e11, and the
  // sum well inside int64.
  constexpr int64_t kHourLimit = int64_t{10000} * 366 * 24;  // beyond any year 0001-9999 span
  if (!seconds || hours > kHourLimit || hours < -kHourLimit) return std::nullopt;
  // A sum landing outside years 0001-9999 is refused by SecondsTimeText.
  return SecondsTimeText(*seconds + hours * 3600);
}

std::optional<int> CompareTimeTexts(std::string_view a, std::string_view b) {
  const std::optional<int64_t> first = TimeTextSeconds(a);
  const std::optional<int64_t> second = TimeTextSeconds(b);
  if (!first || !second) return std::nullopt;
  return *first < *second ? -1 : (*first > *second ? 1 : 0);
}

std::string NowTimeText() { return UtcTimeText(); }

}  // namespace velt::certkit
