// Bodies through the block members and through file descriptors (the
// descriptor extension), byte for byte, on a deliverysvc on a private
// dbus-daemon: puts are read back from the service's outgoing queues, gets
// take messages adopted into its incoming queue. Then the descriptors a put
// must refuse (nothing stored, no file left), a client that goes mid-way, and
// a client that sends a thousand descriptors without closing them.
//
// VELT_BODY_TEST_MIB (default 32) sets the size of the large body: 100 passes
// too, but takes minutes under the sanitizers (the compressed cases deflate at
// level 9).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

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

#include "client/bus_names.h"
#include "client/velt_client.h"
#include "platform/unique_fd.h"
#include "testing/blobs.h"
#include "testing/child_process.h"
#include "testing/directory.h"
#include "testing/message_store.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using client::Connection;
using client::DeliverySubSystem3;
using client::Message;
using client::ServiceError;

const std::string kName = "C=KZ;O=PATHS;CN=CLIENT_A";
const std::string kPeer = "C=KZ;O=PATHS;CN=PEER";
constexpr size_t kMiB = size_t{1} << 20;

size_t LargeSize() {
  const char* mib = std::getenv("VELT_BODY_TEST_MIB");
  return (mib != nullptr && std::atoll(mib) > 0 ? static_cast<size_t>(std::atoll(mib)) : 32) * kMiB;
}

// `size` bytes that deflate somewhat (a text-like run of pseudo-random
// letters), different for each seed.
std::vector<uint8_t> Body(size_t size, uint32_t seed) {
  std::vector<uint8_t> body(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : body) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>('a' + (x >> 16) % 23);
  }
  return body;
}

