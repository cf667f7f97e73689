// veltctl as an operator runs it: the real program against a veltnode and
// two deliverysvc processes, each on a private dbus-daemon of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "client/bus_names.h"
#include "client/velt_client.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "service/crypto/child_crypto.h"
#include "service/crypto/main_crypto.h"
#include "testing/child_process.h"
#include "testing/crypto_world.h"
#include "testing/directory.h"
#include "testing/loopback.h"
#include "testing/node_runner.h"
#include "testing/private_bus.h"
#include "testing/random.h"
#include "testing/temp_dir.h"
#include "testing/two_services_on_buses.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kA = "C=KZ;O=CTL;CN=CLIENT_A";
const std::string kB = "C=KZ;O=CTL;CN=CLIENT_B";

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs veltctl with `args`; a shell gives its stderr a file of its own.
Result Veltctl(const testing::TempDir& dir, const std::vector<std::string>& args,
               std::map<std::string, std::string> env = {}) {
  static int runs = 0;
  const std::string base = dir / ("veltctl." + std::to_string(++runs));
  env["VELTCTL_ERR"] = base + ".err";
  std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" 2>\"$VELTCTL_ERR\"", VELTCTL_PATH};
  sh.insert(sh.end(), args.begin(), args.end());
  ChildProcess p("/bin/sh", sh, env, base + ".out");
  Result r;
  r.status = p.ExitCode(120s);
  r.out = ReadFileIfExists(base + ".out").value_or("");
  r.err = ReadFileIfExists(base + ".err").value_or("");
  return r;
}

std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The file `receive --out dir` wrote for message `id`: "<counter>-<id>".
std::string ReceivedFile(const std::string& dir, const std::string& id) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const size_t dash = name.find('-');
    if (dash != std::string::npos && name.substr(dash + 1) == id &&
        name.find_first_not_of("0123456789") == dash)
      found.push_back(e.path().string());
  }
  EXPECT_EQ(found.size(), 1u) << "files for " << id << " in " << dir;
  return found.empty() ? dir + "/" + id : found[0];
}

class VeltctlTest : public testing::TwoServicesOnBuses {
 protected:
  VeltctlTest() : TwoServicesOnBuses(VELTNODE_PATH, DELIVERYSVC_PATH, kA, kB) {}

  std::string Send(const std::string& file, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        "--bus", bus_a_->address(), "send", "--from-app", "AppA",         "--to",
        kB,      "--to-app",        "AppB", "--doc-type", "payment-order"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    Result r = Veltctl(dir_, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 28u) << "an identifier and a newline: " << r.out;
    return r.out.substr(0, r.out.find('\n'));
  }
};

