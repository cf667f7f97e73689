/*
 * Tests a queue kept as one directory of files named identifier.priority, through TFSQueue and its
 * IQueueNavigator and IStagedCommit interfaces. Each test opens queue objects over a fresh
 * temporary directory through the AQueue fixture, or plants files with chosen contents and times,
 * then checks listing order, transactions that touch the disk only at Commit or Rollback, listener
 * calls, and the codes and error texts of refusals. FailingMessage and LookingListener are fakes
 * plugged into PutMessage and Advise. RunOnSmallDisk runs a body in a child process over a tiny
 * tmpfs and hands back "key=value" lines, which ParseReport turns into a map for the parent's
 * checks. FaultInjectionFileSystem records file operations and simulates power cuts for the
 * staged-commit tests.
 */
#include "storage/internal/queue_object.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/com/error_info.h"
#include "platform/files.h"
#include "storage/internal/message_blob.h"
#include "storage/storage_codes.h"
#include "storage/tests/queue_test_support.h"
#include "testing/fault_injection.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using testing::BlobOf;
using testing::BodyOf;
using ::testing::ElementsAre;
using testing::FilesIn;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogText;
using testing::MakeMessage;
using testing::RecordingListener;
using testing::RefCount;
using ::testing::UnorderedElementsAreArray;
using testing::WaitUntil;
using testing::WalkAll;

// Writes atomically, then sets both the access and the last-write time to now minus `age_s`
// seconds, so a larger age makes an older file; the listing tests order files by these times.
void WriteAged(const std::string& path, std::string_view data, int age_s) {
  WriteFileAtomically(path, data);
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_s;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Writes `path` with its last-write time set to exactly `time`.
void WriteAt(const std::string& path, std::string_view data, const struct timespec& time) {
  WriteFileAtomically(path, data);
  const struct timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The exact bytes a committed message would have on disk, used to plant files that read back as
// valid messages.
std::string BlobText(const std::string& id, uint8_t priority, const std::string& body) {
  auto blob = BlobOf(MakeMessage(id, priority, body).get());
  return std::string(blob.begin(), blob.end());
}

// Each test gets a fresh temporary directory. Open builds a new queue object over it on every
// call, and tests use such a second object to see what is on disk rather than what one object
// holds in memory.
class AQueue : public ::testing::Test {
 protected:
  ComPtr<TFSQueue> Open() { return MakeComObject<TFSQueue>(dir_.path()); }

  // Puts and commits; returns the transaction identifier.
  std::string PutCommitted(IMsgQueue* q, const std::string& id, uint8_t priority,
                           const std::string& body = "body") {
    std::string tid;
    EXPECT_EQ(q->PutMessage(MakeMessage(id, priority, body).get(), &tid), S_OK);
    EXPECT_EQ(q->Commit(tid), S_OK);
    return tid;
  }

  testing::TempDir dir_;
};

TEST_F(AQueue, ListsItsFilesByPriorityThenAge) {
  WriteAged(dir_ / "A.3", "x", 20);
  WriteAged(dir_ / "B.7", "x", 10);
  WriteAged(dir_ / "C.3", "x", 30);  // older than A
  WriteAged(dir_ / "D", "x", 10);
  auto q = Open();
  // Higher priority comes first, and within a priority the older file comes first: B.7, then D
  // with no priority, then C.3 (30 s old) before A.3 (20 s old). A name without a priority suffix
  // sorts between 7 and 3.
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("B", "D", "C", "A"));

  // A suffix that does not parse, as in "E.x1", puts the file in D's group, and being 40 s old it
  // comes before D.
  WriteAged(dir_ / "E.x1", "x", 40);
  EXPECT_THAT(WalkAll(Open().get()), ElementsAre("B", "E", "D", "C", "A"));
}

// An empty queue answers every move with kStorageNotFound and a count of 0.
TEST_F(AQueue, ReportsNavigationCodesOnAnEmptyQueueAndAtBothEnds) {
  auto q = Open();
  ComPtr<IQueueNavigator> nav;
  ASSERT_EQ(q.As(&nav), S_OK);
  std::string name;
  EXPECT_EQ(nav->MoveFirst(&name), kStorageNotFound);
  EXPECT_EQ(nav->MoveLast(&name), kStorageNotFound);
  EXPECT_EQ(nav->MoveNext(&name), kStorageNotFound);
  EXPECT_EQ(nav->MovePrev(&name), kStorageNotFound);
  int32_t count = -1;
  EXPECT_EQ(nav->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0);

  PutCommitted(q.get(), "ONE", 5);
  ASSERT_EQ(nav->MoveFirst(&name), S_OK);
  EXPECT_EQ(name, "ONE");
  // With one entry, stepping past either end gives kStorageNoMoreEntries, which tells "past an
  // end" apart from "nothing at all".
  EXPECT_EQ(nav->MoveNext(&name), kStorageNoMoreEntries);
  EXPECT_EQ(nav->MovePrev(&name), kStorageNoMoreEntries);
  ASSERT_EQ(nav->MoveLast(&name), S_OK);
  EXPECT_EQ(name, "ONE");
}

// A rolled-back put writes no file, lists nothing and notifies nobody. The transaction is gone, so
// both a commit and a second rollback of it get kStorageNoSuchTransaction.
TEST_F(AQueue, LeavesNothingAfterARollback) {
  auto q = Open();
  auto listener = MakeComObject<RecordingListener>();
  q->Advise(listener.get());
  std::string tid;
  ASSERT_EQ(q->PutMessage(MakeMessage("M1", 5).get(), &tid), S_OK);
  EXPECT_EQ(q->Rollback(tid), S_OK);
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());
  EXPECT_THAT(WalkAll(q.get()), IsEmpty());
  EXPECT_EQ(q->Commit(tid), kStorageNoSuchTransaction);
  EXPECT_EQ(q->Rollback(tid), kStorageNoSuchTransaction);
  TNotifyThread::FlushAll();
  EXPECT_EQ(listener->calls(), 0u);
}

