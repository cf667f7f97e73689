/*
 * Runs TDirServer in-process on a free loopback port, with the idle and message limits cut to 2 s
 * and 300 ms so the time-outs show within seconds. Real TCP clients check that an unfinished
 * message is dropped, that an idle connection is held for its idle limit, and that a large answer
 * arrives whole. Each test stops the server through an eventfd and joins the runner thread.
 */
#include "tools/veltdir/dir_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "certkit/carriers/tsock.h"
#include "certkit/directory/ldap_result.h"
#include "certkit/directory/mem_carrier.h"
#include "certkit/directory/tldc.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port, run by a thread of the test and
// stopped through its stop descriptor.
class ARunningDirServer : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = server_.ListenTcp("127.0.0.1", 0);
    runner_ = std::thread([this] { server_.Run(stop_); });
  }
  void TearDown() override {
    const uint64_t one = 1;
    // An eventfd takes an 8-byte counter; adding 1 makes it readable, which ends Run.
    ASSERT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    runner_.join();
    ::close(stop_);
  }

  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // True once the server has closed `fd` (nothing more to read).
  static bool Closed(int fd) {
    uint8_t b;
    // MSG_DONTWAIT makes this a probe: 0 only at end of stream, and -1 with EAGAIN while the
    // connection is open and silent.
    return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
  }

  velt::testing::TempDir dir_;
  TDirServer server_{dir_.path(), "certs", TDirServer::Limits{2s, 300ms}};
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  uint16_t port_ = 0;
  std::thread runner_;
};

TEST_F(ARunningDirServer, ClosesAConnectionThatLeavesAMessageUnfinished) {
  const int fd = Connect();
  const uint8_t start[] = {0x30, 0x0C, 0x02};  // a bind's first bytes, no more
  velt::testing::SendAll(fd, start, sizeof start);
  // The 300 ms message limit runs from the first bytes; 5 s leaves margin.
  EXPECT_TRUE(velt::testing::WaitUntil([&] { return Closed(fd); }, 5s));
  ::close(fd);
}

TEST_F(ARunningDirServer, KeepsAnIdleConnectionForItsIdleLimitThenClosesIt) {
  const int fd = Connect();
  const std::vector<uint8_t> bind = {0x30, 0x0C, 0x02, 0x01, 0x01, 0x60, 0x07,
                                     0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
  velt::testing::SendAll(fd, bind);
  // The bind is answered first, so the idle time starts only after it.
  EXPECT_EQ(velt::testing::ReceiveExactly(fd, 14).size(), 14u);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(velt::testing::WaitUntil([&] { return Closed(fd); }, 10s));
  // Not at the message limit: an idle connection between messages stays.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 1500ms);
  ::close(fd);
}

// An answer larger than one of the server's writes arrives whole and in
// order.
TEST_F(ARunningDirServer, SendsAnAnswerOfManyWritesWholeAndInOrder) {
  using namespace certkit::ldap;
  constexpr int kEntries = 40;
  {
    TLDC local(std::make_unique<TMEM>());
    ASSERT_EQ(local.cBind(dir_.path(), "certs", "", ""), kSuccess);
    ASSERT_EQ(local.cAdd("C=KZ", {}), kSuccess);
    for (int i = 0; i < kEntries; ++i) {
      // Each value is 16 KiB of one letter, cycling a to z, so the 40 entries carry 640 KiB; entry
      // 27 holds 'b'.
      const std::string value(16 * 1024, static_cast<char>('a' + i % 26));
      ASSERT_EQ(local.cAdd("C=KZ;O=Org" + std::to_string(100 + i), {{"trustName", {value}}}),
                kSuccess);
    }
  }
  TLDC client(std::make_unique<certkit::carriers::TSOCK>());
  // Connects over TCP to the running server, which reads the store the block above wrote directly.
  ASSERT_EQ(client.cBind("127.0.0.1", std::to_string(port_), "", ""), kSuccess);
  ASSERT_EQ(client.cSearchStart("C=KZ", Scope::kOneLevel, {}, {"trustName"}), kSuccess);
  std::vector<Attribute> attributes = {{"trustName", {}}};
  std::string name;
  int i = 0;
  int rc;
  while ((rc = client.cSearchNext(attributes, &name)) == kEntryFollows) {
    EXPECT_EQ(name, "C=KZ;O=Org" + std::to_string(100 + i));
    ASSERT_EQ(attributes[0].values.size(), 1u);
    EXPECT_EQ(attributes[0].values[0], std::string(16 * 1024, static_cast<char>('a' + i % 26)));
    ++i;
  }
  EXPECT_EQ(rc, kSuccess);
  EXPECT_EQ(i, kEntries);
  client.cUnBind();
}

}  // namespace
}  // namespace velt
