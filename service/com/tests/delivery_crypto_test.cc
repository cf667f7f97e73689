// The delivery object of a service with keys, over a real global module,
// the real storage and the real crypto layer: bodies are encrypted for their
// recipient on put and decrypted on get by the object's worker, and a body
// that cannot be opened is set aside instead of blocking the queue.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "service/com/delivery_subsystem.h"
#include "service/com/opt_control.h"
#include "service/config/service_errors.h"
#include "service/crypto/child_crypto.h"
#include "storage/message_interfaces.h"
#include "testing/crypto_world.h"
#include "testing/directory.h"
#include "testing/message_store.h"
#include "testing/scoped_env.h"
#include "testing/session_log.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::CryptoWorld;

constexpr int kGetMessageBin = 5;
constexpr int kPutMessageBin = 8;
constexpr int kGetMessageBinEx = 21;

// The full names CryptoWorld gives the two clients; kA also becomes the service's own name,
// because SetUp opens CLIENT_A's keys (see TheKeyOwnerBecomesTheServiceName).
const std::string kA = CryptoWorld::Name("CLIENT_A");
const std::string kB = CryptoWorld::Name("CLIENT_B");

// Keeps every event the object fires, in order, with its dispid and arguments, so a test can count
// OnChangeStatus events (dispid 3) and read what they carry.
struct FakeSink : EventSink {
  std::vector<std::pair<int, std::vector<AutoValue>>> fired;
  void Fire(int dispid, const std::vector<AutoValue>& args) override {
    fired.emplace_back(dispid, args);
  }
};

// Copies the string's bytes as they are, without a terminator; a Cyrillic literal gives its UTF-8
// bytes.
ByteArray Text(const std::string& s) { return ByteArray(s.begin(), s.end()); }

