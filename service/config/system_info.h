// Small queries about the program and the machine that the identification
// document and the options report: version, OS kind, kernel release, time
// zone, plus the directory copy used when certificates change. Stateless,
// thread-safe.
#ifndef VELT_SERVICE_CONFIG_SYSTEM_INFO_H_
#define VELT_SERVICE_CONFIG_SYSTEM_INFO_H_

#include <string>

namespace velt {

// "major.minor.patch.tweak" of the build.
std::string GetProgramVersion();

// OS kind code: Linux is the "any other case" of the table, 0.
int GetOSKind();
// Text of an OS kind code (taken modulo 128); "" for codes not in the table.
std::string OSKindName(int code);

// Kernel name and release ("Linux 6.1.0-18-amd64"); empty when uname fails.
std::string GetServicePack();

// -(bias + daylight_bias) / 60, truncating toward zero. Biases are in minutes
// with the Windows sign (UTC = local + bias).
int TimeZoneHoursFromBias(int bias_minutes, int daylight_bias_minutes);
// The local zone's hours from the tz database: the daylight offset counts
// whenever the zone has daylight time at all, as the original query did.
int GetTimeZoneHours();

// Copies every entry of `source` that is not a directory into `target`
// (created when missing), overwriting. Returns 0 and does nothing when
// `source` does not exist. Throws velt::Error when a copy fails.
int CopyDirectoryFiles(const std::string& source, const std::string& target);

}  // namespace velt

#endif  // VELT_SERVICE_CONFIG_SYSTEM_INFO_H_
