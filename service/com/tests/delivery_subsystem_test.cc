// The delivery object over a real global module and the real storage
// library in a temporary home: registration, puts and gets, transactions,
// validation and events, without a node.
#include "service/com/delivery_subsystem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "service/com/dispatch_args.h"
#include "service/config/app_names.h"
#include "service/config/service_errors.h"
#include "storage/message_files.h"
#include "storage/message_interfaces.h"
#include "testing/directory.h"
#include "testing/message_store.h"
#include "testing/scoped_env.h"
#include "testing/session_log.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

// Name of this DS as the home's Connection section gives it; valid puts use it as the sender's
// name, incoming messages as the recipient's, and the storage keeps its queues under a folder of
// this name.
constexpr const char* kDSName = "C=KZ;O=TEST;CN=CLIENT_A";
// The other party: recipient of every put built by Valid and sender of every message
// CommitIncoming queues.
const TParticipantInfo kPeer{"C=KZ;O=TEST;CN=PEER", "AppP", "9"};

// Records each fired event in order as (dispid, arguments), so tests can check how many fired,
// which member and with what; it must outlive any object it is set on.
struct FakeSink : EventSink {
  std::vector<std::pair<int, std::vector<AutoValue>>> fired;
  void Fire(int dispid, const std::vector<AutoValue>& args) override {
    fired.emplace_back(dispid, args);
  }
};

