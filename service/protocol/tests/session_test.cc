// The client session against a scripted node on a real loopback connection,
// over the real storage library: every byte the client sends is checked.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/worker_thread.h"
#include "service/protocol/ds_protocol.h"
#include "service/protocol/plain_authorization.h"
#include "storage/message_interfaces.h"
#include "testing/bytes.h"
#include "testing/loopback.h"
#include "testing/message_store.h"
#include "testing/scoped_env.h"
#include "testing/session_log.h"
#include "testing/storage_checks.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::BytesOf;
using testing::ReceiveExactly;
using testing::SendAll;
using testing::WithCrc;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.SetDSName("C=KZ;O=TEST;CN=CLIENT_A");
    storage_ = testing::OpenOrCreateStorage(testing::StorageFactory().get(), home_.path(), "S");
    in_ = testing::OpenOrCreateQueue(storage_.get(), "InQueue");
    out_ = testing::OpenOrCreateQueue(storage_.get(), "OutQueue");
  }
  void TearDown() override {
    if (session_) session_->Stop();
    session_.reset();
  }

  void StartSession(std::function<void()> key_switch = {}) {
    pair_ = std::make_unique<testing::LoopbackPair>();
    timeval tv = {10, 0};  // a silent client fails the test instead of hanging it
    setsockopt(pair_->peer(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    TSocketLimits limits;
    limits.receive_wait_ms = 100;
    limits.drain_wait_ms = 100;
    limits.receive_idle_rounds = 50;
    TSessionLimits session_limits;
    session_limits.idle_wait_ms = 100;
    session_ = std::make_unique<TDSProtocol>(pair_->ReleaseClient(), info_, *log_, in_.get(),
                                             out_.get(), limits, session_limits);
    session_->key_container_switch = std::move(key_switch);
    session_->Start();
  }

  // Peer side.
  CommandBlock Read() {
    auto bytes = ReceiveExactly(pair_->peer(), kCommandBlockSize);
    CommandBlock block;
    EXPECT_EQ(bytes.size(), kCommandBlockSize) << "the client sent no command";
    if (bytes.size() == kCommandBlockSize)
      std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
    EXPECT_TRUE(block.CheckMatches());
    return block;
  }
  std::vector<uint8_t> ReadData(size_t n) { return ReceiveExactly(pair_->peer(), n); }
  void Send(uint8_t command, uint32_t size, uint32_t offset, std::string_view name = {},
            std::span<const uint8_t> data = {}) {
    SendAll(pair_->peer(), BuildCommand(command, size, offset, name).bytes.data(),
            kCommandBlockSize);
    if (!data.empty()) SendAll(pair_->peer(), data.data(), data.size());
  }
  void ExpectCommand(uint8_t command, uint32_t size, uint32_t offset, std::string_view name) {
    CommandBlock c = Read();
    EXPECT_EQ(CommandName(c.command()), CommandName(command));
    EXPECT_EQ(c.size(), size);
    EXPECT_EQ(c.offset(), offset);
    EXPECT_EQ(c.name(), name);
    EXPECT_EQ(c.bytes, BuildCommand(command, size, offset, name).bytes);  // byte for byte
  }

  // Identification and plain authorization in the node's role; every block
  // of the client is compared byte for byte.
  void Handshake() {
    CommandBlock ident = Read();
    ASSERT_EQ(ident.command(), kCmdAuthorization);
    auto document = ReadData(ident.size());
    ASSERT_GE(document.size(), 4u);
    std::span<const uint8_t> text(document.data(), document.size() - 4);
    EXPECT_EQ(WithCrc(text), document);
    EXPECT_NE(
        std::string(text.begin(), text.end()).find("<dsname>C=KZ;O=TEST;CN=CLIENT_A</dsname>"),
        std::string::npos);
    TIdentityInfo node;
    TIdentityValues values;
    values.ds_name = "C=KZ;O=ORBEX3;CN=CENTRALNODE";
    ASSERT_EQ(node.Build(values), 0);
    std::string node_text = node.ToText();
    auto reply = WithCrc(BytesOf(node_text));
    Send(kCmdAuthorization, static_cast<uint32_t>(reply.size()), 0, {}, reply);

    ExpectCommand(kCmdRequestAuthorization, 0, 0, "");
    auto challenge = BytesOf("node-challenge-0042");
    Send(kCmdAuthorization, static_cast<uint32_t>(challenge.size()), 0, {}, challenge);
    std::string answer = "node-challenge-0042:" + std::string(kPlainServerText);
    ExpectCommand(kCmdAuthorization, static_cast<uint32_t>(answer.size()), 0, "");
    EXPECT_EQ(ReadData(answer.size()), BytesOf(answer));
    Send(kCmdRequestAuthorization, 0, 0);
    ExpectCommand(kCmdAuthorization, static_cast<uint32_t>(kPlainClientText.size()), 0, "");
    EXPECT_EQ(ReadData(kPlainClientText.size()), BytesOf(kPlainClientText));
    auto verdict = BytesOf(std::string(kPlainClientText) + ":" + std::string(kPlainServerText));
    Send(kCmdAuthorization, static_cast<uint32_t>(verdict.size()), 0, {}, verdict);
  }

  // Starts a session, plays the node's part of the handshake and answers
  // the client's first request with "NothingToReceive".
  void StartThroughFirstRequest(std::function<void()> key_switch = {}) {
    StartSession(std::move(key_switch));
    Handshake();
    ExpectCommand(kCmdWantToReceive, 0, 0, "");
    Send(kCmdNothingToReceive, 0, 0);
  }

  // A message blob with the given identifier and body size.
  std::vector<uint8_t> MakeBlob(const std::string& id, size_t body_size, uint8_t priority = 5) {
    ComPtr<IVELTMessage> message;
    ComPtr<IVELTMessageAttr> attr;
    EXPECT_EQ(out_->CreateMessage(message.Put()), S_OK);
    EXPECT_EQ(message->GetMessageAttr(attr.Put()), S_OK);
    EXPECT_EQ(attr->SetMsgUUID(id), S_OK);
    EXPECT_EQ(attr->SetMsgPriority(priority), S_OK);
    EXPECT_EQ(message->SetMessageAttr(attr.get()), S_OK);
    std::vector<uint8_t> body(body_size);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + id.size());
    EXPECT_EQ(message->SetMessageBody(body.data(), static_cast<uint32_t>(body.size())), S_OK);
    uint32_t size = 0;
    EXPECT_EQ(message->GetMessageBlobSize(&size), S_OK);
    std::vector<uint8_t> blob(size);
    EXPECT_EQ(message->GetMessageBlob(blob.data(), &size), S_OK);
    return blob;
  }
  void Put(IMsgQueue* queue, const std::vector<uint8_t>& blob) {
    ComPtr<IVELTMessage> message;
    ASSERT_EQ(queue->CreateMessage(message.Put()), S_OK);
    ASSERT_EQ(message->SetMessageBlob(blob.data(), static_cast<uint32_t>(blob.size())), S_OK);
    std::string transaction;
    ASSERT_EQ(queue->PutMessage(message.get(), &transaction), S_OK);
    ASSERT_EQ(queue->Commit(transaction), S_OK);
  }
  std::vector<std::string> Ids(IMsgQueue* queue) { return testing::WalkAll(queue); }
  std::vector<uint8_t> Blob(IMsgQueue* queue, const std::string& id) {
    ComPtr<IVELTMessage> message;
    EXPECT_EQ(queue->GetMessage(id, message.Put()), S_OK);
    return message ? testing::BlobOf(message.get()) : std::vector<uint8_t>{};
  }
  std::string RawDir() { return home_ / "RawMsg"; }
  void WaitFinished() {
    ASSERT_TRUE(testing::WaitUntil([&] { return session_->Finished(); }, 2s));
  }

  testing::TempDir home_;
  testing::TempDir registry_;
  testing::ScopedEnv registry_env_{"VELT_REGISTRY", registry_ / "reg"};
  TLocalDSInfo info_{home_.path()};
  std::unique_ptr<TEventLogging> log_ = testing::MakeTestLog(home_);
  ComPtr<IQueueStorage> storage_;
  ComPtr<IMsgQueue> in_;
  ComPtr<IMsgQueue> out_;
  std::unique_ptr<testing::LoopbackPair> pair_;
  std::unique_ptr<TDSProtocol> session_;
};