// A put that is not yet committed is invisible: walks skip it and GetMessage refuses it with
// kStorageNotFound.
TEST_F(AQueue, HidesOpenTransactionsFromReadersAndWalks) {
  auto q = Open();
  std::string tid;
  ASSERT_EQ(q->PutMessage(MakeMessage("M1", 5).get(), &tid), S_OK);
  EXPECT_THAT(WalkAll(q.get()), IsEmpty());
  ComPtr<IVELTMessage> got;
  EXPECT_EQ(q->GetMessage("M1", got.Put()), kStorageNotFound);
  // The text says "inside", which sets a message the queue never listed apart from a listed file
  // that vanished, checked further down.
  EXPECT_THAT(GetErrorInfo()->description, "File M1 not exists inside.");
}

TEST_F(AQueue, WritesTheFileAndNotifiesEachListenerOnceOnCommit) {
  auto q = Open();
  auto first = MakeComObject<RecordingListener>();
  auto second = MakeComObject<RecordingListener>();
  q->Advise(first.get());
  q->Advise(second.get());
  auto message = MakeMessage("01C9A2B3-0F123456-ABCD-0E10", 12, "payload");
  std::string tid;
  ASSERT_EQ(q->PutMessage(message.get(), &tid), S_OK);
  // A registry-form GUID has 32 hex digits, 4 hyphens and 2 braces: 38 characters.
  EXPECT_EQ(tid.size(), 38u);  // a GUID in registry form
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty()) << "nothing on disk before the commit";
  ASSERT_EQ(q->Commit(tid), S_OK);

  // The file is named by the identifier and the priority in decimal, here ".12".
  EXPECT_THAT(FilesIn(dir_.path()), ElementsAre("01C9A2B3-0F123456-ABCD-0E10.12"));
  std::string on_disk = ReadFile(dir_ / "01C9A2B3-0F123456-ABCD-0E10.12");
  auto blob = BlobOf(message.get());
  // The file holds exactly the message's blob bytes, with nothing added.
  EXPECT_EQ(on_disk, std::string(blob.begin(), blob.end()));
  TNotifyThread::FlushAll();
  EXPECT_THAT(first->ids(), ElementsAre("01C9A2B3-0F123456-ABCD-0E10"));
  EXPECT_THAT(second->ids(), ElementsAre("01C9A2B3-0F123456-ABCD-0E10"));

  ComPtr<IVELTMessage> got;
  ASSERT_EQ(q->GetMessage("01C9A2B3-0F123456-ABCD-0E10", got.Put()), S_OK);
  EXPECT_EQ(BodyOf(got.get()), "payload");
  // The transaction ended at its commit, so committing it again is refused.
  EXPECT_EQ(q->Commit(tid), kStorageNoSuchTransaction) << "a second commit of one transaction";
}

// Transaction identifiers are compared without regard to letter case, so the lowercased form
// commits the put.
TEST_F(AQueue, FindsTransactionsIgnoringLetterCaseAndRefusesUnknownOnes) {
  auto q = Open();
  std::string tid;
  ASSERT_EQ(q->PutMessage(MakeMessage("M1", 5).get(), &tid), S_OK);
  std::string lower = tid;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // A well-formed identifier that no open transaction holds is refused with
  // kStorageNoSuchTransaction and this description.
  EXPECT_EQ(q->Commit("{00000000-0000-0000-0000-000000000000}"), kStorageNoSuchTransaction);
  EXPECT_EQ(GetErrorInfo()->description, "No such transaction currently opened");
  EXPECT_EQ(q->Commit(lower), S_OK);
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("M1"));
}

// A remove deletes its file only at Commit and notifies no listener, since listeners hear of
// arrivals only.
TEST_F(AQueue, DeletesTheFileOnARemoveCommitAndNotifiesNobody) {
  auto q = Open();
  PutCommitted(q.get(), "M1", 4);
  auto listener = MakeComObject<RecordingListener>();
  q->Advise(listener.get());
  std::string tid;
  ASSERT_EQ(q->RemoveMessage("M1", &tid), S_OK);
  // Until the commit, both the file and the listing stay as they were.
  EXPECT_THAT(FilesIn(dir_.path()), ElementsAre("M1.4")) << "nothing changes before the commit";
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("M1"));
  ASSERT_EQ(q->Commit(tid), S_OK);
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());
  EXPECT_THAT(WalkAll(q.get()), IsEmpty());
  TNotifyThread::FlushAll();
  EXPECT_EQ(listener->calls(), 0u);

  // Once removed, the identifier is unknown: a second remove gets kStorageNotFound with the
  // identifier in brackets in the description.
  EXPECT_EQ(q->RemoveMessage("M1", &tid), kStorageNotFound);
  EXPECT_EQ(GetErrorInfo()->description, "Message with ID [M1] not found");
}