// Every byte value, so that no conversion of the body goes unnoticed.
ByteArray AllBytes(size_t repeat = 8) {
  ByteArray b;
  // `repeat` runs of the values 0 to 255: AllBytes() is 2048 bytes, AllBytes(1) is 256 and
  // AllBytes(2) is 512, so different repeats also tell messages apart by size.
  for (size_t r = 0; r < repeat; ++r)
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

ByteArray Deflated(const ByteArray& plain) {
  // compressBound gives the largest zlib output for this input size, so compress2 at level 9
  // cannot run out of room; `size` then holds the real length, and the buffer is cut to it.
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  ByteArray out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// The caller must pass the exact plain size: the output holds `plain_size` bytes, and a stream
// that inflates to more makes uncompress fail the expectation instead of growing the buffer.
ByteArray Inflated(const ByteArray& packed, size_t plain_size) {
  ByteArray out(plain_size);
  uLongf size = static_cast<uLongf>(plain_size);
  EXPECT_EQ(uncompress(out.data(), &size, packed.data(), static_cast<uLong>(packed.size())), Z_OK);
  out.resize(size);
  return out;
}

// Commits into `queue` a message for the application with `stored` as its
// body and the document block saying `compressed`; returns its identifier.
std::string CommitIncoming(IMsgQueue* queue, const ByteArray& stored, uint8_t compressed = 0) {
  testing::TestMessage m;
  m.sender = kPeer;
  m.recipient = {kDSName, "App", "1"};
  // A view, not a copy: `stored` must stay alive until CommitMessage returns.
  m.body = std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size());
  // The sixth field is the compressed flag the get reads back as Compressed; the fifth is what the
  // get reports as Crypted.
  m.doc_info = TDocInfo{"1", "T", "D", 0, 0, compressed};
  return testing::CommitMessage(queue, m);
}

// Members are built in declaration order: the home and the registry variable come first, then the
// DS info, logs, lock and loop, and last the global module that takes them all. Destruction runs
// in reverse, so the global module goes before anything it uses.
class DeliverySubsystemTest : public ::testing::Test {
 protected:
  // Short waits keep the tests quick: the service waits 20 ms at close and rescans application
  // queues every 100 ms.
  static TdtDSGlobal::Options Fast() {
    TdtDSGlobal::Options options;
    options.close_wait = 20ms;
    options.app_queue_scan = 100ms;
    return options;
  }

  // An unregistered delivery object over the fixture's shared info, global module, logs and loop;
  // members that need a registration refuse until AppRegistration succeeds.
  std::unique_ptr<TDeliverySubSystem3> Make() {
    return std::make_unique<TDeliverySubSystem3>(
        TDeliverySubSystem3::Context{info_, *global_, client_log_, system_log_, loop_});
  }
  // Registers under `app` and `instance`, which also makes the incoming queue "i<app>_<instance>"
  // known to the incoming translator.
  std::unique_ptr<TDeliverySubSystem3> Registered(const std::string& app = "App",
                                                  const std::string& instance = "1") {
    auto object = Make();
    object->AppRegistration(app, instance);
    return object;
  }

  // A message that passes every check.
  std::shared_ptr<TVeltMessage> Valid(const ByteArray& body = AllBytes()) {
    auto m = std::make_shared<TVeltMessage>(info_);
    MessageProperties& p = m->props();
    // The sender is this DS itself with App/1, so the check that the sender owns the key passes.
    p.Sender = {kDSName, "App", "1"};
    p.Recipient = kPeer;
    p.DocVer = "1";
    p.DocType = "T";
    p.DocID = "D1";
    p.MsgPriority = 3;
    p.ShouldNotify = 2;
    // The body is given by pointer; a successful put takes it over, after which GetMsgData is
    // empty.
    m->SetMsgData(&body);
    return m;
  }

  // The queue `name` as a freshly opened object sees it.
  ComPtr<IMsgQueue> Fresh(const std::string& name) {
    // A new storage over the same home reads the queue files as they are on disk, not as the
    // global module's own queue objects hold them; the tests use it to see what really was
    // committed.
    auto storage = testing::OpenOrCreateStorage(factory_.get(), home_.path(), kDSName);
    return testing::OpenOrCreateQueue(storage.get(), name);
  }
  static int32_t Count(IMsgQueue* queue) {
    ComPtr<IQueueNavigator> navigator;
    // Counting goes through the navigator interface of the queue; CheckOk fails the test on any
    // result other than success.
    testing::CheckOk(queue->QueryInterface(IQueueNavigator::kIid, navigator.PutVoid()), "QI");
    int32_t count = 0;
    testing::CheckOk(navigator->GetCount(&count), "GetCount");
    return count;
  }
  ComPtr<IMsgQueue> AppInQueue(const std::string& name = "iApp_1") {
    // The incoming translator's own object for the queue; it is null when no registration has
    // named it.
    return global_->income_translator()->FindAppQueue(name);
  }

  bool HasClientLine(const std::string& level, const std::string& text) {
    return testing::HasLine(testing::ReadLog(client_log_), {level, text});
  }

  // The home's settings: this DS's name, an empty node DNS name and a loopback node address.
  testing::TestHome home_{{{"Connection", "DSName", kDSName},
                           {"Connection", "NodeDNSName", ""},
                           {"Connection", "NodeAddr", "127.0.0.1"}}};
  testing::TempDir registry_;
  // Registrations go to a registry inside a temporary folder, so no test reaches a registry
  // outside it.
  testing::ScopedEnv registry_env_{"VELT_REGISTRY", registry_ / "reg"};
  TLocalDSInfo info_{home_.path()};
  TEventLogging system_log_{home_ / "Logs/system", "system", {}, home_ / "Locks"};
  TEventLogging client_log_{home_ / "Logs/client", "client", {}, home_ / "Locks"};
  // An inter-process lock in the home's Locks folder, the same folder both logs lock in.
  TInterProcLock lock_{home_ / "Locks", "InQueueList"};
  MessageLoop loop_;
  // Built last, over every member above; TheStartSweepsTemporaryFilesLeftBehind resets and
  // rebuilds it.
  std::unique_ptr<TdtDSGlobal> global_ =
      std::make_unique<TdtDSGlobal>(info_, system_log_, loop_, lock_, Fast());
  ComPtr<IQueueStorageFactory> factory_ = testing::StorageFactory();
};

// Runs `call`, expecting velt::Error with `code` and `text`.
void ExpectError(const std::function<void()>& call, int64_t code, const std::string& text) {
  // Fails the test if `call` returns, or if the error's code or text differs; an exception of any
  // other type is not caught here and ends the test.
  try {
    call();
    ADD_FAILURE() << "no error; expected " << code << " " << text;
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// Names of 31 characters register; 32 in either name are refused with kErrEmptyParameterLength and
// a text naming the field.
TEST_F(DeliverySubsystemTest, RegistrationTakesNamesOfUpTo31Characters) {
  const std::string n31(31, 'a'), n32(32, 'a');
  struct Case {
    std::string app, instance, error;
  };
  // An empty `error` marks the case that must register.
  for (const Case& c :
       {Case{n31, n31, ""}, Case{n32, "1", "Do not exceed 31 chars for the AppName"},
        Case{"A", n32, "Do not exceed 31 chars for the InstanceID"}}) {
    SCOPED_TRACE(c.error);
    auto object = Make();
    if (c.error.empty()) {
      object->AppRegistration(c.app, c.instance);
      EXPECT_EQ(object->InBoxMessages(), 0);
      // A registration creates the folder "o<app>_<instance>" under the DS folder in the home.
      EXPECT_TRUE(DirectoryExists(JoinPath(home_ / kDSName, "o" + c.app + "_" + c.instance)));
    } else {
      ExpectError([&] { object->AppRegistration(c.app, c.instance); }, kErrEmptyParameterLength,
                  c.error);
      // A refused registration leaves the object unregistered, so its other members refuse with
      // kErrUnformalized.
      ExpectError([&] { object->InBoxMessages(); }, kErrUnformalized,
                  "Приложение не прошел регистрацию");
    }
  }
}

TEST_F(DeliverySubsystemTest, PutStoresTheEnvelopeAndTheBodyAndTheTranslatorTakesIt) {
  // One pass plain, one compressed; each pass registers its own instance so the two objects stay
  // apart.
  for (uint8_t compressed : {0, 1}) {
    SCOPED_TRACE(int{compressed});
    auto object = Registered("App", "p" + std::to_string(compressed));
    auto message = Valid();
    message->props().Compressed = compressed;
    const std::string id = message->props().MsgUUID;
    // The put fills in the identifier itself; `id` was read from the properties just before the
    // call.
    object->PutMessageBin(*message);
    EXPECT_FALSE(message->GetMsgData().has_value());  // handed over

    // The outgoing translator moves it on; the count of the object falls
    // with it.
    ASSERT_TRUE(testing::WaitUntil([&] { return object->OutBoxMessages() == 0; }));
    ComPtr<IMsgQueue> out = Fresh("OutQueue");
    ComPtr<IVELTMessage> stored;
    // The stored message is looked up by the identifier the put kept.
    testing::CheckOk(out->GetMessage(id, stored.Put()), "GetMessage");
    ComPtr<IVELTMessageAttr> attr;
    testing::CheckOk(stored->GetMessageAttr(attr.Put()), "GetMessageAttr");
    TParticipantInfo sender, recipient;
    TDocInfo doc;
    uint8_t priority = 0, notify = 0;
    std::string route;
    attr->GetMsgSender(&sender);
    attr->GetMsgRecipient(&recipient);
    attr->GetDocInfo(&doc);
    attr->GetMsgPriority(&priority);
    attr->GetMsgNotify(&notify);
    attr->GetMsgRoute(&route);
    EXPECT_EQ(sender, (TParticipantInfo{kDSName, "App", "1"}));
    EXPECT_EQ(recipient, kPeer);
    EXPECT_EQ(doc, (TDocInfo{"1", "T", "D1", 0, 0, compressed}));
    EXPECT_EQ(priority, 3);
    EXPECT_EQ(notify, 2);
    // rfind from position 0 tests that the route starts with this DS's name followed by "|".
    EXPECT_EQ(route.rfind(std::string(kDSName) + "|", 0), 0u) << route;

    uint32_t size = 0;
    testing::CheckOk(stored->GetMessageBodySize(&size), "GetMessageBodySize");
    ByteArray body(size);
    testing::CheckOk(stored->GetMessageBody(body.data(), &size), "GetMessageBody");
    // With Compressed set, the put deflates the body itself: what is stored differs from the plain
    // bytes and inflates back to them.
    if (compressed == 0) {
      EXPECT_EQ(body, AllBytes());
    } else {
      EXPECT_NE(body, AllBytes());
      EXPECT_EQ(Inflated(body, AllBytes().size()), AllBytes());
    }
    // Removing and committing leaves OutQueue empty again for the next pass.
    testing::CheckOk(out->RemoveMessage(id, &route), "RemoveMessage");
    testing::CheckOk(out->Commit(route), "Commit");
  }
}

// A body written through the mapping members is put from its file: the
// stored message is what an in-memory put stores, and the file itself
// became the blob (nothing is left in the temporary folder).
TEST_F(DeliverySubsystemTest, APutOfAMappedBodyStoresWhatAnInMemoryPutStores) {
  ByteArray large(700 * 1024);
  // 700 KiB of bytes that do not repeat every 256: at i = 251 the byte is (1757 + 1) mod 256 =
  // 222, not the 251 * 7 mod 256 a pure multiple would give.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + i / 251);
  for (uint8_t compressed : {0, 1}) {
    SCOPED_TRACE(int{compressed});
    auto object = Registered("App", "m" + std::to_string(compressed));
    // A one-byte body only to start with; the mapped file replaces it.
    auto message = Valid(ByteArray{1});
    message->props().Compressed = compressed;
    // The mapping is opened for the full size, then written in 100000-byte pieces: seven full ones
    // and a last of 716800 - 700000 = 16800 bytes.
    message->EnterMessageMapping(static_cast<int64_t>(large.size()));
    for (size_t at = 0; at < large.size(); at += 100000) {
      const ByteArray piece(large.begin() + at,
                            large.begin() + std::min(large.size(), at + 100000));
      message->WriteMessageBuffMapping(&piece);
    }
    // Makes the written file the message's body in place of the in-memory byte.
    message->SetMsgDataEx();
    object->PutMessageBin(*message);
    EXPECT_FALSE(message->GetMsgData().has_value());  // handed over
    // The mapping's file became the blob: nothing was copied, nothing stays.
    EXPECT_EQ(testing::FilesIn(home_ / "Temp"), 0);
    // Leaving the mapping is allowed once the put has returned.
    message->LeaveMessageMapping();

    const std::string id = message->props().MsgUUID;
    ASSERT_TRUE(testing::WaitUntil([&] { return object->OutBoxMessages() == 0; }));
    ComPtr<IMsgQueue> out = Fresh("OutQueue");
    ComPtr<IVELTMessage> stored;
    testing::CheckOk(out->GetMessage(id, stored.Put()), "GetMessage");
    ComPtr<IVELTMessageAttr> attr;
    testing::CheckOk(stored->GetMessageAttr(attr.Put()), "GetMessageAttr");
    TParticipantInfo recipient;
    TDocInfo doc;
    attr->GetMsgRecipient(&recipient);
    attr->GetDocInfo(&doc);
    EXPECT_EQ(recipient, kPeer);
    EXPECT_EQ(doc, (TDocInfo{"1", "T", "D1", 0, 0, compressed}));
    uint32_t size = 0;
    testing::CheckOk(stored->GetMessageBodySize(&size), "GetMessageBodySize");
    ByteArray body(size);
    testing::CheckOk(stored->GetMessageBody(body.data(), &size), "GetMessageBody");
    // Compressed bodies are compared after inflating them to the known plain size.
    EXPECT_EQ(compressed == 0 ? body : Inflated(body, large.size()), large);
    std::string transaction;
    testing::CheckOk(out->RemoveMessage(id, &transaction), "RemoveMessage");
    testing::CheckOk(out->Commit(transaction), "Commit");
  }
}

TEST_F(DeliverySubsystemTest, GetHandsTheStoredBodyBackByteForByte) {
  struct Case {
    bool to_file;
    uint8_t compressed;
    size_t size;  // 0: AllBytes(); larger bodies cross the file's read pieces
  };
  // One object serves every case; each case queues one message and takes it out again, so the
  // inbox is empty at each case's start.
  auto object = Registered();
  for (const Case& c : {Case{false, 0, 0}, Case{false, 1, 0}, Case{true, 0, 0}, Case{true, 1, 0},
                        Case{true, 0, 2'600'000}, Case{true, 1, 2'600'000}}) {
    SCOPED_TRACE(std::to_string(c.to_file) + " " + std::to_string(c.compressed) + " " +
                 std::to_string(c.size));
    ByteArray plain = AllBytes();
    if (c.size != 0) {
      // Little-compressible, so that the compressed body spans pieces too.
      plain.resize(c.size);
      uint32_t x = 12345;
      // A linear congruential sequence, keeping the top byte of each 32-bit state, gives bytes
      // that deflate poorly.
      for (uint8_t& b : plain) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    }
    const std::string id =
        CommitIncoming(AppInQueue().get(), c.compressed ? Deflated(plain) : plain, c.compressed);
    ASSERT_EQ(object->InBoxMessages(), 1);
    // The Ex form writes the body to a file in the home's Temp folder; the other form returns it
    // in memory.
    auto message = c.to_file ? object->GetMessageBinEx() : object->GetMessageBin();
    EXPECT_EQ(message->props().MsgUUID, id);
    EXPECT_EQ(message->props().Sender, kPeer);
    EXPECT_EQ(message->props().Compressed, c.compressed);
    // Size is the plain size even for a compressed body, so the get has inflated it.
    EXPECT_EQ(message->props().Size, static_cast<int64_t>(plain.size()));
    if (c.to_file) {
      ASSERT_FALSE(message->temp_body_file().empty());
      EXPECT_EQ(DirName(message->temp_body_file()), home_ / "Temp");
      const std::string file = ReadFile(message->temp_body_file());
      EXPECT_EQ(ByteArray(file.begin(), file.end()), plain);
    } else {
      EXPECT_EQ(message->GetMsgData(), plain);
    }
    // The get removed the message from the queue.
    EXPECT_EQ(object->InBoxMessages(), 0);
  }
}

// Over the bus, GetMessageBinEx and GetMessageBinTransEx of a compressed or
// large body finish later:
// until its end runs on the main thread the object refuses its other calls
// as busy and the message stays queued; a small plain body is handed out at
// once. An object that goes before the end leaves the message queued and no
// file in "Temp".
TEST_F(DeliverySubsystemTest, ALaterGetHandsOutTheBodyAtItsEndAndRefusesOtherCallsUntilThen) {
  // Member dispids of the delivery object as InvokeLater and Invoke take them.
  constexpr int kGetMessageBin = 5;
  constexpr int kGetMessageBinTrans = 18;
  constexpr int kGetMessageBinEx = 21;
  constexpr int kGetMessageBinTransEx = 22;
  constexpr int kInBoxMessages = 11;
  struct Case {
    const char* name;
    uint8_t compressed;
    size_t size;
    bool later;
    bool in_transaction;
    bool in_memory = false;  // GetMessageBin(Trans): the body in the reply
  } cases[] = {
      {"small plain", 0, 1000, false, false},
      {"small compressed", 1, 1000, true, false},
      {"large plain", 0, 2'600'000, true, false},
      {"small plain, in a transaction", 0, 1000, false, true},
      {"large compressed, in a transaction", 1, 2'600'000, true, true},
      {"small plain, in memory", 0, 1000, false, false, true},
      {"large compressed, in memory", 1, 2'600'000, true, false, true},
      {"large plain, in memory, in a transaction", 0, 2'600'000, true, true, true},
  };
  // The messages of the incoming queue, as a fresh look at its files shows them.
  auto queued = [&] {
    ComPtr<IQueueNavigator> navigator;
    testing::CheckOk(Fresh("iApp_1")->QueryInterface(IQueueNavigator::kIid, navigator.PutVoid()),
                     "IQueueNavigator");
    int32_t count = -1;
    testing::CheckOk(navigator->GetCount(&count), "GetCount");
    return count;
  };
  auto temp_files = [&] {
    size_t n = 0;
    // Counts the folder's entries, so any file the get creates or leaves shows as a change.
    for (const auto& e : std::filesystem::directory_iterator(home_ / "Temp")) n += e.exists();
    return n;
  };
  for (const Case& c : cases) {
    // Each case runs twice: once waiting for the end, once destroying the object before it.
    for (const bool object_goes : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (object_goes ? ", object goes" : ""));
      auto object = Registered();
      ByteArray plain(c.size);
      uint32_t x = 7;
      for (uint8_t& b : plain) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
      CommitIncoming(AppInQueue().get(), c.compressed ? Deflated(plain) : plain, c.compressed);
      ASSERT_EQ(object->InBoxMessages(), 1);
      // Temp may not exist yet; directory_iterator throws on a missing folder.
      MakeDirectories(home_ / "Temp");
      const size_t temp_before = temp_files();

      bool ended = false;
      std::optional<int64_t> failure;
      std::shared_ptr<TVeltMessage> got;
      const std::string transaction = c.in_transaction ? object->StartTransaction() : "";
      // The in-memory members return the body in the reply, the Ex members a file; each has a
      // transactional form taking the transaction identifier.
      const int member = c.in_memory
                             ? (c.in_transaction ? kGetMessageBinTrans : kGetMessageBin)
                             : (c.in_transaction ? kGetMessageBinTransEx : kGetMessageBinEx);
      object->InvokeLater(
          member, InvokeKind::kMethod,
          c.in_transaction ? std::vector<AutoValue>{AutoValue(transaction)}
                           : std::vector<AutoValue>{},
          MemberDone::WithResults([&](const Error* e, AutoValue, std::vector<AutoValue> out) {
            ended = true;
            if (e != nullptr) failure = e->code();
            if (!out.empty())
              got = std::dynamic_pointer_cast<TVeltMessage>(std::get<ObjectRef>(out.front()));
          }));
      // A small plain body ends inside InvokeLater; every other case has not ended yet when it
      // returns.
      EXPECT_EQ(ended, !c.later);
      if (c.later) {
        std::vector<AutoValue> out;
        try {
          // While the get runs, any other call to the object is refused with the busy text, and
          // the message is still queued.
          object->Invoke(kInBoxMessages, InvokeKind::kPropertyGet, {}, out);
          ADD_FAILURE() << "a call was served while the get ran";
        } catch (const Error& e) {
          EXPECT_NE(std::string(e.what()).find("Объект занят"), std::string::npos) << e.what();
        }
        EXPECT_EQ(queued(), 1);
      }
      if (object_goes && c.later) {
        // Destroying the object while the get runs ends it at once with an error and no message;
        // nothing is taken from the queue and nothing stays in Temp, so a new registration still
        // gets the message.
        object.reset();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(failure.has_value());
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(temp_files(), temp_before);
        EXPECT_EQ(queued(), 1);
        auto next = Registered();
        EXPECT_EQ(next->GetMessageBinEx()->props().Size, static_cast<int64_t>(plain.size()));
        continue;
      }
      ASSERT_TRUE(testing::WaitUntil([&] {
        // The end runs on the main thread, so the loop has to be pumped for the callback to come.
        loop_.RunFor(std::chrono::milliseconds(10));
        return ended;
      }));
      ASSERT_FALSE(failure.has_value()) << *failure;
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->props().Size, static_cast<int64_t>(plain.size()));
      if (c.in_memory) {
        EXPECT_TRUE(got->temp_body_file().empty());
        EXPECT_EQ(got->GetMsgData().value_or(ByteArray()), plain);
        // For the in-memory members a temporary file may be used on the way, and it must be gone
        // once the body is read back.
        EXPECT_EQ(temp_files(), temp_before) << "the body's file goes once it is read back";
      } else {
        const std::string file = ReadFile(got->temp_body_file());
        EXPECT_EQ(ByteArray(file.begin(), file.end()), plain);
      }
      if (c.in_transaction) {
        // A transactional get removes at the commit only.
        EXPECT_EQ(queued(), 1);  // until the commit
        object->CommitTransaction(transaction);
      }
      EXPECT_EQ(object->InBoxMessages(), 0);
    }
  }
}

// A put of a body the mapping members left in a file finishes later: the
// copy into the blob runs on a worker, and until its end runs on the main
// thread the delivery object refuses its other calls, the message object its
// methods (a write or a leave would change the file under the worker), and
// nothing is in the queues. At the end the stored body is the written one,
// byte for byte. An object that goes before the end stores nothing and
// leaves no blob file.
TEST_F(DeliverySubsystemTest, ALaterPutStoresTheBlobAtItsEndAndRefusesOtherCallsUntilThen) {
  // Dispids of the delivery object's put members and InBoxMessages, then of members of the message
  // object itself.
  constexpr int kPutMessageBin = 8;
  constexpr int kPutMessageBinTrans = 17;
  constexpr int kInBoxMessages = 11;
  constexpr int kMsgUUID = 202;
  constexpr int kLeaveMessageMapping = 222;
  constexpr int kWriteMessageBuffMapping = 224;
  struct Case {
    const char* name;
    uint8_t compressed;
    bool in_transaction;
    bool object_goes;
  } cases[] = {
      {"plain", 0, false, false},
      {"compressed", 1, false, false},
      {"plain, in a transaction", 0, true, false},
      {"compressed, in a transaction", 1, true, false},
      {"plain, the object goes", 0, false, true},
      {"plain, in a transaction, the object goes", 0, true, true},
  };
  ByteArray large(2'600'000);
  uint32_t x = 11;
  for (uint8_t& b : large) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  // The outgoing translator may already have moved the message from the application's outgoing
  // queue to OutQueue, so both are counted.
  auto stored_count = [&] { return Count(Fresh("oApp_1").get()) + Count(Fresh("OutQueue").get()); };
  // Returns "served" when the call goes through, "busy" when it is refused with the busy text, and
  // the error's own text for any other refusal.
  auto refused_as_busy = [](AutomationObject& object, int dispid, InvokeKind kind,
                            const std::vector<AutoValue>& in) {
    std::vector<AutoValue> out;
    try {
      object.Invoke(dispid, kind, in, out);
      return std::string("served");
    } catch (const Error& e) {
      return std::string(e.what()).find("Объект занят") != std::string::npos
                 ? std::string("busy")
                 : std::string(e.what());
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = Registered();
    auto message = Valid(ByteArray{1});
    message->props().Compressed = c.compressed;
    message->EnterMessageMapping(static_cast<int64_t>(large.size()));
    message->WriteMessageBuffMapping(&large);
    message->SetMsgDataEx();
    // Temp's count before the put, to check later that a stopped put leaves no blob file behind.
    const int temp_before = testing::FilesIn(home_ / "Temp");

    bool ended = false;
    std::optional<int64_t> failure;
    const std::string transaction = c.in_transaction ? object->StartTransaction() : "";
    object->InvokeLater(
        c.in_transaction ? kPutMessageBinTrans : kPutMessageBin, InvokeKind::kMethod,
        c.in_transaction ? std::vector<AutoValue>{AutoValue(transaction), AutoValue(message)}
                         : std::vector<AutoValue>{AutoValue(message)},
        [&](const Error* e) {
          ended = true;
          if (e != nullptr) failure = e->code();
        });
    // A put of a mapped body never ends inside InvokeLater.
    EXPECT_FALSE(ended);
    // While the copy runs, the delivery object refuses its calls and the message refuses writes
    // and leaving the mapping, but a property read such as MsgUUID is served.
    EXPECT_EQ(refused_as_busy(*object, kInBoxMessages, InvokeKind::kPropertyGet, {}), "busy");
    const ByteArray more{1, 2, 3};
    EXPECT_EQ(
        refused_as_busy(*message, kWriteMessageBuffMapping, InvokeKind::kMethod, {AutoValue(more)}),
        "busy");
    EXPECT_EQ(refused_as_busy(*message, kLeaveMessageMapping, InvokeKind::kMethod, {}), "busy");
    EXPECT_EQ(refused_as_busy(*message, kMsgUUID, InvokeKind::kPropertyGet, {}), "served");
    // A put in a transaction stores at the commit only; one without may be
    // in the queue a moment before its answer (the worker takes it in).
    if (c.in_transaction) {
      EXPECT_EQ(stored_count(), 0);
    }

    if (c.object_goes) {
      // Destroying the delivery object ends the put at once and frees the message.
      object.reset();
      EXPECT_TRUE(ended);
      EXPECT_FALSE(message->busy());
      // A transactional put is never stored before its commit, so destroying the object must have
      // failed it; a put without a transaction may already be stored and then goes on as any
      // other.
      if (failure.has_value() || c.in_transaction) {
        // Stopped before it was stored: nothing is, and the body is the
        // message's again, as it was written.
        EXPECT_TRUE(failure.has_value());
        EXPECT_EQ(testing::FilesIn(home_ / "Temp"), temp_before) << "a blob file stays behind";
        // After a stopped put the mapped file is the message's again, with all the written bytes.
        ASSERT_FALSE(message->body_file().empty());
        EXPECT_TRUE(ReadFile(message->body_file()) == std::string(large.begin(), large.end()));
        message->LeaveMessageMapping();
        EXPECT_EQ(stored_count(), 0);
        continue;
      }
      // Stored before the object went: the answer said so, and the message
      // is checked below as any other.
    }
    // Pump the main thread until the put's end runs there.
    ASSERT_TRUE(testing::WaitUntil([&] {
      loop_.RunFor(std::chrono::milliseconds(10));
      return ended;
    }));
    ASSERT_FALSE(failure.has_value()) << *failure;
    EXPECT_FALSE(message->busy());
    EXPECT_FALSE(message->GetMsgData().has_value()) << "the body was handed over";
    message->LeaveMessageMapping();
    if (c.in_transaction) {
      // A transactional put is not in either queue until its commit.
      EXPECT_EQ(stored_count(), 0) << "stored before the commit";
      object->CommitTransaction(transaction);
    }
    const std::string id = message->props().MsgUUID;
    // Waits for the outgoing translator to move the message to OutQueue.
    ASSERT_TRUE(testing::WaitUntil([&] { return Count(Fresh("OutQueue").get()) == 1; }));
    ComPtr<IMsgQueue> out = Fresh("OutQueue");
    ComPtr<IVELTMessage> stored;
    testing::CheckOk(out->GetMessage(id, stored.Put()), "GetMessage");
    uint32_t size = 0;
    testing::CheckOk(stored->GetMessageBodySize(&size), "GetMessageBodySize");
    ByteArray body(size);
    testing::CheckOk(stored->GetMessageBody(body.data(), &size), "GetMessageBody");
    EXPECT_EQ(c.compressed == 0 ? body : Inflated(body, large.size()), large);
    std::string removal;
    testing::CheckOk(out->RemoveMessage(id, &removal), "RemoveMessage");
    testing::CheckOk(out->Commit(removal), "Commit");
    // The mapped file became the blob, so after the removal nothing stays in Temp.
    EXPECT_EQ(testing::FilesIn(home_ / "Temp"), 0);
  }
}

// The check of a queued file runs as its body is copied: a file whose body
// changed on the disk fails the get with the storage's CRC failure, whatever
// the body's form, and the message stays queued (it is not set aside: the
// disk, not the sender, is at fault).
TEST_F(DeliverySubsystemTest, ALaterGetOfAFileThatNoLongerMatchesItsCrcFailsAndKeepsIt) {
  constexpr int kGetMessageBinEx = 21;
  for (const uint8_t compressed : {0, 1}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    // Separate instances for the plain and the compressed pass, so each has its own incoming
    // queue.
    auto object = Registered("App", compressed ? "c" : "p");
    ByteArray plain(2'600'000);
    uint32_t x = 3;
    for (uint8_t& b : plain) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    const std::string queue = compressed ? "iApp_c" : "iApp_p";
    const std::string id =
        CommitIncoming(AppInQueue(queue).get(), compressed ? Deflated(plain) : plain, compressed);
    std::string file;
    // The queued file is the regular file under the home whose name contains the message's
    // identifier.
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path()))
      if (e.is_regular_file() && e.path().filename().string().find(id) != std::string::npos)
        file = e.path().string();
    ASSERT_FALSE(file.empty());
    {
      // Flips one bit of the byte at offset 1000 of the queued file, in place, without going
      // through the storage.
      UniqueFd fd = UniqueFd::Open(file, O_RDWR | O_CLOEXEC);
      uint8_t b = 0;
      ASSERT_EQ(fd.ReadAt(1000, std::span<uint8_t>(&b, 1)), 1);
      b ^= 0x40;
      ASSERT_TRUE(fd.WriteAt(1000, std::span<const uint8_t>(&b, 1)));
    }
    bool ended = false;
    std::optional<int64_t> failure;
    // The body is large enough that the get ends later, so the check runs while it is copied.
    object->InvokeLater(kGetMessageBinEx, InvokeKind::kMethod, {}, [&](const Error* e) {
      ended = true;
      if (e != nullptr) failure = e->code();
    });
    ASSERT_TRUE(testing::WaitUntil([&] {
      loop_.RunFor(std::chrono::milliseconds(10));
      return ended;
    }));
    ASSERT_TRUE(failure.has_value()) << "a changed file was handed out";
    // The storage's CRC error reaches the caller unchanged, for a plain body as for a compressed
    // one.
    EXPECT_EQ(*failure, kStorageCrcMismatch);
    // Still queued, and no temporary file stays behind.
    EXPECT_EQ(Count(Fresh(queue).get()), 1);
    EXPECT_EQ(testing::FilesIn(home_ / "Temp"), 0);
  }
}

