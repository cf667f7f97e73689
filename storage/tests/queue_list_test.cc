#include "storage/internal/queue_list.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

using ::testing::ElementsAre;

QueueEntry E(std::string id, int priority, int64_t time) {
  QueueEntry e;
  e.id = id;
  e.priority = priority;
  e.time_ns = time;
  e.file_name = MessageFileName(id, priority);
  return e;
}

std::vector<std::string> Ids(const NavigatedList& list) {
  std::vector<std::string> ids;
  for (const auto& e : list.entries()) ids.push_back(e.id);
  return ids;
}

// Five entries of one priority, in age order A..E.
NavigatedList FiveEntries() {
  NavigatedList list(true);
  list.Reset({E("A", 5, 1), E("B", 5, 2), E("C", 5, 3), E("D", 5, 4), E("E", 5, 5)});
  return list;
}

TEST(ANavigatedList, FindsEveryEntryAmongEqualOrderKeysAsItChanges) {
  // Entries written within one clock tick share priority and time: the
  // lookup must still tell them apart, through inserts, replacements and
  // removals in any order.
  NavigatedList list(true);
  std::vector<QueueEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back(E("T" + std::to_string(i), 5 + i % 2, 7));
  std::stable_sort(entries.begin(), entries.end(), ListsBefore);
  list.Reset(entries);
  list.Insert(E("T3", 9, 1));  // replaced under another priority
  list.Insert(E("N", 6, 7));
  for (int i : {0, 39, 17, 4}) EXPECT_TRUE(list.Remove("T" + std::to_string(i)));
  EXPECT_FALSE(list.Remove("T0"));
  for (int i = 0; i < 40; ++i) {
    std::string id = "T" + std::to_string(i);
    bool removed = i == 0 || i == 39 || i == 17 || i == 4;
    const QueueEntry* found = list.Find(id);
    ASSERT_EQ(found != nullptr, !removed) << id;
    if (found != nullptr) {
      EXPECT_EQ(found->id, id);
    }
  }
  EXPECT_EQ(list.Find("T3")->priority, 9);
  EXPECT_EQ(list.entries().front().id, "T3");
  EXPECT_NE(list.Find("N"), nullptr);
  EXPECT_EQ(list.size(), 37u);
}

TEST(ANavigatedList, ReportsNotFoundForEveryMoveOnAnEmptyList) {
  NavigatedList list(true);
  std::string name = "untouched";
  EXPECT_EQ(list.MoveFirst(&name), kStorageNotFound);
  EXPECT_EQ(list.MoveNext(&name), kStorageNotFound);
  EXPECT_EQ(list.MovePrev(&name), kStorageNotFound);
  EXPECT_EQ(list.MoveLast(&name), kStorageNotFound);
  EXPECT_EQ(name, "untouched");
}

TEST(ANavigatedList, StopsAtBothEndsAndKeepsTheCursor) {
  NavigatedList one(true);
  one.Reset({E("only", 5, 1)});
  std::string name;
  EXPECT_EQ(one.MoveNext(&name), kStorageNoMoreEntries);
  EXPECT_EQ(one.MovePrev(&name), kStorageNoMoreEntries);

  NavigatedList list = FiveEntries();
  ASSERT_EQ(list.MoveLast(&name), S_OK);
  EXPECT_EQ(name, "E");
  EXPECT_EQ(list.MoveNext(&name), kStorageNoMoreEntries);
  ASSERT_EQ(list.MovePrev(&name), S_OK);
  EXPECT_EQ(name, "D");
  ASSERT_EQ(list.MoveFirst(&name), S_OK);
  EXPECT_EQ(name, "A");
  EXPECT_EQ(list.MovePrev(&name), kStorageNoMoreEntries);
  ASSERT_EQ(list.MoveNext(&name), S_OK);
  EXPECT_EQ(name, "B");  // the failed MovePrev left the cursor on A
}

