/*
 * Formats a system_clock time point as fixed-width digit strings, in local time through
 * localtime_r or in universal time through gmtime_r, then snprintf. struct tm counts years from
 * 1900 and months from 0, so each format adds 1900 and 1. Fractions of a second are dropped,
 * except in LocalClockText, which appends milliseconds.
 */
#include "platform/time_text.h"

#include <cstdio>
#include <ctime>

namespace velt {
namespace {

struct tm Local(SystemTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm_value = {};
  localtime_r(&secs, &tm_value);
  return tm_value;
}

}  // namespace

std::string LocalTimeText(SystemTime t) {
  struct tm v = Local(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", v.tm_year + 1900, v.tm_mon + 1,
                v.tm_mday, v.tm_hour, v.tm_min, v.tm_sec);
  return buf;
}

std::string UtcTimeText(SystemTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm v = {};
  gmtime_r(&secs, &v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", v.tm_year + 1900, v.tm_mon + 1,
                v.tm_mday, v.tm_hour, v.tm_min, v.tm_sec);
  return buf;
}

std::string LocalDateText(SystemTime t) {
  struct tm v = Local(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", v.tm_year + 1900, v.tm_mon + 1, v.tm_mday);
  return buf;
}

std::string LocalClockText(SystemTime t) {
  struct tm v = Local(t);
  // Before 1970 the count is negative and so is its remainder; adding 1000 brings it into 0..999,
  // so -1 ms prints as 999.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%03d", v.tm_hour, v.tm_min, v.tm_sec,
                static_cast<int>(ms));
  return buf;
}

}  // namespace velt
