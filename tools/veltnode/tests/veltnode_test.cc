// veltnode as a real process on loopback, driven by a scripted client that
// speaks the protocol block by block.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text_encoding.h"
#include "service/protocol/command_block.h"
#include "service/protocol/identity_info.h"
#include "service/protocol/plain_authorization.h"
#include "testing/bytes.h"
#include "testing/random.h"
#include "testing/temp_dir.h"
#include "tools/veltnode/node_spool.h"
#include "tools/veltnode/tests/node_test_client.h"
#include "tools/veltnode/tests/test_blob.h"

namespace velt {
namespace {

using namespace node_test;
using testing::MakeBlob;

// Builds an identifier that differs only in two digits, so "%02d" of 7 gives
// "01C9A2B3-0F123407-ABCD-0E10"; the tests here use n from 0 to 23, which always fits the 32-byte
// buffer.
std::string Id(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "01C9A2B3-0F1234%02d-ABCD-0E10", n);
  return id;
}

// Handshake checks each block of identification and plain authorization; the empty Download
// afterwards shows the node takes exchange commands from the authorized session and holds nothing
// for A in a fresh spool.
TEST(ANode, IdentifiesAndAuthorizesAClientByteForByte) {
  TempDir dir;
  Node node(dir);
  Client a(node.port());
  a.Handshake(kClientA);
  // Authorized: the exchange goes on.
  EXPECT_FALSE(a.Download());
  EXPECT_EQ(node.Stop(), 0);
}

// Every case opens its own connection to the one node, so a refusal that closes one session must
// leave the node accepting the next.
TEST(ANode, RefusesABadHandshakeWithBadCommandAndCloses) {
  TempDir dir;
  Node node(dir);
  Bytes good = Client::Identification(kClientA);
  Bytes bad_crc = good;
  // Flipping a bit of the last byte changes only the 4-byte CRC that WithCrc appended, so the
  // document itself stays valid.
  bad_crc.back() ^= 1;
  // The CRC is right here, so this refusal has to come from parsing the unfinished XML.
  Bytes not_xml = testing::WithCrc(BytesOf("<identification>"));

  // Names which of the three client messages carries the case's bad data; every step before it is
  // sent correctly.
  enum Step { kIdentification, kAnswer, kClientText };
  const struct {
    const char* why;
    Step step;
    Bytes data;
    const char* text;
  } cases[] = {
      {"identification CRC wrong", kIdentification, bad_crc, "identification CRC mismatch"},
      {"identification not XML", kIdentification, not_xml,
       "identification document does not parse"},
      {"identification of 3 bytes", kIdentification, {1, 2, 3}, "Authorization of 3 bytes refused"},
      {"challenge answered wrongly", kAnswer, BytesOf("guess"), "authorization answer is wrong"},
      {"client text wrong", kClientText, BytesOf("VELT-CLIENT-PLAIN-AUTH-02"),
       "authorization challenge is wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Client client(node.port());
    Bytes identification = c.step == kIdentification ? c.data : good;
    client.Command(kCmdAuthorization, static_cast<uint32_t>(identification.size()));
    client.Write(identification);
    CommandBlock reply = client.Reply();
    // For the later steps the node's document is read and dropped, the challenge is requested and
    // answered, wrongly only in the kAnswer case.
    if (c.step != kIdentification) {
      ASSERT_EQ(reply.command(), kCmdAuthorization);
      client.Read(reply.size());
      client.Command(kCmdRequestAuthorization);
      reply = client.Reply();
      std::string challenge = TextOf(client.Read(reply.size()));
      Bytes answer =
          c.step == kAnswer ? c.data : BytesOf(challenge + ":" + std::string(kPlainServerText));
      client.Command(kCmdAuthorization, static_cast<uint32_t>(answer.size()));
      client.Write(answer);
      // In the kClientText case the node accepted the answer and asked for the client's text,
      // which gets the case's data instead.
      if (c.step == kClientText) {
        ASSERT_EQ(client.Reply().command(), kCmdRequestAuthorization);
        client.Command(kCmdAuthorization, static_cast<uint32_t>(c.data.size()));
        client.Write(c.data);
      }
      reply = client.Reply();
    }
    // ErrorText expects BadCommand and reads its text; the substring ties each case to its own
    // refusal, and the close must follow within kWait.
    EXPECT_NE(ErrorText(client, reply).find(c.text), std::string::npos);
    EXPECT_TRUE(client.ClosedByNode());
  }
}

TEST(ANode, DeliversAMessageFromAToBAndForgetsItAfterBsAcknowledgement) {
  TempDir dir;
  Node node(dir);
  Bytes blob = MakeBlob(Id(1), kClientB, 5000);
  Client a(node.port());
  a.Handshake(kClientA);
  CommandBlock result = a.Upload(Id(1), blob);
  EXPECT_EQ(result.command(), kCmdReceiveResult);
  EXPECT_EQ(result.name(), Id(1));
  // An offset equal to the blob's size in the final ReceiveResult means the node holds the whole
  // message.
  EXPECT_EQ(result.offset(), blob.size());
  // A has nothing to receive; the message is B's.
  EXPECT_FALSE(a.Download());

  Client b(node.port());
  b.Handshake(kClientB);
  auto got = b.Download();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.name(), Id(1));
  EXPECT_EQ(got->first.size(), blob.size());
  EXPECT_EQ(got->first.offset(), 0u);
  EXPECT_EQ(got->second, blob);

  // Not acknowledged yet: asking without the last message gets it again.
  auto again = b.Download();
  // Without a name and size the node treats the first delivery as unacknowledged and sends the
  // same blob again from offset 0.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, blob);
  // Name and full size acknowledge it; nothing follows.
  EXPECT_FALSE(b.Download(Id(1), static_cast<uint32_t>(blob.size())));
  // B's inbox is the directory named by ParticipantKey under spool/inbox; being empty shows that
  // the acknowledgement removed the message file.
  std::string inbox = dir / ("spool/inbox/" + ParticipantKey(kClientB));
  EXPECT_TRUE(std::filesystem::is_empty(inbox));
  EXPECT_EQ(node.Stop(), 0);
}

TEST(ANode, DeliversHigherPriorityFirst) {
  TempDir dir;
  Node node(dir);
  Client a(node.port());
  a.Handshake(kClientA);
  // Id(0), Id(1) and Id(2) get priorities 1, 9 and 5, so higher first means Id(1) (9), Id(2) (5),
  // then Id(0) (1).
  const int priorities[] = {1, 9, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.Upload(Id(i), MakeBlob(Id(i), kClientB, 100, priorities[i])).command(),
              kCmdReceiveResult);
  }
  Client b(node.port());
  b.Handshake(kClientB);
  std::vector<std::string> order;
  std::string last;
  uint32_t size = 0;
  // Each request acknowledges the message before it by name and size, starting with an empty name
  // and 0; the loop ends at NothingToReceive.
  while (auto got = b.Download(last, size)) {
    last = got->first.name();
    size = got->first.size();
    order.push_back(last);
  }
  EXPECT_EQ(order, (std::vector<std::string>{Id(1), Id(2), Id(0)}));
}

