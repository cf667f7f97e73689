#include "storage/internal/queue_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/error.h"
#include "platform/files.h"
#include "storage/storage_codes.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Writes `name` in `dir` with a last-write time `age_s` seconds in the past,
// so tests decide the age order without sleeping.
void WriteAged(const std::string& dir, const std::string& name, int age_s) {
  std::string path = dir + "/" + name;
  WriteFileAtomically(path, std::string_view("x"));
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_s;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> Names(const std::vector<StaleFile>& stale) {
  std::vector<std::string> names;
  for (const auto& f : stale) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Ids(const std::vector<QueueEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id + ":" + std::to_string(e.priority));
  return ids;
}

TEST(MessageFileNames, ParseIntoIdentifierAndPriority) {
  struct Case {
    const char* name;
    const char* id;
    int priority;
  } cases[] = {
      {"A.3", "A", 3},
      {"E.x1", "E", 5},       // a non-digit after the dot gives 5
      {"NoDot", "NoDot", 5},  // no dot: the whole name, priority 5
      {"B.10", "B", 10},      // every digit counts, not just the first
      {"C.255", "C", 255},
      {"D.7.bak", "D", 7},          // the identifier ends at the first dot
      {"F.", "F", 5},               // nothing after the dot
      {"G.99999999999", "G", 255},  // saturates at the largest priority
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueEntry e = ParseMessageFileName(c.name);
    EXPECT_EQ(e.id, c.id);
    EXPECT_EQ(e.priority, c.priority);
    EXPECT_EQ(e.file_name, c.name);
  }
  EXPECT_EQ(MessageFileName("01C9A2B3-0F123456-ABCD-0E10", 12), "01C9A2B3-0F123456-ABCD-0E10.12");
}

TEST(NameChecks, RefuseNamesThatAreNotOnePlainFileName) {
  struct Case {
    std::string name;
    const char* why;
  } cases[] = {
      {"", "empty"},         {".", "directory"},
      {"..", "directory"},   {"../etc", ".."},
      {"a..b", ".."},        {"a/b", "separator"},
      {"a\\b", "separator"}, {std::string("a\0b", 3), "control"},
      {"a\nb", "control"},   {"a\x7f", "control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto check : {&CheckQueueName, &CheckMessageId}) {
      try {
        check(c.name);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), kStorageInvalidParamType);
        EXPECT_THAT(e.what(), HasSubstr(c.why));
      }
    }
  }
  EXPECT_NO_THROW(CheckQueueName("oApp_1"));
  EXPECT_NO_THROW(CheckQueueName("q.v2"));
  EXPECT_NO_THROW(CheckMessageId("01C9A2B3-0F123456-ABCD-0E10"));
  // A dot would cut the identifier short on the next load.
  EXPECT_THROW(CheckMessageId("a.b"), Error);
}

TEST(AQueueDirectory, ListsByPriorityThenAge) {
  testing::TempDir dir;
  WriteAged(dir.path(), "C.3", 30);  // C is older than A
  WriteAged(dir.path(), "A.3", 20);
  WriteAged(dir.path(), "B.7", 10);
  WriteAged(dir.path(), "D", 10);
  WriteAged(dir.path(), "E.x1", 40);
  QueueDirectory q(dir.path());
  EXPECT_THAT(Ids(q.Load().entries), ElementsAre("B:7", "E:5", "D:5", "C:3", "A:3"));
}

TEST(AQueueDirectory, SkipsHiddenFilesAndDirectoriesAndReportsLeftoverTemporaries) {
  testing::TempDir dir;
  WriteAged(dir.path(), "M.5", 1);
  WriteAged(dir.path(), ".tmp.0123", 1);
  WriteAged(dir.path(), ".other", 1);
  MakeDirectories(dir / "sub.4");
  QueueDirectory q(dir.path());
  QueueListing listing = q.Load();
  EXPECT_THAT(Ids(listing.entries), ElementsAre("M:5"));
  EXPECT_THAT(Names(listing.stale), ElementsAre(".tmp.0123"));
  EXPECT_TRUE(FileExists(dir / ".tmp.0123")) << "listing deletes nothing";
  q.RemoveStale(listing.stale);
  EXPECT_FALSE(FileExists(dir / ".tmp.0123"));
  EXPECT_TRUE(FileExists(dir / ".other"));  // not ours to delete
}