TEST_F(SessionTest, HandshakeThenFirstRequestCarriesNothingThenParks) {
  StartThroughFirstRequest();
  ExpectCommand(kCmdWaitForNotify, 0, 0, "");
  EXPECT_FALSE(session_->Finished());
  auto log = testing::ReadLog(*log_);
  EXPECT_TRUE(testing::HasLine(log, {"INF", "Начат процесс идентификации..."}));
  EXPECT_TRUE(testing::HasLine(log, {"INF", "Нет сообщений в очереди на отправку"}));
  EXPECT_TRUE(testing::HasLine(log, {"INF", "Режим ожидания сообщений ..."}));
}

TEST_F(SessionTest, BadIdentificationReplyEndsTheSessionWith1030) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
  } cases[] = {
      {"wrong CRC", {'<', 'x', '/', '>', 0, 0, 0, 0}},
      {"shorter than a CRC", {1, 2, 3}},
      {"good CRC, not a document", WithCrc(BytesOf("<<<"))},
  };
  for (const auto& c : cases) {
    StartSession();
    CommandBlock ident = Read();
    ReadData(ident.size());
    Send(kCmdAuthorization, static_cast<uint32_t>(c.reply.size()), 0, {}, c.reply);
    WaitFinished();
    EXPECT_EQ(session_->end_code(), 1030) << c.what;
    session_.reset();
  }
  EXPECT_TRUE(testing::HasLine(
      testing::ReadLog(*log_),
      {"ERR",
       "(EDSFatalError) Не корректная идентификационная последовательность : Authorization"}));
}