TEST(ANode, ResumesAnInterruptedUploadFromTheBytesItHolds) {
  TempDir dir;
  // The node drops the connection after 3000 bytes of upload data, which is the offset the second
  // session expects it to hold.
  Node node(dir, {"--drop-after-bytes", "3000"});
  Bytes blob = MakeBlob(Id(1), kClientB, 10000);
  {
    Client a(node.port());
    a.Handshake(kClientA);
    a.Command(kCmdWantToSend, static_cast<uint32_t>(blob.size()), 0, Id(1));
    EXPECT_EQ(a.Reply().offset(), 0u);
    a.Command(kCmdSend, static_cast<uint32_t>(blob.size()), 0, Id(1));
    a.Write(blob);
    EXPECT_TRUE(a.ClosedByNode());
  }
  Client a(node.port());
  a.Handshake(kClientA);
  a.Command(kCmdWantToSend, static_cast<uint32_t>(blob.size()), 0, Id(1));
  CommandBlock held = a.Reply();
  EXPECT_EQ(held.command(), kCmdReceiveResult);
  EXPECT_EQ(held.name(), Id(1));
  EXPECT_EQ(held.offset(), 3000u);
  // Only the 7000 bytes from offset 3000 are sent, under the blob's full size.
  a.Command(kCmdSend, static_cast<uint32_t>(blob.size()), 3000, Id(1));
  a.Write(std::span(blob).subspan(3000));
  EXPECT_EQ(a.Reply().offset(), blob.size());
  // A retry after a lost reply is acknowledged without a second copy.
  EXPECT_EQ(a.Upload(Id(1), blob).offset(), blob.size());

  Client b(node.port());
  b.Handshake(kClientB);
  auto got = b.Download();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, blob);
  EXPECT_FALSE(b.Download(Id(1), static_cast<uint32_t>(blob.size())));
}

