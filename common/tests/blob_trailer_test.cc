#include "common/blob_trailer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

// The body "hello" without envelope, as storage/FORMAT.md shows it.
const std::vector<uint8_t> kHello = {0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x00, 0x00, 0x00, 0x05,
                                     0x00, 0x00, 0x00, 0x00, 0x9A, 0x7C, 0x0B, 0xCD};

TEST(ABlobTrailer, ReadsAndWritesTheThreeBigEndianWords) {
  BlobTrailer t = ReadBlobTrailer(kHello);
  EXPECT_EQ(t.body_size, 5u);
  EXPECT_EQ(t.envelope_size, 0u);
  EXPECT_EQ(t.crc, 0x9A7C0BCDu);
  std::vector<uint8_t> written(kHello.begin(), kHello.begin() + 5);
  written.resize(kHello.size());
  WriteBlobTrailer(t, std::span<uint8_t, kBlobTrailerSize>(written.data() + 5, kBlobTrailerSize));
  EXPECT_EQ(written, kHello);
}

TEST(ABlobFile, EndsWithItsCrcOnlyWhenWholeAndLongEnough) {
  std::vector<uint8_t> flipped = kHello;
  flipped[2] ^= 0x01;
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    uint64_t size;  // of the blob the caller expects
    bool whole;
  } cases[] = {
      {"the example blob", kHello, kHello.size(), true},
      {"one byte changed", flipped, flipped.size(), false},
      {"shorter than a trailer", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 11, false},
      {"a blob that ends before the file does", kHello, kHello.size() - 1, false},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileAtomically(dir / "blob", c.file);
    UniqueFd file = UniqueFd::Open(dir / "blob", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(file);
    EXPECT_EQ(FileEndsWithItsCrc(file, c.size, dir / "blob"), c.whole);
  }
}

TEST(ABlobFile, ShorterThanTheBlobExpectedIsAnErrorNamingTheFile) {
  testing::TempDir dir;
  WriteFileAtomically(dir / "blob", kHello);
  UniqueFd file = UniqueFd::Open(dir / "blob", O_RDONLY | O_CLOEXEC);
  try {
    FileEndsWithItsCrc(file, kHello.size() + 1, dir / "blob");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), EIO);
    EXPECT_EQ(std::string(e.what()), "file shorter than expected: " + dir / "blob");
  }
}

}  // namespace
}  // namespace velt
