// A long get does not hold up the other clients: a deliverysvc on a private
// dbus-daemon, one client taking a large compressed message with
// GetMessageBinEx or GetMessageBin (the inflate on the service's worker
// takes a while), another client's call served meanwhile.
//
// VELT_LONG_GET_TEST_MIB (default 128) sets the inflated size.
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
    // The body's temporary file appears when the inflate has begun.
    ASSERT_TRUE(testing::WaitUntil([&] { return FilesIn(home_ / "Temp") > temp_before; }));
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

}  // namespace
}  // namespace velt
