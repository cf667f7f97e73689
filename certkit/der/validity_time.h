// Validity times: the 15-character "YYYYMMDDhhmmssZ" texts in which the
// library keeps the dates of certificates, CRLs and store entries, read and
// compared as moments rather than as text.
//
// A Time of a certificate or CRL is UTCTime (YYMMDDhhmmssZ) or
// GeneralizedTime (YYYYMMDDhhmmssZ); RFC 5280 4.1.2.5 gives UTCTime its
// century: 19YY for YY >= 50, 20YY below. Arithmetic goes through
// timegm/gmtime_r, so month ends, leap days and year ends carry as the
// Gregorian calendar does. Stateless and thread-safe.
#ifndef VELT_CERTKIT_DER_VALIDITY_TIME_H_
#define VELT_CERTKIT_DER_VALIDITY_TIME_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velt::certkit {

inline constexpr size_t kTimeTextLength = 15;

// Seconds since 1970-01-01 of a text of exactly 14 digits and 'Z' naming a
// real moment (month 1-12, a day the month has, hour < 24, minute and
// second < 60); nullopt for anything else.
std::optional<int64_t> TimeTextSeconds(std::string_view text);

// The text of a moment; nullopt outside the years 0001-9999.
std::optional<std::string> SecondsTimeText(int64_t seconds);

// The text of a Time as encoded: UTCTime with its RFC 5280 century,
// GeneralizedTime as it stands; empty when it is neither form or names no
// real moment.
std::string TimeTextOf(std::string_view encoded);

// `text` plus `hours` (may be negative); nullopt when `text` is not a time
// text or the result leaves the years 0001-9999.
std::optional<std::string> TimeTextPlusHours(std::string_view text, int64_t hours);

// Negative, zero or positive as `a` is before, at or after `b`; nullopt
// when either is not a time text.
std::optional<int> CompareTimeTexts(std::string_view a, std::string_view b);

// Now, as a time text.
std::string NowTimeText();

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_DER_VALIDITY_TIME_H_
