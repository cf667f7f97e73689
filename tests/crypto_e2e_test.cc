// The services with keys, end to end with the real programs: veltca's PKI
// (testing/crypto_world.h), a veltnode with its own key folder, two
// deliverysvc processes each on a private bus with its key folder, and
// applications through libveltclient. An order leaves A's application
// encrypted for B and arrives byte for byte; the node's spool and the wire
// hold only ciphertext; the confirmation comes back signed. Each broken
// piece of the PKI or of the node ends with its state, code and log line,
// and nothing delivered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/velt_client.h"
#include "platform/files.h"
#include "platform/time_text.h"
#include "platform/unique_fd.h"
#include "service/crypto/child_crypto.h"
#include "service/crypto/main_crypto.h"
#include "testing/child_process.h"
#include "testing/crypto_world.h"
#include "testing/directory.h"
#include "testing/loopback.h"
#include "testing/node_runner.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using client::Connection;
using client::DeliverySubSystem3;
using client::DSOptControl;
using client::Message;
using client::ServiceError;
using testing::ChildProcess;
using testing::CryptoWorld;

const std::string kA = CryptoWorld::Name("CLIENT_A");
const std::string kB = CryptoWorld::Name("CLIENT_B");
const std::string kNode = CryptoWorld::Name("NODE");
constexpr const char* kWaiting = "Режим ожидания сообщений";

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

bool Contains(const std::string& haystack, const std::vector<uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// Every file below `dir`, read whole and joined.
std::string AllBytesUnder(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec))
    if (it->is_regular_file(ec)) all += ReadFileIfExists(it->path().string()).value_or("");
  return all;
}

// A TCP relay on loopback between a service and the node that keeps every
// byte it passes, both ways.
class RecordingRelay {
 public:
  explicit RecordingRelay(int node_port) : node_port_(node_port) {
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    listener_.Shutdown();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  std::string seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Run() {
    while (!stop_) {
      UniqueFd client(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      UniqueFd node(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(node_port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(node.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      Pump(client.get(), node.get());
    }
  }
  void Pump(int a, int b) {
    char buf[65536];
    while (!stop_) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        {
          std::lock_guard lock(mu_);
          seen_.append(buf, static_cast<size_t>(n));
        }
        const int to = i == 0 ? b : a;
        for (ssize_t at = 0; at < n;) {
          const ssize_t w = ::write(to, buf + at, static_cast<size_t>(n - at));
          if (w <= 0) return;
          at += w;
        }
      }
    }
  }

  const int node_port_;
  testing::LoopbackListener listener_{4};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string seen_;  // Guarded by mu_.
  std::thread thread_;
};

class CryptoDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new CryptoWorld(); }
  static void TearDownTestSuite() { delete world_; }

  void TearDown() override {
    for (auto* p : {service_a_.get(), service_b_.get()})
      if (p) p->Signal(SIGTERM);
    for (auto* p : {service_a_.get(), service_b_.get()})
      if (p) {
        EXPECT_EQ(p->ExitCode(), 0);
      }
  }

  // Starts the node with its keys (and `extra` options).
  void StartNode(const CryptoWorld& world, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--keys", world.KeyFolder("NODE")});
    testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_, extra);
    node_ = std::move(node.process);
    node_port_ = node.port;
    ASSERT_NE(node_port_, 0);
  }
  // The configuration of a service of `who` connecting to `port` with the
  // key folder `keys` (a copy of the world's, so that a test may damage it).
  static void Configure(const testing::TestHome& home, int port, const std::string& keys) {
    std::vector<testing::IniKey> ds3 = testing::NodeConnectionKeys("C=KZ;O=BANK;CN=UNSET", port);
    ds3.push_back({"Connection", "NodeName", kNode});
    ds3.push_back({"Cryptography", "KeysPath", keys});
    home.WriteDs3(ds3);
  }
  std::string KeyCopy(const CryptoWorld& world, const testing::TempDir& home,
                      const std::string& who) {
    const std::string folder = home / "keys/";
    world.MakeKeyFolder(who, folder);
    return folder;
  }
  std::unique_ptr<ChildProcess> Start(const testing::TempDir& home,
                                      std::unique_ptr<testing::PrivateBus>& bus,
                                      const std::string& name) {
    bus = std::make_unique<testing::PrivateBus>(dir_ / name);
    return testing::StartServiceOnBus(DELIVERYSVC_PATH, home.path(), dir_ / "registry", *bus);
  }
  // A and B with their keys, on the node (A through `a_port` when given).
  void StartBoth(const CryptoWorld& world, int a_port = 0) {
    Configure(home_a_, a_port != 0 ? a_port : node_port_, KeyCopy(world, home_a_, "CLIENT_A"));
    Configure(home_b_, node_port_, KeyCopy(world, home_b_, "CLIENT_B"));
    service_a_ = Start(home_a_, bus_a_, "bus_a");
    service_b_ = Start(home_b_, bus_b_, "bus_b");
    ASSERT_TRUE(testing::WaitForText(home_a_ / "Logs/comm", kWaiting, 60s));
    ASSERT_TRUE(testing::WaitForText(home_b_ / "Logs/comm", kWaiting, 60s));
  }
  static void Fill(Message& m, const std::vector<uint8_t>& body, int notify) {
    m.SetSender({kA, "AppA", "1"});
    m.SetRecipient({kB, "AppB", "1"});
    m.SetDocVer("1");
    m.SetDocType("payment-order");
    m.SetDocID("PO-1");
    m.SetShouldNotify(notify);
    m.SetCrypted(true);
    m.SetMsgData(body);
  }
  std::string Log(const testing::TempDir& home, const std::string& name) {
    return AllBytesUnder(home / ("Logs/" + name));
  }
  std::string StartA(const CryptoWorld& world, const std::vector<std::string>& node_options,
                     const std::function<void(const std::string&)>& damage = {});
  bool SpoolHoldsAMessage() const;

