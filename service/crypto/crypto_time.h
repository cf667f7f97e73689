// Dates of the PKI client: 16-byte texts whose first 14 characters are
// "yyyymmddhhnnss" in universal time.
#ifndef VELT_SERVICE_CRYPTO_CRYPTO_TIME_H_
#define VELT_SERVICE_CRYPTO_CRYPTO_TIME_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/time_text.h"

namespace velt {

// The point in time of `text` (only its first 14 characters are read),
// or nothing when they are not a valid date and time.
std::optional<SystemTime> CryptoTimeToSystem(std::string_view text);

// "dd.mm.yyyy hh:nn:ss" in local time (logs and status texts); empty for
// the zero date.
std::string LocalDateTimeText(const std::optional<SystemTime>& t);

// The zero-terminated text in a fixed field of `size` bytes (the whole field
// when it holds no terminator).
std::string_view FieldText(const char* field, size_t size);

}  // namespace velt

#endif  // VELT_SERVICE_CRYPTO_CRYPTO_TIME_H_
