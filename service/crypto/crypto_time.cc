/*
 * Parses the library's fixed-width universal-time texts into system-clock points and formats such
 * points as local text. The parser checks every field's range, including month lengths and leap
 * Februaries, before handing the fields to timegm, so a malformed date becomes an empty optional
 * rather than a silently normalised other time.
 */
#include "service/crypto/crypto_time.h"

#include <cstring>
#include <ctime>

namespace velt {
namespace {

// Reads `width` decimal digits starting at `at`; the caller must make sure the text holds them.
// Any non-digit fails, so signs and spaces are refused.
bool ReadNumber(std::string_view text, size_t at, size_t width, int* out) {
  int value = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<SystemTime> CryptoTimeToSystem(std::string_view text) {
  // This length check keeps every ReadNumber call below inside the text.
  if (text.size() < 14) return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!ReadNumber(text, 0, 4, &year) || !ReadNumber(text, 4, 2, &month) ||
      !ReadNumber(text, 6, 2, &day) || !ReadNumber(text, 8, 2, &hour) ||
      !ReadNumber(text, 10, 2, &minute) || !ReadNumber(text, 12, 2, &second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // February gets a 29th day only in a leap year: 2000 is one, 1900 is not.
  const int days_in_month = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  if (day > days_in_month) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as universal time, so the local zone and daylight saving play no part.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string LocalDateTimeText(const std::optional<SystemTime>& t) {
  if (!t) return {};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  // localtime_r fills the caller's tm, so concurrent callers share no static buffer; a failure
  // gives the empty text.
  if (::localtime_r(&seconds, &tm) == nullptr) return {};
  char text[32];
  std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &tm);
  return text;
}

std::string_view FieldText(const char* field, size_t size) {
  const void* end = std::memchr(field, '\0', size);
  return std::string_view(field, end ? static_cast<const char*>(end) - field : size);
}

}  // namespace velt