// Listing does not check contents, so all three bad files are listed in age order (3, 2 and 1 s
// old at one priority). Reading each fails with the code the blob check gave and a description
// that starts with "Error on SetMessageBlob: ".
TEST_F(AQueue, RefusesAFileThatHoldsNoValidBlobWithTheBlobsCodeAndReason) {
  auto good = MakeMessage("GOOD", 5);
  auto blob = BlobOf(good.get());
  std::string flipped(blob.begin(), blob.end());
  // Changing one bit of the first byte makes the stored check disagree with the contents.
  flipped[0] ^= 1;
  WriteAged(dir_ / "FLIP.5", flipped, 3);
  WriteAged(dir_ / "SHORT.5", "abc", 2);
  // An envelope nested far past its grammar.
  std::string envelope;
  // 100000 nested "<a>" tags make 300000 bytes of envelope, far past the 64 levels named in the
  // expected reason.
  for (int i = 0; i < 100000; ++i) envelope += "<a>";
  MessageBlob deep;
  deep.SetEnvelope(std::span(reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size()));
  const std::string deep_blob(deep.bytes().begin(), deep.bytes().end());
  WriteAged(dir_ / "DEEP.5", deep_blob, 1);
  auto q = Open();
  // Ordered oldest first, since all three are at priority 5.
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("FLIP", "SHORT", "DEEP")) << "bad files stay listed";
  const struct Case {
    const char* id;
    HRESULT code;
    const char* reason;
  } cases[] = {
      {"FLIP", kStorageCrcMismatch, "does not match"},
      {"SHORT", kStorageBlobTooShort, "shorter than its 12-byte trailer"},
      {"DEEP", kStorageXmlParseError, "nested deeper than 64"},
  };
  // Each case reads its file and checks both the returned code and the reason kept in the error
  // info.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ComPtr<IVELTMessage> got;
    EXPECT_EQ(q->GetMessage(c.id, got.Put()), c.code);
    std::optional<ErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_THAT(info->description, ::testing::StartsWith("Error on SetMessageBlob: "));
    EXPECT_THAT(info->description, HasSubstr(c.reason));
  }
  ComPtr<IVELTMessage> got;

  // A listed file that vanished.
  std::filesystem::remove(dir_ / "SHORT.5");
  // A file that is still listed but gone from disk gets kStorageNotFound with a text that lacks
  // "inside", unlike an identifier the queue never listed.
  EXPECT_EQ(q->GetMessage("SHORT", got.Put()), kStorageNotFound);
  EXPECT_EQ(GetErrorInfo()->description, "File SHORT not exists.");
}

// Each identifier is refused alike by PutMessage, GetMessage and RemoveMessage with
// kStorageInvalidParamType, and the put's description names the reason. The final check shows that
// nothing reached the directory.
TEST_F(AQueue, RefusesUnsafeMessageIdentifiers) {
  testing::TempDir outside;
  auto q = Open();
  struct Case {
    std::string id;
    const char* reason;
  } cases[] = {
      {"../escape", "\"..\""}, {"a/b", "separator"},   {"a\\b", "separator"},
      {"", "empty"},           {"bad\x01", "control"}, {"x.y", "\".\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string tid;
    ComPtr<IVELTMessage> got;
    EXPECT_EQ(q->PutMessage(MakeMessage(c.id, 5).get(), &tid), kStorageInvalidParamType);
    EXPECT_THAT(GetErrorInfo()->description, HasSubstr(c.reason));
    EXPECT_EQ(q->GetMessage(c.id, got.Put()), kStorageInvalidParamType);
    EXPECT_EQ(q->RemoveMessage(c.id, &tid), kStorageInvalidParamType);
  }
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());
}

// A message of another implementation whose attribute calls fail as told:
// each failing call leaves "why" with its result in the error info.
class FailingMessage final : public ComObject<IVELTMessage, IVELTMessageAttr> {
 public:
  // Each field picks one attribute call to fail with that code; with S_OK the call succeeds with
  // the fixed answers "M1" and 5.
  HRESULT attr_hr = S_OK, uuid_hr = S_OK, priority_hr = S_OK;

  // Hands out this object as its own attribute interface after an AddRef, so the caller owns a
  // reference as a COM out parameter requires.
  HRESULT GetMessageAttr(IVELTMessageAttr** attr) override {
    if (attr_hr != S_OK) return Fail(attr_hr);
    AddRef();
    *attr = this;
    return S_OK;
  }
  HRESULT GetMsgUUID(std::string* uuid) override {
    if (uuid_hr != S_OK) return Fail(uuid_hr);
    *uuid = "M1";
    return S_OK;
  }
  HRESULT GetMsgPriority(uint8_t* priority) override {
    if (priority_hr != S_OK) return Fail(priority_hr);
    *priority = 5;
    return S_OK;
  }

