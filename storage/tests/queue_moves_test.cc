// Messages moved or linked between two queues of one storage: the file
// changes directory without being copied, each queue's list and listeners
// follow, and what a move returned survives a power cut.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/com/error_info.h"
#include "platform/files.h"
#include "storage/internal/queue_files.h"
#include "storage/internal/queue_object.h"
#include "storage/storage_codes.h"
#include "storage/tests/queue_test_support.h"
#include "testing/directory_flush_hook.h"
#include "testing/fault_injection.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using ::testing::ElementsAre;
using testing::FilesIn;
using ::testing::IsEmpty;
using testing::MakeMessage;
using testing::RecordingListener;
using testing::WalkAll;

// Reads the inode number of `path` through stat. A failed stat is recorded as a test failure and
// leaves the zeroed struct's inode, so two equal inodes mean one file reached under two names, or
// a file renamed rather than rewritten.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Fixture for two queues in one storage: S/From and S/To under a fresh temporary directory, both
// prepared by MakeStorageDirectory in the constructor before any test body opens a queue over
// them.
class AMove : public ::testing::Test {
 protected:
  AMove() {
    MakeStorageDirectory(From());
    MakeStorageDirectory(To());
  }
  // Both paths are rebuilt from dir_ on each call. The operation strings checked below name files
  // relative to that directory, as in "S/From/M1.7": the identifier, a dot, then the priority.
  std::string From() const { return dir_ / "S/From"; }
  std::string To() const { return dir_ / "S/To"; }

  // Puts and commits at once, so the message is on disk and listed when Put returns. An ASSERT_EQ
  // inside this void helper ends only the helper, not the calling test.
  void Put(IMsgQueue* q, const std::string& id, uint8_t priority, const std::string& body) {
    std::string tid;
    ASSERT_EQ(q->PutMessage(MakeMessage(id, priority, body).get(), &tid), S_OK);
    ASSERT_EQ(q->Commit(tid), S_OK);
  }
  // Queries the IMessageMoves interface of a queue through As; a failed query is recorded as a
  // test failure.
  static ComPtr<IMessageMoves> Moves(const ComPtr<TFSQueue>& q) {
    ComPtr<IMessageMoves> moves;
    EXPECT_EQ(q.As(&moves), S_OK);
    return moves;
  }
  // Yields the body of message `id`, or an empty string when GetMessage left no message, so a
  // missing message shows up as a wrong body rather than a dereference of nothing.
  static std::string BodyIn(IMsgQueue* q, const std::string& id) {
    ComPtr<IVELTMessage> m;
    EXPECT_EQ(q->GetMessage(id, m.Put()), S_OK);
    return m ? testing::BodyOf(m.get()) : "";
  }

  testing::TempDir dir_;
};

// The fault-injection file system records each call as a string. The move must be exactly one
// rename into the target and one flush of the target directory, with no copy and no flush of the
// source.
TEST_F(AMove, RenamesTheFileFlushesTheTargetAndNotifiesItsListeners) {
  testing::FaultInjectionFileSystem fs(dir_.path());
  auto from = MakeComObject<TFSQueue>(From(), fs);
  auto to = MakeComObject<TFSQueue>(To(), fs);
  auto listener = MakeComObject<RecordingListener>();
  to->Advise(listener.get());
  Put(from.get(), "M1", 7, "moved body");
  const ino_t inode = InodeOf(From() + "/M1.7");
  // Operations recorded up to here belong to the Put, so only those from `before` onward are
  // compared.
  const size_t before = fs.Operations().size();

  ASSERT_EQ(Moves(from)->MoveMessageTo("M1", to.get()), S_OK);

  const std::vector<std::string> ops = fs.Operations();
  EXPECT_THAT(std::vector<std::string>(ops.begin() + before, ops.end()),
              ElementsAre("rename S/From/M1.7 S/To/M1.7", "syncdir S/To"));
  EXPECT_EQ(InodeOf(To() + "/M1.7"), inode) << "moved, not copied";
  EXPECT_THAT(FilesIn(From()), IsEmpty());
  EXPECT_THAT(WalkAll(from.get()), IsEmpty());
  EXPECT_THAT(WalkAll(to.get()), ElementsAre("M1"));
  EXPECT_EQ(BodyIn(to.get(), "M1"), "moved body");
  TNotifyThread::FlushAll();
  EXPECT_THAT(listener->ids(), ElementsAre("M1"));
}

