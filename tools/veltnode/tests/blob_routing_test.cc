/*
 * Tests how the node reads blobs: ParseEnvelopeRouting on envelope bytes in Windows-1251,
 * BlobFileIsWhole on the trailer's CRC, and ReadBlobRouting on a file, whose refusals each give
 * their own reason text. The cases sit in tables run under SCOPED_TRACE, so a failure names its
 * case.
 */
#include "tools/veltnode/blob_routing.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/text_encoding.h"
#include "testing/temp_dir.h"
#include "tools/veltnode/tests/test_blob.h"

namespace velt {
namespace {

using testing::EnvelopeXml;
using testing::TempDir;

// The envelopes are written here in UTF-8 and handed to the parser in Windows-1251, the encoding
// it reads. The Cyrillic case checks that the name comes back unchanged after that round trip.
std::vector<uint8_t> Cp1251(const std::string& utf8) {
  std::string bytes = Utf8ToCp1251(utf8);
  return {bytes.begin(), bytes.end()};
}

struct RoutingCase {
  const char* why;
  std::string envelope;                  // UTF-8, converted to Windows-1251
  std::optional<std::string> recipient;  // nullopt: refused
  uint8_t priority;
};

// A priority that is not a number from 0 to 255 reads as 5 and is not refused. In this table,
// refusal comes from an empty recipient, a missing header or broken XML; the priority of a refused
// case is never read.
TEST(EnvelopeRouting, ReadsRecipientAndPriorityOrRefuses) {
  const RoutingCase cases[] = {
      {"plain", EnvelopeXml("ID", "C=KZ;O=DEMO;CN=CLIENT_B", "9"), "C=KZ;O=DEMO;CN=CLIENT_B", 9},
      {"Cyrillic name survives Windows-1251", EnvelopeXml("ID", "C=KZ;O=ДЕМО;CN=Б", "0"),
       "C=KZ;O=ДЕМО;CN=Б", 0},
      {"priority not a number reads 5", EnvelopeXml("ID", "B", "high"), "B", 5},
      {"priority above 255 reads 5", EnvelopeXml("ID", "B", "256"), "B", 5},
      {"empty recipient", EnvelopeXml("ID", "", "5"), std::nullopt, 0},
      {"no header", "<message><body/></message>", std::nullopt, 0},
      {"not XML", "<message><header>", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.recipient) {
      TBlobRouting routing = ParseEnvelopeRouting(Cp1251(c.envelope));
      EXPECT_EQ(routing.recipient, *c.recipient);
      EXPECT_EQ(routing.priority, c.priority);
    } else {
      EXPECT_THROW(ParseEnvelopeRouting(Cp1251(c.envelope)), Error);
    }
  }
}

TEST(BlobFile, IsWholeOnlyWithItsCrcAndTrailer) {
  TempDir dir;
  std::vector<uint8_t> blob = testing::MakeBlob("01C9A2B3-0F123456-ABCD-0E10", "B", 3000);
  std::vector<uint8_t> flipped = blob;
  // One flipped bit makes the CRC stored in the trailer disagree with the bytes before it.
  flipped[1234] ^= 1;
  // These are the last 11 bytes, one short of the 12-byte trailer, so no trailer can be read.
  std::vector<uint8_t> short_file(blob.end() - 11, blob.end());
  // An empty body and an empty envelope still give a 12-byte trailer with a matching CRC, and that
  // counts as whole.
  std::vector<uint8_t> empty_blob = testing::AssembleBlob({}, "");

  struct {
    const char* why;
    std::vector<uint8_t> bytes;
    bool whole;
  } cases[] = {
      {"good", blob, true},
      {"one byte flipped", flipped, false},
      {"shorter than the trailer", short_file, false},
      {"twelve bytes, no body, no envelope", empty_blob, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string path = dir / "blob";
    WriteFileAtomically(path, c.bytes);
    EXPECT_EQ(BlobFileIsWhole(path), c.whole);
  }
}

TEST(BlobFile, RoutingChecksTheEnvelopeLengthAgainstTheFile) {
  TempDir dir;
  std::string path = dir / "blob";
  WriteFileAtomically(path, testing::MakeBlob("ID", "C=KZ;O=DEMO;CN=CLIENT_B", 100, 7));
  TBlobRouting routing = ReadBlobRouting(path);
  EXPECT_EQ(routing.recipient, "C=KZ;O=DEMO;CN=CLIENT_B");
  EXPECT_EQ(routing.priority, 7);

  // Each refusal gives its own reason.
  auto reason = [&] {
    try {
      ReadBlobRouting(path);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // A trailer claiming a longer envelope than the file holds.
  std::vector<uint8_t> lying = testing::AssembleBlob({1, 2, 3}, "<x/>");
  // The envelope length is the four big-endian bytes just before the CRC, so size - 5 is its low
  // byte. The 4-byte "<x/>" now claims 255 bytes, more than the file holds.
  lying[lying.size() - 5] = 0xFF;
  WriteFileAtomically(path, lying);
  EXPECT_NE(reason().find("envelope length 255 does not fit the blob"), std::string::npos)
      << reason();
  // An envelope that fits the file but is above the node's limit.
  WriteFileAtomically(path,
                      testing::AssembleBlob({1, 2, 3}, "<x>" + std::string(1 << 20, 'a') + "</x>"));
  // The envelope is "<x>" plus 1 << 20 letters plus "</x>": 3 + 1048576 + 4 = 1048583 bytes, seven
  // over the 1048576-byte limit.
  EXPECT_NE(reason().find("envelope length 1048583 is above the node's limit of 1048576 bytes"),
            std::string::npos)
      << reason();
  // No envelope at all.
  WriteFileAtomically(path, testing::AssembleBlob({1, 2, 3}, ""));
  // An envelope of length zero is refused as well.
  EXPECT_THROW(ReadBlobRouting(path), Error);
}

}  // namespace
}  // namespace velt
