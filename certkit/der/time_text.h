// Universal time texts "YYYYMMDDhhmmssZ": what the certificate and CRL
// readers hand back for a Time, what the store keeps as validity bounds and
// compares. Only this one form is a time text, so that two time texts
// compare as times when they compare as bytes. Stateless; thread-safe.
#ifndef VELT_CERTKIT_DER_TIME_TEXT_H_
#define VELT_CERTKIT_DER_TIME_TEXT_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velt::certkit {

inline constexpr size_t kTimeTextLength = 15;

// The 15-character text of a Time's content: UTCTime "YYMMDDhhmmssZ" with
// the century RFC 5280 4.1.2.5.1 gives it (19YY for YY >= 50, else 20YY),
// GeneralizedTime "YYYYMMDDhhmmssZ" as it stands. Anything else (other
// lengths, fractions, offsets, a field out of its range) gives nullopt.
std::optional<std::string> UniversalTimeText(std::string_view time);

// True when `text` is "YYYYMMDDhhmmssZ" with every field in its range.
bool IsTimeText(std::string_view text);

// The time text of `t` (seconds since the epoch, UTC).
std::string TimeTextOf(std::time_t t);

// Arithmetic and order go through timegm/gmtime_r, so month ends, leap
// days and year ends carry as the Gregorian calendar does.

// Seconds since 1970-01-01 of a time text naming a real moment (a day the
// month has, hour < 24, minute and second < 60); nullopt for anything else.
std::optional<int64_t> TimeTextSeconds(std::string_view text);

// `text` plus `hours` (may be negative); nullopt when `text` is not a time
// text or the result leaves the years 0001-9999.
std::optional<std::string> TimeTextPlusHours(std::string_view text, int64_t hours);

// Negative, zero or positive as `a` is before, at or after `b`; nullopt
// when either is not a time text.
std::optional<int> CompareTimeTexts(std::string_view a, std::string_view b);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_DER_TIME_TEXT_H_