TEST_F(VeltctlTest, SentFilesArriveByteForByteAtTheOtherService) {
  const uint64_t seed = testing::FreshTestSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  // A small compressed text, and a body over 4 MiB that goes in blocks.
  std::vector<uint8_t> small, big((5 << 20) + 17);
  const std::string text = "Платёжное поручение №1\nсумма: 100.00\n";
  small.assign(text.begin(), text.end());
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = i % 3 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>('a' + i % 5);
  WriteFileAtomically(dir_ / "small", small);
  WriteFileAtomically(dir_ / "big", big);
  const std::string small_id = Send(dir_ / "small", {"--compress", "--notify", "none"});
  const std::string big_id = Send(dir_ / "big", {"--priority", "3"});

  const std::string out = dir_ / "inbox";
  Result r = Veltctl(
      dir_, {"receive", "--app", "AppB", "--wait", "90", "--count", "2", "--out", out, "--json"},
      {{"VELT_BUS_ADDRESS", bus_b_->address()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(ReceivedFile(out, small_id)), Text(small));
  const std::string got = ReadFile(ReceivedFile(out, big_id));
  EXPECT_TRUE(got == Text(big)) << "the big body differs; " << got.size() << " bytes";
  // The array of one object per message.
  EXPECT_EQ(r.out.substr(0, 2), "[{");
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "}]\n");
  for (const std::string& want : std::vector<std::string>{
           "\"id\":\"" + small_id + "\"", "\"id\":\"" + big_id + "\"",
           "\"sender\":{\"name\":\"" + kA + "\",\"application\":\"AppA\",\"instance\":\"1\"}",
           "\"doc_type\":\"payment-order\"", "\"size\":" + std::to_string(big.size()),
           "\"size\":" + std::to_string(small.size())})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " in " << r.out;

  // Without --out the one body is standard output and the report stderr.
  const std::string id = Send(dir_ / "small");
  r = Veltctl(dir_, {"receive", "--bus", bus_b_->address(), "--app", "AppB", "--wait", "90"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Text(small));
  EXPECT_EQ(r.err,
            id + "\t" + kA + "\tAppA\tpayment-order\t" + std::to_string(small.size()) + "\n");

  // Nothing left: a short wait fails for the count.
  r = Veltctl(dir_, {"--bus", bus_b_->address(), "receive", "--app", "AppB", "--wait", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("0 of 1 messages"), std::string::npos) << r.err;
}

// A receive killed while it writes a body (here by the file size limit of
// its shell, as a full disk or Ctrl-C would stop it) has not taken the
// message: it is still in the inbox, and the next receive writes it whole.
// The receive that dies writes the body itself (the block members): with a
// descriptor the service would write it, past the shell's limit.
TEST_F(VeltctlTest, AReceiveThatDiesWhileWritingLeavesTheMessageInTheInbox) {
  std::vector<uint8_t> body(300 * 1024);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + i / 977);
  WriteFileAtomically(dir_ / "body", body);
  const std::string id = Send(dir_ / "body");
  auto in_box = [&] {
    auto bus = client::Connection::OpenAt(bus_b_->address());
    client::DeliverySubSystem3 ds(bus);
    ds.AppRegistration("AppB", "1");
    return ds.InBoxMessages();
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return in_box() == 1; }, 90s));

  const std::string out = dir_ / "inbox";
  {
    // 64 blocks of 512 bytes: the first block of the body goes past it.
    ChildProcess limited("/bin/sh",
                         {"-c", "ulimit -f 64; exec \"$0\" \"$@\" 2>/dev/null", VELTCTL_PATH,
                          "--bus", bus_b_->address(), "receive", "--app", "AppB", "--out", out},
                         {{bus::kNoDescriptorsVariable, "1"}}, dir_ / "limited.out");
    const std::optional<int> status = limited.Wait(120s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exit " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), SIGXFSZ);
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return in_box() == 1; }, 30s));

  Result r = Veltctl(dir_, {"--bus", bus_b_->address(), "receive", "--app", "AppB", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(ReceivedFile(out, id)) == Text(body));
  EXPECT_EQ(in_box(), 0);
}