TEST(ANode, ResumesAnInterruptedDownloadFromTheClientsOffset) {
  TempDir dir;
  Node node(dir);
  Bytes blob = MakeBlob(Id(1), kClientB, 10000);
  Client a(node.port());
  a.Handshake(kClientA);
  a.Upload(Id(1), blob);
  {
    Client b(node.port());
    b.Handshake(kClientB);
    b.Command(kCmdWantToReceive);
    ASSERT_EQ(b.Reply().command(), kCmdSend);
    // B reads 4000 of the 10000 bytes without acknowledging, and the socket closes at the end of
    // this block.
    EXPECT_EQ(b.Read(4000).size(), 4000u);
  }  // B breaks off after 4000 bytes and resumes 100 bytes before that
  Client b(node.port());
  b.Handshake(kClientB);
  // Resuming at 3900 makes the node answer Send with offset 3900 and the remaining 6100 bytes,
  // which Download reads as size minus offset.
  auto got = b.Download(Id(1), 3900);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.name(), Id(1));
  EXPECT_EQ(got->first.size(), blob.size());
  EXPECT_EQ(got->first.offset(), 3900u);
  EXPECT_EQ(got->second, Bytes(blob.begin() + 3900, blob.end()));
}

TEST(ANode, RefusesABlobWithABadCrcAndKeepsNothingOfIt) {
  TempDir dir;
  Node node(dir);
  Bytes blob = MakeBlob(Id(1), kClientB, 2000);
  Bytes flipped = blob;
  // The blob starts with its 2000-byte body, so byte 700 lies in the body and only the CRC check
  // can catch the change.
  flipped[700] ^= 0x10;
  Client a(node.port());
  a.Handshake(kClientA);
  CommandBlock reply = a.Upload(Id(1), flipped);
  EXPECT_NE(ErrorText(a, reply).find("failed its CRC check"), std::string::npos);
  // Nothing held: the retry starts from 0 and goes through.
  EXPECT_EQ(a.Upload(Id(1), blob).offset(), blob.size());

  Client b(node.port());
  b.Handshake(kClientB);
  auto got = b.Download();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, blob);
  EXPECT_FALSE(b.Download(Id(1), static_cast<uint32_t>(blob.size())));
}

TEST(ANode, CorruptsOneDownloadOnRequestAndSendsItIntactAfterTheClientsRefusal) {
  TempDir dir;
  Node node(dir, {"--corrupt-block"});
  Bytes blob = MakeBlob(Id(1), kClientB, 3000);
  Client a(node.port());
  a.Handshake(kClientA);
  a.Upload(Id(1), blob);
  Client b(node.port());
  b.Handshake(kClientB);
  auto bad = b.Download();
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->second, blob);
  // The corrupted copy keeps the blob's length, so only a content check on the client side finds
  // it.
  EXPECT_EQ(bad->second.size(), blob.size());
  // The refused command's code goes in the size field of the BadCommand block; the next request
  // then gets the intact blob.
  b.Command(kCmdBadCommand, kCmdSend);  // what a client sends after a failed check
  auto good = b.Download();
  ASSERT_TRUE(good);
  EXPECT_EQ(good->second, blob);
}

TEST(ANode, KeepsItsSpoolAndCompletedUploadsAcrossARestart) {
  TempDir dir;
  Bytes blob = MakeBlob(Id(1), kClientB, 6000);
  {
    Node node(dir);
    Client a(node.port());
    a.Handshake(kClientA);
    EXPECT_EQ(a.Upload(Id(1), blob).offset(), blob.size());
    // Closing the client before SIGTERM leaves the node no open session at stop; the second node
    // reuses the same directory.
    a.Close();
    EXPECT_EQ(node.Stop(), 0);
  }
  Node node(dir);
  Client a(node.port());
  a.Handshake(kClientA);
  a.Command(kCmdWantToSend, static_cast<uint32_t>(blob.size()), 0, Id(1));
  // A completed upload survives the restart: WantToSend reports the full size, so a client would
  // send nothing again.
  EXPECT_EQ(a.Reply().offset(), blob.size());
  Client b(node.port());
  b.Handshake(kClientB);
  auto got = b.Download();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, blob);
}

