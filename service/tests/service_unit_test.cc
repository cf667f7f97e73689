// The service under systemd: the unit /INSTALL writes, and the readiness,
// stopping and watchdog notifications the service sends to NOTIFY_SOCKET
// (a datagram socket the test reads in place of systemd).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/message_loop.h"
#include "platform/unique_fd.h"
#include "service/service_install.h"
#include "service/systemd_notify.h"
#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ScopedEnv;

// Where the notifications arrive: a unix datagram socket in a temporary
// directory, as systemd's notify socket is.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_ / "notify") {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    path_.copy(addr.sun_path, path_.size());
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind the notify socket");
  }
  const std::string& path() const { return path_; }

  // The next datagram, or nullopt when none arrives within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd p = {fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // The next datagram other than a watchdog pet.
  std::optional<std::string> ReceiveState(std::chrono::milliseconds timeout) {
    for (;;) {
      std::optional<std::string> m = Receive(timeout);
      if (!m || *m != "WATCHDOG=1") return m;
    }
  }
  void Drain() {
    while (Receive(0ms)) {
    }
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  UniqueFd fd_;
};

class ServiceUnderSystemdTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() {
    return {{"VELT_HOME", home_.path()},
            {"VELT_UNIT_DIR", system_ / "units"},
            {"VELT_DBUS_POLICY_DIR", system_ / "dbus"},
            {"VELT_REGISTRY", system_ / "registry"},
            {"NOTIFY_SOCKET", notify_.path()}};
  }
  // The transport queues the global module opens, as the storage keeps them.
  bool TransportQueuesExist() {
    namespace fs = std::filesystem;
    bool out = false, in = false;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      out = out || name == "OutQueue";
      in = in || name == "InQueue";
    }
    return out && in;
  }

  testing::TestHome home_;
  testing::TempDir system_;
  NotifySocket notify_;
};

TEST_F(ServiceUnderSystemdTest, ReadyOnceStorageAndTranslatorsAreUpStoppingOnSigterm) {
  ChildProcess svc(DELIVERYSVC_PATH, {}, Env());
  std::optional<std::string> ready = notify_.ReceiveState(20s);
  ASSERT_EQ(ready, "READY=1");
  EXPECT_TRUE(TransportQueuesExist());
  svc.Signal(SIGTERM);
  EXPECT_EQ(notify_.ReceiveState(20s), "STOPPING=1");
  EXPECT_EQ(svc.ExitCode(), 0);
}

TEST_F(ServiceUnderSystemdTest, WatchdogPetsKeepArrivingWhileTheMainLoopRuns) {
  std::map<std::string, std::string> env = Env();
  env["WATCHDOG_USEC"] = "200000";
  ChildProcess svc(DELIVERYSVC_PATH, {}, env);
  ASSERT_EQ(notify_.ReceiveState(20s), "READY=1");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(notify_.Receive(5s), "WATCHDOG=1") << "pet " << i;
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.ExitCode(), 0);
}

// The unit's lines, each with its line break.
bool HasLine(const std::string& unit, const std::string& line) {
  return unit.find("\n" + line + "\n") != std::string::npos;
}

TEST_F(ServiceUnderSystemdTest, InstalledUnitNotifiesAndIsHardened) {
  ChildProcess install(DELIVERYSVC_PATH, {"/INSTALL"}, Env());
  ASSERT_EQ(install.ExitCode(), 0);
  const std::string unit_path = system_ / "units/VELTService.service";
  const std::string unit = ReadFile(unit_path);
  for (const std::string& line : std::vector<std::string>{
           "Type=notify", "WatchdogSec=30s", "UMask=0027", "NoNewPrivileges=yes", "PrivateTmp=yes",
           "ProtectSystem=strict", "ReadWritePaths=\"" + home_.path() + "/\"", "ProtectHome=yes"})
    EXPECT_TRUE(HasLine(unit, line)) << line << " missing from\n" << unit;

  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed: the unit is not verified";
  const std::string out = system_ / "verify.txt";
  const std::string command = "systemd-analyze verify '" + unit_path + "' >'" + out + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  // A setting it cannot parse is only a warning ("ignoring"): none is wanted.
  EXPECT_EQ(ReadFile(out), "");
}