  // These return 1, the value of S_FALSE.
  HRESULT GetMessageBody(uint8_t*, uint32_t*) override { return 1; }
  HRESULT SetMessageBody(const uint8_t*, uint32_t) override { return 1; }
  HRESULT SetMessageAttr(IVELTMessageAttr*) override { return 1; }
  HRESULT GetMessageBodySize(uint32_t*) override { return 1; }
  HRESULT GetMessageAttrSize(uint32_t*) override { return 1; }
  HRESULT GetMessageCRC(uint32_t*) override { return 1; }
  HRESULT GetMessageBlobSize(uint32_t*) override { return 1; }
  HRESULT GetMessageBlob(uint8_t*, uint32_t*) override { return 1; }
  HRESULT SetMessageBlob(const uint8_t*, uint32_t) override { return 1; }
  HRESULT GetMsgVersion(std::string*) override { return 1; }
  HRESULT SetMsgUUID(const std::string&) override { return 1; }
  HRESULT GetMsgDateTime(std::string*) override { return 1; }
  HRESULT GetMsgNotify(uint8_t*) override { return 1; }
  HRESULT SetMsgNotify(uint8_t) override { return 1; }
  HRESULT SetMsgPriority(uint8_t) override { return 1; }
  HRESULT GetMsgSender(TParticipantInfo*) override { return 1; }
  HRESULT SetMsgSender(const TParticipantInfo&) override { return 1; }
  HRESULT GetMsgRecipient(TParticipantInfo*) override { return 1; }
  HRESULT SetMsgRecipient(const TParticipantInfo&) override { return 1; }
  HRESULT AddMsgTrace(const std::string&) override { return 1; }
  HRESULT GetMsgRoute(std::string*) override { return 1; }
  HRESULT GetDocInfo(TDocInfo*) override { return 1; }
  HRESULT SetDocInfo(const TDocInfo&) override { return 1; }
  HRESULT SetExternalSign(const std::string&) override { return 1; }
  HRESULT GetExternalSign(std::string*) override { return 1; }
  HRESULT GetXML(std::string*) override { return 1; }

 private:
  // Leaves "why" as the description and "fake" as the source. The test then expects the queue to
  // prefix the call's name, to put its own source, and to keep the code.
  static HRESULT Fail(HRESULT hr) {
    SetErrorInfo("why", "fake", hr);
    return hr;
  }
};

// Each case makes one attribute call fail. The last case fails GetMsgUUID with another code,
// showing that the queue returns the call's code as it is instead of mapping every failure to
// kStorageFailed.
TEST_F(AQueue, FailsAPutWithTheResultOfTheFailingAttributeCall) {
  struct Case {
    HRESULT FailingMessage::*call;
    HRESULT hr;
    const char* text;
  } cases[] = {
      {&FailingMessage::attr_hr, kStorageFailed, "Error on GetMessageAttr: why"},
      {&FailingMessage::uuid_hr, kStorageFailed, "Error on GetMsgUUID: why"},
      {&FailingMessage::priority_hr, kStorageFailed, "Error on GetMsgPriority: why"},
      {&FailingMessage::uuid_hr, kStorageNoAttributes, "Error on GetMsgUUID: why"},
  };
  auto q = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = MakeComObject<FailingMessage>();
    (*message).*c.call = c.hr;
    std::string tid;
    EXPECT_EQ(q->PutMessage(message.get(), &tid), c.hr);
    std::optional<ErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->description, c.text);
    EXPECT_EQ(info->source, "msgstore.FSQueue");
    EXPECT_EQ(info->code, c.hr);
    // A failed put opens no transaction, so whatever `tid` holds commits nothing.
    EXPECT_EQ(q->Commit(tid), kStorageNoSuchTransaction) << "no transaction was opened";
  }
  // The same calls succeeding put the message.
  std::string tid;
  // A FailingMessage whose calls all succeed is put, so each refusal above came from its failing
  // call.
  EXPECT_EQ(q->PutMessage(MakeComObject<FailingMessage>().get(), &tid), S_OK);
}

// Committing an identifier again at another priority replaces its file and its list entry: only
// SAME.9 is left, and it holds the new body.
TEST_F(AQueue, ReplacesTheEntryOfAnIdentifierCommittedAgain) {
  auto q = Open();
  PutCommitted(q.get(), "SAME", 3, "old");
  PutCommitted(q.get(), "SAME", 9, "new");
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("SAME"));
  EXPECT_THAT(FilesIn(dir_.path()), ElementsAre("SAME.9"));
  ComPtr<IVELTMessage> got;
  ASSERT_EQ(q->GetMessage("SAME", got.Put()), S_OK);
  EXPECT_EQ(BodyOf(got.get()), "new");
  // Removing it leaves nothing to find after a reload.
  std::string tid;
  ASSERT_EQ(q->RemoveMessage("SAME", &tid), S_OK);
  ASSERT_EQ(q->Commit(tid), S_OK);
  EXPECT_THAT(WalkAll(Open().get()), IsEmpty());
}

TEST_F(AQueue, KeepsPrioritiesAboveNineAcrossAReload) {
  auto q = Open();
  PutCommitted(q.get(), "LOW", 9);
  PutCommitted(q.get(), "HIGH", 200);
  PutCommitted(q.get(), "MID", 10);
  // Ordered by priority as a number: HIGH at 200, MID at 10, LOW at 9. Compared as text, "9" would
  // come first, then "200", then "10".
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("HIGH", "MID", "LOW"));
  auto reopened = Open();
  EXPECT_THAT(WalkAll(reopened.get()), ElementsAre("HIGH", "MID", "LOW"));
  ComPtr<IVELTMessage> got;
  EXPECT_EQ(reopened->GetMessage("MID", got.Put()), S_OK);
}