TEST(ANode, NotifiesAWaitingClientWhenAMessageForItArrives) {
  TempDir dir;
  Node node(dir);
  Client b(node.port());
  b.Handshake(kClientB);
  EXPECT_FALSE(b.Download());
  b.Command(kCmdWaitForNotify);
  // Nothing for B yet: the node stays quiet.
  EXPECT_TRUE(b.Read(1, std::chrono::milliseconds(300)).empty());

  Client a(node.port());
  a.Handshake(kClientA);
  Bytes blob = MakeBlob(Id(1), kClientB, 100);
  a.Upload(Id(1), blob);
  // A's upload addressed to B must produce a Notify block on B's waiting connection before B asks
  // for the message.
  CommandBlock notify = b.Reply();
  EXPECT_EQ(notify.command(), kCmdNotify);
  auto got = b.Download();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, blob);
}

TEST(ANode, AnswersAConfiguredCommandWithBadCommandInWindows1251AndGoesOn) {
  TempDir dir;
  // Each --bad-command value is a command name, a colon and the text the node sends back for that
  // command.
  Node node(dir, {"--bad-command", "WantToSend:очередь полна (queue full)", "--bad-command",
                  "WaitForNotify:занято ✓"});
  Client a(node.port());
  a.Handshake(kClientA);
  a.Command(kCmdWantToSend, 100, 0, Id(1));
  EXPECT_EQ(ErrorText(a, a.Reply()), Utf8ToCp1251("очередь полна (queue full)"));
  // A character Windows-1251 lacks goes as "?".
  a.Command(kCmdWaitForNotify);
  EXPECT_EQ(ErrorText(a, a.Reply()), Utf8ToCp1251("занято ?"));
  // After both refusals the session still answers an exchange command.
  EXPECT_FALSE(a.Download());
}

TEST(ANode, AsksToContinueAnotherUploadWhenTold) {
  TempDir dir;
  {
    // This node answers WantToSend for Id(1) by naming Id(7) at offset 0, steering the client to
    // another upload.
    Node node(dir, {"--continue-other", Id(7)});
    Client a(node.port());
    a.Handshake(kClientA);
    a.Command(kCmdWantToSend, 500, 0, Id(1));
    CommandBlock reply = a.Reply();
    EXPECT_EQ(reply.command(), kCmdReceiveResult);
    EXPECT_EQ(reply.name(), Id(7));
    EXPECT_EQ(reply.offset(), 0u);
  }
  // With --continue-partials the node names the sender's own interrupted upload.
  Bytes first = MakeBlob(Id(1), kClientB, 4000);
  Node node(dir, {"--continue-partials", "--drop-after-bytes", "1500"});
  {
    Client a(node.port());
    a.Handshake(kClientA);
    // Send without a WantToSend first; the node keeps the first 1500 bytes when it drops the
    // connection.
    a.Command(kCmdSend, static_cast<uint32_t>(first.size()), 0, Id(1));
    a.Write(first);
    EXPECT_TRUE(a.ClosedByNode());
  }
  Client a(node.port());
  a.Handshake(kClientA);
  // Asking to send Id(2) gets back Id(1) and the 1500 bytes held of it, and the client continues
  // that upload instead.
  a.Command(kCmdWantToSend, 900, 0, Id(2));
  CommandBlock reply = a.Reply();
  EXPECT_EQ(reply.name(), Id(1));
  EXPECT_EQ(reply.offset(), 1500u);
  a.Command(kCmdSend, static_cast<uint32_t>(first.size()), 1500, Id(1));
  a.Write(std::span(first).subspan(1500));
  EXPECT_EQ(a.Reply().offset(), first.size());
}