// Produces a zlib stream at level 9. The tests compare these bytes with what the object stored or
// handed out, so an equal result needs the same stream. compressBound gives the largest possible
// output, and the buffer is then cut to the size compress2 wrote back.
ByteArray Deflated(const ByteArray& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  ByteArray out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

class DeliveryCrypto : public ::testing::Test {
 protected:
  // One CryptoWorld, with keys for CLIENT_A, CLIENT_B and NODE, serves every test of the suite;
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    world_ =
        new CryptoWorld(CryptoWorld::Options{{"CLIENT_A", "CLIENT_B", "NODE"}, {}, false, true});
  }
  static void TearDownTestSuite() { delete world_; }

  void SetUp() override {
    // The key folder is set on info_ before global_ is built, so the global module opens
    // CLIENT_A's container and takes its owner as the service name.
    info_.SetKeysPath(world_->KeyFolder("CLIENT_A"));
    TdtDSGlobal::Options options;
    options.close_wait = 20ms;
    options.crypto_container_name = world_->ContainerName("CLIENT_A");
    global_ = std::make_unique<TdtDSGlobal>(info_, system_log_, loop_, lock_, options);
    ASSERT_NE(global_->main_crypto(), nullptr);
    // B's keys in this process: they make what A receives and open what A sends.
    TMainCrypto::Options b;
    b.keys_path = world_->KeyFolder("CLIENT_B");
    b.container_name = world_->ContainerName("CLIENT_B");
    b.log_directory = home_ / "Logs/crypto-b";
    peer_ = std::make_unique<TMainCrypto>(std::move(b));
    // B's worker does the peer's side: it encrypts bodies for A and decrypts what A sends to B.
    peer_worker_ = peer_->CreateWorker();
    // Context holds references to info_, global_, the logs and loop_, so the object is built after
    // them.
    object_ = std::make_unique<TDeliverySubSystem3>(
        TDeliverySubSystem3::Context{info_, *global_, client_log_, system_log_, loop_});
    object_->AppRegistration("App", "1");
  }
  // Tears down in the reverse order of SetUp: the object before the global module it refers to,
  // and the worker before the TMainCrypto that created it.
  void TearDown() override {
    object_.reset();
    peer_worker_.reset();
    peer_.reset();
    global_.reset();
  }

  // Calls `member` as the bus calls it and runs the loop until it answers.
  std::pair<std::optional<int64_t>, std::shared_ptr<TVeltMessage>> Call(
      int member, std::vector<AutoValue> in = {}) {
    // failure stays empty on success and otherwise holds the error code; got stays null unless the
    // first out value is an ObjectRef to a TVeltMessage.
    bool ended = false;
    std::optional<int64_t> failure;
    std::shared_ptr<TVeltMessage> got;
    object_->InvokeLater(
        member, InvokeKind::kMethod, in,
        MemberDone::WithResults([&](const Error* e, AutoValue, std::vector<AutoValue> out) {
          ended = true;
          if (e != nullptr) failure = e->code();
          if (!out.empty())
            got = std::dynamic_pointer_cast<TVeltMessage>(std::get<ObjectRef>(out.front()));
        }));
    // The answer arrives through loop_, so the loop runs in 10 ms slices until the callback sets
    // ended, or for at most 60 s.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < deadline) loop_.RunFor(10ms);
    EXPECT_TRUE(ended);
    return {failure, got};
  }

  // An A-to-B message marked Crypted; `compressed` tells the object whether to deflate the body
  // before encrypting it.
  std::shared_ptr<TVeltMessage> Outgoing(const ByteArray& body, uint8_t compressed) {
    auto m = std::make_shared<TVeltMessage>(info_);
    MessageProperties& p = m->props();
    p.Sender = {kA, "App", "1"};
    p.Recipient = {kB, "AppB", "1"};
    p.DocVer = "1";
    p.DocType = "payment-order";
    p.DocID = "PO-1";
    p.Crypted = true;
    p.Compressed = compressed;
    m->SetMsgData(&body);
    return m;
  }

  // Commits into A's incoming queue a message marked crypted with `stored`
  // as its body; returns its identifier.
  std::string CommitIncoming(const ByteArray& stored, uint8_t compressed) {
    // The incoming queue is found by name through the income translator; the message goes through
    // the test storage helpers, as if it had arrived from B.
    ComPtr<IMsgQueue> queue = global_->income_translator()->FindAppQueue("iApp_1");
    testing::TestMessage m;
    m.sender = {kB, "AppB", "1"};
    m.recipient = {kA, "App", "1"};
    m.body = std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size());
    m.doc_info = TDocInfo{"1", "T", "D", 0, 1, compressed};
    return testing::CommitMessage(queue.get(), m);
  }

  // The body of the one message on its way out (the translator moves it
  // from the application's queue into "OutQueue"), taken out of it.
  ByteArray TakeOutgoingBody() {
    // Opens A's storage separately from the object and waits up to 30 s, because the translator
    // moves the message into OutQueue in its own time; MoveFirst returns S_OK once a message is
    // there.
    ComPtr<IQueueStorageFactory> factory = testing::StorageFactory();
    auto storage = testing::OpenOrCreateStorage(factory.get(), home_.path(), kA);
    std::string id;
    ComPtr<IMsgQueue> queue;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          queue = testing::OpenOrCreateQueue(storage.get(), "OutQueue");
          ComPtr<IQueueNavigator> navigator;
          testing::CheckOk(queue->QueryInterface(IQueueNavigator::kIid, navigator.PutVoid()), "QI");
          return navigator->MoveFirst(&id) == S_OK;
        },
        30s));
    ComPtr<IVELTMessage> message;
    testing::CheckOk(queue->GetMessage(id, message.Put()), "GetMessage");
    uint32_t size = 0;
    testing::CheckOk(message->GetMessageBodySize(&size), "GetMessageBodySize");
    ByteArray body(size);
    testing::CheckOk(message->GetMessageBody(body.data(), &size), "GetMessageBody");
    std::string transaction;
    // Removing and committing leaves OutQueue empty, so the next case in a loop finds only its own
    // message.
    testing::CheckOk(queue->RemoveMessage(id, &transaction), "RemoveMessage");
    testing::CheckOk(queue->Commit(transaction), "Commit");
    return body;
  }

  static CryptoWorld* world_;
  // DSName here differs from the key owner; TheKeyOwnerBecomesTheServiceName shows the service
  // replaces it with kA.
  testing::TestHome home_{{{"Connection", "DSName", "C=KZ;O=BANK;CN=SOMEONE"},
                           {"Connection", "NodeDNSName", ""},
                           {"Connection", "NodeAddr", "127.0.0.1"}}};
  testing::TempDir registry_;
  // Each test gets its own registry under a temporary directory, through VELT_REGISTRY.
  testing::ScopedEnv registry_env_{"VELT_REGISTRY", registry_ / "reg"};
  TLocalDSInfo info_{home_.path()};
  TEventLogging system_log_{home_ / "Logs/system", "system", {}, home_ / "Locks"};
  TEventLogging client_log_{home_ / "Logs/client", "client", {}, home_ / "Locks"};
  TInterProcLock lock_{home_ / "Locks", "InQueueList"};
  MessageLoop loop_;
  std::unique_ptr<TdtDSGlobal> global_;
  std::unique_ptr<TMainCrypto> peer_;
  std::unique_ptr<TChildCrypto> peer_worker_;
  std::unique_ptr<TDeliverySubSystem3> object_;
};

