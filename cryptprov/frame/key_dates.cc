// Creation dates of key pairs: stored as local time text, reported as
// universal time (key parameters 60 and 61).
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cryptprov/frame/frame_internal.h"

namespace velt::cryptprov {

namespace {

// The fields of a YYYYMMDDhhmmss text; false when it is not 14 digits.
bool ParseDate(std::string_view text, std::tm& tm) {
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
  tm = std::tm{};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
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

// Seconds east of Greenwich of the machine's zone at the instant t.
long OffsetAt(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

}  // namespace

std::string UniversalDateText(std::string_view local_date) {
  std::tm fields{};
  if (!ParseDate(local_date, fields)) Fail(NTE_BAD_KEY_STATE, "bad stored date");
  // The local clock reading as if it were universal time; the instant is
  // that minus the zone's offset in force then. The offset comes from the
  // zone's rules for that date, so a zone that kept summer time once but
  // not now (or changed its standard offset) is read right. Offsets change
  // at most once a day: the ones a day before and after are the candidates.
  tzset();
  const time_t reading = timegm(&fields);
  long chosen = 0;
  bool found = false;
  for (const time_t probe : {reading - 86400, reading, reading + 86400}) {
    const long offset = OffsetAt(probe);
    const time_t instant = reading - offset;
    // A reading the clock showed twice (the hour after summer time ends)
    // is taken at its first showing, the larger offset.
    if (OffsetAt(instant) == offset && (!found || offset > chosen)) {
      chosen = offset;
      found = true;
    }
  }
  if (!found) {
    // A reading the clock skipped (the hour summer time begins with) is
    // read with the offset after the change, the larger one.
    chosen = std::max(OffsetAt(reading - 86400), OffsetAt(reading + 86400));
  }
  return FormatDate(reading - chosen);
}

}  // namespace velt::cryptprov