TEST_F(AMove, ReplacesTheTargetsCopyOfTheIdentifierUnderAnotherPriority) {
  auto from = MakeComObject<TFSQueue>(From());
  auto to = MakeComObject<TFSQueue>(To());
  Put(to.get(), "M1", 3, "old");
  Put(from.get(), "M1", 9, "new");
  ASSERT_EQ(Moves(from)->MoveMessageTo("M1", to.get()), S_OK);
  EXPECT_THAT(FilesIn(To()), ElementsAre("M1.9"));
  // The body is read through a freshly opened queue, so the check covers what is on disk and not
  // only the in-memory list of `to`.
  EXPECT_EQ(BodyIn(MakeComObject<TFSQueue>(To()).get(), "M1"), "new");
}

// The inner scope releases both queues before PowerCut, and the outer one releases the
// fault-injection file system. The queues opened afterward therefore see only what the simulated
// cut kept. M2 stays in the source so that its listing after the cut shows whether the removal of
// M1 survived.
TEST_F(AMove, SurvivesAPowerCutOnceItReturned) {
  {
    testing::FaultInjectionFileSystem fs(dir_.path());
    {
      auto from = MakeComObject<TFSQueue>(From(), fs);
      auto to = MakeComObject<TFSQueue>(To(), fs);
      Put(from.get(), "M1", 5, "kept");
      Put(from.get(), "M2", 5, "stays");
      ASSERT_EQ(Moves(from)->MoveMessageTo("M1", to.get()), S_OK);
    }
    fs.PowerCut();
  }
  // The target was flushed before the move returned, so M1 and its body must both be there.
  EXPECT_THAT(WalkAll(MakeComObject<TFSQueue>(To()).get()), ElementsAre("M1"));
  EXPECT_EQ(BodyIn(MakeComObject<TFSQueue>(To()).get(), "M1"), "kept");
  // The source's directory was not flushed: the old name may come back.
  EXPECT_THAT(WalkAll(MakeComObject<TFSQueue>(From()).get()),
              ::testing::AnyOf(ElementsAre("M2"), ::testing::UnorderedElementsAre("M1", "M2")));
}

// A dropped message is gone at once and without a flush; a power cut may
// bring it back, which its caller's own record makes harmless.
TEST_F(AMove, DropsAMessageWithoutFlushingTheDirectory) {
  testing::FaultInjectionFileSystem fs(dir_.path());
  auto from = MakeComObject<TFSQueue>(From(), fs);
  Put(from.get(), "M1", 5, "body");
  // Operations from the Put are skipped, so the drop must be a single unlink with no directory
  // flush.
  const size_t before = fs.Operations().size();
  ASSERT_EQ(Moves(from)->DropMessage("M1"), S_OK);
  const std::vector<std::string> ops = fs.Operations();
  EXPECT_THAT(std::vector<std::string>(ops.begin() + before, ops.end()),
              ElementsAre("unlink S/From/M1.5"));
  EXPECT_THAT(WalkAll(from.get()), IsEmpty());
  EXPECT_THAT(FilesIn(From()), IsEmpty());
  // A second drop of the same identifier gets kStorageNotFound, so a caller repeating a drop must
  // expect that code.
  EXPECT_EQ(Moves(from)->DropMessage("M1"), kStorageNotFound);
}

