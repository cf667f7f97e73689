// What a peer can send that the storage will never take, and what the node
// can refuse, through a real veltnode: nothing of it blocks the messages
// behind it, nothing loops, and the operator and the sender learn why.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/blob_trailer.h"
#include "common/crc32.h"
#include "common/message_id.h"
#include "platform/files.h"
#include "platform/text_encoding.h"
#include "platform/unique_fd.h"
#include "service/protocol/message_transfer.h"
#include "service/translators/out_rejected.h"
#include "testing/directory.h"
#include "testing/message_store.h"
#include "testing/node_client.h"
#include "testing/node_spool_files.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::NodeClient;

constexpr const char* kNameA = "C=KZ;O=TEST;CN=A";
constexpr const char* kNameB = "C=KZ;O=TEST;CN=B";

// Sessions through a real node take their time under the sanitizers.
constexpr auto kSessionWait = 20s;

// An envelope of a message from A to B.
std::string Envelope(const std::string& id, const std::string& uuid_text = {}) {
  return testing::Envelope(uuid_text.empty() ? id : uuid_text, kNameA, kNameB);
}

void SpoolForB(const testing::TempDir& dir, int sequence, const std::string& id,
               const std::string& blob) {
  testing::SpoolFor(dir, kNameB, sequence, id, blob);
}

std::string BInbox(const testing::TempDir& dir) { return testing::NodeInbox(dir, kNameB); }

std::string CommLog(const NodeClient& client) {
  return testing::ReadAllFiles(client.home() / "Logs/comm");
}

// Occurrences of `text` in the client's comm logs.
size_t LogLinesWith(const NodeClient& client, const std::string& text) {
  return testing::Occurrences(CommLog(client), text);
}

// The program's registry is its own (testing/own_home.cc): the storage
// library is the one beside it.
class HostileTraffic : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(HostileTraffic, BlobsTheStorageRefusesAreSetAsideAndAcknowledged) {
  struct Case {
    const char* why;
    std::string blob;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(NewMessageId());
  using testing::Blob;
  auto whole = testing::WholeBlob;
  std::string undefined_byte = Envelope(ids[2]);
  undefined_byte.replace(undefined_byte.find("CN=A"), 4, "CN=\x98");
  std::string nested;
  for (int i = 0; i < 200000; ++i) nested += "<a>";
  for (int i = 0; i < 200000; ++i) nested += "</a>";
  const Case cases[] = {
      {"trailer lengths beyond the blob", Blob("body", Envelope(ids[0]), 1000, 5000)},
      {"identifier that names no file", whole("body", Envelope(ids[1], "../../escape"))},
      {"byte Windows-1251 does not define", whole("", undefined_byte)},
      {"envelope that is not XML", whole("body", "<message><header>")},
      {"200,000 nested elements", whole("", Envelope(ids[4], nested))},
  };
  int sequence = 1;
  for (size_t i = 0; i < std::size(cases); ++i) SpoolForB(dir_, sequence++, ids[i], cases[i].blob);
  SpoolForB(dir_, sequence++, ids[5], whole("good", Envelope(ids[5])));

  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_);
  NodeClient b(kNameB, node.port);
  b.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return b.Count(b.in()) == 1; }, kSessionWait))
      << "the good message never arrived";
  // The node lets each go once it is acknowledged.
  EXPECT_TRUE(
      testing::WaitUntil([&] { return testing::FilesIn(BInbox(dir_)) == 0; }, kSessionWait));
  b.Stop();

  EXPECT_EQ(b.Bodies(b.in()).begin()->second, std::vector<uint8_t>({'g', 'o', 'o', 'd'}));
  std::string rejected = JoinPath(b.home() / "RawMsg", kRejectedRawDirectory);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].why);
    auto kept = ReadFileIfExists(JoinPath(rejected, ids[i]));
    ASSERT_TRUE(kept) << "not kept for the operator";
    EXPECT_EQ(*kept, cases[i].blob);
    EXPECT_EQ(LogLinesWith(b, ids[i] + " отвергнуто"), 1u) << "logged once, not every round";
  }
  EXPECT_EQ(testing::FilesIn(rejected), static_cast<int>(std::size(cases)));
}

