// Delivery end to end with real programs: a veltnode and two deliverysvc
// processes in their own homes, applications played by veltqueue.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/directory.h"
#include "testing/node_runner.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// The distinguished names serve as each service's client identity, as the prefix of its addresses
// in Put, and as the name of its storage directory under its home, which DeliveredToB reads
// directly.
const std::string kA = "C=KZ;O=E2E;CN=CLIENT_A";
const std::string kB = "C=KZ;O=E2E;CN=CLIENT_B";

// SetUp starts the node first, because each home's DS3 keys must carry the node's port before its
// service starts. If ASSERT_NE fails, SetUp returns early and both service pointers stay null,
// which TearDown tolerates.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. The returned port is kept in port_ so a restarted
    // node can listen on the same one.
    port_ = StartNode("127.0.0.1:0");
    ASSERT_NE(port_, 0);
    home_a_.WriteDs3(testing::NodeConnectionKeys(kA, port_));
    home_b_.WriteDs3(testing::NodeConnectionKeys(kB, port_));
    service_a_ = StartService(home_a_);
    service_b_ = StartService(home_b_);
  }
  void TearDown() override {
    // SIGTERM goes to both services before either is waited for, so they shut down side by side.
    // Each must still exit with code 0.
    for (auto* p : {service_a_.get(), service_b_.get()})
      if (p) p->Signal(SIGTERM);
    for (auto* p : {service_a_.get(), service_b_.get()})
      if (p) {
        EXPECT_EQ(p->ExitCode(), 0);
      }
  }

  // Each participant gets its own VELT_HOME, but both services and every veltqueue run share one
  // registry under dir_.
  std::map<std::string, std::string> Env(const testing::TempDir& home) {
    return {{"VELT_HOME", home.path()}, {"VELT_REGISTRY", dir_ / "registry"}};
  }

  // Starts the node (again: same spool) and returns its port.
  int StartNode(const std::string& listen) {
    // Any earlier node process object is dropped before a new node is started on the same dir_
    // spool.
    node_.reset();
    testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_, {}, listen);
    node_ = std::move(node.process);
    return node.port;
  }
  std::unique_ptr<ChildProcess> StartService(const testing::TempDir& home) {
    auto svc =
        std::make_unique<ChildProcess>(DELIVERYSVC_PATH, std::vector<std::string>{}, Env(home));
    // This blocks for up to 30 s until the comm log shows the waiting state. EXPECT rather than
    // ASSERT is used so the process is still returned and TearDown can stop it.
    EXPECT_TRUE(testing::WaitForText(home / "Logs/comm", "Режим ожидания сообщений", 30s))
        << "the service did not reach the node";
    return svc;
  }

  // Runs veltqueue for `home` and returns its standard output.
  std::string Queue(const testing::TempDir& home, std::vector<std::string> args,
                    int* exit_code = nullptr) {
    static int n = 0;
    std::string out = dir_ / ("veltqueue." + std::to_string(++n) + ".out");
    // --home is prepended, so args[2] is always the subcommand, for example "put", which is what
    // the failure message names.
    args.insert(args.begin(), {"--home", home.path()});
    ChildProcess p(VELTQUEUE_PATH, args, Env(home), out);
    int code = p.ExitCode(120s);
    // When the caller passes exit_code, it judges the code itself; WaitFor treats non-zero as a
    // timeout. Without it, any non-zero code fails the test.
    if (exit_code != nullptr)
      *exit_code = code;
    else
      EXPECT_EQ(code, 0) << args[2];
    return ReadFileIfExists(out).value_or("");
  }
  std::string Put(const std::string& text, int notify = 0) {
    std::string id =
        Queue(home_a_, {"put", "--queue", "oAppA_1", "--from", kA + ",AppA,1", "--to",
                        kB + ",AppB,1", "--notify", std::to_string(notify), "--text", text});
    // veltqueue put prints the new message id followed by a newline, so the newline is trimmed.
    // The result is empty if nothing was printed.
    if (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  std::vector<std::string> List(const testing::TempDir& home, const std::string& queue) {
    std::istringstream in(Queue(home, {"list", "--queue", queue}));
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);) ids.push_back(line);
    return ids;
  }
  // Messages that have reached B's application queue so far.
  int DeliveredToB() { return testing::FilesIn(home_b_ / (kB + "/iAppB_1")); }
  // The waiting is done by veltqueue wait. The result is true only if it exits with 0 before
  // `seconds` elapse.
  bool WaitFor(const testing::TempDir& home, const std::string& queue, int count,
               int seconds = 60) {
    int code = 0;
    Queue(home,
          {"wait", "--queue", queue, "--count", std::to_string(count), "--timeout",
           std::to_string(seconds)},
          &code);
    return code == 0;
  }

  testing::TempDir dir_;
  testing::TestHome home_a_, home_b_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> node_;
  std::unique_ptr<ChildProcess> service_a_, service_b_;
};

