// The fuzz harness of the message object (fuzz/message_blob_fuzz.cc, with
// its invariants) run in every test run beyond its corpus: over seeded
// mutations of a valid blob, and over blobs that are all trailer. Most
// mutations have the harness fix the CRC so that they reach the length
// check and the envelope parser instead of stopping at the CRC. A broken
// invariant traps with its condition on stderr (testing/fuzz_check.h); the
// printed seed replays the run.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "storage/internal/message_blob.h"
#include "storage/internal/message_object.h"
#include "testing/random.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velt {
namespace {

// Runs the harness over `blob`, its CRC fixed first when `fix_crc` is set.
void Harness(const std::vector<uint8_t>& blob, bool fix_crc) {
  std::vector<uint8_t> input = {static_cast<uint8_t>(fix_crc ? 1 : 0)};
  input.insert(input.end(), blob.begin(), blob.end());
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

std::vector<uint8_t> ValidBlob() {
  ComPtr<TVELTMessage> m = MakeComObject<TVELTMessage>();
  ComPtr<IVELTMessageAttr> attr;
  m->GetMessageAttr(attr.Put());
  attr->SetMsgSender({"Кузнецов", "App", "1"});
  attr->AddMsgTrace("DS-1");
  m->SetMessageAttr(attr.get());
  const std::vector<uint8_t> body = {'b', 'o', 'd', 'y'};
  m->SetMessageBody(body.data(), 4);
  return std::vector<uint8_t>(m->blob().bytes().begin(), m->blob().bytes().end());
}

TEST(AMessageUnderMutation, RefusesOrReadsEveryMutationSafely) {
  const std::vector<uint8_t> valid = ValidBlob();
  std::mt19937 rng(testing::TestSeed(20240131));
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> blob = valid;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % blob.size();
      switch (rng() % 5) {
        case 0:  // flip a byte
          blob[at] ^= static_cast<uint8_t>(1 + rng() % 255);
          break;
        case 1:  // truncate
          blob.resize(at);
          break;
        case 2:  // one of the trailer's length bytes
          if (blob.size() >= kBlobTrailerSize) {
            blob[blob.size() - kBlobTrailerSize + rng() % 8] = static_cast<uint8_t>(rng());
          }
          break;
        case 3:  // insert a byte
          blob.insert(blob.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
          break;
        default:  // a markup character somewhere in the envelope
          blob[at] = static_cast<uint8_t>("<>&\"/=\x98?!"[rng() % 10]);
          break;
      }
      if (blob.empty()) break;
    }
    Harness(blob, rng() % 4 != 0);
  }
}

TEST(AMessageUnderMutation, HandlesTrailersOnly) {
  for (size_t n = 0; n <= kBlobTrailerSize + 1; ++n) {
    Harness(std::vector<uint8_t>(n, 0xFF), true);
    Harness(std::vector<uint8_t>(n, 0), true);
  }
}

}  // namespace
}  // namespace velt
