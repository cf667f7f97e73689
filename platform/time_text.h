// Time as the system writes it: local "yyyymmddhhnnss" (14 digits) in
// envelopes, traces and confirmations, and universal "yyyymmddhhnnssZ" in
// the crypto libraries. Thread-safe (localtime_r/gmtime_r).
#ifndef VELT_PLATFORM_TIME_TEXT_H_
#define VELT_PLATFORM_TIME_TEXT_H_

#include <chrono>
#include <string>

namespace velt {

using SystemTime = std::chrono::system_clock::time_point;

// "yyyymmddhhnnss" in local time.
std::string LocalTimeText(SystemTime t = std::chrono::system_clock::now());
// "yyyymmddhhnnssZ" in universal time.
std::string UtcTimeText(SystemTime t = std::chrono::system_clock::now());
// "yyyymmdd" of the local date (daily file names).
std::string LocalDateText(SystemTime t);
// "hh:nn:ss:zzz" of the local time (log lines).
std::string LocalClockText(SystemTime t);

}  // namespace velt

#endif  // VELT_PLATFORM_TIME_TEXT_H_