// A peer's message marked compressed whose body is not a zlib stream cannot
// be handed out: the receive takes the next one, the operator sees the
// message in "InRejected" with `queues` and takes it out with veltqueue.
TEST_F(VeltctlTest, AMessageThatCannotBeHandedOutIsSetAsideForTheOperator) {
  auto bus = client::Connection::OpenAt(bus_a_->address());
  client::DeliverySubSystem3 a(bus);
  a.AppRegistration("AppA", "1");
  // Written through the mapping uncompressed, then marked compressed: stored
  // as written, under the mark.
  const std::vector<uint8_t> raw(5000, 'r');
  client::Message bad(bus);
  bad.SetSender({kA, "AppA", "1"});
  bad.SetRecipient({kB, "AppB", "1"});
  bad.SetDocVer("1");
  bad.SetDocType("payment-order");
  bad.SetDocID("bad");
  bad.EnterMessageMapping(static_cast<int64_t>(raw.size()));
  bad.WriteMessageBuffMapping(raw);
  bad.SetCompressed(1);
  bad.SetMsgDataEx();
  a.PutMessageBin(bad);
  bad.LeaveMessageMapping();
  const std::string bad_id = bad.MsgUUID();
  WriteFileAtomically(dir_ / "good", std::string("good"));
  const std::string good_id = Send(dir_ / "good");

  const std::string out = dir_ / "inbox";
  Result r = Veltctl(dir_, {"--bus", bus_b_->address(), "receive", "--app", "AppB", "--wait", "90",
                            "--count", "1", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(ReceivedFile(out, good_id)), "good");

  r = Veltctl(dir_, {"--bus", bus_b_->address(), "queues"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("InRejected\t1\n"), std::string::npos) << r.out;
  EXPECT_TRUE(testing::WaitForText(home_b_ / "Logs/client",
                                   "Сообщение " + bad_id +
                                       " не может быть выдано приложению (AppB, 1), перемещено "
                                       "в очередь InRejected",
                                   10s));

  ChildProcess take(VELTQUEUE_PATH,
                    {"--home", home_b_.path(), "take", "--queue", "InRejected", "--id", bad_id}, {},
                    dir_ / "taken");
  ASSERT_EQ(take.ExitCode(60s), 0);
  EXPECT_TRUE(ReadFile(dir_ / "taken") == Text(raw));
  r = Veltctl(dir_, {"--bus", bus_b_->address(), "queues"});
  EXPECT_NE(r.out.find("InRejected\t0\n"), std::string::npos) << r.out;
}

// The operator's view of a running service: its state, and the connection
// events as they come (the node going away is a broken connection, 4).
TEST_F(VeltctlTest, StatusAndMonitorShowTheServiceAsItIs) {
  Result r = Veltctl(dir_, {"--bus", bus_a_->address(), "--json", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& want : {"\"client_name\":\"" + kA + "\"", std::string("\"online\":true"),
                                  std::string("\"out_queue\":0"), std::string("\"in_queue\":0"),
                                  std::string("\"crypto_status\":2")})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " in " << r.out;

  const std::string events = dir_ / "monitor.out";
  const std::string said = dir_ / "monitor.err";
  ChildProcess monitor("/bin/sh",
                       {"-c", "exec \"$0\" \"$@\" 2>\"$MONITOR_ERR\"", VELTCTL_PATH, "--bus",
                        bus_a_->address(), "--json", "monitor"},
                       {{"MONITOR_ERR", said}}, events);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return ReadFileIfExists(said).value_or("").find("watching") != std::string::npos; },
      10s))
      << ReadFileIfExists(said).value_or("");
  // Today's communication log, once and followed.
  r = Veltctl(dir_, {"--bus", bus_a_->address(), "log", "comm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Режим ожидания сообщений"), std::string::npos) << r.out;
  const std::string followed = dir_ / "follow.out";
  ChildProcess follow(VELTCTL_PATH, {"--bus", bus_a_->address(), "log", "--follow", "comm"}, {},
                      followed);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return ReadFileIfExists(followed).value_or("").size() >= r.out.size(); }, 10s));

  node_->Signal(SIGKILL);
  node_->Wait();
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return ReadFileIfExists(events).value_or("").find("\"code\":4") != std::string::npos; },
      30s))
      << ReadFileIfExists(events).value_or("");
  monitor.Signal(SIGINT);
  EXPECT_EQ(monitor.ExitCode(), 0);
  // The broken connection reaches the followed log as it is written.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return ReadFileIfExists(followed).value_or("").size() > r.out.size(); }, 10s));
  // Every line of the log once, in order: what was followed is the file.
  r = Veltctl(dir_, {"--bus", bus_a_->address(), "log", "comm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return ReadFileIfExists(followed).value_or("").size() >= r.out.size(); }, 10s));
  EXPECT_EQ(ReadFileIfExists(followed).value_or("").substr(0, r.out.size()), r.out);
  follow.Signal(SIGINT);
  EXPECT_EQ(follow.ExitCode(), 0);
}

// No service on the bus, or no bus: status 1 and the bus named.
TEST(Veltctl, FailsNamingTheBusWhenTheServiceIsNotThere) {
  testing::TempDir dir;
  testing::PrivateBus empty(dir / "bus");
  const std::string gone = "unix:path=" + dir / "no-such-socket";
  MakeDirectories(dir / "units");
  WriteFileAtomically(dir / "units/VELTService.service", "[Service]\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{"--bus", empty.address(), "status"}, {}, "is not running on the bus at " + empty.address()},
      {{"receive", "--app", "AppB"},
       {{"VELT_BUS_ADDRESS", empty.address()}},
       "is not running on the bus at " + empty.address()},
      // Installed here: the service is looked for on the system bus, as it runs there.
      {{"status"},
       {{"VELT_UNIT_DIR", dir / "units"}, {"ASAN_OPTIONS", "detect_leaks=0"}},
       "the system bus"},
      // sdbus-c++ 1.2 does not free the connection it failed to open: the
      // leak check of a sanitizer build is off for this one.
      {{"send", "--bus", gone, "--from-app", "A", "--to", kB, "--to-app", "B", "/dev/null"},
       {{"ASAN_OPTIONS", "detect_leaks=0"}},
       "cannot connect to the bus at " + gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result r = Veltctl(dir, c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// --host for real: an sshd of the test's own on loopback whose authorized
// key forwards to service A's bus (the bus of "the other machine").
TEST_F(VeltctlTest, ReachesTheServiceOfAnotherMachineThroughARealSshd) {
  if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh", X_OK) != 0)
    GTEST_SKIP() << "SKIPPED: openssh-server or openssh-client is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: this sshd needs root";
  const std::string ssh = dir_ / "ssh";
  MakeDirectories(ssh + "/bin");
  // sshd wants its privilege-separation directory, as its package makes it.
  MakeDirectories("/run/sshd");
  for (const char* key : {"host_key", "client_key"})
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + ssh + "/" + key + "'").c_str()),
              0);
  const int port = testing::FreeLoopbackPort();
  WriteFileAtomically(ssh + "/authorized_keys",
                      "command=\"exec systemd-stdio-bridge --bus-path=" + bus_a_->address() +
                          "\",no-pty,no-port-forwarding " +
                          ReadFileIfExists(ssh + "/client_key.pub").value_or(""),
                      0600);
  WriteFileAtomically(ssh + "/sshd_config",
                      "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " + ssh +
                          "/host_key\nAuthorizedKeysFile " + ssh +
                          "/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
                          "PermitRootLogin prohibit-password\nPasswordAuthentication no\n");
  ChildProcess sshd("/usr/sbin/sshd", {"-D", "-e", "-f", ssh + "/sshd_config"});
  auto listens = [port] {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd &&
           ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  ASSERT_TRUE(testing::WaitUntil(listens, 10s)) << "sshd did not listen";
  // ssh itself, with the test's key and port: what a user's ~/.ssh/config says.
  WriteFileAtomically(ssh + "/ssh_config",
                      "Host 127.0.0.1\n  Port " + std::to_string(port) + "\n  IdentityFile " + ssh +
                          "/client_key\n  StrictHostKeyChecking no\n"
                          "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n");
  WriteFileAtomically(ssh + "/bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F \"$SSH_CONFIG\" \"$@\"\n",
                      0755);
  const char* path = std::getenv("PATH");
  Result r = Veltctl(dir_, {"--host", "root@127.0.0.1", "--json", "status"},
                     {{"PATH", ssh + "/bin:" + (path ? path : "/usr/bin:/bin")},
                      {"SSH_CONFIG", ssh + "/ssh_config"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"client_name\":\"" + kA + "\""), std::string::npos) << r.out;
}

// The bash completion offers the commands, each command's options and the
// values that have a fixed set.
TEST(Veltctl, BashCompletionOffersCommandsOptionsAndValues) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "SKIPPED: no bash";
  struct Case {
    const char* words;  // the command line, the word being completed last
    const char* want;
  } cases[] = {
      {"veltctl s", "send status"},
      {"veltctl --json q", "queues"},
      {"veltctl send --no", "--notify"},
      {"veltctl send --notify d", "delivered"},
      {"veltctl receive --w", "--wait"},
      {"veltctl log --f", "--follow"},
      {"veltctl config ''", "get set"},
      {"veltctl help mo", "monitor"},
      {"veltctl crypto ''", "sign verify encrypt decrypt cert crl owner"},
      {"veltctl crypto encrypt --t", "--to"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const std::string script =
        std::string("source \"$0\"; COMP_WORDS=(") + c.words +
        "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _veltctl; echo \"${COMPREPLY[*]}\"";
    ChildProcess bash("/bin/bash", {"-c", script, VELTCTL_COMPLETION}, {}, dir / "out");
    ASSERT_EQ(bash.ExitCode(), 0);
    EXPECT_EQ(ReadFileIfExists(dir / "out").value_or(""), std::string(c.want) + "\n");
  }
}

// --host goes through ssh to the other machine's bus bridge; here an ssh of
// the test's own that records its arguments and fails.
TEST(Veltctl, ReachesAnotherMachineThroughSshAndNamesItWhenThatFails) {
  testing::TempDir dir;
  MakeDirectories(dir / "bin");
  WriteFileAtomically(dir / "bin/ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$SSH_ARGS\"\nexit 1\n",
                      0755);
  const char* path = std::getenv("PATH");
  Result r = Veltctl(dir, {"--host", "op@machine-1.bank", "status"},
                     {{"PATH", dir / "bin" + ":" + (path ? path : "/usr/bin:/bin")},
                      {"SSH_ARGS", dir / "ssh.args"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the system bus of op@machine-1.bank"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileIfExists(dir / "ssh.args").value_or(""),
            "-xT\n--\nop@machine-1.bank\nsystemd-stdio-bridge\n");
}

// A message B signed, checked with A's key folder: the content on stdout and
// the signer's verdict on stderr; anything else fails.
TEST(Veltctl, VerifiesASignedMessageWithAKeyFolder) {
  testing::TempDir dir;
  testing::CryptoWorld world(testing::CryptoWorld::Options{{"CLIENT_A", "CLIENT_B"}, {}, false});
  const std::string content = "<note>delivered</note>";
  std::vector<uint8_t> signed_message;
  {
    TMainCrypto::Options keys;
    keys.keys_path = world.KeyFolder("CLIENT_B");
    keys.log_directory = dir / "crypto";
    TMainCrypto b(std::move(keys));
    signed_message = b.CreateWorker()->Sign(std::vector<uint8_t>(content.begin(), content.end()));
  }
  std::vector<uint8_t> tampered = signed_message;
  const size_t at = Text(tampered).find("delivered");
  ASSERT_NE(at, std::string::npos);
  tampered[at] ^= 0x20;
  const struct {
    const char* why;
    std::vector<uint8_t> file;
    int status;
    const char* verdict;
  } cases[] = {
      {"signed by B", signed_message, 0, ": valid"},
      {"changed after signing", tampered, 1, "(307)"},
      {"not a signed message", std::vector<uint8_t>(content.begin(), content.end()), 1, "(330)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    WriteFileAtomically(dir / "message", c.file);
    Result r = Veltctl(dir, {"verify", "--keys", world.KeyFolder("CLIENT_A"), "--log",
                             dir / "crypto", dir / "message"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.verdict), std::string::npos) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, content);
    }
  }
}

TEST(Veltctl, WrongUsageGivesStatusTwoAndTheUsageOnStderr) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {{}, "a COMMAND is needed"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--frob", "status"}, "unknown option --frob"},
      {{"status", "--bus"}, "--bus wants a value"},
      {{"--bus", "unix:path=/x", "--system", "status"}, "exclude each other"},
      {{"send", "--to", kB, "--to-app", "B", "f"}, "--from-app is required"},
      {{"send", "--from-app", "A", "--to", kB, "--to-app", "B"}, "send wants one FILE"},
      {{"send", "--from-app", "A", "--to", kB, "--to-app", "B", "--priority", "12", "f"},
       "--priority wants a number from 0 to 9"},
      {{"send", "--from-app", "A", "--to", kB, "--to-app", "B", "--notify", "often", "f"},
       "--notify is one of"},
      {{"receive", "--app", "B", "--count", "3"}, "more than one message needs --out"},
      {{"receive", "--app", "B", "--wait", "-1"}, "--wait wants a number"},
      {{"config"}, "config wants get"},
      {{"config", "set", "NoSuchKey", "1"}, "unknown key 'NoSuchKey'"},
      {{"config", "set", "ProxyUse", "maybe"}, "ProxyUse is true or false"},
      {{"log", "../DS3.ini"}, "a log NAME is a log folder"},
      {{"log", "comm/2026121.log"}, "a log NAME is a log folder"},
      {{"status", "extra"}, "status takes no arguments"},
      {{"--host", "-oProxyCommand=sh", "status"}, "--host wants [USER@]MACHINE"},
      {{"--host", "a@b", "--system", "status"}, "exclude each other"},
      {{"crypto"}, "crypto wants an operation"},
      {{"crypto", "seal", "f"}, "unknown crypto operation 'seal'"},
      {{"crypto", "encrypt", "f"}, "crypto encrypt needs --to NAME"},
      {{"crypto", "sign", "--to", kB, "f"}, "--to is for crypto encrypt"},
      {{"crypto", "sign", "f", "g"}, "crypto sign takes one FILE"},
      {{"crypto", "cert"}, "crypto cert wants one NAME"},
      {{"crypto", "owner", "extra"}, "crypto owner takes no argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Result r = Veltctl(dir, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: veltctl"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Asked for, the help is on stdout.
  Result r = Veltctl(dir, {"send", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: veltctl send", 0), 0u) << r.out;
}

}  // namespace
}  // namespace velt
