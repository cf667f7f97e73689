// A queue's messages as files (IMessageFiles): read from their files, and
// blob files adopted by rename with the checks, the order on disk and the
// durability of a commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "storage/internal/message_object.h"
#include "storage/internal/notify_thread.h"
#include "storage/internal/queue_files.h"
#include "storage/internal/queue_object.h"
#include "storage/message_files.h"
#include "storage/storage_codes.h"
#include "storage/tests/queue_test_support.h"
#include "testing/blobs.h"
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

// Serializes a message built by MakeMessage into the exact bytes a blob file holds, so tests can
// write it raw and compare it with what the queue stores.
std::string BlobText(const std::string& id, uint8_t priority, const std::string& body) {
  auto blob = testing::BlobOf(MakeMessage(id, priority, body).get());
  return std::string(blob.begin(), blob.end());
}

// `depth` elements, each inside the one before.
std::string Nested(int depth) {
  // Only opening tags are written, never closed; the refusal test uses a depth of 200.
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  return text;
}

// Writes `path` with plain system calls (no fsync) and its last-write time
// `age_s` seconds back.
void WriteRaw(const std::string& path, const std::string& bytes, int age_s = 0) {
  // O_TRUNC lets a test rewrite the same path in a loop with each case's bytes.
  UniqueFd fd = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(fd.WriteAll(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_s;
  times[1] = times[0];
  // Sets both access and modification time to now minus `age_s`; 600 puts the file ten minutes in
  // the past.
  ASSERT_EQ(::futimens(fd.get(), times), 0);
}

class MessageFiles : public ::testing::Test {
 protected:
  // The queue is created as a storage directory under S/Q and the raw directory under the same
  // temporary root, so adoption from Raw() can use a rename.
  MessageFiles() {
    MakeStorageDirectory(Queue());
    MakeDirectories(Raw());
  }
  std::string Queue() const { return dir_ / "S/Q"; }
  std::string Raw() const { return dir_ / "raw"; }
  // Taking a FileSystem lets tests pass a hook or fault-injection file system to the queue.
  ComPtr<TFSQueue> Open(FileSystem& fs = FileSystem::Default()) {
    return MakeComObject<TFSQueue>(Queue(), fs);
  }
  ComPtr<IMessageFiles> Files(TFSQueue* q) {
    ComPtr<IMessageFiles> files;
    EXPECT_EQ(q->QueryInterface(IMessageFiles::kIid, files.PutVoid()), S_OK);
    return files;
  }
  void PutCommitted(IMsgQueue* q, const std::string& id, uint8_t priority,
                    const std::string& body) {
    std::string tid;
    ASSERT_EQ(q->PutMessage(MakeMessage(id, priority, body).get(), &tid), S_OK);
    ASSERT_EQ(q->Commit(tid), S_OK);
  }
  // Returns an empty body when GetMessage fails, so the caller's expectation fails instead of the
  // test dereferencing a null message.
  std::string BodyOf(IMsgQueue* q, const std::string& id) {
    ComPtr<IVELTMessage> m;
    EXPECT_EQ(q->GetMessage(id, m.Put()), S_OK) << id;
    return m ? testing::BodyOf(m.get()) : "";
  }

  testing::TempDir dir_;
};

TEST_F(MessageFiles, AdoptedFileIsRenamedInListedByItsCommitTimeAndNotified) {
  auto q = Open();
  PutCommitted(q.get(), "OLDER", 5, "first");
  PutCommitted(q.get(), "M1", 3, "replaced");
  auto listener = MakeComObject<RecordingListener>();
  ASSERT_EQ(q->Advise(listener.get()), S_OK);
  // Arrived long before the commits above, committed after them.
  WriteRaw(Raw() + "/M1", BlobText("M1", 5, "adopted"), /*age_s=*/600);

  std::string id;
  ASSERT_EQ(Files(q.get())->AdoptFile(Raw() + "/M1", &id), S_OK);
  EXPECT_EQ(id, "M1");
  EXPECT_THAT(FilesIn(Raw()), IsEmpty());
  // The old M1.3 file is removed once M1.5 replaces it.
  EXPECT_THAT(FilesIn(Queue()), ElementsAre("M1.5", "OLDER.5"));  // M1.3 superseded
  // Both are priority 5 and M1 lists after OLDER despite its file being 600 s old, so listing
  // follows the commit time, not the raw file's time.
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("OLDER", "M1"));
  EXPECT_EQ(BodyOf(q.get(), "M1"), "adopted");
  // Waits for every notify thread to deliver, so the listener's record is complete before it is
  // checked.
  TNotifyThread::FlushAll();
  EXPECT_THAT(listener->ids(), ElementsAre("M1"));
  // The directory says the same to a new reader.
  auto reopened = Open();
  EXPECT_THAT(WalkAll(reopened.get()), ElementsAre("OLDER", "M1"));
  q->Unadvise(listener.get());
}

// Another reader of the queue's directory (the outgoing translator's own
// queue object) may take the message the moment its name appears; the
// adoption has still stored it and must say so.
TEST_F(MessageFiles, AdoptionSucceedsWhenTheMessageIsTakenAsSoonAsItIsRenamedIn) {
  testing::DirectoryFlushHook fs;
  auto q = Open(fs);
  WriteRaw(Raw() + "/M1", BlobText("M1", 5, "adopted"));
  std::string taken;
  fs.after_rename = [&](const std::string& to) {
    // Only the first rename to M1.5 is acted on; a non-empty `taken` keeps later renames from
    // moving the file again.
    if (to.find("/M1.5") == std::string::npos || !taken.empty()) return;
    taken = to + ".taken";
    ASSERT_EQ(::rename(to.c_str(), taken.c_str()), 0);
  };
  std::string id;
  EXPECT_EQ(Files(q.get())->AdoptFile(Raw() + "/M1", &id), S_OK);
  EXPECT_EQ(id, "M1");
  EXPECT_FALSE(taken.empty());
}

TEST_F(MessageFiles, AdoptedFileIsAnnouncedWhileItsDirectoryIsFlushed) {
  testing::DirectoryFlushHook fs;
  auto q = Open(fs);
  auto listener = MakeComObject<RecordingListener>();
  ASSERT_EQ(q->Advise(listener.get()), S_OK);
  WriteRaw(Raw() + "/M1", BlobText("M1", 5, "adopted"));
  // The flush waits for the listener: an announcement made only after the
  // flush would leave it waiting in vain.
  bool flushed = false, announced = false;
  std::vector<std::string> listed_then;
  fs.before_directory_flush = [&](const std::string&) {
    // std::exchange makes only the first directory flush wait for the listener and record the
    // listing.
    if (std::exchange(flushed, true)) return;
    // If the announcement were made only after the flush, this wait would time out and `announced`
    // would stay false.
    announced = testing::WaitUntil([&] { return listener->calls() == 1; });
    listed_then = WalkAll(q.get());
  };
  std::string id;
  ASSERT_EQ(Files(q.get())->AdoptFile(Raw() + "/M1", &id), S_OK);
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(announced);
  EXPECT_THAT(listed_then, ElementsAre("M1"));
  q->Unadvise(listener.get());
}

TEST_F(MessageFiles, AdoptionWhoseFlushFailsFailsUnlessTheMessageWasTakenMeanwhile) {
  const std::string blob = BlobText("M1", 5, "adopted");
  struct Case {
    const char* why;
    bool taken;
  } cases[] = {
      {"nobody took it: it goes back", false},
      {"a listener took it on: it is in its hands", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::DirectoryFlushHook fs;
    auto q = Open(fs);
    WriteRaw(Raw() + "/M1", blob);
    // Every directory flush fails; only the hook decides whether the message was taken before the
    // failure.
    fs.fail_directory_flush = true;
    fs.before_directory_flush = [&](const std::string&) {
      if (!c.taken) return;
      ComPtr<IMessageMoves> moves;
      ASSERT_EQ(q.As(&moves), S_OK);
      // In the taken case the message is dropped through IMessageMoves before the failing flush,
      // standing for a listener that took it on.
      ASSERT_EQ(moves->DropMessage("M1"), S_OK);
    };
    std::string id;
    const HRESULT hr = Files(q.get())->AdoptFile(Raw() + "/M1", &id);
    EXPECT_THAT(WalkAll(q.get()), IsEmpty());
    EXPECT_THAT(FilesIn(Queue()), IsEmpty());
    if (c.taken) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(id, "M1");
      EXPECT_THAT(FilesIn(Raw()), IsEmpty());
    } else {
      // When nobody took it, the failure is reported with a code that is not a refusal and the
      // blob is back at its raw path with unchanged bytes.
      EXPECT_NE(hr, S_OK);
      EXPECT_FALSE(IsMessageFileRefusal(hr));
      EXPECT_EQ(ReadFile(Raw() + "/M1"), blob);
    }
  }
}

TEST_F(MessageFiles, FileOfAnotherFileSystemIsCopiedInAndItsOriginalRemoved) {
  struct stat queue_st, shm_st;
  ASSERT_EQ(::stat(Queue().c_str(), &queue_st), 0);
  // A different st_dev means /dev/shm is another file system, where a rename into the queue cannot
  // work and the file must be copied.
  if (::stat("/dev/shm", &shm_st) != 0 || shm_st.st_dev == queue_st.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  // The process id keeps concurrent test runs from sharing the file.
  const std::string path = "/dev/shm/velt-adopt-" + std::to_string(::getpid());
  WriteRaw(path, BlobText("M1", 5, "copied"));
  auto q = Open();
  std::string id;
  const HRESULT hr = Files(q.get())->AdoptFile(path, &id);
  // Recorded before the unlink so the file is cleaned up even when the assertions below fail.
  const bool left = FileExists(path);
  ::unlink(path.c_str());
  ASSERT_EQ(hr, S_OK);
  EXPECT_FALSE(left);
  EXPECT_THAT(FilesIn(Queue()), ElementsAre("M1.5"));  // no temporary file left
  EXPECT_EQ(BodyOf(q.get(), "M1"), "copied");
}

// What the in-memory path (SetMessageBlob, GetMessageAttr, GetMsgUUID,
// PutMessage) gives for `bytes`.
HRESULT InMemoryResult(IMsgQueue* q, const std::string& bytes) {
  ComPtr<IVELTMessage> m;
  if (HRESULT hr = q->CreateMessage(m.Put()); hr != S_OK) return hr;
  HRESULT hr = m->SetMessageBlob(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 static_cast<uint32_t>(bytes.size()));
  if (hr != S_OK) return hr;
  ComPtr<IVELTMessageAttr> attr;
  if ((hr = m->GetMessageAttr(attr.Put())) != S_OK) return hr;
  std::string uuid;
  if ((hr = attr->GetMsgUUID(&uuid)) != S_OK) return hr;
  std::string tid;
  if ((hr = q->PutMessage(m.get(), &tid)) != S_OK) return hr;
  // The put is rolled back so checking a case leaves no message in the queue.
  q->Rollback(tid);
  return S_OK;
}

TEST_F(MessageFiles, RefusedFileStaysWhereItWasWithTheCodeOfTheInMemoryPath) {
  const std::string good = BlobText("GOOD", 5, "body");
  std::string flipped = good;
  // XOR with 0x40 flips one bit of the second byte, which the blob's CRC check must catch.
  flipped[1] ^= 0x40;
  struct Case {
    const char* why;
    std::string bytes;
    HRESULT code;
  } cases[] = {
      {"shorter than a trailer", "abc", kStorageBlobTooShort},
      {"a changed byte", flipped, kStorageCrcMismatch},
      {"lengths beyond the blob", testing::Blob("body", "", 1000, 0), kStorageBlobTooShort},
      {"an envelope that is not XML", testing::WholeBlob("body", "<<<"), kStorageFailed},
      {"an envelope without identifier", testing::WholeBlob("body", "<message/>"), kStorageFailed},
      {"an envelope nested too deep", testing::WholeBlob("body", Nested(200)),
       kStorageXmlParseError},
      {"an identifier that is no file name",
       testing::WholeBlob("body", testing::Envelope("A.B", "from", "to")),
       kStorageInvalidParamType},
  };
  auto q = Open();
  auto listener = MakeComObject<RecordingListener>();
  ASSERT_EQ(q->Advise(listener.get()), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = Raw() + "/F";
    WriteRaw(path, c.bytes);
    // A sentinel that shows a refused adoption does not write the identifier.
    std::string id = "unchanged";
    const HRESULT hr = Files(q.get())->AdoptFile(path, &id);
    EXPECT_EQ(hr, c.code);
    // Adoption and SetMessageBlob plus PutMessage must refuse the same bytes with the same code.
    EXPECT_EQ(hr, InMemoryResult(q.get(), c.bytes));
    EXPECT_TRUE(IsMessageFileRefusal(hr));
    EXPECT_EQ(id, "unchanged");
    // A refused file stays in place, byte for byte.
    EXPECT_EQ(ReadFile(path), c.bytes);
  }
  EXPECT_THAT(FilesIn(Queue()), IsEmpty());
  TNotifyThread::FlushAll();
  // No refused case reaches a listener.
  EXPECT_EQ(listener->calls(), 0u);
  q->Unadvise(listener.get());
}

TEST_F(MessageFiles, ListedMessageOpensAsItsFileAndItsEnvelopeReadsAlone) {
  auto q = Open();
  // One message for the queue and the expected blob: two made a second
  // apart carry different times in their envelopes.
  const ComPtr<IVELTMessage> message = MakeMessage("M1", 7, "the body");
  std::string tid;
  ASSERT_EQ(q->PutMessage(message.get(), &tid), S_OK);
  ASSERT_EQ(q->Commit(tid), S_OK);
  // The expected blob comes from the same message object that was committed, so the times in its
  // envelope match.
  const std::vector<uint8_t> bytes = testing::BlobOf(message.get());
  const std::string blob(bytes.begin(), bytes.end());
  auto files = Files(q.get());

  // 123 is a sentinel; a failed open is expected to overwrite it with -1.
  int raw_fd = 123;
  uint64_t size = 0;
  ASSERT_EQ(files->OpenMessageFile("M1", &raw_fd, &size), S_OK);
  // UniqueFd takes ownership, so the descriptor from OpenMessageFile is closed when the test ends.
  UniqueFd fd(raw_fd);
  ASSERT_EQ(size, blob.size());
  std::string read(size, '\0');
  ASSERT_EQ(::pread(fd.get(), read.data(), read.size(), 0), static_cast<ssize_t>(size));
  EXPECT_EQ(read, blob);

  ComPtr<IVELTMessageAttr> attr;
  // ReadMessageAttr reads the envelope from the caller's descriptor and size and leaves the
  // descriptor open, as the fcntl check below confirms.
  ASSERT_EQ(files->ReadMessageAttr(fd.get(), size, attr.Put()), S_OK);
  std::string uuid;
  ASSERT_EQ(attr->GetMsgUUID(&uuid), S_OK);
  EXPECT_EQ(uuid, "M1");
  EXPECT_GE(::fcntl(fd.get(), F_GETFD), 0) << "the caller's descriptor stays open";

  raw_fd = 123;
  EXPECT_EQ(files->OpenMessageFile("NONE", &raw_fd, &size), kStorageNotFound);
  EXPECT_EQ(raw_fd, -1);

  WriteRaw(Raw() + "/bare", testing::WholeBlob("body", ""));
  UniqueFd bare = UniqueFd::Open(Raw() + "/bare", O_RDONLY | O_CLOEXEC);
  // A blob with an empty envelope, read with a size of 16, gives kStorageNoAttributes.
  EXPECT_EQ(files->ReadMessageAttr(bare.get(), 16, attr.Put()), kStorageNoAttributes);
}

TEST_F(MessageFiles, AdoptedFileSurvivesAPowerCutRightAfterTheAdoptionReturned) {
  // Records each file operation under the temporary root; PowerCut then drops what was not made
  // durable.
  testing::FaultInjectionFileSystem fs(dir_.path());
  WriteRaw(Raw() + "/M1", BlobText("M1", 5, "adopted"));
  {
    auto q = Open(fs);
    std::string id;
    ASSERT_EQ(Files(q.get())->AdoptFile(Raw() + "/M1", &id), S_OK);
  }
  // Copied before PowerCut so the order of operations that led to it can be checked.
  const std::vector<std::string> ops = fs.Operations();
  fs.PowerCut();
  auto q = Open();
  ASSERT_THAT(WalkAll(q.get()), ElementsAre("M1")) << fs.OperationsText();
  EXPECT_EQ(BodyOf(q.get(), "M1"), "adopted") << fs.OperationsText();
  // Data before name: the file is flushed before its rename.
  auto at = [&](const std::string& op) {
    // Returns the index of `op`; a missing one gives ops.size(), which sorts last and fails the
    // comparisons below.
    return std::find(ops.begin(), ops.end(), op) - ops.begin();
  };
  EXPECT_LT(at("sync raw/M1"), at("rename raw/M1 S/Q/M1.5")) << fs.OperationsText();
  // The directory is synced only after the rename, so the new name survives the power cut.
  EXPECT_LT(at("rename raw/M1 S/Q/M1.5"), at("syncdir S/Q")) << fs.OperationsText();
}

}  // namespace
}  // namespace velt