TEST_F(HostileTraffic, AStalePartialFileGivesWayToTheMessageTheNodeSends) {
  const std::string id = NewMessageId();
  const std::string envelope = Envelope(id);
  SpoolForB(dir_, 1, id, testing::WholeBlob("fresh", envelope));
  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_);
  NodeClient b(kNameB, node.port);
  // Half of a message the node no longer holds.
  const std::string stale = NewMessageId();
  MakeDirectories(b.home() / "RawMsg");
  WriteFileAtomically(JoinPath(b.home() / "RawMsg", stale), std::string(300, 'x'));

  b.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return b.Count(b.in()) == 1; }, kSessionWait));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::FilesIn(BInbox(dir_)) == 0; }, kSessionWait))
      << "the message was never acknowledged";
  b.Stop();
  EXPECT_FALSE(FileExists(JoinPath(b.home() / "RawMsg", stale)));
}

// Commits a message from A to `recipient` asking for a delivery notice.
std::string SendNotified(NodeClient& a, const std::string& recipient, const std::string& body) {
  return testing::CommitMessage(a.out(), {.notify = 2,
                                          .sender = {kNameA, "appA", "7"},
                                          .recipient = {recipient, "app", "1"},
                                          .body = body});
}

TEST_F(HostileTraffic, AMessageTheNodeKeepsRefusingIsSetAsideAndItsSenderHearsWhy) {
  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_);
  const int port = node.port;
  NodeClient a(kNameA, port), b(kNameB, port);
  const std::string refused = SendNotified(a, kNameB, "refused");
  const std::string behind = SendNotified(a, kNameB, "behind");
  // The node refuses the first with a Russian text (sent in Windows-1251).
  node.process.reset();
  node = testing::StartNode(VELTNODE_PATH, dir_, {"--refuse-message", refused + ":Нет маршрута"},
                            "127.0.0.1:" + std::to_string(port));
  a.Start();
  b.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return b.Count(b.in()) == 1; }, kSessionWait))
      << "the message behind never went";
  ASSERT_TRUE(testing::WaitUntil([&] { return a.Count(a.out()) == 0; }, kSessionWait));
  // The note for the delivered one comes from B's translator, which this
  // harness does not run; A's in queue holds only the refusal note.
  ASSERT_TRUE(testing::WaitUntil([&] { return a.Count(a.in()) == 1; }, kSessionWait));
  a.Stop();
  b.Stop();

  ComPtr<IMsgQueue> dead = a.Queue(TOutRejected::kQueueName);
  auto kept = a.Bodies(dead.get());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->first, refused);
  auto notes = a.Bodies(a.in());
  std::string note(notes.begin()->second.begin(), notes.begin()->second.end());
  EXPECT_NE(note.find("<refer_uuid>" + refused + "</refer_uuid>"), std::string::npos) << note;
  EXPECT_NE(note.find("<result>0</result>"), std::string::npos) << note;
  EXPECT_NE(note.find("<error code=\"1028\">"), std::string::npos) << note;
  EXPECT_NE(note.find("Нет маршрута"), std::string::npos) << note;
  EXPECT_GE(LogLinesWith(a, "Нет маршрута"), 3u) << "the node's text is logged as UTF-8";
}