  static CryptoWorld* world_;
  testing::TempDir dir_;
  testing::TestHome home_a_, home_b_;
  std::unique_ptr<ChildProcess> node_;
  int node_port_ = 0;
  std::unique_ptr<testing::PrivateBus> bus_a_, bus_b_;
  std::unique_ptr<ChildProcess> service_a_, service_b_;
};

CryptoWorld* CryptoDelivery::world_ = nullptr;

TEST_F(CryptoDelivery, AnOrderArrivesByteForByteAsCiphertextOnTheWayAndComesBackSigned) {
  StartNode(*world_);
  RecordingRelay relay(node_port_);
  StartBoth(*world_, relay.port());

  auto bus_b = Connection::OpenAt(bus_b_->address());
  DeliverySubSystem3 b(bus_b);
  b.AppRegistration("AppB", "1");
  auto bus_a = Connection::OpenAt(bus_a_->address());
  DeliverySubSystem3 a(bus_a);
  a.AppRegistration("AppA", "1");
  DSOptControl options(bus_a);
  EXPECT_EQ(options.CryptoStatus(), 0);  // ready
  EXPECT_EQ(options.OwnerName(), kA);

  const std::vector<uint8_t> order =
      Bytes("Платёжное поручение №42\nсумма: 1 500 000.00 KZT\nполучатель: CLIENT_B\n");
  for (uint8_t compressed : {0, 1}) {
    SCOPED_TRACE(int{compressed});
    Message m(bus_a);
    Fill(m, order, /*notify=*/2);
    m.SetCompressed(compressed);
    const std::string id = m.MsgUUID();
    a.PutMessageBin(m);

    ASSERT_TRUE(testing::WaitUntil([&] { return b.InBoxMessages() > 0; }, 60s));
    Message got = b.GetMessageBin();
    EXPECT_EQ(got.MsgUUID(), id);
    EXPECT_EQ(got.GetMsgData(), order);

    // The confirmation is signed by B and verifies with A's stores.
    ASSERT_TRUE(testing::WaitUntil([&] { return a.InBoxMessages() > 0; }, 60s));
    Message note = a.GetMessageBin();
    EXPECT_EQ(note.DocType(), "velt-note");
    EXPECT_TRUE(note.Signed());
    TMainCrypto::Options keys;
    keys.keys_path = world_->KeyFolder("CLIENT_A");
    keys.log_directory = dir_ / "verify";
    TMainCrypto a_keys(std::move(keys));
    std::vector<TSignerInfo> signers;
    const std::vector<uint8_t> text = a_keys.CreateWorker()->Verify(note.GetMsgData(), &signers);
    EXPECT_NE(std::string(text.begin(), text.end()).find("<refer_uuid>" + id + "</refer_uuid>"),
              std::string::npos);
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_EQ(signers[0].signer, kB);
    EXPECT_EQ(signers[0].result, 0) << signers[0].error_text;
  }
  // Neither the node's spool nor the wire ever held the order in clear.
  EXPECT_FALSE(Contains(AllBytesUnder(dir_ / "spool"), order));
  const std::string wire = relay.seen();
  EXPECT_GT(wire.size(), order.size());
  EXPECT_FALSE(Contains(wire, order));
}