// While the step runs, the target holds only the hidden name ".staged.M1.5": HasStaged reports it
// with S_OK, yet a walk of the target shows nothing. After the step it is published as M1.5,
// HasStaged turns to S_FALSE, and both queues list M1 as one file.
TEST_F(AMove, LinksAStagedCopyRunsTheStepThenPublishesAndLeavesTheSource) {
  auto from = MakeComObject<TFSQueue>(From());
  auto to = MakeComObject<TFSQueue>(To());
  Put(from.get(), "M1", 5, "linked body");
  ComPtr<IStagedCommit> staged;
  ASSERT_EQ(to.As(&staged), S_OK);
  bool stepped = false;
  ASSERT_EQ(Moves(from)->LinkMessageStaged("M1", to.get(),
                                           [&] {
                                             stepped = true;
                                             EXPECT_THAT(FilesIn(To()),
                                                         ElementsAre(".staged.M1.5"));
                                             EXPECT_EQ(staged->HasStaged("M1", 5), S_OK);
                                             EXPECT_THAT(WalkAll(to.get()), IsEmpty());
                                           }),
            S_OK);
  EXPECT_TRUE(stepped);
  EXPECT_EQ(InodeOf(To() + "/M1.5"), InodeOf(From() + "/M1.5")) << "one file, two names";
  EXPECT_THAT(FilesIn(To()), ElementsAre("M1.5"));
  EXPECT_THAT(WalkAll(to.get()), ElementsAre("M1"));
  EXPECT_THAT(WalkAll(from.get()), ElementsAre("M1"));
  // The staged name is gone once published, so HasStaged answers S_FALSE for the same identifier
  // and priority.
  EXPECT_EQ(staged->HasStaged("M1", 5), S_FALSE);

  // The target's copy is its own: taking it leaves the source's.
  std::string tid;
  ASSERT_EQ(to->RemoveMessage("M1", &tid), S_OK);
  ASSERT_EQ(to->Commit(tid), S_OK);
  EXPECT_EQ(BodyIn(from.get(), "M1"), "linked body");
}

// The operations of `ops` from `from` on that start with `prefix`.
std::vector<std::string> OpsStartingWith(const std::vector<std::string>& ops, size_t from,
                                         const std::string& prefix) {
  std::vector<std::string> found;
  for (size_t i = from; i < ops.size(); ++i) {
    // rfind with position 0 matches only at the start, so "link" matches link operations but never
    // "unlink" ones.
    if (ops[i].rfind(prefix, 0) == 0) found.push_back(ops[i]);
  }
  return found;
}

// A batch is a group commit: every message is linked into the target, the
// target's directory is flushed once, and only then do the source names go
// (unflushed). What the call returned survives a power cut.
TEST_F(AMove, MovesABatchWithOneFlushOfTheTargetBeforeAnySourceNameGoes) {
  {
    testing::FaultInjectionFileSystem fs(dir_.path());
    {
      auto from = MakeComObject<TFSQueue>(From(), fs);
      auto to = MakeComObject<TFSQueue>(To(), fs);
      auto listener = MakeComObject<RecordingListener>();
      to->Advise(listener.get());
      // All three messages share priority 5, so every file is named with ".5".
      for (const char* id : {"M1", "M2", "M3"}) Put(from.get(), id, 5, std::string("body ") + id);
      const ino_t inode = InodeOf(From() + "/M2.5");
      const size_t before = fs.Operations().size();

      std::vector<HRESULT> results;
      // "NONE" was never put, so its slot in `results` holds kStorageNotFound while the call as a
      // whole returns S_OK; results follow the order of the identifiers given.
      ASSERT_EQ(Moves(from)->MoveMessagesTo({"M1", "NONE", "M2", "M3"}, to.get(), &results), S_OK);

      EXPECT_THAT(results, ElementsAre(S_OK, kStorageNotFound, S_OK, S_OK));
      const std::vector<std::string> ops = fs.Operations();
      EXPECT_THAT(OpsStartingWith(ops, before, "syncdir"), ElementsAre("syncdir S/To"));
      // One link per existing message: three for M1, M2 and M3, none for NONE.
      EXPECT_THAT(OpsStartingWith(ops, before, "link"), ::testing::SizeIs(3));
      // The unlinks are searched only from the flush onward, so all three source names must go
      // after the single syncdir. Without that flush, find returns the end and no unlink would be
      // counted.
      const auto flush = std::find(ops.begin() + before, ops.end(), "syncdir S/To");
      EXPECT_THAT(OpsStartingWith(ops, flush - ops.begin(), "unlink"),
                  ElementsAre("unlink S/From/M1.5", "unlink S/From/M2.5", "unlink S/From/M3.5"));
      EXPECT_EQ(InodeOf(To() + "/M2.5"), inode) << "moved, not copied";
      EXPECT_THAT(WalkAll(from.get()), IsEmpty());
      EXPECT_THAT(WalkAll(to.get()), ElementsAre("M1", "M2", "M3"));
      TNotifyThread::FlushAll();
      // Notification order is not checked, only that each moved message reached the target's
      // listener.
      EXPECT_THAT(listener->ids(), ::testing::UnorderedElementsAre("M1", "M2", "M3"));
    }
    fs.PowerCut();
  }
  // After the cut, the target reopened from disk still lists all three and keeps their bodies,
  // since its directory was flushed before the batch returned.
  auto to = MakeComObject<TFSQueue>(To());
  EXPECT_THAT(WalkAll(to.get()), ElementsAre("M1", "M2", "M3"));
  EXPECT_EQ(BodyIn(to.get(), "M3"), "body M3");
}