TEST_F(HostileTraffic, AnOutgoingMessageThatNamesNoRecipientIsSetAside) {
  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_);
  NodeClient a(kNameA, node.port);
  // Twelve zero bytes pass the blob check as a message with no envelope.
  const std::string bare = NewMessageId();
  WriteFileAtomically(JoinPath(a.home() / kNameA, "OutQueue/" + bare), std::string(12, '\0'));
  a.ReopenQueues();
  // And a message whose envelope names nobody, and no sender either.
  ComPtr<IVELTMessage> message;
  ComPtr<IVELTMessageAttr> attr;
  testing::CheckOk(a.out()->CreateMessage(message.Put()), "CreateMessage");
  testing::CheckOk(message->GetMessageAttr(attr.Put()), "GetMessageAttr");
  testing::CheckOk(attr->SetMsgRecipient({"", "", ""}), "SetMsgRecipient");
  testing::CheckOk(message->SetMessageAttr(attr.get()), "SetMessageAttr");
  testing::CheckOk(message->SetMessageBody(reinterpret_cast<const uint8_t*>("x"), 1), "Body");
  std::string transaction;
  testing::CheckOk(a.out()->PutMessage(message.get(), &transaction), "PutMessage");
  testing::CheckOk(a.out()->Commit(transaction), "Commit");
  a.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return a.Count(a.out()) == 0; }, kSessionWait));
  a.Stop();
  ComPtr<IMsgQueue> dead = a.Queue(TOutRejected::kQueueName);
  EXPECT_EQ(a.Count(dead.get()), 2) << CommLog(a);
  EXPECT_EQ(LogLinesWith(a, "сообщение без получателя"), 2u);
}

// A line "<key>: <n> kB" of /proc/self/status, in bytes.
int64_t StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  ADD_FAILURE() << "no " << key;
  return 0;
}

// Makes `path` a blob of `size` bytes that are zero but for its trailer,
// which gives `envelope_size` and the right CRC: sparse, so it costs no
// disk. The CRC starts from zero, so the zeros before the trailer leave it
// at zero and only the two length words count.
void WriteSparseBlob(const std::string& path, uint64_t size, uint32_t envelope_size) {
  uint8_t trailer[kBlobTrailerSize];
  WriteBlobTrailer({0, envelope_size, 0}, trailer);
  WriteBlobTrailer({0, envelope_size, Crc32(trailer, 8)}, trailer);
  UniqueFd file = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  ASSERT_TRUE(file) << path;
  ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size - kBlobTrailerSize)), 0);
  ASSERT_TRUE(file.WriteAt(size - kBlobTrailerSize, trailer)) << path;
}

TEST_F(HostileTraffic, TwoGibibyteOutgoingFilesAreSetAsideWithoutBeingReadIntoMemory) {
  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_);
  NodeClient a(kNameA, node.port);
  constexpr uint64_t kSize = uint64_t{2} << 30;
  struct Case {
    const char* why;
    uint32_t envelope_size;
  };
  const Case cases[] = {
      {"all zeros: a whole blob with neither body nor envelope", 0},
      {"an envelope of 2 GiB", static_cast<uint32_t>(kSize - kBlobTrailerSize)},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ids.push_back(NewMessageId());
    WriteSparseBlob(JoinPath(a.home() / kNameA, "OutQueue/" + ids.back() + ".5"), kSize,
                    c.envelope_size);
  }
  a.Send(kNameB, AsBytes("behind them"));
  a.ReopenQueues();
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // the peak resident size back to the current one
  }
  const int64_t base = StatusBytes("VmRSS");
  a.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return a.Count(a.out()) == 0; }, 2 * kSessionWait))
      << CommLog(a);
  a.Stop();
  const int64_t growth = StatusBytes("VmHWM") - base;
  EXPECT_LT(growth, int64_t{64} << 20) << "grew by " << (growth >> 20) << " MiB";
  ComPtr<IMsgQueue> dead = a.Queue(TOutRejected::kQueueName);
  EXPECT_EQ(a.Count(dead.get()), 2) << CommLog(a);
  EXPECT_EQ(testing::FilesIn(BInbox(dir_)), 1) << "the message behind them was not sent";
}

}  // namespace
}  // namespace velt
