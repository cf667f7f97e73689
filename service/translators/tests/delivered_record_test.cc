#include "service/translators/delivered_record.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/error.h"
#include "platform/files.h"
#include "testing/fault_injection.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using State = TDeliveredRecord::State;

std::string Dir(const testing::TempDir& home) { return home / "Delivered"; }

TEST(ADeliveredRecord, KeepsTheLatestStateOfEachIdentifierAcrossReopening) {
  testing::TempDir home;
  {
    TDeliveredRecord record(Dir(home));
    EXPECT_TRUE(record.Add("A", State::kDelivered, true));
    EXPECT_TRUE(record.Add("B", State::kComplete, true));
    EXPECT_TRUE(record.Add("A", State::kComplete, false));
    EXPECT_TRUE(record.Add("C", State::kDelivered, true));
  }
  TDeliveredRecord record(Dir(home));
  EXPECT_EQ(record.Find("A"), State::kComplete);
  EXPECT_EQ(record.Find("B"), State::kComplete);
  EXPECT_EQ(record.Find("C"), State::kDelivered);
  EXPECT_EQ(record.Find("D"), State::kNone);
}

TEST(ADeliveredRecord, ForgetsTheOldestGenerationBeyondItsWindow) {
  testing::TempDir home;
  constexpr size_t kWindow = 3;
  {
    TDeliveredRecord record(Dir(home), kWindow);
    for (int i = 0; i < 10; ++i) {
      // Two states of one identifier count once.
      record.Add("ID-" + std::to_string(i), State::kDelivered, true);
      record.Add("ID-" + std::to_string(i), State::kComplete, false);
    }
    EXPECT_LE(record.size(), 2 * kWindow);
  }
  TDeliveredRecord record(Dir(home), kWindow);
  // Generations of 3: {0,1,2} {3,4,5} {6,7,8} {9}; the last two are kept.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(record.Find("ID-" + std::to_string(i)), i >= 6 ? State::kComplete : State::kNone)
        << i;
  for (const char* name : {"delivered.0", "delivered.1"}) {
    auto size = ReadFileIfExists(JoinPath(Dir(home), name));
    ASSERT_TRUE(size);
    EXPECT_LE(size->size(),
              TDeliveredRecord::kHeaderSize + 2 * kWindow * TDeliveredRecord::kRecordSize);
  }
}

TEST(ADeliveredRecord, CutsATornRecordAtTheEndAndAppendsAfterTheLastWhole) {
  testing::TempDir home;
  { TDeliveredRecord(Dir(home)).Add("WHOLE", State::kComplete, true); }
  const std::string path = JoinPath(Dir(home), "delivered.0");
  std::string data = ReadFile(path);
  std::string torn = data.substr(TDeliveredRecord::kHeaderSize, 20);  // half of a record
  torn[2] = 'X';
  WriteFileAtomically(path, data + torn);
  {
    TDeliveredRecord record(Dir(home));
    EXPECT_EQ(record.size(), 1u);
    record.Add("NEXT", State::kDelivered, true);
  }
  TDeliveredRecord record(Dir(home));
  EXPECT_EQ(record.Find("WHOLE"), State::kComplete);
  EXPECT_EQ(record.Find("NEXT"), State::kDelivered);
}

// What a synced append, a rotation and the directory itself made durable
// survives a power cut; an unsynced append may not.
TEST(ADeliveredRecord, KeepsWhatItSyncedThroughAPowerCut) {
  testing::TempDir home;
  testing::FaultInjectionFileSystem fs(home.path());
  {
    TDeliveredRecord record(Dir(home), 2, fs);
    record.Add("A", State::kComplete, true);
    record.Add("B", State::kDelivered, true);
    record.Add("C", State::kDelivered, true);  // the second generation
    record.Add("C", State::kComplete, false);
  }
  fs.PowerCut();
  TDeliveredRecord record(Dir(home), 2, fs);
  EXPECT_EQ(record.Find("A"), State::kComplete);
  EXPECT_EQ(record.Find("B"), State::kDelivered);
  EXPECT_EQ(record.Find("C"), State::kDelivered);
}

TEST(ADeliveredRecord, RefusesIdentifiersItCannotHold) {
  testing::TempDir home;
  TDeliveredRecord record(Dir(home));
  const std::string longest(TDeliveredRecord::kMaxIdSize, 'x');
  EXPECT_TRUE(record.Add(longest, State::kComplete, false));
  EXPECT_FALSE(record.Add(longest + "x", State::kComplete, false));
  EXPECT_FALSE(record.Add("", State::kComplete, false));
  EXPECT_EQ(record.Find(longest), State::kComplete);
  EXPECT_EQ(record.size(), 1u);
}

TEST(ADeliveredRecord, RefusesAFileThatIsNotARecord) {
  testing::TempDir home;
  MakeDirectories(Dir(home));
  WriteFileAtomically(JoinPath(Dir(home), "delivered.0"), std::string("not a record file"));
  EXPECT_THROW(TDeliveredRecord{Dir(home)}, velt::Error);
}

}  // namespace
}  // namespace velt