// DirectoryFlushHook calls before_directory_flush ahead of each directory flush, which lets the
// test look at both queues and the listener while the first flush of the batch is pending.
TEST_F(AMove, AnnouncesABatchToTheTargetsListenersWhileItsFlushRuns) {
  testing::DirectoryFlushHook fs;
  auto from = MakeComObject<TFSQueue>(From(), fs);
  auto to = MakeComObject<TFSQueue>(To(), fs);
  for (const char* id : {"M1", "M2"}) Put(from.get(), id, 5, "body");
  auto listener = MakeComObject<RecordingListener>();
  ASSERT_EQ(to->Advise(listener.get()), S_OK);
  // The flush waits for the listener: a batch announced only after its flush
  // would leave it waiting in vain.
  bool flushed = false, announced = false;
  std::vector<std::string> target_then, source_then;
  fs.before_directory_flush = [&](const std::string&) {
    // std::exchange returns the old value and sets `flushed` to true, so only the first directory
    // flush runs the checks; any later flush returns at once.
    if (std::exchange(flushed, true)) return;
    // The wait runs inside the flush on the moving thread, so calls() reaches 2 only if both
    // notifications were sent before this flush began.
    announced = testing::WaitUntil([&] { return listener->calls() == 2; });
    target_then = WalkAll(to.get());
    source_then = WalkAll(from.get());
  };

  std::vector<HRESULT> results;
  ASSERT_EQ(Moves(from)->MoveMessagesTo({"M1", "M2"}, to.get(), &results), S_OK);

  EXPECT_TRUE(announced);
  EXPECT_THAT(target_then, ElementsAre("M1", "M2")) << "listed where the listener looks";
  EXPECT_THAT(source_then, ElementsAre("M1", "M2")) << "the sources go after the flush";
  EXPECT_THAT(WalkAll(from.get()), IsEmpty());
  EXPECT_THAT(FilesIn(From()), IsEmpty());
  to->Unadvise(listener.get());
}

// Each pass builds a new hook and new queues over the same fixture directories. The drop at the
// end empties the target, and the move has emptied the source, so the second pass starts from two
// empty queues.
TEST_F(AMove, KeepsABatchInItsSourceWhenTheTargetsFlushFailsAndMovesItAgainLater) {
  // The file then has a name in both queues; either form of move finishes it.
  for (const bool again_as_batch : {true, false}) {
    SCOPED_TRACE(again_as_batch ? "moved again in a batch" : "moved again alone");
    testing::DirectoryFlushHook fs;
    auto from = MakeComObject<TFSQueue>(From(), fs);
    auto to = MakeComObject<TFSQueue>(To(), fs);
    Put(from.get(), "M1", 5, "body");
    // With every directory flush failing, the batch must report a failure and keep the file and
    // its listing in the source.
    fs.fail_directory_flush = true;
    std::vector<HRESULT> results;
    EXPECT_NE(Moves(from)->MoveMessagesTo({"M1"}, to.get(), &results), S_OK);
    EXPECT_THAT(FilesIn(From()), ElementsAre("M1.5"));
    EXPECT_THAT(WalkAll(from.get()), ElementsAre("M1"));

    fs.fail_directory_flush = false;
    if (again_as_batch) {
      // The retry sees M1 still listed in the source and must finish the move, reporting S_OK in
      // its only slot.
      ASSERT_EQ(Moves(from)->MoveMessagesTo({"M1"}, to.get(), &results), S_OK);
      EXPECT_THAT(results, ElementsAre(S_OK));
    } else {
      ASSERT_EQ(Moves(from)->MoveMessageTo("M1", to.get()), S_OK);
    }
    EXPECT_THAT(FilesIn(From()), IsEmpty());
    EXPECT_THAT(FilesIn(To()), ElementsAre("M1.5"));
    EXPECT_EQ(BodyIn(to.get(), "M1"), "body");
    // Empties the target for the next pass.
    ASSERT_EQ(Moves(to)->DropMessage("M1"), S_OK);
  }
}