TEST_F(SessionTest, WrongAuthorizationAnswerEndsTheSessionWith1006) {
  StartSession();
  CommandBlock ident = Read();
  ReadData(ident.size());
  TIdentityInfo node;
  ASSERT_EQ(node.Build({}), 0);
  auto reply = WithCrc(BytesOf(node.ToText()));
  Send(kCmdAuthorization, static_cast<uint32_t>(reply.size()), 0, {}, reply);
  Read();
  Send(kCmdAuthorization, 1, 0, {}, BytesOf("X"));
  Read();
  ReadData(2 + kPlainServerText.size());
  Send(kCmdRequestAuthorization, 0, 0);
  Read();
  ReadData(kPlainClientText.size());
  Send(kCmdAuthorization, 5, 0, {}, BytesOf("wrong"));
  WaitFinished();
  EXPECT_EQ(session_->end_code(), 1006);
}

TEST_F(SessionTest, CompleteDownloadIsStoredAndAcknowledgedWithTheNextRequest) {
  auto blob = MakeBlob("N5000", 5000 - 500);
  blob.resize(blob.size());  // whatever the envelope takes, the blob is what we send
  StartSession();
  Handshake();
  ExpectCommand(kCmdWantToReceive, 0, 0, "");
  Send(kCmdSend, static_cast<uint32_t>(blob.size()), 0, "N5000", blob);
  // The round did something, so the next starts at once and acknowledges.
  ExpectCommand(kCmdWantToReceive, 0, static_cast<uint32_t>(blob.size()), "N5000");
  Send(kCmdNothingToReceive, 0, 0);
  ExpectCommand(kCmdWaitForNotify, 0, 0, "");
  EXPECT_EQ(Ids(in_.get()), std::vector<std::string>{"N5000"});
  EXPECT_EQ(Blob(in_.get(), "N5000"), blob);
  EXPECT_FALSE(FileExists(RawDir() + "/N5000"));
  std::string record = ReadFile(RawDir() + "/LastMsg.dat");
  ASSERT_EQ(record.size(), 31u);
  EXPECT_EQ(record.substr(0, 5), "N5000");
  EXPECT_EQ(record.substr(5, 22), std::string(22, '\0'));
  uint32_t size = static_cast<uint8_t>(record[27]) | static_cast<uint8_t>(record[28]) << 8 |
                  static_cast<uint8_t>(record[29]) << 16 | static_cast<uint8_t>(record[30]) << 24;
  EXPECT_EQ(size, blob.size());
  EXPECT_EQ(info_.ReceivedCount, 1);
}

TEST_F(SessionTest, PartialRawFileIsResumedFromOneHundredBytesBeforeItsEnd) {
  struct Case {
    size_t partial;
    uint32_t offset;
  } cases[] = {{60, 0}, {100, 0}, {3000, 2900}};
  for (const auto& c : cases) {
    auto blob = MakeBlob("RESUME-" + std::to_string(c.partial), 3500);
    std::string name = "RESUME-" + std::to_string(c.partial);
    MakeDirectories(RawDir());
    WriteFileAtomically(RawDir() + "/" + name, std::span<const uint8_t>(blob.data(), c.partial));
    StartSession();
    Handshake();
    ExpectCommand(kCmdWantToReceive, 0, c.offset, name);
    Send(kCmdSend, static_cast<uint32_t>(blob.size()), c.offset, name,
         std::span<const uint8_t>(blob).subspan(c.offset));
    ExpectCommand(kCmdWantToReceive, 0, static_cast<uint32_t>(blob.size()), name);
    EXPECT_EQ(Blob(in_.get(), name), blob) << c.partial;
    session_->Stop();
    session_.reset();
  }
}