// Each put or get through a client's descriptor holds it (and a worker)
// until its end runs on the main thread: the service runs a bounded number
// of them at once and refuses the next one clearly, before it takes
// anything; once they end, descriptors are taken again.
TEST_F(DeliverySubsystemTest, DescriptorCopiesRunABoundedNumberAtOnce) {
  // Dispid of the put that reads the body from a client's descriptor; kRunning is the number of
  // such puts the service runs at once.
  constexpr int kPutMessageBinFd = 1001;
  constexpr int kRunning = 64;
  const ByteArray body(1000, 'b');
  auto memfd = [&] {
    // An anonymous memory file holding the 1000-byte body, handed over as a shared descriptor.
    auto fd = std::make_shared<UniqueFd>(::memfd_create("body", MFD_CLOEXEC));
    EXPECT_TRUE(fd->WriteAll(body));
    return Descriptor(fd);
  };
  std::vector<std::unique_ptr<TDeliverySubSystem3>> objects;
  int ended = 0;
  int failed = 0;
  // kRunning + 1 puts, each from its own registered object: the first 64 are taken, and the 65th
  // is refused by InvokeLater itself with an error, not through the callback.
  for (int i = 0; i <= kRunning; ++i) {
    objects.push_back(Registered("App", std::to_string(i)));
    auto message = Valid();
    // The sender's instance matches the object's own registration.
    message->props().Sender = {kDSName, "App", std::to_string(i)};
    try {
      objects.back()->InvokeLater(kPutMessageBinFd, InvokeKind::kMethod,
                                  {AutoValue(message), AutoValue(memfd())}, [&](const Error* e) {
                                    ++ended;
                                    failed += e != nullptr;
                                  });
      EXPECT_LT(i, kRunning) << "put " << i << " was taken";
    } catch (const Error& e) {
      EXPECT_EQ(i, kRunning) << e.what();
      EXPECT_NE(std::string(e.what()).find("одновременно"), std::string::npos) << e.what();
    }
  }
  // Pumping the loop lets every taken put reach its end; none of them may fail.
  ASSERT_TRUE(testing::WaitUntil([&] {
    loop_.RunFor(std::chrono::milliseconds(10));
    return ended == kRunning;
  }));
  EXPECT_EQ(failed, 0);
  // Room again.
  bool again = false;
  auto message = Valid();
  message->props().Sender = {kDSName, "App", std::to_string(kRunning)};
  // Once the running puts have ended, the object whose put was refused can put again.
  objects.back()->InvokeLater(kPutMessageBinFd, InvokeKind::kMethod,
                              {AutoValue(message), AutoValue(memfd())},
                              [&](const Error* e) { again = e == nullptr; });
  ASSERT_TRUE(testing::WaitUntil([&] {
    loop_.RunFor(std::chrono::milliseconds(10));
    return again;
  }));
}

