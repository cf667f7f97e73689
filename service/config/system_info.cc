/*
 * Reports version, operating system and time zone details and copies a directory's files; each
 * function stands alone, with no shared state.
 */
#include "service/config/system_info.h"

#include <sys/utsname.h>

#include <ctime>
#include <filesystem>

#include "platform/error.h"
#include "platform/files.h"

namespace velt {

std::string GetProgramVersion() {
  return std::to_string(VELT_VERSION_MAJOR) + "." + std::to_string(VELT_VERSION_MINOR) + "." +
         std::to_string(VELT_VERSION_PATCH) + "." + std::to_string(VELT_VERSION_TWEAK);
}

// Always 0, the first entry of OSKindName's table.
int GetOSKind() { return 0; }

std::string OSKindName(int code) {
  static constexpr const char* kNames[] = {"Неопределено", "WINDOWS_95",  "WINDOWS_NT351",
                                           "WINDOWS_98",   "WINDOWS_NT4", "WINDOWS_ME",
                                           "WINDOWS_2000", "WINDOWS_XP",  "WINDOWS_NETSRV"};
  // Folds any int, negative ones included, into 0..127: -128 gives 0 and 130 gives 2; only 0..8
  // have a name, and anything else gives "".
  int index = ((code % 128) + 128) % 128;
  return index < 9 ? kNames[index] : "";
}

std::string GetServicePack() {
  struct utsname u;
  // Empty when uname fails; otherwise the system name and release.
  if (::uname(&u) != 0) return {};
  return std::string(u.sysname) + " " + u.release;
}

int TimeZoneHoursFromBias(int bias_minutes, int daylight_bias_minutes) {
  // Bias is minutes west of UTC. For UTC+1 with daylight time, a bias of -60 and a daylight bias
  // of -60 give 2. Division truncates, so UTC+5:30 gives 5.
  return -(bias_minutes + daylight_bias_minutes) / 60;
}

int GetTimeZoneHours() {
  // Look at January and July of this year: the one without daylight time
  // gives the standard offset, the other (if it differs) the daylight one.
  time_t now = ::time(nullptr);
  struct tm today = {};
  localtime_r(&now, &today);
  long standard = 0, daylight = 0;
  bool has_standard = false, has_daylight = false;
  for (int month : {0, 6}) {
    struct tm probe = {};
    probe.tm_year = today.tm_year;
    probe.tm_mon = month;
    probe.tm_mday = 15;
    probe.tm_hour = 12;
    probe.tm_isdst = -1;
    time_t t = mktime(&probe);
    struct tm local = {};
    localtime_r(&t, &local);
    if (local.tm_isdst > 0) {
      daylight = local.tm_gmtoff;
      has_daylight = true;
    } else {
      standard = local.tm_gmtoff;
      has_standard = true;
    }
  }
  if (!has_standard) standard = daylight - 3600;  // a zone always on daylight time
  int bias = static_cast<int>(-standard / 60);
  // Both biases negate tm_gmtoff (seconds east of UTC) into minutes west; the result is the
  // daylight offset whenever the zone has one, whatever today's date.
  int daylight_bias = has_daylight ? static_cast<int>(-(daylight - standard) / 60) : 0;
  return TimeZoneHoursFromBias(bias, daylight_bias);
}

int CopyDirectoryFiles(const std::string& source, const std::string& target) {
  namespace fs = std::filesystem;
  std::string from = ToSlashes(source), to = ToSlashes(target);
  if (!DirectoryExists(from)) return 0;
  MakeDirectories(to);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    // Subdirectories are skipped, not copied.
    if (entry.is_directory()) continue;
    fs::path dest = fs::path(to) / entry.path().filename();
    if (!fs::copy_file(entry.path(), dest, fs::copy_options::overwrite_existing, ec))
      throw ErrnoError(ec.value(), "cannot copy " + entry.path().string() + " to", dest.string());
  }
  if (ec) throw ErrnoError(ec.value(), "cannot list directory", from);
  // Every path that does not throw returns 0, including a missing source.
  return 0;
}

}  // namespace velt