TEST_F(SessionTest, CorruptedDownloadIsDeletedAndRefusedAndLastMsgKept) {
  MakeDirectories(RawDir());
  std::string previous =
      std::string("EARLIER") + std::string(20, '\0') + std::string("\x88\x13\0\0", 4);
  WriteFileAtomically(RawDir() + "/LastMsg.dat", previous);
  auto blob = MakeBlob("BROKEN", 2000);
  blob[1000] ^= 0x40;
  StartSession();
  Handshake();
  ExpectCommand(kCmdWantToReceive, 0, 5000, "EARLIER");
  Send(kCmdSend, static_cast<uint32_t>(blob.size()), 0, "BROKEN", blob);
  ExpectCommand(kCmdBadCommand, 3, 5000, "EARLIER");
  ExpectCommand(kCmdWantToReceive, 0, 5000, "EARLIER");
  EXPECT_FALSE(FileExists(RawDir() + "/BROKEN"));
  EXPECT_EQ(ReadFile(RawDir() + "/LastMsg.dat"), previous);
  EXPECT_TRUE(Ids(in_.get()).empty());
}

// The node's answer ("ReceiveResult") to the offer of the one message in
// "OutQueue", and what follows from it.
struct OfferCase {
  const char* name;  // of the test
  const char* id;
  size_t body_size;
  const char* answer_name;  // null: the offered message's
  uint32_t (*answer_offset)(uint32_t blob_size);
  std::optional<uint32_t> data_from;  // where the data the client sends starts; none: no data
  bool removed;                       // the message leaves "OutQueue" once the node has it all
  const char* error_line;             // what the session logs as an error, or null
};

// Shown by name, so that the test list does not carry the case's addresses.
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

const OfferCase kOfferCases[] = {
    {"FullSizeReceiveResultRemovesWithoutSendingData", "OUT-1", 700, nullptr,
     [](uint32_t size) { return size; }, std::nullopt, true, nullptr},
    {"TransferFromTheReportedOffsetAndRemovalOnConfirmation", "OUT-2", 4000, nullptr,
     [](uint32_t) { return 1234u; }, 1234, true, nullptr},
    {"ContinuationOfAMessageNoLongerQueuedSendsTheFirstFromZero", "OUT-3", 900, "GONE-1",
     [](uint32_t) { return 500u; }, 0, true, nullptr},
    {"OffsetBeyondTheBlobIsALightErrorAndTheMessageStays", "OUT-4", 300, nullptr,
     [](uint32_t size) { return size + 1; }, std::nullopt, false,
     "(EDSLightError) Идентификация не завершена : ReceiveResult"},
};

class AnOfferedMessage : public SessionTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(AnOfferedMessage, GoesAsTheNodesAnswerSays) {
  const OfferCase& c = GetParam();
  auto blob = MakeBlob(c.id, c.body_size);
  Put(out_.get(), blob);
  const uint32_t size = static_cast<uint32_t>(blob.size());
  StartThroughFirstRequest();
  ExpectCommand(kCmdWantToSend, size, 0, c.id);
  Send(kCmdReceiveResult, 0, c.answer_offset(size), c.answer_name ? c.answer_name : c.id);
  if (c.data_from) {
    ExpectCommand(kCmdSend, size, *c.data_from, c.id);
    EXPECT_EQ(ReadData(size - *c.data_from),
              std::vector<uint8_t>(blob.begin() + *c.data_from, blob.end()));
    EXPECT_EQ(Ids(out_.get()), std::vector<std::string>{c.id});  // not confirmed yet
    Send(kCmdReceiveResult, 0, size, c.id);
  }
  // No data (or its confirmation): the next thing is the next round's request.
  ExpectCommand(kCmdWantToReceive, 0, 0, "");
  EXPECT_EQ(Ids(out_.get()),
            c.removed ? std::vector<std::string>{} : std::vector<std::string>{c.id});
  EXPECT_EQ(info_.SentCount, c.removed ? 1 : 0);
  EXPECT_FALSE(session_->Finished());
  if (c.error_line) {
    EXPECT_TRUE(testing::HasLine(testing::ReadLog(*log_), {"ERR", c.error_line}));
  }
}