// Each queue object keeps its own list, so a commit through `one` reaches `two` neither by walk
// nor by GetMessage; only a newly opened object reads it from the directory.
TEST_F(AQueue, SeesAnotherObjectsCommitsOnlyAfterReopening) {
  auto one = Open();
  auto two = Open();
  PutCommitted(one.get(), "FROM_ONE", 5);
  EXPECT_THAT(WalkAll(two.get()), IsEmpty());
  ComPtr<IVELTMessage> got;
  EXPECT_EQ(two->GetMessage("FROM_ONE", got.Put()), kStorageNotFound);
  EXPECT_THAT(WalkAll(Open().get()), ElementsAre("FROM_ONE"));
}

// FailNext makes the first notification fail. The queue then drops that listener, so `failing` saw
// only M1 while `steady` saw both.
TEST_F(AQueue, DropsAListenerThatFailsOnce) {
  auto q = Open();
  auto failing = MakeComObject<RecordingListener>();
  auto steady = MakeComObject<RecordingListener>();
  failing->FailNext();
  q->Advise(failing.get());
  q->Advise(steady.get());
  PutCommitted(q.get(), "M1", 5);
  ASSERT_TRUE(WaitUntil([&] { return steady->calls() == 1; }));
  PutCommitted(q.get(), "M2", 5);
  ASSERT_TRUE(WaitUntil([&] { return steady->calls() == 2; }));
  // `steady` was polled to two calls first, so M2 had time to reach `failing` too if it were still
  // advised.
  EXPECT_THAT(failing->ids(), ElementsAre("M1"));
}

// The queue's name is the last part of its directory path, and CreateMessage yields a message with
// an empty blob.
TEST_F(AQueue, NamesItselfAndMakesEmptyMessages) {
  auto q = Open();
  std::string name;
  ASSERT_EQ(q->GetQueueName(&name), S_OK);
  EXPECT_EQ(name, std::filesystem::path(dir_.path()).filename().string());
  ComPtr<IVELTMessage> m;
  ASSERT_EQ(q->CreateMessage(m.Put()), S_OK);
  uint32_t size = 1;
  EXPECT_EQ(m->GetMessageBlobSize(&size), S_OK);
  EXPECT_EQ(size, 0u);
}

// Writers put and commit, removers walk and take what they find, all on one
// queue object at once. Every committed message is either removed or still
// listed at the end, and the directory agrees with the list.
TEST_F(AQueue, LosesNothingUnderConcurrentPutsWalksAndRemoves) {
  auto q = Open();
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 60;
  std::atomic<int> writers_done{0};
  std::mutex removed_mu;
  std::set<std::string> removed;

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string id = "W" + std::to_string(w) + "-" + std::to_string(i);
        std::string tid;
        // Each message's body is its identifier, so a remover can check that it read the right
        // file.
        ASSERT_EQ(q->PutMessage(MakeMessage(id, static_cast<uint8_t>(i % 12), id).get(), &tid),
                  S_OK);
        if (i % 10 == 9) {
          ASSERT_EQ(q->Rollback(tid), S_OK);
        } else {
          ASSERT_EQ(q->Commit(tid), S_OK);
        }
      }
      ++writers_done;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      ComPtr<IQueueNavigator> nav;
      ASSERT_EQ(q.As(&nav), S_OK);
      // Removers keep walking until all writers are done, so some messages may still be listed at
      // the end.
      while (writers_done.load() < kWriters) {
        std::string id;
        for (HRESULT hr = nav->MoveFirst(&id); hr == S_OK; hr = nav->MoveNext(&id)) {
          ComPtr<IVELTMessage> got;
          if (q->GetMessage(id, got.Put()) != S_OK) continue;  // the other remover won
          ASSERT_EQ(BodyOf(got.get()), id);
          std::string tid;
          if (q->RemoveMessage(id, &tid) != S_OK) continue;
          ASSERT_EQ(q->Commit(tid), S_OK);
          std::lock_guard lock(removed_mu);
          removed.insert(id);                  // both removers may take one message
          if (removed.size() % 7 == 0) break;  // start over now and then
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  // The final list and the removed set must be disjoint, together equal to the committed set, and
  // free of duplicates.
  std::vector<std::string> listed = WalkAll(q.get());
  std::set<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      if (i % 10 != 9) expected.insert("W" + std::to_string(w) + "-" + std::to_string(i));
    }
  }
  std::set<std::string> seen(listed.begin(), listed.end());
  EXPECT_EQ(seen.size(), listed.size()) << "an identifier listed twice";
  for (const std::string& id : removed) {
    EXPECT_EQ(seen.count(id), 0u) << id << " removed yet still listed";
    seen.insert(id);
  }
  EXPECT_EQ(seen, expected) << "every committed message is listed or was removed";

  std::vector<std::string> files;
  // The identifiers here contain no dot, so the text before the first dot is the identifier and
  // the rest is its priority.
  for (const std::string& f : FilesIn(dir_.path())) files.push_back(f.substr(0, f.find('.')));
  EXPECT_THAT(files, UnorderedElementsAreArray(listed)) << "the directory agrees with the list";
  EXPECT_THAT(WalkAll(Open().get()), UnorderedElementsAreArray(listed));
}