TEST(ANode, StallsOnRequestAndStillStopsPromptlyOnSigterm) {
  TempDir dir;
  Node node(dir, {"--stall-after-bytes", "1000"});
  // 2 << 20 is 2097152 body bytes, far more than the 1000 the node sends before it stalls.
  Bytes blob = MakeBlob(Id(1), kClientB, 2 << 20);
  Client a(node.port());
  a.Handshake(kClientA);
  EXPECT_EQ(a.Upload(Id(1), blob).offset(), blob.size());
  Client b(node.port());
  b.Handshake(kClientB);
  b.Command(kCmdWantToReceive);
  ASSERT_EQ(b.Reply().command(), kCmdSend);
  // The Read gives up after 500 ms and returns only the 1000 bytes sent before the stall.
  EXPECT_EQ(b.Read(blob.size(), std::chrono::milliseconds(500)).size(), 1000u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(node.Stop(), 0);
  // SIGTERM must end the node with code 0 in under 5 seconds even with a session stalled
  // mid-download.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Uploads and downloads through a node that drops connections at random
// points of data blocks, resuming the way the service does (the node's
// offset for uploads, 100 bytes before the end of the partial file for
// downloads): every message arrives exactly once and whole.
TEST(ANode, LosesNothingWhenItDropsConnectionsAtRandom) {
  TempDir dir;
  Node node(dir, {"--drop-random", std::to_string(testing::TestSeed(2024)) + ":0.4"});
  std::mt19937 sizes(testing::TestSeed(99));
  std::map<std::string, Bytes> sent;
  for (int i = 0; i < 24; ++i) {
    // Every fourth message (i = 0, 4, …, 20) gets a body of 700000 to 1099999 bytes, the rest
    // under 60000; priorities come from the same generator.
    size_t body = (i % 4 == 0) ? 700000 + sizes() % 400000 : sizes() % 60000;
    sent[Id(i)] = MakeBlob(Id(i), kClientB, body, static_cast<int>(sizes() % 10));
  }
  int reconnects = 0;
  for (const auto& [id, blob] : sent) {
    // Each attempt connects and authorizes afresh; Upload resumes from the node's offset, and a
    // runtime_error from connect, send or a missing reply counts as a reconnect.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 50) << id;
      try {
        Client a(node.port());
        a.Handshake(kClientA);
        if (a.Upload(id, blob).offset() == blob.size()) break;
      } catch (const std::runtime_error&) {
      }
      ++reconnects;
    }
  }

  std::map<std::string, int> arrivals;
  std::string last, partial_name;
  uint32_t last_size = 0;
  Bytes partial;
  // The loop also needs last to be empty, which happens only after a NothingToReceive that
  // acknowledged the final message.
  for (int attempt = 0; arrivals.size() < sent.size() || !last.empty();) {
    ASSERT_LT(attempt, 400);
    Client b(node.port());
    b.Handshake(kClientB);
    try {
      for (;;) {
        bool resuming = !partial_name.empty();
        // When resuming, ask 100 bytes before the end of the held part (a partial of 4000 bytes
        // asks from 3900, one of 100 or fewer from 0); otherwise acknowledge last with its size.
        uint32_t offset =
            resuming ? static_cast<uint32_t>(partial.size() > 100 ? partial.size() - 100 : 0)
                     : last_size;
        b.Command(kCmdWantToReceive, 0, offset, resuming ? partial_name : last);
        CommandBlock reply = b.Reply();
        if (reply.command() == kCmdNothingToReceive) {
          last.clear();
          last_size = 0;
          break;
        }
        ASSERT_EQ(reply.command(), kCmdSend);
        partial_name = reply.name();
        // Cuts the held part back to the node's offset so that new data lands in place, e.g. 4000
        // held and sent from 3900 leaves 3900 before appending.
        partial.resize(reply.offset());
        Bytes data = b.Read(reply.size() - reply.offset());
        partial.insert(partial.end(), data.begin(), data.end());
        // A short read means the node dropped the session; the kept partial lets the next
        // connection resume it.
        if (partial.size() < reply.size()) throw std::runtime_error("dropped");
        // Every completed copy must match what was sent, and arrivals counts each name so a second
        // delivery shows up.
        ASSERT_EQ(partial, sent.at(partial_name));
        ++arrivals[partial_name];
        last = partial_name;
        last_size = reply.size();
        partial_name.clear();
        partial.clear();
      }
    } catch (const std::runtime_error&) {
      ++attempt;
      ++reconnects;
      continue;
    }
    // The inner loop only ends at NothingToReceive, so last is empty here.
    if (arrivals.size() == sent.size()) break;
  }
  // Fewer reconnects would mean resumption was hardly exercised.
  EXPECT_GT(reconnects, 5) << "the node should have dropped connections";
  EXPECT_EQ(arrivals.size(), sent.size());
  for (const auto& [id, count] : arrivals) EXPECT_EQ(count, 1) << id;
  // An empty inbox shows that every message was acknowledged and removed.
  EXPECT_TRUE(std::filesystem::is_empty(dir / ("spool/inbox/" + ParticipantKey(kClientB))));
}

}  // namespace
}  // namespace velt
