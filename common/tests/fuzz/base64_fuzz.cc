// Fuzz harness of the lenient base64 decoder (certificates and revocation
// lists arrive as base64 text from the node) and of the encoder.
//
// Invariants for any text:
//   - decoding never throws, and gives floor(6n/8) bytes for the n alphabet
//     characters in the text (a lone trailing symbol gives nothing);
//   - the encoding of the decoded bytes is one line of the alphabet padded
//     with "=" to 4*ceil(len/3) characters, and decodes to the same bytes;
//   - any bytes (the input taken as binary) survive encode then decode.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "testing/fuzz_check.h"

namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> decoded;
  try {
    decoded = velt::Base64Decode(text);
  } catch (...) {
    VELT_FUZZ_CHECK(false);  // the decoder never fails
  }
  const size_t symbols = static_cast<size_t>(std::count_if(text.begin(), text.end(), InAlphabet));
  VELT_FUZZ_CHECK(decoded.size() == symbols * 6 / 8);

  const std::string encoded = velt::Base64Encode(decoded);
  VELT_FUZZ_CHECK(encoded.size() == (decoded.size() + 2) / 3 * 4);
  const size_t padding = (3 - decoded.size() % 3) % 3;
  VELT_FUZZ_CHECK(
      std::all_of(encoded.begin(), encoded.end() - static_cast<long>(padding), InAlphabet));
  VELT_FUZZ_CHECK(std::all_of(encoded.end() - static_cast<long>(padding), encoded.end(),
                              [](char c) { return c == '='; }));
  VELT_FUZZ_CHECK(velt::Base64Decode(encoded) == decoded);

  const std::span<const uint8_t> bytes(data, size);
  const std::vector<uint8_t> round_trip = velt::Base64Decode(velt::Base64Encode(bytes));
  VELT_FUZZ_CHECK(std::equal(round_trip.begin(), round_trip.end(), bytes.begin(), bytes.end()));
  return 0;
}