// The step is called once for the whole batch with the identifiers that were linked, in request
// order and without NONE. While it runs, the target directory has been flushed once and both
// staged names exist, but the target lists nothing.
TEST_F(AMove, LinksABatchStagedWithOneFlushAndOneStepForAllOfIt) {
  testing::FaultInjectionFileSystem fs(dir_.path());
  auto from = MakeComObject<TFSQueue>(From(), fs);
  auto to = MakeComObject<TFSQueue>(To(), fs);
  Put(from.get(), "M1", 5, "one");
  Put(from.get(), "M2", 7, "two");
  const size_t before = fs.Operations().size();
  std::vector<std::string> stepped;
  std::vector<HRESULT> results;
  ASSERT_EQ(Moves(from)->LinkMessagesStaged(
                {"M1", "NONE", "M2"}, to.get(),
                [&](const std::vector<std::string>& linked) {
                  stepped = linked;
                  EXPECT_THAT(OpsStartingWith(fs.Operations(), before, "syncdir"),
                              ElementsAre("syncdir S/To"));
                  EXPECT_THAT(FilesIn(To()), ElementsAre(".staged.M1.5", ".staged.M2.7"));
                  EXPECT_THAT(WalkAll(to.get()), IsEmpty());
                },
                &results),
            S_OK);
  EXPECT_THAT(stepped, ElementsAre("M1", "M2"));
  EXPECT_THAT(results, ElementsAre(S_OK, kStorageNotFound, S_OK));
  EXPECT_THAT(OpsStartingWith(fs.Operations(), before, "syncdir"), ElementsAre("syncdir S/To"));
  EXPECT_THAT(FilesIn(To()), ElementsAre("M1.5", "M2.7"));
  // M2 at priority 7 comes before M1 at priority 5 in both queues, since the link leaves the
  // source's names in place.
  EXPECT_THAT(WalkAll(to.get()), ElementsAre("M2", "M1"));
  EXPECT_THAT(WalkAll(from.get()), ElementsAre("M2", "M1"));

  // A step that fails leaves nothing staged and the source as it was.
  Put(from.get(), "M3", 5, "three");
  // The step throws an Error, and the call returns that code. Nothing new appears in the target,
  // and the source lists M3 after M1: both are at priority 5 and M1 is older.
  EXPECT_EQ(Moves(from)->LinkMessagesStaged(
                {"M3"}, to.get(),
                [](const std::vector<std::string>&) { throw Error(E_ACCESSDENIED, "refused"); },
                &results),
            E_ACCESSDENIED);
  EXPECT_THAT(FilesIn(To()), ElementsAre("M1.5", "M2.7"));
  EXPECT_THAT(WalkAll(from.get()), ElementsAre("M2", "M1", "M3"));
}

// Each refused call returns its own code: an unknown identifier gets kStorageNotFound, the source
// queue as its own target E_INVALIDARG, a null target E_POINTER, a path-like identifier
// kStorageInvalidParamType, and a failing step the code it threw. The checks after all five calls
// show that neither directory nor either list changed.
TEST_F(AMove, LeavesBothQueuesAsTheyWereWhenItCannotBeDone) {
  auto from = MakeComObject<TFSQueue>(From());
  auto to = MakeComObject<TFSQueue>(To());
  Put(from.get(), "M1", 5, "body");
  auto moves = Moves(from);
  EXPECT_EQ(moves->MoveMessageTo("NONE", to.get()), kStorageNotFound);
  EXPECT_EQ(moves->MoveMessageTo("M1", from.get()), E_INVALIDARG);
  EXPECT_EQ(moves->MoveMessageTo("M1", nullptr), E_POINTER);
  EXPECT_EQ(moves->MoveMessageTo("../M1", to.get()), kStorageInvalidParamType);
  EXPECT_EQ(moves->LinkMessageStaged("M1", to.get(),
                                     [] { throw Error(E_ACCESSDENIED, "record refused"); }),
            E_ACCESSDENIED);
  EXPECT_THAT(FilesIn(From()), ElementsAre("M1.5"));
  EXPECT_THAT(WalkAll(from.get()), ElementsAre("M1"));
  EXPECT_THAT(FilesIn(To()), IsEmpty());
  EXPECT_THAT(WalkAll(to.get()), IsEmpty());
}

}  // namespace
}  // namespace velt
