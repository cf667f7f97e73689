#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testing/random.h"

namespace velt {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Vector {
  const char* plain;
  const char* encoded;
};

// RFC 4648 section 10.
constexpr Vector kRfc4648Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
  for (const auto& v : kRfc4648Vectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(Base64Encode(Bytes(v.plain)), v.encoded);
    EXPECT_EQ(Base64Decode(v.encoded), Bytes(v.plain));
  }
}

TEST(Base64, EncodesOneUnbrokenLine) {
  std::vector<uint8_t> data(1000, 0xA5);
  std::string text = Base64Encode(data);
  EXPECT_EQ(text.size(), 1336u);
  EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
}

TEST(Base64, SkipsEveryCharacterOutsideTheAlphabet) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy", "CR LF line break"},
      {"Zm9vYmFy\n", "trailing line feed"},
      {" Zm 9v Ym Fy ", "spaces"},
      {"Zm9v\tYm\x01"
       "Fy",
       "tab and a control character"},
      {"Zm9vYmFy====", "excess padding"},
      {"Zm9v\xD0\x96"
       "YmFy",
       "non-ASCII bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Base64Decode(c.text), Bytes("foobar"));
  }
}

TEST(Base64, DecodesWrappedTextLikeTheUnbrokenLine) {
  std::mt19937 rng(testing::TestSeed(7));
  std::vector<uint8_t> data = testing::RandomBytes(rng, 3001);
  std::string line = Base64Encode(data);
  std::string wrapped;
  for (size_t i = 0; i < line.size(); i += 76) wrapped += line.substr(i, 76) + "\r\n";
  EXPECT_EQ(Base64Decode(line), data);
  EXPECT_EQ(Base64Decode(wrapped), data);
}

TEST(Base64, RoundTripsEveryLengthModuloThree) {
  std::mt19937 rng(testing::TestSeed(11));
  for (size_t n = 0; n < 64; ++n) {
    std::vector<uint8_t> data = testing::RandomBytes(rng, n);
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << n;
  }
}

TEST(Base64, DropsALoneTrailingSymbol) {
  // Six bits cannot make a byte.
  EXPECT_EQ(Base64Decode("Zm9vY"), Bytes("foo"));
}

}  // namespace
}  // namespace velt
