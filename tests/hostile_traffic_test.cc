// What a peer can send that the storage will never take, and what the node
// can refuse, through a real veltnode: nothing of it blocks the messages
// behind it, nothing loops, and the operator and the sender learn why.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/message_id.h"
#include "platform/files.h"
#include "platform/tests/temp_dir.h"
#include "platform/text_encoding.h"
#include "service/protocol/message_transfer.h"
#include "service/protocol/out_rejected.h"
#include "tests/support/node_client.h"
#include "tests/support/node_spool_files.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::NodeClient;

constexpr const char* kNameA = "C=KZ;O=TEST;CN=A";
constexpr const char* kNameB = "C=KZ;O=TEST;CN=B";

// Polls `done` every 20 ms for up to `limit`.
template <typename Condition>
bool WaitFor(Condition done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An envelope of a message from A to B.
std::string Envelope(const std::string& id, const std::string& uuid_text = {}) {
  return testing::Envelope(uuid_text.empty() ? id : uuid_text, kNameA, kNameB);
}

void SpoolForB(const testing::TempDir& dir, int sequence, const std::string& id,
               const std::string& blob) {
  testing::SpoolFor(dir, kNameB, sequence, id, blob);
}

std::string BInbox(const testing::TempDir& dir) { return testing::NodeInbox(dir, kNameB); }

// Lines of the client's comm logs that contain `text`.
int LogLinesWith(const NodeClient& client, const std::string& text) {
  int n = 0;
  std::string dir = client.home() / "Logs/comm";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string log = ReadFile(JoinPath(dir, e->d_name));
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    }
    ::closedir(d);
  }
  return n;
}

std::string CommLog(const NodeClient& client) {
  std::string all, dir = client.home() / "Logs/comm";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') all += ReadFile(JoinPath(dir, e->d_name));
    ::closedir(d);
  }
  return all;
}

class HostileTraffic : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELT_REGISTRY", "/nonexistent-velt-registry", 1); }
  void TearDown() override { unsetenv("VELT_REGISTRY"); }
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
  ASSERT_TRUE(WaitFor([&] { return b.Count(b.in()) == 1; })) << "the good message never arrived";
  // The node lets each go once it is acknowledged.
  EXPECT_TRUE(WaitFor(
      [&] { return testing::FilesIn(BInbox(dir_)) == 0; }));
  b.Stop();

  EXPECT_EQ(b.Bodies(b.in()).begin()->second, std::vector<uint8_t>({'g', 'o', 'o', 'd'}));
  std::string rejected = JoinPath(b.home() / "RawMsg", kRejectedRawDirectory);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].why);
    auto kept = ReadFileIfExists(JoinPath(rejected, ids[i]));
    ASSERT_TRUE(kept) << "not kept for the operator";
    EXPECT_EQ(*kept, cases[i].blob);
    EXPECT_EQ(LogLinesWith(b, ids[i] + " отвергнуто"), 1) << "logged once, not every round";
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
  ASSERT_TRUE(WaitFor([&] { return b.Count(b.in()) == 1; }));
  EXPECT_TRUE(WaitFor(
      [&] { return testing::FilesIn(BInbox(dir_)) == 0; }))
      << "the message was never acknowledged";
  b.Stop();
  EXPECT_FALSE(FileExists(JoinPath(b.home() / "RawMsg", stale)));
}

// Commits a message from A to `recipient` asking for a delivery notice.
std::string SendNotified(NodeClient& a, const std::string& recipient, const std::string& body) {
  ComPtr<IVELTMessage> message;
  ComPtr<IVELTMessageAttr> attr;
  testing::CheckOk(a.out()->CreateMessage(message.Put()), "CreateMessage");
  testing::CheckOk(message->GetMessageAttr(attr.Put()), "GetMessageAttr");
  testing::CheckOk(attr->SetMsgRecipient({recipient, "app", "1"}), "SetMsgRecipient");
  testing::CheckOk(attr->SetMsgSender({kNameA, "appA", "7"}), "SetMsgSender");
  testing::CheckOk(attr->SetMsgNotify(2), "SetMsgNotify");
  std::string id;
  testing::CheckOk(attr->GetMsgUUID(&id), "GetMsgUUID");
  testing::CheckOk(message->SetMessageAttr(attr.get()), "SetMessageAttr");
  testing::CheckOk(message->SetMessageBody(reinterpret_cast<const uint8_t*>(body.data()),
                                           static_cast<uint32_t>(body.size())),
                   "SetMessageBody");
  std::string transaction;
  testing::CheckOk(a.out()->PutMessage(message.get(), &transaction), "PutMessage");
  testing::CheckOk(a.out()->Commit(transaction), "Commit");
  return id;
}

TEST_F(HostileTraffic, AMessageTheNodeKeepsRefusingIsSetAsideAndItsSenderHearsWhy) {
  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_);
  const int port = node.port;
  NodeClient a(kNameA, port), b(kNameB, port);
  const std::string refused = SendNotified(a, kNameB, "refused");
  const std::string behind = SendNotified(a, kNameB, "behind");
  // The node refuses the first with a Russian text (sent in Windows-1251).
  node.process.reset();
  node = testing::StartNode(VELTNODE_PATH, dir_,
                            {"--refuse-message", refused + ":Нет маршрута"},
                            "127.0.0.1:" + std::to_string(port));
  a.Start();
  b.Start();
  ASSERT_TRUE(WaitFor([&] { return b.Count(b.in()) == 1; })) << "the message behind never went";
  ASSERT_TRUE(WaitFor([&] { return a.Count(a.out()) == 0; }));
  // The note for the delivered one comes from B's translator, which this
  // harness does not run; A's in queue holds only the refusal note.
  ASSERT_TRUE(WaitFor([&] { return a.Count(a.in()) == 1; }));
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
  EXPECT_GE(LogLinesWith(a, "Нет маршрута"), 3) << "the node's text is logged as UTF-8";
}

TEST_F(HostileTraffic, AnOutgoingMessageThatNamesNoRecipientIsSetAside) {
  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_);
  NodeClient a(kNameA, node.port);
  // Twelve zero bytes pass the blob check as a message with no envelope.
  const std::string bare = NewMessageId();
  WriteFileAtomically(JoinPath(a.home() / kNameA, "OutQueue/" + bare), std::string(12, '\0'));
  a.ReopenQueues();
  // And a message whose envelope names nobody.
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
  ASSERT_TRUE(WaitFor([&] { return a.Count(a.out()) == 0; }));
  a.Stop();
  ComPtr<IMsgQueue> dead = a.Queue(TOutRejected::kQueueName);
  EXPECT_EQ(a.Count(dead.get()), 2) << CommLog(a);
  EXPECT_EQ(LogLinesWith(a, "сообщение без получателя"), 2);
}

}  // namespace
}  // namespace velt
