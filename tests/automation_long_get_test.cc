// A long get or put does not hold up the other clients: a deliverysvc on a
// private dbus-daemon, one client taking a large compressed message with
// GetMessageBinEx or GetMessageBin (the inflate on the service's worker
// takes a while) or putting a large body written through the mapping
// members (the copy into the blob on the worker), another client's call
// served meanwhile.
//
// VELT_LONG_GET_TEST_MIB (default 128) sets the inflated or put size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/velt_client.h"
#include "platform/unique_fd.h"
#include "testing/blobs.h"
#include "testing/child_process.h"
#include "testing/message_store.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using client::Connection;
using client::DeliverySubSystem3;
using client::Message;

const std::string kName = "C=KZ;O=LONG;CN=CLIENT_A";
constexpr int64_t kMiB = int64_t{1} << 20;

int64_t TestSize() {
  const char* mib = std::getenv("VELT_LONG_GET_TEST_MIB");
  return (mib != nullptr && std::atoll(mib) > 0 ? std::atoll(mib) : 128) * kMiB;
}

// `size` bytes of 'x' as one zlib stream, deflated in pieces.
std::vector<uint8_t> CompressedBody(int64_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  const std::vector<uint8_t> block(kMiB, 'x');
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(64 * 1024);
  for (int64_t at = 0;; at += kMiB) {
    const bool last = at + kMiB >= size;
    z.next_in = const_cast<Bytef*>(block.data());
    z.avail_in = static_cast<uInt>(std::min<int64_t>(kMiB, size - at));
    int rc = Z_OK;
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    if (last) break;
  }
  deflateEnd(&z);
  return out;
}

// Commits into the incoming queue of application "App", instance "1", a
// message marked compressed whose body inflates to `size` bytes.
void AdoptCompressedMessage(const testing::TempDir& dir, const std::string& home, int64_t size) {
  std::string envelope =
      testing::Envelope("0000ABCD-00000002-0001-0001", "C=KZ;O=LONG;CN=PEER", kName);
  const std::string plain = "<compressed>0</compressed>";
  const size_t at = envelope.find(plain);
  ASSERT_NE(at, std::string::npos);
  envelope.replace(at, plain.size(), "<compressed>1</compressed>");
  const std::vector<uint8_t> body = CompressedBody(size);
  ComPtr<IQueueStorageFactory> factory = testing::StorageFactory();
  ComPtr<IQueueStorage> storage = testing::OpenOrCreateStorage(factory.get(), home, kName);
  ComPtr<IMsgQueue> queue = testing::OpenOrCreateQueue(storage.get(), "iApp_1");
  bool given = false;
  testing::AdoptBlobFile(queue.get(), dir / "compressed.blob", envelope, [&] {
    const std::span<const uint8_t> all = given ? std::span<const uint8_t>() : body;
    given = true;
    return all;
  });
}

// The messages in queue `name` of the service's storage, as a fresh look
// at its files shows them.
int32_t QueuedMessages(const std::string& home, const std::string& name) {
  ComPtr<IQueueStorageFactory> factory = testing::StorageFactory();
  ComPtr<IQueueStorage> storage = testing::OpenOrCreateStorage(factory.get(), home, kName);
  ComPtr<IMsgQueue> queue = testing::OpenOrCreateQueue(storage.get(), name);
  ComPtr<IQueueNavigator> navigator;
  testing::CheckOk(queue->QueryInterface(IQueueNavigator::kIid, navigator.PutVoid()),
                   "IQueueNavigator");
  int32_t count = -1;
  testing::CheckOk(navigator->GetCount(&count), "GetCount");
  return count;
}

// The files in folder `dir`.
size_t FilesIn(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    (void)e;
    ++n;
  }
  return n;
}

// The bytes of the files in folder `dir`, hidden ones included.
uintmax_t BytesInFiles(const std::string& dir) {
  std::error_code ec;
  uintmax_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

// The files of folder `dir` whose names end with `suffix`.
size_t FilesEndingWith(const std::string& dir, const std::string& suffix) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    n += e.path().filename().string().ends_with(suffix);
  return n;
}

// The body of the one message in queue `name` of the service's storage.
std::vector<uint8_t> OnlyQueuedBody(const std::string& home, const std::string& name) {
  ComPtr<IQueueStorageFactory> factory = testing::StorageFactory();
  ComPtr<IQueueStorage> storage = testing::OpenOrCreateStorage(factory.get(), home, kName);
  ComPtr<IMsgQueue> queue = testing::OpenOrCreateQueue(storage.get(), name);
  ComPtr<IQueueNavigator> navigator;
  testing::CheckOk(queue->QueryInterface(IQueueNavigator::kIid, navigator.PutVoid()),
                   "IQueueNavigator");
  std::string id;
  testing::CheckOk(navigator->MoveFirst(&id), "MoveFirst");
  ComPtr<IVELTMessage> message;
  testing::CheckOk(queue->GetMessage(id, message.Put()), "GetMessage");
  uint32_t size = 0;
  testing::CheckOk(message->GetMessageBodySize(&size), "GetMessageBodySize");
  std::vector<uint8_t> body(size);
  testing::CheckOk(message->GetMessageBody(body.data(), &size), "GetMessageBody");
  return body;
}