std::vector<uint8_t> Deflated(std::span<const uint8_t> plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

std::vector<uint8_t> Inflated(std::span<const uint8_t> packed, size_t plain_size) {
  std::vector<uint8_t> out(plain_size);
  uLongf size = static_cast<uLongf>(plain_size);
  EXPECT_EQ(uncompress(out.data(), &size, packed.data(), static_cast<uLong>(packed.size())), Z_OK);
  out.resize(size);
  return out;
}

// A memfd holding `bytes`, its position at the end (the service reads from
// the start whatever the position).
UniqueFd MemfdWith(std::span<const uint8_t> bytes) {
  UniqueFd fd(::memfd_create("body", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_TRUE(fd.WriteAll(bytes));
  return fd;
}

std::vector<uint8_t> ReadWhole(const UniqueFd& fd) {
  std::vector<uint8_t> bytes(static_cast<size_t>(fd.Size().value_or(0)));
  EXPECT_EQ(fd.ReadAt(0, bytes), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    (void)e;
    ++n;
  }
  return n;
}

class BodyPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteDs3({{"Connection", "DSName", kName},
                    {"Connection", "NodeDNSName", ""},
                    {"Connection", "NodeAddr", "127.0.0.1"}});
    bus_ = std::make_unique<testing::PrivateBus>(dir_ / "bus");
    service_ = testing::StartServiceOnBus(DELIVERYSVC_PATH, home_.path(), dir_ / "registry", *bus_);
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

  // A message from this client's App to the peer, ready but for its body.
  Message Addressed(uint8_t compressed) {
    Message m(connection_);
    m.SetSender({kName, "App", "1"});
    m.SetRecipient({kPeer, "App", "1"});
    m.SetDocVer("1");
    m.SetDocType("T");
    m.SetDocID("D");
    m.SetCompressed(compressed);
    return m;
  }

  ComPtr<IMsgQueue> Queue(const std::string& name) {
    ComPtr<IQueueStorageFactory> factory = testing::StorageFactory();
    ComPtr<IQueueStorage> storage =
        testing::OpenOrCreateStorage(factory.get(), home_.path(), kName);
    return testing::OpenOrCreateQueue(storage.get(), name);
  }
  static int32_t Count(IMsgQueue* queue) {
    ComPtr<IQueueNavigator> navigator;
    testing::CheckOk(queue->QueryInterface(IQueueNavigator::kIid, navigator.PutVoid()), "QI");
    int32_t count = -1;
    testing::CheckOk(navigator->GetCount(&count), "GetCount");
    return count;
  }
  // What the application has put and the service still holds.
  int32_t Stored() { return Count(Queue("oApp_1").get()) + Count(Queue("OutQueue").get()); }

  // The stored body of message `id`, removed, once the outgoing translator
  // has moved it into the service's "OutQueue" (no node takes it from there).
  std::vector<uint8_t> TakeStored(const std::string& id) {
    ComPtr<IMsgQueue> queue;
    ComPtr<IVELTMessage> message;
    if (testing::WaitUntil([&] {
          queue = Queue("OutQueue");
          return queue->GetMessage(id, message.Put()) == S_OK;
        })) {
      uint32_t size = 0;
      std::vector<uint8_t> body;
      if (message->GetMessageBodySize(&size) == S_OK) {
        body.resize(size);
        testing::CheckOk(message->GetMessageBody(body.data(), &size), "GetMessageBody");
      }
      std::string removal;
      testing::CheckOk(queue->RemoveMessage(id, &removal), "RemoveMessage");
      testing::CheckOk(queue->Commit(removal), "Commit");
      return body;
    }
    ADD_FAILURE() << "message " << id << " is not stored";
    return {};
  }

  // Commits into `queue` (App's inbox) a message whose stored body is
  // `stored`.
  void Incoming(const std::string& id, std::span<const uint8_t> stored, bool compressed,
                const std::string& queue = "iApp_1") {
    std::string envelope = testing::Envelope(id, kPeer, kName);
    if (compressed) {
      const std::string plain = "<compressed>0</compressed>";
      envelope.replace(envelope.find(plain), plain.size(), "<compressed>1</compressed>");
    }
    bool given = false;
    testing::AdoptBlobFile(Queue(queue).get(), dir_ / (id + ".blob"), envelope, [&] {
      const std::span<const uint8_t> all = given ? std::span<const uint8_t>() : stored;
      given = true;
      return all;
    });
  }

  testing::TempDir dir_;
  testing::TestHome home_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<testing::ChildProcess> service_;
  std::shared_ptr<Connection> connection_;
  std::unique_ptr<DeliverySubSystem3> ds_;
};

enum class Path { kBlocks, kDescriptor };

const char* NameOf(Path path) { return path == Path::kBlocks ? "block members" : "descriptor"; }

TEST_F(BodyPaths, BodiesArriveByteForByteThroughBlockMembersAndDescriptors) {
  ASSERT_TRUE(ds_->OffersDescriptors());
  const size_t sizes[] = {0, 1, 64 * 1024 - 1, 64 * 1024, 64 * 1024 + 1, LargeSize()};
  uint32_t seed = 1;
  for (const size_t size : sizes) {
    for (const uint8_t compressed : {0, 1}) {
      for (const Path path : {Path::kBlocks, Path::kDescriptor}) {
        SCOPED_TRACE(std::to_string(size) + " B, " + (compressed ? "compressed, " : "plain, ") +
                     NameOf(path));
        const std::vector<uint8_t> body = Body(size, ++seed);
        const auto started = std::chrono::steady_clock::now();

        // The put.
        Message m = Addressed(compressed);
        const std::string id = m.MsgUUID();
        if (size == 0) {
          // No body is refused on either path, and nothing is stored.
          const UniqueFd empty = MemfdWith(body);
          try {
            if (path == Path::kBlocks)
              m.SetMsgData(body);
            else
              ds_->PutMessageBinFd(m, empty.get());
            ADD_FAILURE() << "an empty body was taken";
          } catch (const ServiceError& e) {
            EXPECT_NE(e.hresult(), 0);
          }
          EXPECT_EQ(Stored(), 0);
        } else {
          if (path == Path::kBlocks) {
            m.EnterMessageMapping(static_cast<int64_t>(size));
            for (size_t at = 0; at < size; at += kMiB)
              m.WriteMessageBuffMapping(
                  std::span<const uint8_t>(body).subspan(at, std::min(kMiB, size - at)));
            m.SetMsgDataEx();
            ds_->PutMessageBin(m);
            m.LeaveMessageMapping();
          } else {
            const UniqueFd fd = MemfdWith(body);
            ds_->PutMessageBinFd(m, fd.get());
          }
          const std::vector<uint8_t> stored = TakeStored(id);
          EXPECT_TRUE((compressed ? Inflated(stored, size) : stored) == body)
              << "the stored body differs";
        }

        // The get.
        const std::string in_id = "0000ABCD-" + std::to_string(100 + seed) + "-0001-0001";
        Incoming(in_id, compressed ? Deflated(body) : body, compressed != 0);
        std::vector<uint8_t> got;
        if (path == Path::kBlocks) {
          Message in = ds_->GetMessageBinEx();
          EXPECT_EQ(in.MsgUUID(), in_id);
          EXPECT_EQ(in.Size(), static_cast<int64_t>(size));
          in.EnterMessageMapping(0);
          in.EnterReadSession();
          for (int64_t rest = 1; rest > 0;) {
            auto [block, left] = in.ReadMessageBuffMapping();
            got.insert(got.end(), block.begin(), block.end());
            rest = left;
          }
          in.ReleaseReadSession();
          in.LeaveMessageMapping();
        } else {
          // The file had something longer in it: the body replaces it.
          const UniqueFd fd = MemfdWith(Body(size + 10, 999));
          Message in = ds_->GetMessageBinFd(fd.get());
          EXPECT_EQ(in.MsgUUID(), in_id);
          EXPECT_EQ(in.Size(), static_cast<int64_t>(size));
          got = ReadWhole(fd);
        }
        EXPECT_TRUE(got == body) << "the body got differs: " << got.size() << " bytes";
        EXPECT_EQ(ds_->InBoxMessages(), 0);
        if (size >= kMiB)
          std::cout
              << size << " B " << (compressed ? "compressed" : "plain") << " through "
              << NameOf(path) << ": put and get in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
      }
    }
  }
  EXPECT_EQ(testing::FilesIn(home_ / "Temp"), 0);
}

// A client told not to use the extension (as with a service that does not
// offer it) carries the same bodies through the block members: the
// library's file forms fall back to them, byte for byte.
TEST_F(BodyPaths, TheFileFormsFallBackToTheBlockMembersWithoutTheExtension) {
  ::setenv(bus::kNoDescriptorsVariable, "1", 1);
  DeliverySubSystem3 ds(connection_);
  const bool offers = ds.OffersDescriptors();
  ::unsetenv(bus::kNoDescriptorsVariable);
  ASSERT_FALSE(offers);
  ASSERT_TRUE(ds_->OffersDescriptors());
  ds.AppRegistration("Other", "1");
  for (const uint8_t compressed : {0, 1}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    const std::vector<uint8_t> body = Body(3 * kMiB + 17, 40 + compressed);
    Message m = Addressed(compressed);
    m.SetSender({kName, "Other", "1"});
    const std::string id = m.MsgUUID();
    const UniqueFd put = MemfdWith(body);
    ds.PutMessageBinFromFile(m, put.get());
    const std::vector<uint8_t> stored = TakeStored(id);
    EXPECT_TRUE((compressed ? Inflated(stored, body.size()) : stored) == body);

    const std::string in_id = "0000ABCD-0000005" + std::to_string(compressed) + "-0001-0001";
    Incoming(in_id, compressed ? Deflated(body) : body, compressed != 0, "iOther_1");
    const UniqueFd got = MemfdWith(Body(10, 1));
    Message in = ds.GetMessageBinToFile(got.get());
    EXPECT_EQ(in.MsgUUID(), in_id);
    EXPECT_TRUE(ReadWhole(got) == body);
  }
  EXPECT_EQ(testing::FilesIn(home_ / "Temp"), 0);
}

// A descriptor that is not a regular file (or memfd) is refused with a text
// that says what it was; a file that shrinks while it is read fails the put;
// nothing is stored and no file is left behind either way.
TEST_F(BodyPaths, ADescriptorThatIsNoFileOrShrinksIsRefusedAndNothingIsStored) {
  struct Case {
    const char* name;
    std::function<UniqueFd()> make;
    const char* says;
  };
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd pipe_write(pipe_ends[1]);
  ASSERT_TRUE(pipe_write.WriteAll(Body(100, 1)));
  int sockets[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  UniqueFd socket_peer(sockets[1]);
  const std::string write_only = dir_ / "write-only";
  ASSERT_TRUE(
      UniqueFd::Open(write_only, O_WRONLY | O_CREAT | O_CLOEXEC, 0600).WriteAll(Body(9, 2)));
  UniqueFd pipe_read(pipe_ends[0]);
  UniqueFd socket(sockets[0]);
  const Case cases[] = {
      {"a pipe", [&] { return UniqueFd(::dup(pipe_read.get())); }, "канал"},
      {"a socket", [&] { return UniqueFd(::dup(socket.get())); }, "сокет"},
      {"a directory", [&] { return UniqueFd::Open(dir_.path(), O_RDONLY | O_DIRECTORY); },
       "каталог"},
      {"a file open for writing only",
       [&] { return UniqueFd::Open(write_only, O_WRONLY | O_CLOEXEC); }, "не открыт для чтения"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Addressed(0);
    const UniqueFd fd = c.make();
    ASSERT_TRUE(fd);
    try {
      ds_->PutMessageBinFd(m, fd.get());
      ADD_FAILURE() << "the put succeeded";
    } catch (const ServiceError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(Stored(), 0);
    EXPECT_EQ(testing::FilesIn(home_ / "Temp"), 0);
  }
  // The same holds for a get: its body would go nowhere.
  {
    Incoming("0000ABCD-00000077-0001-0001", Body(10, 3), false);
    try {
      ds_->GetMessageBinFd(UniqueFd(::dup(pipe_write.get())).get());
      ADD_FAILURE() << "the get succeeded";
    } catch (const ServiceError& e) {
      EXPECT_NE(std::string(e.what()).find("канал"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ds_->InBoxMessages(), 1) << "the message left the inbox";
  }

  // A file cut short while the service reads it: a large sparse file, cut
  // when the service's blob file appears (the copy has begun).
  {
    const std::string path = dir_ / "shrinking";
    UniqueFd file = UniqueFd::Open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(file.Truncate(uint64_t{2} << 30));
    Message m = Addressed(0);
    std::future<std::string> put = std::async(std::launch::async, [&] {
      try {
        ds_->PutMessageBinFd(m, file.get());
        return std::string("the put succeeded");
      } catch (const ServiceError& e) {
        return std::string(e.what());
      }
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::FilesIn(home_ / "Temp") > 0; }));
    ASSERT_TRUE(file.Truncate(kMiB));
    const std::string failure = put.get();
    EXPECT_NE(failure.find("стало короче"), std::string::npos) << failure;
    EXPECT_EQ(Stored(), 0);
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::FilesIn(home_ / "Temp") == 0; }));
  }
}

// The service takes its own duplicate of a descriptor: the client closing
// its copy as soon as the call is sent changes nothing. A client that goes
// (killed) while the service copies its body leaves nothing stored and no
// file behind.
TEST_F(BodyPaths, AClientClosingItsDescriptorOrGoingMidwayLeavesNothingHalfStored) {
  {
    const std::vector<uint8_t> body = Body(8 * kMiB, 5);
    Message m = Addressed(0);
    const std::string id = m.MsgUUID();
    UniqueFd fd = MemfdWith(body);
    const int sent = ::dup(fd.get());
    fd.reset();
    ds_->PutMessageBinFd(m, sent);
    ::close(sent);
    EXPECT_TRUE(TakeStored(id) == body);
  }
  {
    const std::string path = dir_ / "large";
    {
      UniqueFd file = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_TRUE(file.Truncate(uint64_t{3} << 30));
    }
    testing::ChildProcess sender(VELTCTL_PATH, {"--bus", bus_->address(), "send", "--from-app",
                                                "App", "--to", kPeer, "--to-app", "App", path});
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::FilesIn(home_ / "Temp") > 0; }));
    sender.Signal(SIGKILL);
    ASSERT_TRUE(sender.Wait().has_value());
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::FilesIn(home_ / "Temp") == 0; }))
        << "the blob of the client that went stays";
    EXPECT_EQ(Stored(), 0);
    EXPECT_EQ(ds_->OutBoxMessages(), 0);
  }
}

// Every descriptor the service takes goes with its call: a client that sends
// a thousand of them and closes none leaves the service's descriptor table
// as it was, whether the calls succeed or fail.
TEST_F(BodyPaths, AThousandDescriptorsLeaveTheServicesDescriptorTableAsItWas) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 2048) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  const pid_t service = service_->pid();
  const size_t before = OpenDescriptors(service);
  std::vector<UniqueFd> kept;
  const std::vector<uint8_t> body = Body(1000, 9);
  int puts = 0;
  for (int i = 0; i < 1000; ++i) {
    kept.push_back(MemfdWith(body));
    if (i % 2 == 0) {
      Message m = Addressed(0);
      ds_->PutMessageBinFd(m, kept.back().get());
      ++puts;
    } else {
      // The inbox is empty: the get fails, and its descriptor goes too.
      EXPECT_THROW(ds_->GetMessageBinFd(kept.back().get()), ServiceError);
    }
  }
  EXPECT_LE(OpenDescriptors(service), before + 4)
      << "the service holds descriptors of calls that have ended";
  EXPECT_TRUE(testing::WaitUntil([&] { return Stored() == puts; })) << Stored();
  EXPECT_EQ(ds_->InBoxMessages(), 0);
}

}  // namespace
}  // namespace velt