struct ProtectHomeCase {
  const char* home;
  const char* executable;
  const char* protect_home;
};

// ProtectHome=yes would hide a home or a program under the users' homes;
// there they are only made read-only (the home stays writable).
TEST(ServiceInstallTest, ProtectHomeKeepsTheHomeAndProgramReachable) {
  const ProtectHomeCase cases[] = {
      {"/var/lib/velt", "/usr/bin/deliverysvc", "yes"},
      {"/home/ann/velt", "/usr/bin/deliverysvc", "read-only"},
      {"/home", "/usr/bin/deliverysvc", "read-only"},
      {"/root/velt", "/usr/bin/deliverysvc", "read-only"},
      {"/var/lib/velt", "/home/ann/bin/deliverysvc", "read-only"},
      {"/homework/velt", "/usr/bin/deliverysvc", "yes"},
  };
  testing::TempDir system;
  ScopedEnv units("VELT_UNIT_DIR", system / "units");
  ScopedEnv dbus("VELT_DBUS_POLICY_DIR", system / "dbus");
  for (const ProtectHomeCase& c : cases) {
    InstallService(c.home, c.executable, "ann");
    const std::string unit = ReadFile(ServiceUnitPath());
    EXPECT_TRUE(HasLine(unit, std::string("ProtectHome=") + c.protect_home))
        << c.home << " " << c.executable << "\n"
        << unit;
    EXPECT_TRUE(HasLine(unit, std::string("ReadWritePaths=\"") + c.home + "\"")) << unit;
  }
  UninstallService();
}

struct WatchdogCase {
  const char* usec;
  const char* pid;  // "self": this process
  std::chrono::milliseconds interval;
};

TEST(SystemdNotifierTest, PetIntervalIsHalfTheWatchdogOfThisProcess) {
  const std::string self = std::to_string(::getpid());
  const WatchdogCase cases[] = {
      {"30000000", nullptr, 15000ms},
      {"30000000", "self", 15000ms},
      {"30000000", "1", 0ms},  // another process's watchdog
      {"1", nullptr, 1ms},
      {nullptr, nullptr, 0ms},
  };
  NotifySocket notify;
  ScopedEnv socket("NOTIFY_SOCKET", notify.path());
  for (const WatchdogCase& c : cases) {
    std::optional<ScopedEnv> usec, pid;
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    if (c.usec) usec.emplace("WATCHDOG_USEC", c.usec);
    if (c.pid) pid.emplace("WATCHDOG_PID", std::string(c.pid) == "self" ? self : c.pid);
    MessageLoop loop;
    SystemdNotifier notifier(loop);
    EXPECT_EQ(notifier.pet_interval(), c.interval)
        << (c.usec ? c.usec : "-") << " " << (c.pid ? c.pid : "-");
  }
}

// The pets come from the main loop itself: while it is not run (a hung main
// thread), none goes out, and they resume with the loop.
TEST(SystemdNotifierTest, PetsStopWhileTheLoopIsNotRun) {
  NotifySocket notify;
  ScopedEnv socket("NOTIFY_SOCKET", notify.path());
  ScopedEnv usec("WATCHDOG_USEC", "40000");
  ::unsetenv("WATCHDOG_PID");
  MessageLoop loop;
  SystemdNotifier notifier(loop);
  ASSERT_EQ(notifier.pet_interval(), 20ms);

  int pets = 0;
  auto run_until_pets = [&](int count) {
    pets = 0;
    return testing::WaitUntil([&] {
      loop.RunFor(10ms);
      while (std::optional<std::string> m = notify.Receive(0ms)) pets += *m == "WATCHDOG=1";
      return pets >= count;
    });
  };
  ASSERT_TRUE(run_until_pets(3));

  notify.Drain();
  EXPECT_EQ(notify.Receive(10 * notifier.pet_interval()), std::nullopt);

  ASSERT_TRUE(run_until_pets(2));
  notifier.Stopping();
  notify.Drain();
  loop.RunFor(5 * notifier.pet_interval());
  EXPECT_EQ(notify.Receive(0ms), std::nullopt) << "pets after STOPPING";
}

}  // namespace
}  // namespace velt