TEST_F(DeliveryTest, MessageReachesTheOtherApplicationAndItsConfirmationComesBack) {
  std::string body = "Платёжное поручение №1\nсумма: 100.00\n";
  std::string id = Put(body, /*notify=*/2);
  ASSERT_EQ(id.size(), 27u);

  ASSERT_TRUE(WaitFor(home_b_, "iAppB_1", 1));
  EXPECT_EQ(List(home_b_, "iAppB_1"), std::vector<std::string>{id});
  EXPECT_EQ(Queue(home_b_, {"body", "--queue", "iAppB_1", "--id", id}), body);
  std::string shown = Queue(home_b_, {"show", "--queue", "iAppB_1", "--id", id});
  EXPECT_NE(shown.find("from:      " + kA + " / AppA / 1"), std::string::npos) << shown;

  // The confirmation comes back to the sending application.
  ASSERT_TRUE(WaitFor(home_a_, "iAppA_1", 1));
  // at(0) is safe here because WaitFor has already seen at least one message in this queue.
  std::string note_id = List(home_a_, "iAppA_1").at(0);
  std::string note = Queue(home_a_, {"body", "--queue", "iAppA_1", "--id", note_id});
  EXPECT_NE(note.find("<refer_uuid>" + id + "</refer_uuid>"), std::string::npos) << note;
  EXPECT_NE(Queue(home_a_, {"show", "--queue", "iAppA_1", "--id", note_id}).find("velt-note"),
            std::string::npos);
  // Nothing is left in transit.
  EXPECT_TRUE(List(home_a_, "OutQueue").empty());
  EXPECT_TRUE(List(home_b_, "InQueue").empty());
}

TEST_F(DeliveryTest, KillingAServiceOrTheNodeInTheMiddleLosesNothing) {
  std::set<std::string> sent;
  // The ids go into a set. Twelve messages in each of three phases give the 36 awaited at the end.
  for (int i = 0; i < 12; ++i) sent.insert(Put("message " + std::to_string(i)));

  // The sending service dies mid-traffic and comes back.
  service_a_->Signal(SIGKILL);
  service_a_->Wait();
  // These puts must succeed while service A is dead, since Queue expects exit 0; the restarted
  // service then has to send them.
  for (int i = 12; i < 24; ++i) sent.insert(Put("message " + std::to_string(i)));
  service_a_ = StartService(home_a_);

  // The node dies and comes back on the same port with the same spool.
  node_->Signal(SIGKILL);
  node_->Wait();
  for (int i = 24; i < 36; ++i) sent.insert(Put("message " + std::to_string(i)));
  // This count is taken before the node restarts. The WaitUntil below therefore proves that
  // delivery resumed after the restart before B is killed.
  const int delivered = DeliveredToB();
  // The node must come back on the same port, because both homes' DS3 keys still point at it.
  ASSERT_EQ(StartNode("127.0.0.1:" + std::to_string(port_)), port_);

  // The receiving service dies too while messages arrive.
  ASSERT_TRUE(testing::WaitUntil([&] { return DeliveredToB() > delivered; }, 60s));
  service_b_->Signal(SIGKILL);
  service_b_->Wait();
  service_b_ = StartService(home_b_);

  ASSERT_TRUE(WaitFor(home_b_, "iAppB_1", 36, 120));
  auto got = List(home_b_, "iAppB_1");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent);
  // Set equality alone would hide a duplicate; comparing sizes catches a message delivered twice.
  EXPECT_EQ(got.size(), sent.size()) << "a message arrived twice";
}

}  // namespace
}  // namespace velt

namespace velt {
namespace {

TEST(ServiceStop, ACompletedCertificateChangeStopsTheServiceInOrder) {
  // The session finishes a pending change on an idle connection and asks
  // the service to stop (message 1036): the run ends as on SIGTERM.
  testing::TempDir dir;
  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir);
  std::vector<testing::IniKey> keys =
      testing::NodeConnectionKeys("C=KZ;O=E2E;CN=CHANGING", node.port);
  // This flag asks for a certificate change and is expected to be gone from DS3.ini once the
  // change completes.
  keys.push_back({"Cryptography", "ChangeCertificate", "1"});
  testing::TestHome home(keys);
  ChildProcess svc(DELIVERYSVC_PATH, {},
                   {{"VELT_HOME", home.path()}, {"VELT_REGISTRY", dir / "registry"}});
  // No signal is sent, so exit code 0 within 60 s means the service stopped on its own.
  EXPECT_EQ(svc.ExitCode(std::chrono::seconds(60)), 0);
  std::string log = testing::ReadAllFiles(home / "Logs/system");
  EXPECT_NE(log.find("Закрытие клиента ВЕЛТ"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(home / "DS3.ini").find("ChangeCertificate=1"), std::string::npos);
}

}  // namespace
}  // namespace velt
