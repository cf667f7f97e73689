// What every stream cipher of the provider shares: an output buffer of
// another length than the input is refused before a byte is written, and the
// refused call leaves the cipher where it was.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "cryptprov/algorithms/karst_cipher.h"
#include "cryptprov/algorithms/tg28147.h"
#include "cryptprov/tests/test_util.h"
#include "platform/error.h"

namespace velt::cryptprov {
namespace {

using testing::Hex;
using testing::RandomBytes;

// Encrypt or decrypt of one cipher, by name.
struct Cipher {
  const char* name;
  std::function<std::unique_ptr<StreamCipher>(const std::vector<uint8_t>&,
                                              const std::vector<uint8_t>&)>
      make;
};

// Gost28147Cfb is not a StreamCipher; it is reached through the CALG_TG28147
// cipher, which runs it directly.
const Cipher kCiphers[] = {
    {"CALG_CRKARST",
     [](const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv) {
       return std::make_unique<KarstCipher>(std::span<const uint8_t, 64>(key.data(), 64),
                                            std::span<const uint8_t, 8>(iv.data(), 8));
     }},
    {"CALG_TG28147",
     [](const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv) {
       return std::make_unique<Tg28147Cipher>(std::span<const uint8_t, 64>(key.data(), 64),
                                              std::span<const uint8_t, 8>(iv.data(), 8));
     }},
};

TEST(StreamCipher, RefusesAnOutputOfAnotherLengthAndKeepsItsPlace) {
  std::mt19937_64 rng(testing::TestSeed(55));
  const auto key = RandomBytes(rng, 64), iv = RandomBytes(rng, 8);
  const auto data = RandomBytes(rng, 21);
  struct Case {
    const char* why;
    size_t in, out;
  };
  const Case cases[] = {
      {"output one byte short", 21, 20},
      {"output empty", 21, 0},
      {"output longer than the input", 13, 21},
  };
  for (const Cipher& cipher : kCiphers) {
    SCOPED_TRACE(cipher.name);
    for (bool encrypt : {true, false}) {
      auto reference = cipher.make(key, iv);
      std::vector<uint8_t> expected(data.size());
      reference->Encrypt(std::span(data).first(3), std::span(expected).first(3));
      reference->Encrypt(std::span(data).subspan(3), std::span(expected).subspan(3));
      if (!encrypt) {
        reference = cipher.make(key, iv);
        reference->Decrypt(std::span(data).first(3), std::span(expected).first(3));
        reference->Decrypt(std::span(data).subspan(3), std::span(expected).subspan(3));
      }
      for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto subject = cipher.make(key, iv);
        std::vector<uint8_t> out(data.size());
        // Three bytes first, so a block is open when the bad call comes.
        if (encrypt) {
          subject->Encrypt(std::span(data).first(3), std::span(out).first(3));
        } else {
          subject->Decrypt(std::span(data).first(3), std::span(out).first(3));
        }
        // A buffer of exactly the wrong size, so that any write past it is
        // seen by the address sanitizer.
        std::vector<uint8_t> bad(c.out, 0xEE);
        try {
          if (encrypt) {
            subject->Encrypt(std::span(data).subspan(3, c.in - 3), bad);
          } else {
            subject->Decrypt(std::span(data).subspan(3, c.in - 3), bad);
          }
          ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
          EXPECT_EQ(e.code(), kBadLength);
        }
        EXPECT_EQ(Hex(bad), Hex(std::vector<uint8_t>(c.out, 0xEE)));
        if (encrypt) {
          subject->Encrypt(std::span(data).subspan(3), std::span(out).subspan(3));
        } else {
          subject->Decrypt(std::span(data).subspan(3), std::span(out).subspan(3));
        }
        EXPECT_EQ(Hex(out), Hex(expected));
      }
    }
  }
}

}  // namespace
}  // namespace velt::cryptprov