// Looks each message up in its queue at both moments its notification
// exists: when the queue takes a reference to this listener for it (on the
// committing thread) and when it arrives (on the notify thread).
class LookingListener final : public ComObject<IQueueNotify> {
 public:
  // Keeps a plain pointer to the queue, taking no reference of its own, and the thread that will
  // commit.
  LookingListener(IMsgQueue* queue, std::thread::id committer)
      : queue_(queue), committer_(committer) {}

  // Only a reference taken on the committing thread while `committing` is set counts: it is the
  // one the queue takes to notify this listener. At that moment the message must already be found
  // by GetMessage.
  uint32_t AddRef() override {
    if (std::this_thread::get_id() == committer_ && !committing.empty()) {
      (Listed(committing) ? queued_listed : queued_missing)++;
    }
    return ComObject::AddRef();
  }
  HRESULT MessageArrived(const std::string& id) override {
    (Listed(id) ? arrived_listed : arrived_missing)++;
    return S_OK;
  }

  // Written and read only on the committing thread: AddRef checks the thread before it reads this,
  // and && skips the read on any other thread.
  std::string committing;  // set by the committing thread around Commit
  std::atomic<int> queued_listed{0}, queued_missing{0};
  std::atomic<int> arrived_listed{0}, arrived_missing{0};

 private:
  // Calls back into the queue, possibly while it is inside Commit.
  bool Listed(const std::string& id) {
    ComPtr<IVELTMessage> m;
    return queue_->GetMessage(id, m.Put()) == S_OK;
  }

  IMsgQueue* const queue_;
  const std::thread::id committer_;
};

// 20 messages at priorities i % 3. At least one reference is taken per commit, each found the
// message already listed, and every delivered notification found it too.
TEST_F(AQueue, ListsAMessageBeforeItQueuesItsNotification) {
  auto q = Open();
  auto listener = MakeComObject<LookingListener>(q.get(), std::this_thread::get_id());
  ASSERT_EQ(q->Advise(listener.get()), S_OK);
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = "M" + std::to_string(i);
    std::string tid;
    ASSERT_EQ(q->PutMessage(MakeMessage(id, static_cast<uint8_t>(i % 3)).get(), &tid), S_OK);
    listener->committing = id;
    ASSERT_EQ(q->Commit(tid), S_OK);
    listener->committing.clear();
  }
  ASSERT_TRUE(
      WaitUntil([&] { return listener->arrived_listed + listener->arrived_missing == kMessages; }));
  // The bound is at least, since the queue may take more than one reference per notification.
  EXPECT_GE(listener->queued_listed, kMessages) << "a reference taken per queued notification";
  EXPECT_EQ(listener->queued_missing, 0);
  EXPECT_EQ(listener->arrived_missing, 0);
  EXPECT_EQ(q->Unadvise(listener.get()), S_OK);
}

// M was committed at priority 3 and again at 9, and a crash kept both files;
// T.2 and T.7 carry one last-write time, so which came later is unknown; a
// temporary file of a writer that is gone. Opening and reading the queue
// changes nothing on disk; its first commit removes what is certainly stale.
TEST_F(AQueue, DeletesNothingWhenOpenedAndLeavesTheStaleFilesToItsFirstCommit) {
  // M.3 is 20 s older than M.9, so M.3 is certainly stale. T.2 and T.7 share one time, and the
  // temporary file is 20 s old.
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec older = now;
  older.tv_sec -= 20;
  WriteAt(dir_ / "M.3", BlobText("M", 3, "old"), older);
  WriteAt(dir_ / "M.9", BlobText("M", 9, "new"), now);
  WriteAt(dir_ / "T.2", BlobText("T", 2, "two"), older);
  WriteAt(dir_ / "T.7", BlobText("T", 7, "seven"), older);
  // The child exits at once and is reaped, so its process number names a writer that is gone.
  pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The temporary name carries that process number.
  const std::string temp = ".tmp." + std::to_string(gone) + ".00ff";
  WriteAt(dir_ / temp, "partial", older);
  const std::vector<std::string> before = FilesIn(dir_.path());

  auto q = Open();
  // Each identifier is listed once. M reads the newer M.9, and of T's two equally timed files the
  // read returns T.7's body.
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("M", "T"));
  for (auto [id, body] : {std::pair{"M", "new"}, std::pair{"T", "seven"}}) {
    ComPtr<IVELTMessage> got;
    ASSERT_EQ(q->GetMessage(id, got.Put()), S_OK);
    EXPECT_EQ(BodyOf(got.get()), body);
  }
  // Opening, walking and reading leave every file in place.
  EXPECT_EQ(FilesIn(dir_.path()), before) << "a reader deletes nothing";

  PutCommitted(q.get(), "N", 1);
  // The first commit removes M.3 and the temporary file but keeps both T files, since neither is
  // certainly the older.
  EXPECT_THAT(FilesIn(dir_.path()), ElementsAre("M.9", "N.1", "T.2", "T.7"));
  EXPECT_THAT(WalkAll(Open().get()), ElementsAre("M", "T", "N"));
}