TEST_F(DeliverySubsystemTest, GetFromAnEmptyQueueFails) {
  auto object = Registered();
  // An empty queue fails both forms of the get with the same code and its service text.
  const std::string text = ServiceErrorText(kErrNoIncomingMessage);
  ExpectError([&] { object->GetMessageBin(); }, kErrNoIncomingMessage, text);
  const std::string t = object->StartTransaction();
  ExpectError([&] { object->GetMessageBinTrans(t); }, kErrNoIncomingMessage, text);
}

TEST_F(DeliverySubsystemTest, TransactionsTakeEachMessageOnceAndEndAsAsked) {
  auto object = Registered();
  // Two messages, told apart by body size, queued first and second.
  const std::string first = CommitIncoming(AppInQueue().get(), AllBytes(1));
  const std::string second = CommitIncoming(AppInQueue().get(), AllBytes(2));

  const std::string rolled = object->StartTransaction();
  EXPECT_TRUE(object->InTransaction(rolled));
  EXPECT_EQ(object->GetMessageBinTrans(rolled)->props().MsgUUID, first);
  // A transaction takes the messages in queue order, each once.
  EXPECT_EQ(object->GetMessageBinTrans(rolled)->props().MsgUUID, second);
  // Nothing is left that this transaction has not taken already.
  ExpectError([&] { object->GetMessageBinTrans(rolled); }, kErrNoIncomingMessage,
              ServiceErrorText(kErrNoIncomingMessage));
  // Rolling back returns both messages to the queue, so the inbox counts two again.
  object->RollBackTransaction(rolled);
  EXPECT_FALSE(object->InTransaction(rolled));
  EXPECT_EQ(object->InBoxMessages(), 2);

  const std::string committed = object->StartTransaction();
  // Every start gives a new identifier; the new transaction takes the same two messages again.
  EXPECT_NE(committed, rolled);
  EXPECT_EQ(object->GetMessageBinTrans(committed)->props().MsgUUID, first);
  EXPECT_EQ(object->GetMessageBinTrans(committed)->props().MsgUUID, second);
  object->CommitTransaction(committed);
  EXPECT_EQ(object->InBoxMessages(), 0);
}