INSTANTIATE_TEST_SUITE_P(TheNodeAnswers, AnOfferedMessage, ::testing::ValuesIn(kOfferCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, ContinuationOfAnotherMessageAtItsFullSizeGetsAnEmptySendAndItsAnswer) {
  auto offered = MakeBlob("OUT-FIRST", 300, /*priority=*/9);
  auto earlier = MakeBlob("OUT-EARLIER", 800);
  Put(out_.get(), offered);
  Put(out_.get(), earlier);
  const uint32_t earlier_size = static_cast<uint32_t>(earlier.size());
  StartThroughFirstRequest();
  ExpectCommand(kCmdWantToSend, static_cast<uint32_t>(offered.size()), 0, "OUT-FIRST");
  // The node holds all of the earlier message but still waits for its "Send".
  Send(kCmdReceiveResult, 0, earlier_size, "OUT-EARLIER");
  ExpectCommand(kCmdSend, earlier_size, earlier_size, "OUT-EARLIER");
  EXPECT_EQ(Ids(out_.get()), (std::vector<std::string>{"OUT-FIRST", "OUT-EARLIER"}));
  Send(kCmdReceiveResult, 0, earlier_size, "OUT-EARLIER");
  // No data went with the "Send": the next bytes are the next upload's
  // request (a backlog goes on without asking for messages first).
  ExpectCommand(kCmdWantToSend, static_cast<uint32_t>(offered.size()), 0, "OUT-FIRST");
  EXPECT_EQ(Ids(out_.get()), std::vector<std::string>{"OUT-FIRST"});
  EXPECT_EQ(info_.SentCount, 1);
}

TEST_F(SessionTest, SessionThreadRunsBelowTheThreadThatStartedIt) {
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()));
  ASSERT_EQ(errno, 0);
  if (own >= 19) GTEST_SKIP() << "the test already runs at the lowest priority";
  StartSession();
  ASSERT_TRUE(testing::WaitUntil([&] { return session_->thread_id() != 0; }, 2s));
  errno = 0;
  const int session = getpriority(PRIO_PROCESS, static_cast<id_t>(session_->thread_id()));
  ASSERT_EQ(errno, 0);
  EXPECT_GT(session, own);
  // The starting thread keeps its own.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId())), own);
}

TEST_F(SessionTest, IdleSessionWakesOnNotifyOnNewMessageAndTreatsGoodByeAsLight) {
  StartThroughFirstRequest();
  ExpectCommand(kCmdWaitForNotify, 0, 0, "");

  // "Notify" wakes it.
  Send(kCmdNotify, 0, 0);
  ExpectCommand(kCmdWantToReceive, 0, 0, "");
  Send(kCmdNothingToReceive, 0, 0);
  ExpectCommand(kCmdWaitForNotify, 0, 0, "");

  // A message committed into the out queue ends the wait and goes at once:
  // the node had nothing for us, or it would have said "Notify". Once the
  // out queue is empty the node is asked again before the next wait.
  auto blob = MakeBlob("OUT-5", 100);
  Put(out_.get(), blob);
  ExpectCommand(kCmdWantToSend, static_cast<uint32_t>(blob.size()), 0, "OUT-5");
  Send(kCmdReceiveResult, 0, static_cast<uint32_t>(blob.size()), "OUT-5");
  ExpectCommand(kCmdWantToReceive, 0, 0, "");
  Send(kCmdNothingToReceive, 0, 0);
  ExpectCommand(kCmdWaitForNotify, 0, 0, "");

  // "GoodBye" while waiting: a light error, drained, and the next round.
  Send(kCmdGoodBye, 0, 0);
  ExpectCommand(kCmdWantToReceive, 0, 0, "");
  EXPECT_FALSE(session_->Finished());
  EXPECT_TRUE(testing::HasLine(testing::ReadLog(*log_),
                               {"ERR", "(EDSLightError) Идентификация не завершена : GoodBye"}));
}