class LongGet : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteDs3({{"Connection", "DSName", kName},
                    {"Connection", "NodeDNSName", ""},
                    {"Connection", "NodeAddr", "127.0.0.1"}});
    bus_ = std::make_unique<testing::PrivateBus>(dir_ / "bus");
    service_ = testing::StartServiceOnBus(DELIVERYSVC_PATH, home_.path(), dir_ / "registry", *bus_);
  }
  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->ExitCode(), 0);
    }
  }

  testing::TempDir dir_;
  testing::TestHome home_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<testing::ChildProcess> service_;
};

TEST_F(LongGet, AnotherClientIsAnsweredWhileALargeCompressedBodyIsInflated) {
  const int64_t size = TestSize();
  ASSERT_NO_FATAL_FAILURE(AdoptCompressedMessage(dir_, home_.path(), size));
  auto taker = Connection::OpenAt(bus_->address());
  DeliverySubSystem3 ds(taker);
  ds.AppRegistration("App", "1");
  ASSERT_EQ(ds.InBoxMessages(), 1);
  auto other = Connection::OpenAt(bus_->address());
  DeliverySubSystem3 other_ds(other);
  other_ds.AppRegistration("Other", "1");
  const size_t temp_before = FilesIn(home_ / "Temp");

  std::future<int64_t> got = std::async(std::launch::async, [&] {
    Message m = ds.GetMessageBinEx();
    return m.Size();
  });
  // The body's temporary file appears when the inflate has begun.
  ASSERT_TRUE(testing::WaitUntil([&] { return FilesIn(home_ / "Temp") > temp_before; }));
  EXPECT_EQ(other_ds.InBoxMessages(), 0);
  // The message leaves the queue only when its body is whole in the
  // temporary file: still there, it shows that the get had not ended when
  // the other client was answered.
  EXPECT_EQ(QueuedMessages(home_.path(), "iApp_1"), 1)
      << "the other client was answered only after the get had ended";

  EXPECT_EQ(got.get(), size);
  EXPECT_EQ(ds.InBoxMessages(), 0);
}

// The in-memory get hands the body over in its bus reply, but its inflate
// runs on the worker all the same: another client is answered meanwhile,
// and the body arrives whole.
TEST_F(LongGet, AnotherClientIsAnsweredWhileAnInMemoryGetInflates) {
  // Well inside one bus message.
  const int64_t size = std::min<int64_t>(TestSize(), 24 * kMiB);
  ASSERT_NO_FATAL_FAILURE(AdoptCompressedMessage(dir_, home_.path(), size));
  auto taker = Connection::OpenAt(bus_->address());
  DeliverySubSystem3 ds(taker);
  ds.AppRegistration("App", "1");
  auto other = Connection::OpenAt(bus_->address());
  DeliverySubSystem3 other_ds(other);
  other_ds.AppRegistration("Other", "1");
  const size_t temp_before = FilesIn(home_ / "Temp");

  std::future<std::vector<uint8_t>> got = std::async(std::launch::async, [&] {
    Message m = ds.GetMessageBin();
    return m.GetMsgData();
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return FilesIn(home_ / "Temp") > temp_before; }))
      << "the inflate did not go to the worker";
  EXPECT_EQ(other_ds.InBoxMessages(), 0);
  EXPECT_EQ(QueuedMessages(home_.path(), "iApp_1"), 1)
      << "the other client was answered only after the get had ended";

  const std::vector<uint8_t> body = got.get();
  ASSERT_EQ(static_cast<int64_t>(body.size()), size);
  EXPECT_EQ(std::count(body.begin(), body.end(), 'x'), size);
  EXPECT_EQ(ds.InBoxMessages(), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return FilesIn(home_ / "Temp") == temp_before; }))
      << "the temporary file stays behind";
}

