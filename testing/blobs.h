// Message blobs as they travel and lie in spools and queues: body |
// envelope | B | A | CRC, built from their parts, also with a trailer no
// sender would write.
#ifndef VELT_TESTING_BLOBS_H_
#define VELT_TESTING_BLOBS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace velt::testing {

// body | envelope | B | A | CRC, with `b` and `a` as the trailer's lengths
// and a CRC that is right for the bytes before it.
std::string Blob(std::string_view body, std::string_view envelope, uint32_t b, uint32_t a);

// A blob whose trailer is right for `body` and `envelope`.
std::string WholeBlob(std::string_view body, std::string_view envelope);

// An envelope as the storage writes it, from `sender` to `recipient`
// (application "app", instance "1", priority 5, no notice); `uuid` is its
// identifier text.
std::string Envelope(const std::string& uuid, const std::string& sender,
                     const std::string& recipient);

}  // namespace velt::testing

#endif  // VELT_TESTING_BLOBS_H_