// An upload backlog is not interrupted by a "WantToReceive" before every
// message; a "Notify" that crosses an upload (the node sent it as the
// session left its wait) is skipped there and answered right after.
TEST_F(SessionTest, AnUploadBacklogAsksForMessagesWhenNotifiedAndWhenItIsGone) {
  StartThroughFirstRequest();
  ExpectCommand(kCmdWaitForNotify, 0, 0, "");
  std::vector<std::vector<uint8_t>> blobs;
  for (const char* id : {"OUT-1", "OUT-2", "OUT-3"}) blobs.push_back(MakeBlob(id, 100));
  for (const auto& blob : blobs) Put(out_.get(), blob);
  auto size = [&](size_t i) { return static_cast<uint32_t>(blobs[i].size()); };

  ExpectCommand(kCmdWantToSend, size(0), 0, "OUT-1");
  Send(kCmdReceiveResult, 0, size(0), "OUT-1");
  ExpectCommand(kCmdWantToSend, size(1), 0, "OUT-2");
  Send(kCmdNotify, 0, 0);
  Send(kCmdReceiveResult, 0, size(1), "OUT-2");
  ExpectCommand(kCmdWantToReceive, 0, 0, "");
  Send(kCmdNothingToReceive, 0, 0);
  ExpectCommand(kCmdWantToSend, size(2), 0, "OUT-3");
  Send(kCmdReceiveResult, 0, size(2), "OUT-3");
  ExpectCommand(kCmdWantToReceive, 0, 0, "");
  Send(kCmdNothingToReceive, 0, 0);
  ExpectCommand(kCmdWaitForNotify, 0, 0, "");
  EXPECT_TRUE(Ids(out_.get()).empty());
  EXPECT_EQ(info_.SentCount, 3);
}

TEST_F(SessionTest, PendingCertificateChangeOnAnIdleConnectionEndsTheRun) {
  info_.SetChangeCertificate(true);
  bool switched = false;
  StartThroughFirstRequest([&] { switched = true; });
  WaitFinished();
  EXPECT_TRUE(switched);
  EXPECT_FALSE(info_.ChangeCertificate());
}

TEST_F(SessionTest, StopEndsAnUploadThatTheNodeStoppedReadingAtOnce) {
  auto blob = MakeBlob("OUT-BIG", 2 << 20);
  Put(out_.get(), blob);
  const uint32_t size = static_cast<uint32_t>(blob.size());
  StartSession();  // with the service's full wait for room to write
  // Small buffers on both sides (and none that grows) for the upload to overfill.
  int small = 64 * 1024;
  ASSERT_EQ(setsockopt(session_->socket_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(pair_->peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  Handshake();
  ExpectCommand(kCmdWantToReceive, 0, 0, "");
  Send(kCmdNothingToReceive, 0, 0);
  ExpectCommand(kCmdWantToSend, size, 0, "OUT-BIG");
  Send(kCmdReceiveResult, 0, 0, "OUT-BIG");
  ExpectCommand(kCmdSend, size, 0, "OUT-BIG");
  // The node reads nothing more: what it holds stops growing and the
  // client is left waiting for room.
  int held = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::WaitUntil([&] {
    int now = 0;
    ioctl(pair_->peer(), FIONREAD, &now);
    if (now != held) {
      held = now;
      since = std::chrono::steady_clock::now();
    }
    pollfd p{session_->socket_fd(), POLLOUT, 0};
    return held > 0 && std::chrono::steady_clock::now() - since >= 100ms && ::poll(&p, 1, 0) == 0;
  }));

  auto start = std::chrono::steady_clock::now();
  session_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(session_->Finished());
  EXPECT_EQ(Ids(out_.get()), std::vector<std::string>{"OUT-BIG"});  // never confirmed
  // A stop is no broken connection.
  auto log = testing::ReadLog(*log_);
  EXPECT_FALSE(testing::HasLine(log, {"ERR", "Разрыв соединения: Слишком медленное соединение"}));
  EXPECT_FALSE(testing::HasLine(log, {"ERR", "Разрыв соединения: Получен FIN"}));
}

// A line "<key>: <n> kB" of /proc/self/status, in bytes.
int64_t StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << key;
  return 0;
}

// The inode of the only file of `dir` whose name starts with `prefix`.
ino_t InodeOfFileStartingWith(const std::string& dir, const std::string& prefix) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) {
      struct stat st;
      return ::stat(e.path().c_str(), &st) == 0 ? st.st_ino : 0;
    }
  }
  return 0;
}

