#include "certkit/der/time_text.h"

#include <cstdio>
#include <ctime>

namespace velt::certkit {

namespace {

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

bool IsTimeText(std::string_view text) {
  if (text.size() != kTimeTextLength || text[14] != 'Z' || !Digits(text.substr(0, 14))) {
    return false;
  }
  const int month = Number(text.substr(4, 2));
  const int day = Number(text.substr(6, 2));
  const int hour = Number(text.substr(8, 2));
  const int minute = Number(text.substr(10, 2));
  const int second = Number(text.substr(12, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
         second <= 59;
}

std::optional<std::string> UniversalTimeText(std::string_view time) {
  std::string text;
  if (time.size() == 13) {
    // RFC 5280 4.1.2.5.1: YY >= 50 is 19YY, YY < 50 is 20YY.
    if (!Digits(time.substr(0, 2))) return std::nullopt;
    text = (Number(time.substr(0, 2)) >= 50 ? "19" : "20");
    text += time;
  } else {
    text = time;
  }
  if (!IsTimeText(text)) return std::nullopt;
  return text;
}

std::string TimeTextOf(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::optional<int64_t> TimeTextSeconds(std::string_view text) {
  if (!IsTimeText(text)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Number(text.substr(0, 4)) - 1900;
  tm.tm_mon = Number(text.substr(4, 2)) - 1;
  tm.tm_mday = Number(text.substr(6, 2));
  tm.tm_hour = Number(text.substr(8, 2));
  tm.tm_min = Number(text.substr(10, 2));
  tm.tm_sec = Number(text.substr(12, 2));
  const std::tm given = tm;
  const std::time_t seconds = ::timegm(&tm);
  // timegm carries a day the month lacks into the next month: such a text
  // names no moment (31 April, 29 February of a common year).
  if (tm.tm_mon != given.tm_mon || tm.tm_mday != given.tm_mday || given.tm_year + 1900 < 1) {
    return std::nullopt;
  }
  return static_cast<int64_t>(seconds);
}

std::optional<std::string> TimeTextPlusHours(std::string_view text, int64_t hours) {
  const std::optional<int64_t> seconds = TimeTextSeconds(text);
  // More hours than years 0001-9999 span cannot give a time text.
  constexpr int64_t kHourLimit = int64_t{10000} * 366 * 24;
  if (!seconds || hours > kHourLimit || hours < -kHourLimit) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(*seconds + hours * 3600);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) {
    return std::nullopt;
  }
  return TimeTextOf(t);
}

std::optional<int> CompareTimeTexts(std::string_view a, std::string_view b) {
  const std::optional<int64_t> first = TimeTextSeconds(a);
  const std::optional<int64_t> second = TimeTextSeconds(b);
  if (!first || !second) return std::nullopt;
  return *first < *second ? -1 : (*first > *second ? 1 : 0);
}

}  // namespace velt::certkit