TEST(AQueueDirectory, LeavesTheTemporaryOfALiveWriterAlone) {
  // Another queue object (or process) may be committing right now: only a
  // temporary whose writer is gone is a leftover.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  testing::TempDir dir;
  std::string live = ".tmp." + std::to_string(getpid()) + ".00ff";
  std::string gone = ".tmp." + std::to_string(dead) + ".00ff";
  WriteAged(dir.path(), live, 1);
  WriteAged(dir.path(), gone, 1);
  QueueDirectory q(dir.path());
  QueueListing listing = q.Load();
  EXPECT_TRUE(listing.entries.empty());
  EXPECT_THAT(Names(listing.stale), ElementsAre(gone));
  q.RemoveStale(listing.stale);
  EXPECT_TRUE(FileExists(dir / live));
  EXPECT_FALSE(FileExists(dir / gone));
}

TEST(AQueueDirectory, ListsTheNewerOfTwoFilesWithOneIdentifierAndReportsTheOlder) {
  testing::TempDir dir;
  WriteAged(dir.path(), "M.3", 20);
  WriteAged(dir.path(), "M.9", 10);
  QueueDirectory q(dir.path());
  QueueListing listing = q.Load();
  EXPECT_THAT(Ids(listing.entries), ElementsAre("M:9"));
  EXPECT_THAT(Names(listing.stale), ElementsAre("M.3"));
  EXPECT_TRUE(FileExists(dir / "M.3"));
  // Written again since it was listed: no longer stale, so it stays.
  WriteAged(dir.path(), "M.3", 5);
  q.RemoveStale(listing.stale);
  EXPECT_TRUE(FileExists(dir / "M.3"));
}

// The superseded commit carries a time the clock has not reached yet, as
// when both are written within one clock tick (or the clock went back).
TEST(AQueueDirectory, MakesASupersedingFileLaterThanTheOneItSupersedes) {
  testing::TempDir dir;
  WriteAged(dir.path(), "M.3", -3600);
  QueueDirectory q(dir.path());
  const std::vector<uint8_t> blob = {1, 2, 3};
  q.WriteDurably("M.9", blob, "M.3");
  QueueListing listing = q.Load();
  EXPECT_THAT(Ids(listing.entries), ElementsAre("M:9"));
  EXPECT_THAT(Names(listing.stale), ElementsAre("M.3"));
  q.RemoveStale(listing.stale);
  EXPECT_THAT(ListStorageDirectory(dir.path()), ElementsAre("M.9"));
}

TEST(AQueueDirectory, WritesDurablyAndLeavesNoTemporary) {
  testing::TempDir dir;
  QueueDirectory q(dir.path());
  std::vector<uint8_t> blob = {1, 2, 3, 4};
  int64_t t = q.WriteDurably("X.4", blob);
  EXPECT_GT(t, 0);
  std::vector<uint8_t> back;
  ASSERT_TRUE(q.Read("X.4", back));
  EXPECT_EQ(back, blob);
  std::vector<uint8_t> replaced = {9};
  q.WriteDurably("X.4", replaced);
  ASSERT_TRUE(q.Read("X.4", back));
  EXPECT_EQ(back, replaced);
  EXPECT_THAT(ListStorageDirectory(dir.path()), ElementsAre("X.4"));
  auto hidden = std::filesystem::directory_iterator(dir.path());
  EXPECT_EQ(std::distance(hidden, std::filesystem::directory_iterator()), 1);

  q.RemoveDurably("X.4");
  EXPECT_FALSE(q.Read("X.4", back));
  EXPECT_NO_THROW(q.RemoveDurably("X.4"));  // already gone is fine
}

TEST(AQueueDirectory, ReportsAFailedWriteWithThePath) {
  testing::TempDir dir;
  QueueDirectory q(dir.path());
  std::vector<uint8_t> blob = {1};
  // A directory in the way of the rename.
  MakeDirectories(dir / "Y.5" + "/inner");
  try {
    q.WriteDurably("Y.5", blob);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), E_UNEXPECTED);
    EXPECT_THAT(e.what(), HasSubstr("cannot rename into " + dir / "Y.5" + ": Is a directory"));
  }
  // The temporary file was cleaned up.
  EXPECT_THAT(ListStorageDirectory(dir.path()), ElementsAre("Y.5"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(AStorageDirectory, ListsVisibleEntriesAndDeletesTrees) {
  testing::TempDir dir;
  MakeDirectories(dir / "s/q1/deep");
  MakeDirectories(dir / "s/.hidden");
  WriteAged(dir / "s/q1", "m.5", 1);
  WriteAged(dir / "s/q1/deep", "n.5", 1);
  auto names = ListStorageDirectory(dir / "s");
  EXPECT_THAT(names, ElementsAre("q1"));
  DeleteDirectoryTree(dir / "s");
  EXPECT_FALSE(DirectoryExists(dir / "s"));
  EXPECT_THAT(ListStorageDirectory(dir.path()), IsEmpty());
  EXPECT_NO_THROW(DeleteDirectoryTree(dir / "missing"));
}

}  // namespace
}  // namespace velt
