// Fuzz harness of the identification document the node sends: FromText over
// any bytes, then every getter on the parsed document.
//
// Invariants for any input:
//   - FromText returns 0, or a non-zero code with a non-empty error_text();
//   - on success every getter either returns bytes or throws velt::Error
//     (missing element); nothing else escapes;
//   - a parsed document written with ToText (when every character fits
//     Windows-1251; otherwise velt::Error) parses again, and its getters give
//     the same bytes: what we read is what we would send.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "service/protocol/identity_info.h"
#include "testing/fuzz_check.h"

namespace {

using Getter = std::vector<uint8_t> (velt::TIdentityInfo::*)() const;
constexpr Getter kGetters[] = {
    &velt::TIdentityInfo::GetNodeCryptCert,  &velt::TIdentityInfo::GetNodeSignCert,
    &velt::TIdentityInfo::GetNodeCRL,        &velt::TIdentityInfo::GetClientCryptCert,
    &velt::TIdentityInfo::GetClientSignCert, &velt::TIdentityInfo::GetClientCRL,
};

// nullopt when the getter reports a missing element.
std::vector<std::optional<std::vector<uint8_t>>> ReadAll(const velt::TIdentityInfo& info) {
  std::vector<std::optional<std::vector<uint8_t>>> out;
  for (Getter g : kGetters) {
    try {
      out.push_back((info.*g)());
    } catch (const velt::Error& e) {
      VELT_FUZZ_CHECK(e.code() != 0);
      out.push_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velt::TIdentityInfo info;
  const int rc = info.FromText(std::span<const uint8_t>(data, size));
  if (rc != 0) {
    VELT_FUZZ_CHECK(!info.error_text().empty());
    return 0;
  }
  VELT_FUZZ_CHECK(info.error_text().empty());
  const auto values = ReadAll(info);
  (void)info.ToUtf8();

  std::string text;
  try {
    text = info.ToText();
  } catch (const velt::Error& e) {
    VELT_FUZZ_CHECK(e.code() != 0);
    return 0;  // a character Windows-1251 cannot carry: never sent
  }
  velt::TIdentityInfo again;
  const int again_rc = again.FromText(text);
  if (again_rc != 0) std::fprintf(stderr, "reparse: %s\n", again.error_text().c_str());
  VELT_FUZZ_CHECK(again_rc == 0);
  VELT_FUZZ_CHECK(ReadAll(again) == values);
  return 0;
}