// A client cannot make one object keep transactions without end: past the
// bound a start is refused with a clear text, and ending one makes room.
TEST_F(DeliverySubsystemTest, AnObjectKeepsABoundedNumberOfTransactionsOpen) {
  auto object = Registered();
  std::vector<std::string> open;
  // 256 open transactions are accepted; the 257th start is refused and logged in the client log.
  for (int i = 0; i < 256; ++i) open.push_back(object->StartTransaction());
  ExpectError([&] { object->StartTransaction(); }, kErrUnformalized,
              "Открыто слишком много транзакций (не больше 256 на объект): завершите ненужные");
  EXPECT_TRUE(HasClientLine("ERR", "Ошибка при запуске транзакции (App, 1)"));
  // Ending any one of them makes room for one more start.
  object->RollBackTransaction(open.back());
  EXPECT_TRUE(object->InTransaction(object->StartTransaction()));
}

TEST_F(DeliverySubsystemTest, EndingAnUnknownTransactionSucceedsAndIsLogged) {
  auto object = Registered();
  // Committing or rolling back an unknown identifier does not throw; each only writes an ERR line
  // to the client log.
  object->CommitTransaction("{NOT-A-TRANSACTION}");
  object->RollBackTransaction("{NOT-A-TRANSACTION}");
  EXPECT_TRUE(HasClientLine("ERR", "Завершение несуществующей транзакции (App, 1)"));
  EXPECT_TRUE(HasClientLine("ERR", "Откат несуществующей транзакции (App, 1)"));
  // A get in an unknown transaction is refused.
  ExpectError([&] { object->GetMessageBinTrans("{NOT-A-TRANSACTION}"); }, kErrUnformalized,
              "Обращение к несуществующей транзакции");
}

// The incoming translator may have begun moving a message with a queue
// object of its own before the application registered: the commit lands
// after the registration opened its queue, through the other object.
TEST_F(DeliverySubsystemTest, AMessageCommittedThroughAnotherQueueObjectIsStillTaken) {
  auto object = Registered();
  const ByteArray body = AllBytes(7);
  // A separate queue object over the same queue, as the translator might hold from before the
  // registration.
  const std::string id = CommitIncoming(Fresh("iApp_1").get(), body);
  EXPECT_EQ(object->InBoxMessages(), 1);
  auto message = object->GetMessageBin();
  EXPECT_EQ(message->props().MsgUUID, id);
  EXPECT_EQ(message->GetMsgData(), body);
  EXPECT_EQ(object->InBoxMessages(), 0);
  // What arrives afterwards through the translator is seen as before.
  const std::string next = CommitIncoming(AppInQueue().get(), body);
  // Messages committed through the translator's own object are still seen after that.
  EXPECT_EQ(object->GetMessageBin()->props().MsgUUID, next);
}

// A body that inflates past what one bus reply carries stays queued for the
// temporary-file form instead of being taken and lost.
TEST_F(DeliverySubsystemTest, AnInMemoryGetLeavesABodyTooLargeForTheBusQueued) {
  auto object = Registered();
  // Runs of one byte deflate to very little, so only the inflated size is over the bus limit.
  const ByteArray plain(kMaxBusByteArray + 1, 'a');
  CommitIncoming(AppInQueue().get(), Deflated(plain), /*compressed=*/1);
  try {
    // The in-memory get refuses with kErrBadBufferSize before it removes anything.
    object->GetMessageBin();
    ADD_FAILURE() << "the message was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kErrBadBufferSize);
  }
  EXPECT_EQ(object->InBoxMessages(), 1);
  // The file form hands the same message out in full.
  auto message = object->GetMessageBinEx();
  EXPECT_EQ(message->props().Size, static_cast<int64_t>(plain.size()));
  EXPECT_EQ(object->InBoxMessages(), 0);
}