// A body larger than one bus message is refused to the in-memory get and
// stays queued for the file form: handed out, the reply would be over the
// bus's message size, and the bus would drop the service for every client.
TEST_F(LongGet, ABodyLargerThanOneBusMessageStaysQueuedAndTheServiceOnTheBus) {
  const int64_t size = 40 * kMiB;
  ASSERT_NO_FATAL_FAILURE(AdoptCompressedMessage(dir_, home_.path(), size));
  auto taker = Connection::OpenAt(bus_->address());
  DeliverySubSystem3 ds(taker);
  ds.AppRegistration("App", "1");
  try {
    Message m = ds.GetMessageBin();
    const std::vector<uint8_t> body = m.GetMsgData();
    ADD_FAILURE() << "a body of " << body.size() << " bytes came in one bus message";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("NoReply"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ds.InBoxMessages(), 1) << "the service left the bus or the message went";
  EXPECT_EQ(ds.GetMessageBinEx().Size(), size);
  EXPECT_EQ(ds.InBoxMessages(), 0);
}

// A client that leaves the bus while its get runs takes nothing with it: the
// worker stops, its temporary file goes, the message stays queued, and the
// next client takes it whole.
TEST_F(LongGet, AClientLeavingDuringItsGetLeavesTheMessageQueuedAndNoFile) {
  const int64_t size = TestSize();
  ASSERT_NO_FATAL_FAILURE(AdoptCompressedMessage(dir_, home_.path(), size));
  const std::string inbox = dir_ / "inbox";
  const size_t temp_before = FilesIn(home_ / "Temp");
  {
    testing::ChildProcess receiver(VELTCTL_PATH, {"--bus", bus_->address(), "receive", "--app",
                                                  "App", "--count", "1", "--out", inbox});
    // The inflate has begun when the body's temporary file appears, or when
    // bytes reach the receiver's own file (the service writes into it when
    // veltctl hands it over as a descriptor).
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return FilesIn(home_ / "Temp") > temp_before || BytesInFiles(inbox) > 0; }));
    receiver.Signal(SIGKILL);
    ASSERT_TRUE(receiver.Wait().has_value());
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return FilesIn(home_ / "Temp") == temp_before; }))
      << FilesIn(home_ / "Temp") << " files left in Temp";
  EXPECT_EQ(QueuedMessages(home_.path(), "iApp_1"), 1);

  auto connection = Connection::OpenAt(bus_->address());
  DeliverySubSystem3 ds(connection);
  ds.AppRegistration("App", "1");
  EXPECT_EQ(ds.GetMessageBinEx().Size(), size);
  EXPECT_EQ(ds.InBoxMessages(), 0);
}

// The copy of a large mapped body into its blob runs on the service's
// worker: another client's status call is answered while it runs (before
// the blob is in the queue), and the stored body is the written one.
TEST_F(LongGet, AnotherClientIsAnsweredWhileALargeMappedBodyIsPut) {
  const int64_t size = TestSize();
  auto putter = Connection::OpenAt(bus_->address());
  DeliverySubSystem3 ds(putter);
  ds.AppRegistration("App", "1");
  auto other = Connection::OpenAt(bus_->address());
  DeliverySubSystem3 other_ds(other);
  other_ds.AppRegistration("Other", "1");
  std::vector<uint8_t> body(static_cast<size_t>(size));
  uint32_t x = 5;
  for (uint8_t& b : body) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  Message m(putter);
  m.SetSender({kName, "App", "1"});
  m.SetRecipient({"C=KZ;O=LONG;CN=PEER", "App", "1"});
  m.SetDocVer("1");
  m.SetDocType("T");
  m.SetDocID("D");
  m.EnterMessageMapping(size);
  for (int64_t at = 0; at < size; at += kMiB)
    m.WriteMessageBuffMapping(std::span<const uint8_t>(body).subspan(
        static_cast<size_t>(at), static_cast<size_t>(std::min(kMiB, size - at))));
  m.SetMsgDataEx();

  std::future<void> put = std::async(std::launch::async, [&] { ds.PutMessageBin(m); });
  // The blob file appears when the copy has begun.
  ASSERT_TRUE(testing::WaitUntil([&] { return FilesEndingWith(home_ / "Temp", ".blob") > 0; }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(other_ds.InBoxMessages(), 0);
  const auto answered = std::chrono::steady_clock::now();
  // Still in its file: the put had not ended when the other client was
  // answered.
  EXPECT_EQ(FilesEndingWith(home_ / "Temp", ".blob"), 1u)
      << "the other client was answered only after the put had ended";
  std::cout << "status call answered in "
            << std::chrono::duration<double, std::milli>(answered - asked).count()
            << " ms during the put\n";

  put.get();
  m.LeaveMessageMapping();
  // The outgoing translator may have moved it on already.
  const int32_t in_app = QueuedMessages(home_.path(), "oApp_1");
  ASSERT_EQ(in_app + QueuedMessages(home_.path(), "OutQueue"), 1);
  EXPECT_TRUE(OnlyQueuedBody(home_.path(), in_app == 1 ? "oApp_1" : "OutQueue") == body)
      << "the stored body differs from the written one";
  EXPECT_EQ(FilesEndingWith(home_ / "Temp", ".blob"), 0u);
}

}  // namespace
}  // namespace velt
