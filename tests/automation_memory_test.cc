// What a client can make the service hold in memory: a deliverysvc on a
// private dbus-daemon, a client writing large bodies through the mapping
// members and asking for a large message in memory, and the service's peak
// resident size (VmHWM) read from /proc before and after.
//
// The sizes are a parameter: VELT_MEMORY_TEST_MIB (default 128) for the
// bodies written and the messages asked for. The regular run keeps them
// twice the bound, enough for a loaded body to show; a run by hand with
// 3072 (writes) and 1024 (gets) shows the same bound for those sizes.
// The bound on what a client's message objects hold is the service's own
// (256 MiB), not a parameter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/velt_client.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "testing/blobs.h"
#include "testing/child_process.h"
#include "testing/message_store.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using client::Connection;
using client::DeliverySubSystem3;
using client::Message;
using client::ServiceError;

const std::string kName = "C=KZ;O=MEM;CN=CLIENT_A";
constexpr int64_t kMiB = int64_t{1} << 20;
// What the service may grow by over its idle peak while a client does any
// of this: one bus message of the largest kind.
constexpr int64_t kBound = 64 * kMiB;

int64_t TestSize() {
  const char* mib = std::getenv("VELT_MEMORY_TEST_MIB");
  return (mib != nullptr && std::atoll(mib) > 0 ? std::atoll(mib) : 128) * kMiB;
}

class ServiceMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteDs3({{"Connection", "DSName", kName},
                    {"Connection", "NodeDNSName", ""},
                    {"Connection", "NodeAddr", "127.0.0.1"}});
    bus_ = std::make_unique<testing::PrivateBus>(dir_ / "bus");
    // A small quarantine: freed blocks are given back, so the peak is what
    // the service held at once rather than what the sanitizer kept.
    const char* asan = std::getenv("ASAN_OPTIONS");
    service_ = testing::StartServiceOnBus(
        DELIVERYSVC_PATH, home_.path(), dir_ / "registry", *bus_,
        {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                              ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64"}});
    connection_ = Connection::OpenAt(bus_->address());
    ds_ = std::make_unique<DeliverySubSystem3>(connection_);
    ds_->AppRegistration("App", "1");
  }
  void TearDown() override {
    ds_.reset();
    connection_.reset();
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->ExitCode(), 0);
    }
  }

  // The service's peak resident size so far.
  int64_t PeakBytes() const {
    std::ifstream status("/proc/" + std::to_string(service_->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    ADD_FAILURE() << "no VmHWM for the service";
    return 0;
  }

  // Makes the peak the present size, so that each case is measured alone.
  void ResetPeak() const {
    std::ofstream("/proc/" + std::to_string(service_->pid()) + "/clear_refs") << "5";
  }

  // A message from this application, its body of `size` bytes written
  // through the mapping members in blocks of 1 MiB (the announced size is
  // `announced`; writes past it are refused and stop the writing).
  std::unique_ptr<Message> Mapped(int64_t size, int64_t announced) {
    auto m = std::make_unique<Message>(connection_);
    m->SetSender({kName, "App", "1"});
    m->SetRecipient({"C=KZ;O=MEM;CN=PEER", "Peer", "1"});
    m->SetDocVer("1");
    m->SetDocType("T");
    m->SetDocID("D");
    m->EnterMessageMapping(announced);
    std::vector<uint8_t> block(kMiB);
    for (int64_t at = 0; at < size; at += kMiB) {
      for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<uint8_t>(at + i);
      try {
        m->WriteMessageBuffMapping(block);
      } catch (const ServiceError&) {
        EXPECT_GE(at + kMiB, announced) << "a write within the announced size was refused";
        break;
      }
    }
    m->SetMsgDataEx();
    return m;
  }

  testing::TempDir dir_;
  testing::TestHome home_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<testing::ChildProcess> service_;
  std::shared_ptr<Connection> connection_;
  std::unique_ptr<DeliverySubSystem3> ds_;
};

TEST_F(ServiceMemory, BodiesWrittenThroughTheMappingMembersNeverSitInMemory) {
  const int64_t size = TestSize();
  struct Case {
    const char* what;
    int64_t announced;
    std::function<void(DeliverySubSystem3&, Message&)> then;
  };
  const Case cases[] = {
      {"left without a put", size, [](DeliverySubSystem3&, Message&) {}},
      {"put in a transaction", size,
       [](DeliverySubSystem3& ds, Message& m) {
         const std::string t = ds.StartTransaction();
         ds.PutMessageBinTrans(t, m);
         ds.CommitTransaction(t);
       }},
      {"put encrypted", size,
       [](DeliverySubSystem3& ds, Message& m) {
         m.SetCrypted(true);
         EXPECT_THROW(ds.PutMessageBin(m), ServiceError);
       }},
      {"written past the announced size", kMiB, [](DeliverySubSystem3&, Message&) {}},
  };
  // Idle: registered, one small body written behind it.
  Mapped(kMiB, kMiB)->LeaveMessageMapping();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPeak();
    const int64_t idle = PeakBytes();
    std::unique_ptr<Message> m = Mapped(size, c.announced);
    c.then(*ds_, *m);
    m->LeaveMessageMapping();
    const int64_t peak = PeakBytes();
    EXPECT_LE(peak - idle, kBound) << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB
                                   << " MiB, body " << size / kMiB << " MiB";
    std::printf("%s: idle %lld MiB, peak %lld MiB, body %lld MiB\n", c.what,
                static_cast<long long>(idle / kMiB), static_cast<long long>(peak / kMiB),
                static_cast<long long>(size / kMiB));
  }
}