TEST(ANavigatedList, SortsInsertedEntriesByPriorityThenAge) {
  NavigatedList list(true);
  list.Insert(E("A", 3, 20));
  list.Insert(E("B", 7, 30));
  list.Insert(E("C", 3, 10));
  list.Insert(E("D", 5, 40));
  list.Insert(E("F", 12, 50));
  EXPECT_THAT(Ids(list), ElementsAre("F", "B", "D", "C", "A"));

  NavigatedList unsorted(false);
  unsorted.Insert(E("q2", 5, 0));
  unsorted.Insert(E("q1", 5, 0));
  EXPECT_THAT(Ids(unsorted), ElementsAre("q2", "q1"));
}

TEST(ANavigatedList, ReplacesAnEntryInsertedAgainUnderItsIdentifier) {
  NavigatedList list(true);
  list.Insert(E("A", 3, 1));
  list.Insert(E("B", 5, 2));
  list.Insert(E("A", 9, 3));
  EXPECT_THAT(Ids(list), ElementsAre("A", "B"));
  EXPECT_EQ(list.Find("A")->priority, 9);
  EXPECT_EQ(list.size(), 2u);
}

// A walk while the list changes: each step is an action and the name the
// walker is expected to see next.
TEST(ANavigatedList, KeepsAWalkConsistentWhileTheListChanges) {
  NavigatedList list = FiveEntries();
  std::string name;
  ASSERT_EQ(list.MoveFirst(&name), S_OK);
  ASSERT_EQ(list.MoveNext(&name), S_OK);
  ASSERT_EQ(name, "B");

  list.Remove("B");  // the current entry goes (the walker consumed it)
  ASSERT_EQ(list.MoveNext(&name), S_OK);
  EXPECT_EQ(name, "C") << "the successor of a removed current entry is not skipped";

  list.Remove("A");               // an entry before the cursor goes
  list.Insert(E("Early", 9, 0));  // an entry sorting before the cursor arrives
  ASSERT_EQ(list.MoveNext(&name), S_OK);
  EXPECT_EQ(name, "D") << "changes before the cursor neither repeat nor skip";

  list.Insert(E("Late", 5, 100));  // sorts after the cursor: the walk reaches it
  ASSERT_EQ(list.MoveNext(&name), S_OK);
  EXPECT_EQ(name, "E");
  list.Remove("E");
  ASSERT_EQ(list.MoveNext(&name), S_OK);
  EXPECT_EQ(name, "Late");
  EXPECT_EQ(list.MoveNext(&name), kStorageNoMoreEntries);
}

TEST(ANavigatedList, StepsBackFromTheGapOfARemovedEntry) {
  NavigatedList list = FiveEntries();
  std::string name;
  ASSERT_EQ(list.MoveLast(&name), S_OK);
  list.Remove("E");  // the last entry, under the cursor
  EXPECT_EQ(list.MoveNext(&name), kStorageNoMoreEntries);
  ASSERT_EQ(list.MovePrev(&name), S_OK);
  EXPECT_EQ(name, "D");

  ASSERT_EQ(list.MoveFirst(&name), S_OK);
  list.Remove("A");
  EXPECT_EQ(list.MovePrev(&name), kStorageNoMoreEntries);
  ASSERT_EQ(list.MoveNext(&name), S_OK);
  EXPECT_EQ(name, "B");
}

TEST(ANavigatedList, WalksAnEntryAddedIntoTheGapOfARemovedOne) {
  NavigatedList list(true);
  list.Reset({E("A", 5, 1)});
  std::string name;
  ASSERT_EQ(list.MoveFirst(&name), S_OK);
  list.Remove("A");  // now empty
  EXPECT_EQ(list.MoveNext(&name), kStorageNotFound);
  list.Insert(E("B", 5, 2));
  ASSERT_EQ(list.MoveNext(&name), S_OK);
  EXPECT_EQ(name, "B");
}

}  // namespace
}  // namespace velt