// Runs the node and A's service for a case of its own: the node with
// `node_options`, A with a copy of its key folder that `damage` may break.
// Returns the copy.
std::string CryptoDelivery::StartA(const CryptoWorld& world,
                                   const std::vector<std::string>& node_options,
                                   const std::function<void(const std::string&)>& damage) {
  StartNode(world, node_options);
  const std::string keys = KeyCopy(world, home_a_, "CLIENT_A");
  if (damage) damage(keys);
  Configure(home_a_, node_port_, keys);
  service_a_ = Start(home_a_, bus_a_, "bus_a");
  return keys;
}

// Whether any message reached the node's spool.
bool CryptoDelivery::SpoolHoldsAMessage() const {
  return testing::FilesIn(dir_ / "spool/inbox") > 0 && !AllBytesUnder(dir_ / "spool/inbox").empty();
}

TEST_F(CryptoDelivery, ANodeAnsweringWithAnotherKeyIsRefusedAndTheSessionEnds) {
  const std::string other = dir_ / "other-keys/";
  world_->MakeKeyFolder("CLIENT_B", other);
  StartA(*world_, {"--fault-keys", other});
  // The MAC verifies (B's key is of the network); the name does not.
  ASSERT_TRUE(testing::WaitForText(home_a_ / "Logs/comm", "(ECrypto", 60s));
  EXPECT_EQ(Log(home_a_, "comm").find(kWaiting), std::string::npos);
  EXPECT_FALSE(SpoolHoldsAMessage());
}

TEST_F(CryptoDelivery, ARootInTheNodesIdentificationIsNotInstalled) {
  const std::string keys = StartA(*world_, {"--fault", "send-root"});
  const int roots_before = testing::FilesIn(keys + "ROOT");
  ASSERT_TRUE(testing::WaitForText(home_a_ / "Logs/comm", "nodecert/crypt: корневой", 60s));
  // The rest of the identification is taken and the session goes on.
  ASSERT_TRUE(testing::WaitForText(home_a_ / "Logs/comm", kWaiting, 60s));
  EXPECT_EQ(testing::FilesIn(keys + "ROOT"), roots_before);
}