// Commits into queue `queue_name` of the service's storage a message of
// `size` bytes from `sender` (application "app", instance "1") to this
// client, written in pieces as the node would have delivered it.
void AdoptLargeMessage(const testing::TempDir& dir, const std::string& home,
                       const std::string& queue_name, const std::string& sender, int64_t size) {
  const std::string envelope = testing::Envelope("0000ABCD-00000001-0001-0001", sender, kName);
  const std::vector<uint8_t> block(kMiB, 'x');
  int64_t left = size;
  ComPtr<IQueueStorageFactory> factory = testing::StorageFactory();
  ComPtr<IQueueStorage> storage = testing::OpenOrCreateStorage(factory.get(), home, kName);
  ComPtr<IMsgQueue> queue = testing::OpenOrCreateQueue(storage.get(), queue_name);
  testing::AdoptBlobFile(queue.get(), dir / "large.blob", envelope, [&] {
    const auto n = static_cast<size_t>(std::min<int64_t>(left, kMiB));
    left -= static_cast<int64_t>(n);
    return std::span<const uint8_t>(block.data(), n);
  });
}

// A message too large for one bus reply is refused from its trailer, not
// after it was loaded: asking for it again and again costs no memory.
TEST_F(ServiceMemory, AnInMemoryGetOfALargeMessageLoadsNothing) {
  const int64_t size = TestSize();
  ASSERT_NO_FATAL_FAILURE(
      AdoptLargeMessage(dir_, home_.path(), "iApp_1", "C=KZ;O=MEM;CN=PEER", size));
  ASSERT_EQ(ds_->InBoxMessages(), 1);

  ResetPeak();
  const int64_t idle = PeakBytes();
  for (int round = 0; round < 5; ++round) {
    try {
      ds_->GetMessageBin();
      ADD_FAILURE() << "a body of " << size / kMiB << " MiB was handed out in one reply";
    } catch (const ServiceError& e) {
      EXPECT_NE(std::string(e.what()).find("Не корректный размер"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(ds_->InBoxMessages(), 1);
  const int64_t peak = PeakBytes();
  EXPECT_LE(peak - idle, kBound) << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB
                                 << " MiB, message " << size / kMiB << " MiB";
  std::printf("GetMessageBin: idle %lld MiB, peak %lld MiB, message %lld MiB\n",
              static_cast<long long>(idle / kMiB), static_cast<long long>(peak / kMiB),
              static_cast<long long>(size / kMiB));
}

// Counting the outgoing messages of a sender reads envelopes, not bodies.
TEST_F(ServiceMemory, CountingOutgoingMessagesLoadsNoBody) {
  const int64_t size = TestSize();
  ASSERT_NO_FATAL_FAILURE(AdoptLargeMessage(dir_, home_.path(), "OutQueue", kName, size));
  ResetPeak();
  const int64_t idle = PeakBytes();
  for (int round = 0; round < 5; ++round) EXPECT_EQ(ds_->GetOutCountFilter(kName, "app", "1"), 1);
  EXPECT_EQ(ds_->GetOutCountFilter(kName, "app", "2"), 0);
  const int64_t peak = PeakBytes();
  EXPECT_LE(peak - idle, kBound) << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB
                                 << " MiB, message " << size / kMiB << " MiB";
}

// The message objects of one client hold a bounded number of bytes: past
// the bound a body is refused with a clear text, and releasing an object
// makes room again.
TEST_F(ServiceMemory, TheMessageObjectsOfOneClientHoldABoundedNumberOfBytes) {
  const std::vector<uint8_t> body(16 * kMiB, 'b');
  std::vector<std::unique_ptr<Message>> held;
  for (int i = 0; i < 16; ++i) {  // 256 MiB
    held.push_back(std::make_unique<Message>(connection_));
    held.back()->SetMsgData(body);
  }
  Message extra(connection_);
  try {
    extra.SetMsgData(body);
    ADD_FAILURE() << "a seventeenth body of 16 MiB was taken";
  } catch (const ServiceError& e) {
    EXPECT_NE(std::string(e.what()).find("не больше 268435456 байт"), std::string::npos)
        << e.what();
  }
  held.pop_back();
  EXPECT_NO_THROW(extra.SetMsgData(body));
}

}  // namespace
}  // namespace velt
