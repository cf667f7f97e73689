/*
 * Tests the mapping between store entry names and files of the store folder. MapEntryName turns
 * name text into a file name under the base "certs", EntryValuesOfFile and EntryNameText read
 * files back, and IsValidBaseName checks bases. Each table case carries a reason that SCOPED_TRACE
 * shows on failure.
 */
#include "certkit/directory/entry_name.h"

#include <gtest/gtest.h>

#include <string>

namespace velt::certkit::ldap {
namespace {

using namespace std::string_literals;

struct NameCase {
  const char* why;
  std::string name;
  const char* file;  // nullptr: refused (invalidDNSyntax)
};

TEST(EntryName, MapsNamesToFilesOfTheStoreFolder) {
  // The expected file is the base, then the values in C, O, CN order joined by dots, whatever
  // order the name uses. A byte outside 0-9, A-Z and a-z becomes '#' plus two upper-case hex
  // digits, so blank 0x20 in "Desk 1" gives "Desk#201".
  const NameCase cases[] = {
      {"the root", "", "certs"},
      {"country", "C=KZ", "certs.KZ"},
      {"organisation", "C=KZ;O=Bank", "certs.KZ.Bank"},
      {"blank in a value is escaped", "C=KZ;O=Bank;CN=Desk 1", "certs.KZ.Bank.Desk#201"},
      {"blanks and key case do not matter", "C = KZ ; O = Bank", "certs.KZ.Bank"},
      {"lower-case keys", "c=KZ;o=Bank", "certs.KZ.Bank"},
      {"comma separates too", "c=KZ,o=Bank", "certs.KZ.Bank"},
      {"parts in another order", "CN=Desk;O=Bank;C=KZ", "certs.KZ.Bank.Desk"},
      {"trailing separator and blanks dropped", "C=KZ;O=Bank; ;", "certs.KZ.Bank"},
      {"tab and CR in a key", "C\t=KZ;O\r=Bank", "certs.KZ.Bank"},
      {"high bytes escaped", "C=KZ;O=\xC1\xE0\xED\xEA", "certs.KZ.#C1#E0#ED#EA"},
      {"an organisational unit is refused", "C=KZ;OU=Dept", nullptr},
      {"an unknown key is refused", "C=KZ;XX=1", nullptr},
      {"a part without '='", "C=KZ;Bank", nullptr},
      {"more than three parts", "C=KZ;O=Bank;CN=a;CN=b", nullptr},
      {"a key twice", "C=KZ;C=RU", nullptr},
      {"two parts without C", "O=Bank;CN=Desk", nullptr},
      {"one part without C", "O=Bank", nullptr},
      {"an empty value", "C=KZ;O=", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto path = MapEntryName("certs", c.name);
    // A null expected file means MapEntryName must give no path at all.
    if (c.file == nullptr) {
      EXPECT_FALSE(path);
    } else {
      ASSERT_TRUE(path);
      EXPECT_EQ(path->file_name, c.file);
    }
  }
}

// Whatever a value holds, the file name stays one plain name in the store's
// folder: only 0-9, A-Z, a-z, '#' and the dots between the parts.
TEST(EntryName, KeepsEveryNameInsideTheStoreFolder) {
  // '.' maps to #2E and '/' to #2F, so no value can put a path separator or ".." into the file
  // name.
  const NameCase cases[] = {
      {"a slash", "C=KZ;O=../../etc;CN=passwd", "certs.KZ.#2E#2E#2F#2E#2E#2Fetc.passwd"},
      {"dot-dot alone", "C=..", "certs.#2E#2E"},
      {"a dot", "C=KZ;O=a.b", "certs.KZ.a#2Eb"},
      {"an absolute path", "C=/etc", "certs.#2Fetc"},
      {"a NUL byte", "C=KZ;O=a\0b"s, "certs.KZ.a#00b"},
      {"a control character", "C=KZ;O=a\x1b[0m", "certs.KZ.a#1B#5B0m"},
      {"a backslash", "C=KZ;O=a\\b", "certs.KZ.a#5Cb"},
      {"a hash sign", "C=KZ;O=#41", "certs.KZ.#2341"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto path = MapEntryName("certs", c.name);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->file_name, c.file);
    // Besides the exact name, each result is checked directly for a slash, "..", or a NUL byte.
    EXPECT_EQ(path->file_name.find('/'), std::string::npos);
    EXPECT_EQ(path->file_name.find(".."), std::string::npos);
    EXPECT_EQ(path->file_name.find('\0'), std::string::npos);
  }
  // Each '/' takes three characters, so 100 of them plus "certs." make 306 characters, past the
  // 255 limit, and the name is refused.
  EXPECT_FALSE(MapEntryName("certs", "C=" + std::string(100, '/')));  // file name over 255
}

TEST(EntryName, ReadsEntryFilesBackAndSkipsOtherFiles) {
  // The reverse mapping decodes "#20" back to a blank.
  const auto values = EntryValuesOfFile("certs", "certs.KZ.Bank.Desk#201");
  ASSERT_TRUE(values);
  EXPECT_EQ(EntryNameText(*values), "C=KZ;O=Bank;CN=Desk 1");
  // The base alone is the root entry, with zero values.
  EXPECT_EQ(EntryValuesOfFile("certs", "certs")->size(), 0u);

  // Refused file names: temporary and lock names, another or longer prefix, four parts, escapes
  // the mapping would not write (#41 and lower-case #2e), a cut escape, and empty parts.
  for (const char* other : {"certs.KZ.tmp.1234.5", "certs.tmp.77.0", "certs~.lock", "xerts.KZ",
                            "certsX.KZ", "certs.KZ.Bank.Desk.More", "certs.KZ.#41", "certs.KZ.#2e",
                            "certs.KZ.#2", "certs..KZ", "certs.KZ."}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(EntryValuesOfFile("certs", other));
  }
}

TEST(EntryName, RefusesBaseNamesThatAreNotPlainOrCollideWithDeletedCopies) {
  EXPECT_TRUE(IsValidBaseName("certs"));
  EXPECT_TRUE(IsValidBaseName("store_1-a"));
  // The refused bases are the empty one, one with a slash, "..", one with a dot or a blank, and
  // x-prefixed forms of certs in either case.
  for (const char* bad : {"", "a/b", "..", "a.b", "xcerts", "Xcerts", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsValidBaseName(bad));
  }
}

}  // namespace
}  // namespace velt::certkit::ldap