TEST_F(CryptoDelivery, AMissingOrCorruptKeyFileKeepsTheServiceOffTheNode) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
  };
  auto each_container = [](const std::string& keys, const std::function<void(std::string)>& f) {
    for (const auto& e : std::filesystem::directory_iterator(keys))
      if (e.path().extension() == ".bin") f(e.path().string());
  };
  const Case cases[] = {
      {"missing",
       [&](const std::string& keys) {
         each_container(keys, [](std::string p) { std::filesystem::remove(p); });
       }},
      {"corrupt",
       [&](const std::string& keys) {
         each_container(keys, [](std::string p) { WriteFileAtomically(p, std::string(512, 'Z')); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartA(*world_, {}, c.damage);
    EXPECT_TRUE(testing::WaitForText(home_a_ / "Logs/system", "Криптосистема не запущена", 30s));
    {
      // The client leaves the bus before the bus goes.
      auto bus = Connection::OpenAt(bus_a_->address());
      DeliverySubSystem3 a(bus);
      try {
        a.InitConnection();
        ADD_FAILURE() << "the service connected";
      } catch (const ServiceError& e) {
        EXPECT_NE(std::string(e.what()).find("Криптосистема не запущена"), std::string::npos)
            << e.what();
      }
      EXPECT_EQ(DSOptControl(bus).CryptoStatus(), 2);  // no crypto layer: fatal
    }
    EXPECT_EQ(Log(home_a_, "comm").find("Начат процесс идентификации"), std::string::npos);
    service_a_->Signal(SIGTERM);
    EXPECT_EQ(service_a_->ExitCode(), 0);
    service_a_.reset();
    bus_a_.reset();
    std::filesystem::remove_all(home_a_ / "keys");
    std::filesystem::remove_all(home_a_ / "Logs");
  }
}

TEST_F(CryptoDelivery, AnOrderForARevokedRecipientIsRefusedAtThePut) {
  CryptoWorld revoked(CryptoWorld::Options{{"CLIENT_A", "CLIENT_B", "NODE"}, {"CLIENT_B"}});
  StartA(revoked, {});
  ASSERT_TRUE(testing::WaitForText(home_a_ / "Logs/comm", kWaiting, 60s));
  auto bus = Connection::OpenAt(bus_a_->address());
  DeliverySubSystem3 a(bus);
  a.AppRegistration("AppA", "1");
  Message m(bus);
  Fill(m, Bytes("an order for a revoked participant"), 0);
  EXPECT_THROW(a.PutMessageBin(m), ServiceError);
  EXPECT_EQ(a.OutBoxMessages(), 0);
  EXPECT_NE(Log(home_a_, "client").find("Ошибка криптования данных (" + kB + ")"),
            std::string::npos);
  EXPECT_FALSE(SpoolHoldsAMessage());
}

// A's CRL (the one its certificate check reads) has expired: the start
// leaves a light error, and the check the session runs after installing
// what the node sent ends the session with the library's 329.
TEST_F(CryptoDelivery, AnExpiredCrlLeavesALightErrorAndEndsTheSession) {
  const auto now = std::chrono::system_clock::now();
  const std::string crl = dir_ / "expired.crl";
  ASSERT_EQ(world_->Veltca({"crl", "--ca-key", world_->At("root.key"), "--ca-cert",
                            world_->At("root.cer"), "--number", "1", "--out", crl, "--this-update",
                            UtcTimeText(now - std::chrono::hours(72)), "--next-update",
                            UtcTimeText(now - std::chrono::hours(24))}),
            0);
  const std::string keys = home_a_ / "keys/";
  ASSERT_EQ(world_->Veltca({"key-folder",
                            "--out",
                            keys,
                            "--key",
                            world_->At("CLIENT_A.key"),
                            "--cert",
                            world_->At("CLIENT_A.cer"),
                            "--cert",
                            world_->At("CLIENT_A.kx.cer"),
                            "--root",
                            world_->At("root.cer"),
                            "--crl",
                            crl,
                            "--peer",
                            world_->At("NODE.kx.cer"),
                            "--peer",
                            world_->At("NODE.cer"),
                            "--peer",
                            world_->At("CLIENT_B.kx.cer"),
                            "--peer",
                            world_->At("CLIENT_B.cer")}),
            0);
  StartNode(*world_);
  // Not connecting by itself yet: the state of the start is seen first.
  std::vector<testing::IniKey> ds3 = {{"Connection", "DSName", "C=KZ;O=BANK;CN=UNSET"},
                                      {"Connection", "NodeDNSName", ""},
                                      {"Connection", "NodeAddr", "127.0.0.1"},
                                      {"Connection", "NodePort", std::to_string(node_port_)},
                                      {"Connection", "NodeName", kNode},
                                      {"Cryptography", "KeysPath", keys}};
  home_a_.WriteDs3(ds3);
  service_a_ = Start(home_a_, bus_a_, "bus_a");
  auto bus = Connection::OpenAt(bus_a_->address());
  DSOptControl options(bus);
  EXPECT_EQ(options.CryptoStatus(), 1);  // light error
  EXPECT_NE(Log(home_a_, "crypto").find("(329)"), std::string::npos);
  options.Connect();
  ASSERT_TRUE(testing::WaitForText(home_a_ / "Logs/comm", "(ECryptoSysException) (329)", 60s))
      << Log(home_a_, "comm");
  EXPECT_EQ(Log(home_a_, "comm").find(kWaiting), std::string::npos);
  EXPECT_EQ(options.CryptoStatus(), 1);
  EXPECT_FALSE(SpoolHoldsAMessage());
}

}  // namespace
}  // namespace velt
