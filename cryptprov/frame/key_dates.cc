// Creation dates of key pairs: stored as local time text, reported as
// universal time (key parameters 60 and 61).
#include <cstdio>
#include <ctime>

#include "cryptprov/frame/frame_internal.h"

namespace velt::cryptprov {

namespace {

// Seconds of a YYYYMMDDhhmmss text read as if it were universal time; false
// when it is not 14 digits.
bool ParseDate(std::string_view text, time_t& out) {
  if (text.size() < 14) return false;
  int v[6];
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    v[i] = 0;
    for (int j = 0; j < widths[i]; ++j, ++pos) {
      const char c = text[pos];
      if (c < '0' || c > '9') return false;
      v[i] = v[i] * 10 + (c - '0');
    }
  }
  std::tm tm{};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  out = timegm(&tm);
  return true;
}

std::string FormatDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The last Sunday of the month `month` (1-based, a 31-day month) of `year` at
// `hour`: day 31 moved back by its weekday.
time_t LastSunday(int year, int month, int hour) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = 31;
  tm.tm_hour = hour;
  time_t t = timegm(&tm);
  std::tm check{};
  gmtime_r(&t, &check);
  return t - static_cast<time_t>(check.tm_wday) * 86400;
}

}  // namespace

std::string UniversalDateText(std::string_view local_date) {
  time_t local = 0;
  if (!ParseDate(local_date, local)) Fail(NTE_BAD_KEY_STATE, "bad stored date");
  tzset();
  // `timezone` is the standard offset west of Greenwich, `daylight` whether
  // the zone knows summer time.
  time_t utc = local + timezone;
  if (daylight != 0) {
    std::tm tm{};
    gmtime_r(&local, &tm);
    const int year = tm.tm_year + 1900;
    if (local >= LastSunday(year, 3, 2) && local < LastSunday(year, 10, 3)) utc -= 3600;
  }
  return FormatDate(utc);
}

}  // namespace velt::cryptprov