// A peer's message marked compressed whose body does not inflate would fail
// every get before the removal, and come first again: it is set aside into
// "InRejected" with an ERR line and an event, and the next one is handed out.
// The inode of the file that holds message `id` in `queue`.
ino_t InodeOf(IMsgQueue* queue, const std::string& id) {
  // The file's inode tells a move of the file within the storage from a copy of it.
  ComPtr<IMessageFiles> files;
  EXPECT_EQ(queue->QueryInterface(IMessageFiles::kIid, files.PutVoid()), S_OK);
  if (!files) return 0;
  int raw = -1;
  uint64_t size = 0;
  EXPECT_EQ(files->OpenMessageFile(id, &raw, &size), S_OK);
  // The descriptor that OpenMessageFile returns is owned here and closed at return.
  const UniqueFd fd(raw);
  struct stat st {};
  EXPECT_EQ(::fstat(fd.get(), &st), 0);
  return st.st_ino;
}

TEST_F(DeliverySubsystemTest, AMessageThatCannotBeInflatedIsSetAsideAndTheNextOneIsHandedOut) {
  // The first half of a valid stream, so it ends before its end.
  ByteArray cut = Deflated(AllBytes(64));
  cut.resize(cut.size() / 2);
  ByteArray followed = Deflated(AllBytes(1));
  // A valid stream with one more byte after it.
  followed.push_back(0x42);
  struct Case {
    const char* what;
    ByteArray stored;
  };
  const Case cases[] = {
      {"not a zlib stream", AllBytes(1)},
      {"a cut stream", cut},
      {"a stream followed by more", followed},
  };
  auto object = Registered();
  FakeSink sink;
  object->SetEventSink(&sink);
  for (bool to_file : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (to_file ? ", to a file" : ", in memory"));
      sink.fired.clear();
      // The bad message is queued first, so any get meets it before the good one.
      const std::string bad = CommitIncoming(AppInQueue().get(), c.stored, /*compressed=*/1);
      const std::string good = CommitIncoming(AppInQueue().get(), Deflated(AllBytes(2)), 1);
      ASSERT_EQ(object->InBoxMessages(), 2);
      // Inode of the bad message's file before the get.
      const ino_t bad_file = InodeOf(AppInQueue().get(), bad);

      // The get sets the bad message aside and hands out the good one in the same call.
      auto message = to_file ? object->GetMessageBinEx() : object->GetMessageBin();
      EXPECT_EQ(message->props().MsgUUID, good);
      EXPECT_EQ(message->props().Size, static_cast<int64_t>(AllBytes(2).size()));
      EXPECT_EQ(object->InBoxMessages(), 0);

      // The bad one is in "InRejected", byte for byte as it came.
      ComPtr<IMsgQueue> now = Fresh("InRejected");
      ComPtr<IVELTMessage> kept;
      ASSERT_EQ(now->GetMessage(bad, kept.Put()), S_OK);
      uint32_t size = 0;
      testing::CheckOk(kept->GetMessageBodySize(&size), "GetMessageBodySize");
      ByteArray body(size);
      testing::CheckOk(kept->GetMessageBody(body.data(), &size), "GetMessageBody");
      EXPECT_EQ(body, c.stored);
      // Moved, not copied: the file in InRejected is the queued file itself.
      EXPECT_EQ(InodeOf(now.get(), bad), bad_file) << "moved, not copied: any size takes as long";

      const std::string line = "Сообщение " + bad + " не может быть выдано приложению (App, 1), " +
                               "перемещено в очередь InRejected: Ошибка распаковки";
      bool logged = false;
      for (const testing::LogLine& l : testing::ReadLog(client_log_))
        logged |= l.level == "ERR" && l.text.rfind(line, 0) == 0;
      EXPECT_TRUE(logged) << line;
      // Exactly one event per set-aside message: dispid 3 with the light-error result and a text
      // naming the message.
      ASSERT_EQ(sink.fired.size(), 1u);
      EXPECT_EQ(sink.fired[0].first, 3);  // OnChangeStatus
      ASSERT_EQ(sink.fired[0].second.size(), 2u);
      EXPECT_EQ(sink.fired[0].second[0], AutoValue(int32_t{ResLightError}));
      const auto* text = std::get_if<std::string>(&sink.fired[0].second[1]);
      ASSERT_NE(text, nullptr);
      EXPECT_NE(text->find(bad), std::string::npos) << *text;
    }
  }
  // Alone in the queue, it leaves the get with nothing to hand out.
  CommitIncoming(AppInQueue().get(), AllBytes(1), /*compressed=*/1);
  ExpectError([&] { object->GetMessageBin(); }, kErrNoIncomingMessage,
              ServiceErrorText(kErrNoIncomingMessage));
  EXPECT_EQ(Count(Fresh("InRejected").get()), 7);
  EXPECT_EQ(object->InBoxMessages(), 0);
}

// Two objects registered for one application: each may list a message the
// other took. A get then reads the queue again and hands out what is really
// there, or answers that nothing is.
TEST_F(DeliverySubsystemTest, AGetWhoseListedMessageAnotherObjectTookHandsOutTheNextOne) {
  // Two objects registered under the same names share one incoming queue.
  auto older = Registered();
  auto newer = Registered();
  const std::string first = CommitIncoming(AppInQueue().get(), AllBytes(1));
  const std::string second = CommitIncoming(AppInQueue().get(), AllBytes(2));
  // Both list the two messages.
  ASSERT_EQ(older->InBoxMessages(), 2);
  ASSERT_EQ(newer->InBoxMessages(), 2);

  // The newer object takes the first; the older one still lists it, finds it gone, and hands out
  // the second instead.
  EXPECT_EQ(newer->GetMessageBin()->props().MsgUUID, first);
  EXPECT_EQ(older->GetMessageBin()->props().MsgUUID, second);
  // The newer object still lists the second, but nothing is there, so the get answers that there
  // is no message, as does the transactional file form.
  ExpectError([&] { newer->GetMessageBin(); }, kErrNoIncomingMessage,
              ServiceErrorText(kErrNoIncomingMessage));
  const std::string t = older->StartTransaction();
  ExpectError([&] { older->GetMessageBinTransEx(t); }, kErrNoIncomingMessage,
              ServiceErrorText(kErrNoIncomingMessage));
  // And both go on seeing what arrives.
  const std::string third = CommitIncoming(AppInQueue().get(), AllBytes(3));
  // A later message is still seen.
  EXPECT_EQ(newer->GetMessageBin()->props().MsgUUID, third);
}

// A transactional put of a mapped body is written to a file in pieces and
// enters the queue at the commit, as the automatic put does; a rollback or
// a forgotten transaction leaves nothing behind.
TEST_F(DeliverySubsystemTest, ATransactionalPutOfAMappedBodyEntersTheQueueAtTheCommitOnly) {
  ByteArray large(300 * 1024);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 13 + i / 511);
  // Each call builds a new 300 KiB mapped message ready to put.
  auto mapped = [&] {
    auto message = Valid(ByteArray{1});
    message->EnterMessageMapping(static_cast<int64_t>(large.size()));
    message->WriteMessageBuffMapping(&large);
    message->SetMsgDataEx();
    return message;
  };
  auto object = Registered();
  auto kept = mapped();
  auto rolled = mapped();
  const std::string commit = object->StartTransaction();
  const std::string rollback = object->StartTransaction();
  // Both puts return at once; leaving the mappings right after is allowed, and neither queue holds
  // anything yet.
  object->PutMessageBinTrans(commit, *kept);
  object->PutMessageBinTrans(rollback, *rolled);
  kept->LeaveMessageMapping();
  rolled->LeaveMessageMapping();
  EXPECT_EQ(Count(Fresh("oApp_1").get()) + Count(Fresh("OutQueue").get()), 0);
  // The rollback drops its message; the commit sends the other one on to OutQueue.
  object->RollBackTransaction(rollback);
  object->CommitTransaction(commit);

  const std::string id = kept->props().MsgUUID;
  ASSERT_TRUE(testing::WaitUntil([&] { return Count(Fresh("OutQueue").get()) == 1; }));
  ComPtr<IVELTMessage> stored;
  testing::CheckOk(Fresh("OutQueue")->GetMessage(id, stored.Put()), "GetMessage");
  uint32_t size = 0;
  testing::CheckOk(stored->GetMessageBodySize(&size), "GetMessageBodySize");
  ByteArray body(size);
  testing::CheckOk(stored->GetMessageBody(body.data(), &size), "GetMessageBody");
  EXPECT_EQ(body, large);
  // Neither the committed blob nor the rolled-back one leaves a file in Temp.
  EXPECT_EQ(testing::FilesIn(home_ / "Temp"), 0);

  auto forgotten = mapped();
  // This transaction is never ended; dropping the message and then the object removes its file
  // too.
  object->PutMessageBinTrans(object->StartTransaction(), *forgotten);
  forgotten.reset();
  object.reset();
  EXPECT_EQ(testing::FilesIn(home_ / "Temp"), 0);
}