TEST_F(SessionTest, LargeMessagesGoBothWaysWithoutBeingHeldInMemory) {
  constexpr size_t kBody = 24 << 20;
  const auto in_blob = MakeBlob("BIG-IN", kBody);
  const auto out_blob = MakeBlob("BIG-OUT", kBody);
  Put(out_.get(), out_blob);
  const auto in_size = static_cast<uint32_t>(in_blob.size());
  const auto out_size = static_cast<uint32_t>(out_blob.size());
  std::vector<uint8_t> piece(64 << 10);  // the node's reads, allocated before the peak is reset
  StartSession();
  Handshake();
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // the peak resident size back to the current one
  }
  const int64_t base = StatusBytes("VmRSS");

  // Received: the raw file becomes the queue file.
  ExpectCommand(kCmdWantToReceive, 0, 0, "");
  const uint32_t held_back = 1000;
  Send(kCmdSend, in_size, 0, "BIG-IN", std::span(in_blob).first(in_size - held_back));
  const std::string raw = RawDir() + "/BIG-IN";
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return FileExists(raw) && std::filesystem::file_size(raw) == in_size - held_back; }));
  const ino_t raw_inode = InodeOfFileStartingWith(RawDir(), "BIG-IN");
  SendAll(pair_->peer(), in_blob.data() + in_size - held_back, held_back);

  // Sent in the same round, from an offset inside a block of the file.
  ExpectCommand(kCmdWantToSend, out_size, 0, "BIG-OUT");
  EXPECT_EQ(InodeOfFileStartingWith(home_ / "S/InQueue", "BIG-IN"), raw_inode)
      << "taken into the queue by rename";
  const uint32_t offset = (1 << 20) + 7;
  Send(kCmdReceiveResult, 0, offset, "BIG-OUT");
  ExpectCommand(kCmdSend, out_size, offset, "BIG-OUT");
  size_t mismatches = 0;
  for (size_t at = offset; at < out_size;) {
    const size_t want = std::min(piece.size(), out_size - at);
    const ssize_t n = ::recv(pair_->peer(), piece.data(), want, 0);
    ASSERT_GT(n, 0) << "the client stopped sending at " << at;
    mismatches += !std::equal(piece.begin(), piece.begin() + n, out_blob.begin() + at);
    at += static_cast<size_t>(n);
  }
  EXPECT_EQ(mismatches, 0u);
  Send(kCmdReceiveResult, 0, out_size, "BIG-OUT");
  ExpectCommand(kCmdWantToReceive, 0, in_size, "BIG-IN");
  EXPECT_TRUE(Ids(out_.get()).empty());

  // Neither message was ever held whole (once would be kBody).
  const int64_t growth = StatusBytes("VmHWM") - base;
  RecordProperty("peak_growth_kib", std::to_string(growth / 1024));
  EXPECT_LT(growth, static_cast<int64_t>(kBody / 2)) << "grew by " << growth / 1024 << " KiB";
  EXPECT_EQ(Blob(in_.get(), "BIG-IN"), in_blob);
}

TEST_F(SessionTest, AFailedConstructionLeavesNoListenerBehindWhenItsLogLineFailsToo) {
  // The own document cannot be built (the configuration cannot be read),
  // and the session log cannot be written either.
  std::filesystem::remove(home_ / "DS3.ini");
  ASSERT_TRUE(std::filesystem::create_directory(home_ / "DS3.ini"));
  std::filesystem::remove(log_->CurrentFile());
  ASSERT_TRUE(std::filesystem::create_directory(log_->CurrentFile()));
  testing::LoopbackPair pair;
  try {
    auto session =
        std::make_unique<TDSProtocol>(pair.ReleaseClient(), info_, *log_, in_.get(), out_.get());
    ADD_FAILURE() << "constructed";
  } catch (const Error& e) {
    // The construction's own failure, not the log's.
    EXPECT_NE(std::string(e.what()).find("DS3.ini"), std::string::npos) << e.what();
  }
  // A commit into the out queue now reaches only listeners that exist (the
  // sanitizer build watches a call into the freed session).
  auto recorder = MakeComObject<testing::RecordingListener>();
  ASSERT_EQ(out_->Advise(recorder.get()), S_OK);
  Put(out_.get(), MakeBlob("AFTER", 10));
  EXPECT_TRUE(testing::WaitUntil([&] { return recorder->calls() == 1; }));
  out_->Unadvise(recorder.get());
}

}  // namespace
}  // namespace velt