CryptoWorld* DeliveryCrypto::world_ = nullptr;

TEST_F(DeliveryCrypto, TheKeyOwnerBecomesTheServiceName) {
  // start_error 0 means the global module started with the keys.
  EXPECT_EQ(info_.DSName(), kA);
  EXPECT_EQ(global_->start_error(), 0);
}

TEST_F(DeliveryCrypto, TheOptionsControlShowsTheKeptCryptoState) {
  TDSOptControl options({info_, *global_, system_log_, {}});
  EXPECT_EQ(options.CryptoStatus(), ResOK);
  EXPECT_EQ(options.OwnerName(), kA);
  EXPECT_FALSE(options.CryptoLibVersion().empty());
  // Each date must read as dd.mm.yyyy hh:mm:ss and must not be 30.12.1899 00:00:00, the text a
  // zero date would give.
  const std::regex date(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)");
  using Kind = TDSOptControl::CryptoDateKind;
  for (Kind kind :
       {Kind::kOwnFrom, Kind::kOwnTo, Kind::kCrlFrom, Kind::kCrlTo, Kind::kCaFrom, Kind::kCaTo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string text = options.CryptoDate(kind);
    EXPECT_TRUE(std::regex_match(text, date)) << text;
    EXPECT_NE(text, "30.12.1899 00:00:00");
  }
  // A From and a To that were equal would mean both came from the same field.
  EXPECT_NE(options.CryptoDate(Kind::kCrlFrom), options.CryptoDate(Kind::kCrlTo));
  EXPECT_NE(options.CryptoDate(Kind::kOwnFrom), options.CryptoDate(Kind::kOwnTo));
}

// The state set by a check on another thread reaches monitors and clients
// as events raised on the main thread (message 1035).
TEST_F(DeliveryCrypto, AStateSetOffTheMainThreadIsAnnouncedToMonitorsAndClients) {
  struct Monitor : IMonitorEvents {
    std::vector<int> codes;
    void OnConnect(int, const std::string&) override {}
    void OnChangeStatus(int code, const std::string&) override { codes.push_back(code); }
  } monitor;
  // Draining the loop first delivers what the start announced before the monitor is registered, so
  // the monitor sees only the check's event.
  loop_.RunUntilIdle();  // what the start announced
  global_->RegisterMonitor(&monitor);
  FakeSink sink;
  object_->SetEventSink(&sink);
  // The check runs on a separate thread that is joined at once; its event reaches the monitor and
  // the sink only when loop_ runs on this thread.
  std::thread([&] { global_->main_crypto()->CertificateCheck(); }).join();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (monitor.codes.empty() && std::chrono::steady_clock::now() < deadline) loop_.RunFor(10ms);
  global_->UnregisterMonitor(&monitor);
  EXPECT_EQ(monitor.codes, std::vector<int>{evmCryptoOk});
  ASSERT_EQ(sink.fired.size(), 1u);
  // Dispid 3 is OnChangeStatus, and its first argument is the crypto state.
  EXPECT_EQ(sink.fired[0].first, 3);  // OnChangeStatus
  EXPECT_EQ(sink.fired[0].second[0], AutoValue(int32_t{ResOK}));
}

TEST_F(DeliveryCrypto, APutStoresTheBodyEncryptedForTheRecipientOnly) {
  // This member takes the message and a descriptor holding the body.
  constexpr int kPutMessageBinFd = 1001;
  const ByteArray order = Text("Платёжное поручение №7: 1 500 000.00 KZT");
  enum class Source { kMemory, kMapping, kDescriptor, kDirect };
  struct Case {
    const char* what;
    Source source;
    uint8_t compressed;
    bool deflated;  // what the recipient opens is a zlib stream
  };
  const Case cases[] = {
      {"in memory", Source::kMemory, 0, false},
      {"in memory, compressed", Source::kMemory, 1, true},
      {"through the mapping members", Source::kMapping, 0, false},
      {"in a descriptor, compressed", Source::kDescriptor, 1, true},
      {"by a direct call", Source::kDirect, 1, true},
  };
  // Each case ends in TakeOutgoingBody, which removes the message, so OutQueue holds one message
  // at a time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto message = Outgoing(order, c.compressed);
    switch (c.source) {
      case Source::kMemory:
        EXPECT_EQ(Call(kPutMessageBin, {AutoValue(message)}).first, std::nullopt);
        break;
      case Source::kMapping:
        message->EnterMessageMapping(static_cast<int64_t>(order.size()));
        message->WriteMessageBuffMapping(&order);
        message->SetMsgDataEx();
        EXPECT_EQ(Call(kPutMessageBin, {AutoValue(message)}).first, std::nullopt);
        break;
      case Source::kDescriptor: {
        // An anonymous in-memory file holds the body, and the object reads it through the
        // descriptor.
        auto fd = std::make_shared<UniqueFd>(::memfd_create("body", MFD_CLOEXEC));
        ASSERT_TRUE(fd->WriteAll(order));
        EXPECT_EQ(Call(kPutMessageBinFd, {AutoValue(message), AutoValue(Descriptor(fd))}).first,
                  std::nullopt);
        break;
      }
      case Source::kDirect:
        // Called directly, PutMessageBin runs on this thread without going through the loop.
        object_->PutMessageBin(*message);
        break;
    }
    const ByteArray stored = TakeOutgoingBody();
    // std::search returns end() only when the plain order appears nowhere in the stored bytes.
    EXPECT_EQ(std::search(stored.begin(), stored.end(), order.begin(), order.end()), stored.end());
    // Only B's key opens the stored body; in the compressed cases it opens to exactly
    // Deflated(order).
    EXPECT_EQ(peer_worker_->Decrypt(stored), c.deflated ? Deflated(order) : order);
  }
}