// Temporary files of objects a crash or a kill took are swept at the start.
TEST_F(DeliverySubsystemTest, TheStartSweepsTemporaryFilesLeftBehind) {
  // The global module is destroyed, a file is left in Temp, and a new module is built; building it
  // empties Temp.
  global_.reset();
  MakeDirectories(home_ / "Temp");
  WriteFileAtomically(home_ / "Temp/{0D4C9D3B-6F05-4E36-9E7A-2C1E1B3E6B10}", AllBytes(1));
  global_ = std::make_unique<TdtDSGlobal>(info_, system_log_, loop_, lock_, Fast());
  EXPECT_EQ(testing::FilesIn(home_ / "Temp"), 0);
}

TEST_F(DeliverySubsystemTest, PutRefusesWhatItMustNotSend) {
  struct Case {
    const char* what;
    std::function<void(MessageProperties&)> change;
    int code;
  };
  const Case cases[] = {
      {"sender", [](MessageProperties& p) { p.Sender.Name = "C=KZ;O=TEST;CN=OTHER"; },
       kErrSenderNotKeyOwner},
      {"certificate", [this](MessageProperties&) { info_.SetChangeCertificate(true); },
       kErrCertificateChanging},
      {"level", [](MessageProperties& p) { p.Compressed = 10; }, kErrBadCompression},
      {"crypted", [](MessageProperties& p) { p.Crypted = true; }, kErrCryptoNotReady},
      {"priority", [](MessageProperties& p) { p.MsgPriority = 10; }, kErrBadPriority},
      {"date", [](MessageProperties& p) { p.CreateTime = "20250230120000"; }, kErrBadDateTime},
      {"doc", [](MessageProperties& p) { p.DocID = "  "; }, kErrEmptyParameter},
  };
  auto object = Registered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    info_.SetChangeCertificate(false);
    // A put takes the body even when it fails: each put gets its own message.
    auto message = Valid();
    c.change(message->props());
    // Both forms of the put fail with the same code and that code's service text.
    ExpectError([&] { object->PutMessageBin(*message); }, c.code, ServiceErrorText(c.code));
    auto in_transaction = Valid();
    c.change(in_transaction->props());
    const std::string t = object->StartTransaction();
    ExpectError([&] { object->PutMessageBinTrans(t, *in_transaction); }, c.code,
                ServiceErrorText(c.code));
    // Committing after a failed put stores nothing: both queues stay empty.
    object->CommitTransaction(t);
    EXPECT_EQ(Count(Fresh("oApp_1").get()), 0);
    EXPECT_EQ(Count(Fresh("OutQueue").get()), 0);
  }
}

TEST_F(DeliverySubsystemTest, PutRefusesAnEnvelopeThePathCannotCarry) {
  struct Case {
    const char* what;
    std::function<void(TVeltMessage&)> change;
    const char* says;
  };
  // Each case sets one envelope field past what the path takes, and names the field the error text
  // must give.
  const Case cases[] = {
      {"a document type of 1 MiB",
       [](TVeltMessage& m) { m.props().DocType = std::string(1 << 20, 'T'); }, "DocType"},
      {"a document identifier of 256 characters",
       [](TVeltMessage& m) { m.props().DocID = std::string(256, 'D'); }, "DocID"},
      {"a recipient name of 256 characters",
       [](TVeltMessage& m) { m.props().Recipient.Name = std::string(256, 'N'); }, "Recipient.Name"},
      {"a recipient application of 32 characters",
       [](TVeltMessage& m) { m.props().Recipient.Application = std::string(32, 'A'); },
       "Recipient.Application"},
      {"an identifier of 300 characters",
       [](TVeltMessage& m) { m.props().MsgUUID = std::string(300, 'A'); }, "MsgUUID"},
      {"an identifier of 28 characters",
       [](TVeltMessage& m) { m.props().MsgUUID = std::string(28, 'A'); }, "MsgUUID"},
      {"an identifier leaving its folder", [](TVeltMessage& m) { m.props().MsgUUID = "../x"; },
       "MsgUUID"},
      {"an identifier with a control character",
       [](TVeltMessage& m) {
         // The literal is split so that the hex escape ends at 01; written as one, "\x01CD" would
         // read C and D as more hex digits.
         m.props().MsgUUID =
             "AB\x01"
             "CD";
       },
       "MsgUUID"},
      {"a signature with a byte Windows-1251 lacks",
       [](TVeltMessage& m) {
         const ByteArray sign = {'S', 0x98, 'g'};
         m.SetExternalSing(&sign);
       },
       "ExternalSing"},
      {"a signature with a NUL",
       [](TVeltMessage& m) {
         const ByteArray sign = {'S', 0, 'g'};
         m.SetExternalSing(&sign);
       },
       "ExternalSing"},
      {"a signature of 64 KiB and one byte",
       [](TVeltMessage& m) {
         const ByteArray sign(64 * 1024 + 1, 'S');
         m.SetExternalSing(&sign);
       },
       "ExternalSing"},
  };
  auto object = Registered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto message = Valid();
    c.change(*message);
    try {
      object->PutMessageBin(*message);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // Each refusal uses kErrUnformalized with a text starting with the bad-parameter phrase,
      // then the field's name and a colon.
      EXPECT_EQ(e.code(), kErrUnformalized);
      EXPECT_EQ(std::string(e.what()).rfind(
                    "Некорректное значение параметра функции! " + std::string(c.says) + ": ", 0),
                0u)
          << e.what();
    }
    EXPECT_EQ(Count(Fresh("oApp_1").get()), 0);
  }
  // A text signature with line breaks, a tab and Cyrillic letters goes.
  auto text_signed = Valid();
  // Line breaks, a tab, bytes 0xC0 and 0xFF and 0x7F are taken in a signature; only the NUL and
  // 0x98 of the cases above are not.
  const ByteArray text_sign = {'a', '\r', '\n', '\t', 0xC0, 0xFF, 0x7F};
  text_signed->SetExternalSing(&text_sign);
  object->PutMessageBin(*text_signed);
  // The largest of each still goes.
  auto largest = Valid();
  // 255 characters of document type, 27 of identifier and 64 KiB of signature, each the longest
  // the cases above allow.
  largest->props().DocType = std::string(255, 'T');
  largest->props().MsgUUID = std::string(27, 'A');
  const ByteArray sign(64 * 1024, 'S');
  largest->SetExternalSing(&sign);
  object->PutMessageBin(*largest);
}

TEST_F(DeliverySubsystemTest, ACryptedMessageIsHandedAsStored) {
  auto object = Registered();
  ComPtr<IMsgQueue> queue = AppInQueue();
  ComPtr<IVELTMessage> message;
  ComPtr<IVELTMessageAttr> attr;
  // The message is built straight in the application's incoming queue with the crypted field of
  // the document block set.
  testing::CheckOk(queue->CreateMessage(message.Put()), "CreateMessage");
  testing::CheckOk(message->GetMessageAttr(attr.Put()), "GetMessageAttr");
  testing::CheckOk(attr->SetDocInfo({"1", "T", "D", 0, 1, 0}), "SetDocInfo");
  testing::CheckOk(message->SetMessageAttr(attr.get()), "SetMessageAttr");
  const ByteArray body = AllBytes(1);
  testing::CheckOk(message->SetMessageBody(body.data(), static_cast<uint32_t>(body.size())),
                   "SetMessageBody");
  std::string transaction;
  testing::CheckOk(queue->PutMessage(message.get(), &transaction), "PutMessage");
  testing::CheckOk(queue->Commit(transaction), "Commit");

  auto got = object->GetMessageBin();
  // The get reports it as crypted and hands the body out unchanged.
  EXPECT_TRUE(got->props().Crypted);
  EXPECT_EQ(got->GetMsgData(), body);
}

