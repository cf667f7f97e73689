// The test's side of veltnode on loopback: the node as a real process and a
// scripted client that speaks the protocol block by block, with a time
// limit on every read. Shared by the node's integration tests.
#ifndef VELT_TOOLS_VELTNODE_TESTS_NODE_TEST_CLIENT_H_
#define VELT_TOOLS_VELTNODE_TESTS_NODE_TEST_CLIENT_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/protocol/command_block.h"
#include "service/protocol/identity_info.h"
#include "service/protocol/plain_authorization.h"
#include "testing/bytes.h"
#include "testing/node_runner.h"
#include "testing/temp_dir.h"

namespace velt::node_test {

using testing::BytesOf;
using testing::TempDir;
using testing::TextOf;
using Bytes = std::vector<uint8_t>;

constexpr const char* kNodeName = "C=KZ;O=DEMO;CN=TESTNODE";
constexpr const char* kClientA = "C=KZ;O=DEMO;CN=CLIENT_A";
constexpr const char* kClientB = "C=KZ;O=DEMO;CN=CLIENT_B";
constexpr auto kWait = std::chrono::seconds(10);

// A node process on a free loopback port.
class Node {
 public:
  // Named kNodeName unless it runs with keys (then its key's owner).
  Node(const TempDir& dir, std::vector<std::string> extra = {}) {
    if (std::find(extra.begin(), extra.end(), "--keys") == extra.end())
      extra.insert(extra.begin(), {"--name", kNodeName});
    node_ = testing::StartNode(VELTNODE_PATH, dir, extra);
  }
  uint16_t port() const { return static_cast<uint16_t>(node_.port); }
  // SIGTERM; the exit code.
  int Stop() {
    node_.process->Signal(SIGTERM);
    return node_.process->ExitCode(kWait);
  }

 private:
  testing::StartedNode node_;
};

// The client side, block by block, with a time limit on every read.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Command(uint8_t code, uint32_t size = 0, uint32_t offset = 0, std::string_view name = {}) {
    Write(BuildCommand(code, size, offset, name).span());
  }
  void Write(std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<size_t>(n);
    }
  }
  // Exactly `size` bytes, fewer when the node closed or went quiet.
  Bytes Read(size_t size, std::chrono::milliseconds limit = kWait) {
    Bytes data(size);
    size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got < size) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, data.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
  }
  CommandBlock Reply(std::chrono::milliseconds limit = kWait) {
    Bytes bytes = Read(kCommandBlockSize, limit);
    if (bytes.size() != kCommandBlockSize)
      throw std::runtime_error("no command block from the node");
    CommandBlock block;
    std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
    if (!block.CheckMatches()) throw std::runtime_error("command block check failed");
    return block;
  }
  // True when the node closed the connection (within the wait). A node that
  // closes with our data unread resets the connection instead of a FIN.
  bool ClosedByNode() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0)
      return false;
    uint8_t byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // The client's identification document and its CRC.
  static Bytes Identification(const std::string& name) {
    TIdentityInfo doc;
    TIdentityValues values;
    values.ds_name = name;
    values.program_version = "3.0.0.1";
    values.os_name = "LINUX";
    EXPECT_EQ(doc.Build(values), 0);
    return testing::WithCrc(BytesOf(doc.ToText()));
  }

  // Sends the identification of `name` and checks the node's reply: an
  // "Authorization" with a document and its CRC. The node's document.
  Bytes Identify(const std::string& name) {
    Bytes identification = Identification(name);
    Command(kCmdAuthorization, static_cast<uint32_t>(identification.size()));
    Write(identification);
    CommandBlock reply = Reply();
    EXPECT_EQ(reply.command(), kCmdAuthorization);
    if (reply.command() != kCmdAuthorization) return {};
    Bytes document = Read(reply.size());
    EXPECT_EQ(document.size(), reply.size());
    if (document.size() < 4) {
      ADD_FAILURE() << "no document from the node";
      return {};
    }
    Bytes text(document.begin(), document.end() - 4);
    EXPECT_EQ(testing::WithCrc(text), document) << "CRC of the node's document";
    return text;
  }

  // Identification and plain authorization, checked step by step.
  void Handshake(const std::string& name) {
    Bytes text = Identify(name);
    TIdentityInfo node;
    ASSERT_EQ(node.FromText(text), 0) << node.error_text();
    EXPECT_STREQ(
        node.document().child("identification").child("client_info").child("dsname").child_value(),
        kNodeName);

    Command(kCmdRequestAuthorization);
    CommandBlock reply = Reply();
    ASSERT_EQ(reply.command(), kCmdAuthorization);
    std::string challenge = TextOf(Read(reply.size()));
    ASSERT_EQ(challenge.size(), reply.size());
    EXPECT_FALSE(challenge.empty());
    std::string answer = challenge + ":" + std::string(kPlainServerText);
    Command(kCmdAuthorization, static_cast<uint32_t>(answer.size()));
    Write(BytesOf(answer));

    reply = Reply();
    ASSERT_EQ(reply.command(), kCmdRequestAuthorization);
    EXPECT_EQ(reply.size(), 0u);
    Command(kCmdAuthorization, static_cast<uint32_t>(kPlainClientText.size()));
    Write(BytesOf(kPlainClientText));
    reply = Reply();
    ASSERT_EQ(reply.command(), kCmdAuthorization);
    EXPECT_EQ(TextOf(Read(reply.size())),
              std::string(kPlainClientText) + ":" + std::string(kPlainServerText));
  }

  // "WantToSend" and then "Send" from the offset the node holds; the final
  // "ReceiveResult".
  CommandBlock Upload(const std::string& id, const Bytes& blob) {
    uint32_t size = static_cast<uint32_t>(blob.size());
    Command(kCmdWantToSend, size, 0, id);
    CommandBlock reply = Reply();
    EXPECT_EQ(reply.command(), kCmdReceiveResult);
    EXPECT_EQ(reply.name(), id);
    if (reply.offset() == size) return reply;
    Command(kCmdSend, size, reply.offset(), id);
    Write(std::span(blob).subspan(reply.offset()));
    return Reply();
  }

  // "WantToReceive" with the given resume state; the node's "Send" and
  // its data, or nullopt for "NothingToReceive".
  std::optional<std::pair<CommandBlock, Bytes>> Download(const std::string& last = {},
                                                         uint32_t offset = 0) {
    Command(kCmdWantToReceive, 0, offset, last);
    CommandBlock reply = Reply();
    if (reply.command() == kCmdNothingToReceive) {
      EXPECT_EQ(reply.name(), last);
      return std::nullopt;
    }
    EXPECT_EQ(reply.command(), kCmdSend);
    Bytes data = Read(reply.size() - reply.offset());
    return std::make_pair(reply, data);
  }

 private:
  int fd_ = -1;
};

inline std::string ErrorText(Client& client, const CommandBlock& reply) {
  EXPECT_EQ(reply.command(), kCmdBadCommand);
  return TextOf(client.Read(reply.size()));
}

}  // namespace velt::node_test

#endif  // VELT_TOOLS_VELTNODE_TESTS_NODE_TEST_CLIENT_H_
