/*
 * Tests how a key folder's container file is chosen and read. Choosing ignores files that do not
 * end in ".bin". It takes the only ".bin" file, or the configured name when that name is a bare
 * file name that exists, and throws velt::Error otherwise. Reading returns the file's bytes and
 * refuses files that cannot be a container.
 */
#include "service/crypto/key_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/error.h"
#include "platform/files.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using ::velt::testing::TempDir;

// Files are written with mode 0600, as key containers are.
void Put(const std::string& path, std::string_view bytes) {
  WriteFileAtomically(path, bytes, 0600);
}

TEST(KeyContainerTest, ChoosesOnlyWhatIsUnambiguous) {
  struct Case {
    std::vector<std::string> files;
    std::string configured;
    std::string chosen;  // "" none, "!" refused
  };
  // An empty chosen value means no container was found, with an empty result. Otherwise the result
  // is the full path in the folder. A configured name is refused when it is absent or contains a
  // directory part.
  const Case cases[] = {
      {{}, "", ""},
      {{"notes.txt"}, "", ""},
      {{"a.bin"}, "", "a.bin"},
      {{"a.bin", "b.bin"}, "", "!"},  // which key signs must not depend on listing order
      {{"a.bin", "b.bin"}, "b.bin", "b.bin"},
      {{"a.bin"}, "c.bin", "!"},
      {{"a.bin"}, "../a.bin", "!"},
      {{"a.bin"}, "sub/a.bin", "!"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& f : c.files) Put(dir / f, "key");
    const std::string where = c.configured + " among " + std::to_string(c.files.size());
    if (c.chosen == "!") {
      // The folder is passed with a trailing "/" here and without one below; both forms are
      // accepted.
      EXPECT_THROW(ChooseKeyContainer(dir.path() + "/", c.configured), Error) << where;
    } else {
      EXPECT_EQ(ChooseKeyContainer(dir.path() + "/", c.configured),
                c.chosen.empty() ? "" : dir / c.chosen)
          << where;
    }
  }
}

TEST(KeyContainerTest, TheRefusalNamesEveryCandidate) {
  TempDir dir;
  Put(dir / "one.bin", "k");
  Put(dir / "two.bin", "k");
  try {
    ChooseKeyContainer(dir.path(), "");
    FAIL() << "two containers were accepted";
  } catch (const Error& e) {
    // The candidates appear joined by ", " in the order one.bin, two.bin.
    EXPECT_NE(std::string(e.what()).find("one.bin, two.bin"), std::string::npos) << e.what();
  }
}

TEST(KeyContainerTest, ReadsTheBytesAndRefusesWhatCannotBeAContainer) {
  TempDir dir;
  // The string is built with an explicit length of 4 so the embedded zero byte is kept, and it
  // must come back intact.
  Put(dir / "k.bin", std::string("\x01\x02\x00\x03", 4));
  const cryptprov::SecureBytes bytes = ReadKeyContainer(dir / "k.bin");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{1, 2, 0, 3}));

  // A 1 MiB file is refused, and so are a directory with a ".bin" name and a missing file.
  Put(dir / "big.bin", std::string(1 << 20, 'x'));
  EXPECT_THROW(ReadKeyContainer(dir / "big.bin"), Error);
  ASSERT_EQ(::mkdir((dir / "d.bin").c_str(), 0700), 0);
  EXPECT_THROW(ReadKeyContainer(dir / "d.bin"), Error);
  EXPECT_THROW(ReadKeyContainer(dir / "missing.bin"), Error);
}

}  // namespace
}  // namespace velt