TEST_F(DeliverySubsystemTest, NewMessageReachesTheSink) {
  auto object = Registered();
  FakeSink sink;
  object->SetEventSink(&sink);
  // Pumping the loop lets the new message's event reach the sink: dispid 1 with the single
  // argument 1, and the client log has the line for setting the events object.
  CommitIncoming(AppInQueue().get(), AllBytes(1));
  ASSERT_TRUE(testing::WaitUntil([&] {
    loop_.RunFor(10ms);
    return !sink.fired.empty();
  }));
  EXPECT_EQ(sink.fired[0].first, 1);
  EXPECT_EQ(sink.fired[0].second, (std::vector<AutoValue>{int32_t{1}}));
  EXPECT_TRUE(HasClientLine("INF", "Установка объекта событий"));
}

TEST_F(DeliverySubsystemTest, ANewRegistrationUnderTheSameNamesOutlivesTheOldObject) {
  auto old_object = Registered();
  auto new_object = Registered();
  FakeSink sink;
  new_object->SetEventSink(&sink);
  // Dropping the old object must not remove the queue from the incoming translator or the names
  // from the registry, since the new object registered the same names.
  old_object.reset();

  ComPtr<IMsgQueue> queue = AppInQueue();
  ASSERT_NE(queue, nullptr);  // still in the incoming translator
  CommitIncoming(queue.get(), AllBytes(1));
  ASSERT_TRUE(testing::WaitUntil([&] {
    loop_.RunFor(10ms);
    return !sink.fired.empty();
  }));  // still in the registry
  EXPECT_EQ(sink.fired[0].first, 1);
  EXPECT_EQ(new_object->GetMessageBin()->GetMsgData(), AllBytes(1));
}

TEST_F(DeliverySubsystemTest, NamesInUseStayWithTheUserWhoRegisteredThem) {
  auto owner = Make();
  // The creator's user id decides who owns the names.
  owner->set_creator_uid(1000);
  owner->AppRegistration("App", "1");
  FakeSink sink;
  owner->SetEventSink(&sink);

  auto intruder = Make();
  intruder->set_creator_uid(1001);
  // Another user cannot take names that are held; its object stays unregistered.
  ExpectError([&] { intruder->AppRegistration("App", "1"); }, kErrUnformalized,
              "Имена (App, 1) зарегистрированы приложением другого пользователя");
  ExpectError([&] { intruder->InBoxMessages(); }, kErrUnformalized,
              "Приложение не прошел регистрацию");
  // The owner keeps its queue and its events.
  CommitIncoming(AppInQueue().get(), AllBytes(1));
  ASSERT_TRUE(testing::WaitUntil([&] {
    loop_.RunFor(10ms);
    return !sink.fired.empty();
  }));
  EXPECT_EQ(owner->InBoxMessages(), 1);

  // The same user may take its names over; once nobody holds them, anyone.
  auto same_user = Make();
  same_user->set_creator_uid(1000);
  // The same user may register the names again while they are held.
  EXPECT_NO_THROW(same_user->AppRegistration("App", "1"));
  owner.reset();
  same_user.reset();
  // Once every object that held the names is gone, another user may register them and sees the
  // message still queued.
  EXPECT_NO_THROW(intruder->AppRegistration("App", "1"));
  EXPECT_EQ(intruder->InBoxMessages(), 1);
}

TEST_F(DeliverySubsystemTest, NamesThatRunTogetherAlikeKeepTheirOwnQueuesAndEvents) {
  // Pairs whose names read the same once joined.
  const std::pair<std::string, std::string> pairs[][2] = {
      {{"ab", "c"}, {"a", "bc"}},
      {{"A_B", "C"}, {"A", "B_C"}},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair[0].first + "/" + pair[0].second);
    FakeSink sinks[2];  // outlive the objects
    std::unique_ptr<TDeliverySubSystem3> objects[2];
    for (int i = 0; i < 2; ++i) {
      objects[i] = Registered(pair[i].first, pair[i].second);
      objects[i]->SetEventSink(&sinks[i]);
    }
    for (int i = 0; i < 2; ++i) {
      ComPtr<IMsgQueue> queue = AppInQueue(AppQueueName('i', pair[i].first, pair[i].second));
      ASSERT_NE(queue, nullptr);
      CommitIncoming(queue.get(), AllBytes(1));
      ASSERT_TRUE(testing::WaitUntil([&] {
        loop_.RunFor(10ms);
        return sinks[i].fired.size() == 1;
      })) << "no event for "
          << i;
      EXPECT_EQ(objects[i]->InBoxMessages(), 1);
    }
    // Extra time for any late event to show, so a message reaching both sinks fails the test.
    loop_.RunFor(50ms);
    EXPECT_EQ(sinks[0].fired.size(), 1u);
    EXPECT_EQ(sinks[1].fired.size(), 1u);
  }
}

TEST_F(DeliverySubsystemTest, InvokeReachesTheMembersAndChecksItsArguments) {
  auto object = Make();
  std::vector<AutoValue> out;
  // Dispid 1 registers, 11 reads the inbox count, 13 starts a transaction with its identifier in
  // the outputs, and 16 reports that identifier as open.
  EXPECT_EQ(object->Invoke(1, InvokeKind::kMethod, {std::string("App"), std::string("1")}, out),
            AutoValue());
  EXPECT_EQ(object->Invoke(11, InvokeKind::kPropertyGet, {}, out), AutoValue(int32_t{0}));
  object->Invoke(13, InvokeKind::kMethod, {}, out);
  ASSERT_EQ(out.size(), 1u);
  const auto* transaction = std::get_if<std::string>(&out[0]);
  ASSERT_NE(transaction, nullptr);
  EXPECT_EQ(object->Invoke(16, InvokeKind::kMethod, {*transaction}, out), AutoValue(true));

  struct Case {
    int dispid;
    InvokeKind kind;
    std::vector<AutoValue> in;
    HRESULT code;
  };
  const Case cases[] = {
      {8,
       InvokeKind::kMethod,
       {ObjectRef(object.get(), [](AutomationObject*) {})},
       kDispTypeMismatch},
      {8, InvokeKind::kMethod, {}, kDispParamNotFound},
      {17, InvokeKind::kMethod, {*transaction, int32_t{1}}, kDispTypeMismatch},
      {11, InvokeKind::kPropertyPut, {int32_t{1}}, kDispMemberNotFound},
      {6, InvokeKind::kMethod, {}, kDispMemberNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dispid);
    try {
      object->Invoke(c.dispid, c.kind, c.in, out);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }

  auto message = Valid();
  // A real message as the argument goes through.
  object->Invoke(8, InvokeKind::kMethod, {ObjectRef(message)}, out);
  EXPECT_EQ(object->Interface().name, "IDeliverySubSystem3");
  ASSERT_NE(object->Events(), nullptr);
  EXPECT_EQ(object->Events()->name, "IDeliverySubSystem3Events");
}

TEST_F(DeliverySubsystemTest, ServiceQueriesNeedNoRegistration) {
  auto object = Make();
  // The DS info, the crypto service's names and the outgoing count answer without a registration.
  EXPECT_EQ(object->GetDSInfo().ClientName, kDSName);
  EXPECT_EQ(object->GetCryptoSrvName(),
            (TParticipantInfo{info_.CryptoSrvName(), info_.CryptoSrvAppName(),
                              info_.CryptoSrvAppSession()}));
  const TParticipantInfo mine{kDSName, "App", "1"};
  for (const TParticipantInfo& sender : {mine, mine, TParticipantInfo{kDSName, "App", "2"}})
    testing::CommitMessage(global_->out_queue(), {.sender = sender});
  struct Case {
    TParticipantInfo filter;
    int32_t count;
  };
  // The filter compares case-sensitively: "app" finds none of App's messages.
  for (const Case& c :
       {Case{mine, 2}, Case{{kDSName, "App", "2"}, 1}, Case{{kDSName, "app", "1"}, 0}})
    EXPECT_EQ(object->GetOutCountFilter(c.filter.Name, c.filter.Application, c.filter.AppInstance),
              c.count)
        << c.filter.Application << c.filter.AppInstance;
}

TEST_F(DeliverySubsystemTest, MembersFailWhileTheServiceCloses) {
  auto object = Registered();
  // While the service closes, every member fails with kHrServiceClosing, whether or not it needs a
  // transaction.
  info_.ClosingFlag = true;
  ExpectError([&] { object->InBoxMessages(); }, kHrServiceClosing,
              "The service is being closed. Please, wait.");
  ExpectError([&] { object->StartTransaction(); }, kHrServiceClosing,
              "The service is being closed. Please, wait.");
  // The flag is cleared before the test ends.
  info_.ClosingFlag = false;
}

}  // namespace
}  // namespace velt