TEST_F(DeliveryCrypto, AGetHandsTheBodyDecryptedAndInflated) {
  const ByteArray order = Text("payment order 42: 100.00");
  // Four rounds: each commits one message and the get takes it, so the queue is empty again at the
  // end of every round.
  for (int member : {kGetMessageBin, kGetMessageBinEx}) {
    for (uint8_t compressed : {0, 1}) {
      SCOPED_TRACE(std::to_string(member) + " " + std::to_string(compressed));
      // B seals for A, deflating first when compressed is 1, just as a sender would.
      const ByteArray sealed = peer_worker_->Encrypt(compressed != 0 ? Deflated(order) : order, kA);
      const std::string id = CommitIncoming(sealed, compressed);
      auto [failure, got] = Call(member);
      ASSERT_EQ(failure, std::nullopt);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->props().MsgUUID, id);
      // Size is that of the plain, inflated body, e.g. 24 bytes for "payment order 42: 100.00",
      // whatever the compressed or encrypted size was.
      EXPECT_EQ(got->props().Size, static_cast<int64_t>(order.size()));
      // kGetMessageBin hands the body in memory; kGetMessageBinEx writes it to a temporary file.
      if (member == kGetMessageBin) {
        EXPECT_EQ(got->GetMsgData(), order);
      } else {
        const std::string file = ReadFile(got->temp_body_file());
        EXPECT_EQ(ByteArray(file.begin(), file.end()), order);
      }
    }
  }
}