// Runs `body` in a child process that has a tmpfs of `size` mounted over
// `dir` in a mount namespace of its own (made as "unshare -r -m" makes it),
// so that writing there runs out of space for real. Returns "ran\n" and what
// `body` returned, or "skip: " and the reason when this machine gives no
// such namespace.
std::string RunOnSmallDisk(const std::string& dir, const std::string& size,
                           const std::function<std::string()>& body) {
  // The pipe carries the child's report back to the parent.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // The outer user and group IDs are read before unshare, so that the maps written afterward can
  // name them.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  pid_t child = ::fork();
  // In the child, each exit goes through _exit, which skips the exit handlers and test framework
  // state it copied from the parent.
  if (child == 0) {
    ::close(fds[0]);
    auto put = [](const char* path, const std::string& text) {
      int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    std::string out;
    // In a new user namespace, "deny" must be written to setgroups before an unprivileged process
    // may write its gid_map; each map makes the outer ID root inside. Remounting "/" as recursive
    // private keeps the tmpfs mount from spreading out of the namespace.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      out = std::string("skip: unshare: ") + std::strerror(errno);
    } else if (!put("/proc/self/setgroups", "deny") ||
               !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
               !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      out = std::string("skip: cannot map the user: ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      out = std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
    } else {
      out = "ran\n" + body();
    }
    // Writes the whole report, retrying short writes; a failed write exits with status 1, which
    // the parent reports.
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  // Reads until the child closes its end, then waits for it. A nonzero or abnormal exit is
  // appended, so the text no longer parses cleanly and the failure shows in the assertion.
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out += "\nchild failed: " + std::to_string(status);
  return out;
}

// "key=value" lines.
std::map<std::string, std::string> ParseReport(const std::string& text) {
  // Only lines ended by a newline are parsed, and a line without '=' (such as "ran") is skipped.
  // The key stops at the first '=', and a later line with the same key overwrites the earlier one.
  std::map<std::string, std::string> report;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    size_t eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return report;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  // A comma-separated list, empty when there are no names: {"M1.5"} gives "M1.5", {"M1", "M2"}
  // gives "M1,M2".
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// A commit that runs out of disk fails with the system's reason and the
// file's path, ends its transaction (dropping its message reference, so
// that retries do not pile up copies) and leaves the queue as it was.
TEST_F(AQueue, RollsBackACommitThatRunsOutOfDiskAndSaysWhy) {
  const std::string dir = dir_ / "q";
  MakeDirectories(dir);
  // Three tries show that failed commits do not pile up references or files.
  constexpr int kTries = 3;
  const std::string text = RunOnSmallDisk(dir, "64k", [&] {
    std::ostringstream out;
    auto q = MakeComObject<TFSQueue>(dir);
    std::string tid;
    // Returns the put's failure without committing, otherwise the commit's result. `tid` is shared
    // so that the "again" step can commit it a second time.
    auto commit = [&](IVELTMessage* m) {
      HRESULT hr = q->PutMessage(m, &tid);
      return hr == S_OK ? q->Commit(tid) : hr;
    };
    out << "small=" << HResultHex(commit(MakeMessage("M1", 5).get())) << "\n";
    // 256 × 1024 = 262144 bytes of body, four times the 64 KiB tmpfs, so the commit cannot fit
    // while the small M1 does.
    auto big = MakeMessage("BIG", 5, std::string(256 * 1024, 'b'));
    // Taken before any put. Equal counts after each failure show that the ended transaction let go
    // of its reference each time.
    out << "refs_before=" << RefCount(big.get()) << "\n";
    for (int i = 0; i < kTries; ++i) {
      out << "commit" << i << "=" << HResultHex(commit(big.get())) << "\n";
      std::optional<ErrorInfo> info = GetErrorInfo();
      out << "text" << i << "=" << (info ? info->description : "") << "\n";
      out << "refs" << i << "=" << RefCount(big.get()) << "\n";
      // Committing the failed transaction again is refused, since the failed commit ended it.
      out << "again" << i << "=" << HResultHex(q->Commit(tid)) << "\n";
    }
    out << "files=" << Joined(FilesIn(dir)) << "\n";
    out << "listed=" << Joined(WalkAll(q.get())) << "\n";
    out << "after=" << HResultHex(commit(MakeMessage("M2", 5).get())) << "\n";
    out << "listed_after=" << Joined(WalkAll(q.get())) << "\n";
    return out.str();
  });
  // Without a namespace of its own the test is skipped, not failed.
  if (text.starts_with("skip: ")) GTEST_SKIP() << "no tmpfs of our own here: " << text.substr(6);
  ASSERT_TRUE(text.starts_with("ran\n")) << text;
  auto report = ParseReport(text);
  EXPECT_EQ(report["small"], HResultHex(S_OK));
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    EXPECT_EQ(report["commit" + n], HResultHex(E_UNEXPECTED));
    EXPECT_THAT(report["text" + n], HasSubstr("No space left on device"));
    EXPECT_THAT(report["text" + n], HasSubstr(dir + "/BIG.5"));
    EXPECT_EQ(report["refs" + n], report["refs_before"]) << "the transaction let go of the message";
    EXPECT_EQ(report["again" + n], HResultHex(kStorageNoSuchTransaction));
  }
  // Neither a temporary file nor a partial BIG.5 is left, and a later put still succeeds.
  EXPECT_EQ(report["files"], "M1.5") << "no temporary file, no part of BIG";
  EXPECT_EQ(report["listed"], "M1");
  EXPECT_EQ(report["after"], HResultHex(S_OK));
  EXPECT_EQ(report["listed_after"], "M1,M2");
  EXPECT_THAT(LogText(), HasSubstr("No space left on device"));
}

// A staged commit makes the message durable under a hidden name before the
// caller's step, and only then publishes it (unflushed): a crash after the
// step leaves either the staged file or the published message, never a
// message that was seen but not recorded.
TEST_F(AQueue, StagesDurablyRunsTheCallersStepAndOnlyThenPublishes) {
  // Operation paths are relative to the queue directory here, so its flush shows as "syncdir .".
  testing::FaultInjectionFileSystem fs(dir_.path());
  auto q = MakeComObject<TFSQueue>(dir_.path(), fs);
  auto listener = MakeComObject<RecordingListener>();
  q->Advise(listener.get());
  ComPtr<IStagedCommit> staged;
  ASSERT_EQ(q.As(&staged), S_OK);
  std::string tid;
  ASSERT_EQ(q->PutMessage(MakeMessage("M1", 7, "payload").get(), &tid), S_OK);
  // Set inside the step: the operations before this count are the staging, and those after it the
  // publication.
  size_t operations_before_step = 0;
  ASSERT_EQ(staged->CommitStaged(tid,
                                 [&] {
                                   operations_before_step = fs.Operations().size();
                                   EXPECT_THAT(FilesIn(dir_.path()), ElementsAre(".staged.M1.7"));
                                   EXPECT_THAT(WalkAll(Open().get()), IsEmpty());
                                   EXPECT_EQ(staged->HasStaged("M1", 7), S_OK);
                                   TNotifyThread::FlushAll();
                                   EXPECT_EQ(listener->calls(), 0u);
                                 }),
            S_OK);

  const std::vector<std::string> ops = fs.Operations();
  // The two operations just before the step must be a rename to the hidden name and a flush of the
  // directory; only the rename's target name is checked.
  ASSERT_GE(operations_before_step, 2u) << fs.OperationsText();
  EXPECT_THAT(ops[operations_before_step - 2], ::testing::StartsWith("rename "));
  EXPECT_THAT(ops[operations_before_step - 2], ::testing::EndsWith(" .staged.M1.7"));
  EXPECT_EQ(ops[operations_before_step - 1], "syncdir .") << "staged durably before the step";
  EXPECT_THAT(std::vector<std::string>(ops.begin() + operations_before_step, ops.end()),
              ElementsAre("rename .staged.M1.7 M1.7"));
  EXPECT_THAT(FilesIn(dir_.path()), ElementsAre("M1.7"));
  EXPECT_EQ(staged->HasStaged("M1", 7), S_FALSE);
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("M1"));
  TNotifyThread::FlushAll();
  EXPECT_THAT(listener->ids(), ElementsAre("M1"));
}

// The publication is not flushed: a power cut may bring the staged file
// back, which delivers the message again. That is only sound because a
// message the application took durably cannot come back staged: the
// delete's flush carries the publication.
TEST_F(AQueue, BringsBackOnlyAStagedMessageThatNobodyTookDurably) {
  // Each pass has its own directory. In the taken pass, the remove's commit makes the file's
  // absence survive the cut; in the other, the unflushed publication is lost and the staged name
  // comes back.
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "not taken");
    testing::TempDir dir;
    {
      testing::FaultInjectionFileSystem fs(dir.path());
      {
        auto q = MakeComObject<TFSQueue>(dir.path(), fs);
        ComPtr<IStagedCommit> staged;
        ASSERT_EQ(q.As(&staged), S_OK);
        std::string tid;
        ASSERT_EQ(q->PutMessage(MakeMessage("M1", 7, "payload").get(), &tid), S_OK);
        ASSERT_EQ(staged->CommitStaged(tid, [] {}), S_OK);
        if (taken) {
          ASSERT_EQ(q->RemoveMessage("M1", &tid), S_OK);
          ASSERT_EQ(q->Commit(tid), S_OK);
        }
      }
      fs.PowerCut();
    }
    if (taken) {
      EXPECT_THAT(FilesIn(dir.path()), IsEmpty());
    } else {
      EXPECT_THAT(FilesIn(dir.path()), ElementsAre(".staged.M1.7"));
    }
  }
}

// A step that throws ends the transaction: its code is returned, its text joins the description,
// and no file, staged or published, is left.
TEST_F(AQueue, LeavesNothingWhenTheStepOfAStagedCommitFails) {
  auto q = Open();
  ComPtr<IStagedCommit> staged;
  ASSERT_EQ(q.As(&staged), S_OK);
  std::string tid;
  ASSERT_EQ(q->PutMessage(MakeMessage("M1", 5).get(), &tid), S_OK);
  EXPECT_EQ(staged->CommitStaged(tid, [] { throw Error(E_ACCESSDENIED, "record refused"); }),
            E_ACCESSDENIED);
  EXPECT_THAT(GetErrorInfo()->description, HasSubstr("record refused"));
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());
  EXPECT_THAT(WalkAll(q.get()), IsEmpty());
  EXPECT_EQ(staged->HasStaged("M1", 5), S_FALSE);
  EXPECT_EQ(q->Commit(tid), kStorageNoSuchTransaction);
}

}  // namespace
}  // namespace velt