// Left at the head of the queue, such a message would fail every get of
// the application for ever.
TEST_F(DeliveryCrypto, ABodyThatCannotBeDecryptedIsSetAsideAndTheNextIsHandedOut) {
  const ByteArray order = Text("the next order");
  struct Case {
    const char* what;
    std::function<ByteArray()> stored;
    uint8_t compressed;
  };
  // Three ways a body can fail: it is not an enveloped message; it is enveloped for NODE, whose
  // key A lacks; or it decrypts but is not a zlib stream although marked compressed.
  const Case cases[] = {
      {"not an enveloped message", [] { return Text("plain text marked crypted"); }, 0},
      {"encrypted for another participant",
       [&] { return peer_worker_->Encrypt(order, CryptoWorld::Name("NODE")); }, 0},
      {"decrypts to a broken zlib stream",
       [&] { return peer_worker_->Encrypt(Text("not zlib"), kA); }, 1},
  };
  FakeSink sink;
  object_->SetEventSink(&sink);
  int rejected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink.fired.clear();
    // The bad message is committed first, so it is at the head of the queue ahead of the good one.
    const std::string bad = CommitIncoming(c.stored(), c.compressed);
    const std::string good = CommitIncoming(peer_worker_->Encrypt(order, kA), 0);
    auto [failure, got] = Call(kGetMessageBin);
    ASSERT_EQ(failure, std::nullopt);
    ASSERT_NE(got, nullptr);
    // Receiving the good one shows the bad one no longer blocks the queue.
    EXPECT_EQ(got->props().MsgUUID, good);
    EXPECT_EQ(got->GetMsgData(), order);
    ++rejected;
    // The bad message is kept under the same identifier in A's "InRejected" queue.
    ComPtr<IMsgQueue> aside = testing::OpenOrCreateQueue(
        testing::OpenOrCreateStorage(testing::StorageFactory().get(), home_.path(), kA).get(),
        "InRejected");
    ComPtr<IVELTMessage> kept;
    EXPECT_EQ(aside->GetMessage(bad, kept.Put()), S_OK);
    bool logged = false;
    for (const testing::LogLine& l : testing::ReadLog(client_log_))
      logged |= l.level == "ERR" && l.text.find("Сообщение " + bad) == 0;
    EXPECT_TRUE(logged);
    // OnChangeStatus(ResLightError) naming it (beside the crypto state's).
    int told = 0;
    // Only OnChangeStatus events with two arguments, ResLightError and a text naming the bad
    // message, count; the sink is cleared before each case, and other events such as the crypto
    // state's are ignored.
    for (const auto& [dispid, args] : sink.fired) {
      const auto* text = args.size() == 2 ? std::get_if<std::string>(&args[1]) : nullptr;
      told += dispid == 3 && text != nullptr && text->find(bad) != std::string::npos &&
              args[0] == AutoValue(int32_t{ResLightError});
    }
    EXPECT_EQ(told, 1);
  }
  // After the three cases neither the rejected nor the handed-out messages are left in the inbox.
  EXPECT_EQ(object_->InBoxMessages(), 0);
}

}  // namespace
}  // namespace velt
