// The bus policy /INSTALL writes, under a system-style bus: a caller that is
// neither root nor in the group "velt" or "velt-admin" is refused by the bus
// itself, the members that steer the service need "velt-admin" (the bus
// refuses the named methods, the service a property put).
//
// The groups are made for the test alone: the test process moves into a
// mount namespace of its own, where /etc/group is a copy with them added,
// before it starts the bus and the service (both look the names up).
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "client/crypto_client.h"
#include "client/velt_client.h"
#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr char kDeliveryClsid[] = "{43E45C95-7A6D-4A73-B676-CA472E4558B3}";
constexpr uid_t kNobody = 65534;

// The default rules of a system bus: nobody may own names or call methods
// unless a policy file allows it.
std::string SystemPolicy(const std::string& included) {
  return "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <deny own=\"*\"/>\n"
         "    <deny send_type=\"method_call\"/>\n"
         "    <allow send_type=\"signal\"/>\n"
         "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
         "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
         "    <allow receive_type=\"method_call\"/>\n"
         "    <allow receive_type=\"method_return\"/>\n"
         "    <allow receive_type=\"error\"/>\n"
         "    <allow receive_type=\"signal\"/>\n"
         "    <allow send_destination=\"org.freedesktop.DBus\"/>\n"
         "  </policy>\n"
         "  <include>" +
         included + "</include>\n";
}

// Puts a copy of /etc/group with the groups "velt" and "velt-admin" (at
// free ids) over /etc/group, in a mount namespace of the calling thread and
// the processes it starts. Gives their ids, or the reason it cannot.
struct TestGroups {
  gid_t velt = 0;
  gid_t admin = 0;
  std::string error;
};
TestGroups MountTestGroups(const std::string& copy) {
  TestGroups out;
  std::string kept;
  std::set<gid_t> used;
  std::istringstream lines(ReadFileIfExists("/etc/group").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(':'));
    if (name == "velt" || name == "velt-admin") continue;
    size_t at = line.find(':');
    at = at == std::string::npos ? at : line.find(':', at + 1);
    if (at != std::string::npos) used.insert(static_cast<gid_t>(std::atol(line.c_str() + at + 1)));
    kept += line + "\n";
  }
  gid_t next = 61000;
  while (used.count(next)) ++next;
  out.velt = next++;
  while (used.count(next)) ++next;
  out.admin = next;
  kept += "velt:x:" + std::to_string(out.velt) + ":\n";
  kept += "velt-admin:x:" + std::to_string(out.admin) + ":\n";
  WriteFileAtomically(copy, kept);
  ::chmod(copy.c_str(), 0644);
  if (::unshare(CLONE_NEWNS) != 0)
    out.error = std::string("no mount namespace: ") + std::strerror(errno);
  else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    out.error = std::string("cannot make the mounts private: ") + std::strerror(errno);
  else if (::mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
    out.error = std::string("cannot bind a copy over /etc/group: ") + std::strerror(errno);
  return out;
}

class BusPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: switching to another account needs root";
    groups_ = MountTestGroups(dir_ / "group");
    if (!groups_.error.empty()) GTEST_SKIP() << "SKIPPED: " << groups_.error;
    mounted_ = true;
    // The other account must reach the bus socket.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    const std::map<std::string, std::string> env = {{"VELT_HOME", home_.path()},
                                                    {"VELT_UNIT_DIR", dir_ / "units"},
                                                    {"VELT_DBUS_POLICY_DIR", dir_ / "dbus"},
                                                    {"VELT_REGISTRY", dir_ / "registry"}};
    ChildProcess install(DELIVERYSVC_PATH, {"/INSTALL"}, env);
    ASSERT_EQ(install.ExitCode(), 0);
    const std::string policy = dir_ / "dbus/org.velt.DeliveryService.conf";
    ASSERT_TRUE(ReadFileIfExists(policy)) << "no policy file at " << policy;
    bus_ = std::make_unique<testing::PrivateBus>(dir_ / "bus", SystemPolicy(policy));
    ASSERT_EQ(::chmod((dir_ / "bus").c_str(), 0711), 0);

    // No node listens where the service would connect: an attempt is refused.
    home_.WriteDs3({{"Connection", "NodeDNSName", ""},
                    {"Connection", "NodeAddr", "127.0.0.1"},
                    {"Connection", "NodePort", "1"}});
    service_ = testing::StartServiceOnBus(
        DELIVERYSVC_PATH, home_.path(), dir_ / "registry", *bus_,
        {{"VELT_UNIT_DIR", dir_ / "units"}, {"VELT_DBUS_POLICY_DIR", dir_ / "dbus"}});
  }
  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->ExitCode(), 0);
    }
    bus_.reset();
    if (mounted_) ::umount2("/etc/group", MNT_DETACH);
  }

  // veltctl `args` as the account nobody in the groups `gid` (none when 0);
  // its output and exit status.
  int VeltctlAs(gid_t gid, const std::string& args, std::string* output) {
    const std::string out = dir_ / "veltctl.out";
    const std::string command =
        "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
        (gid != 0 ? " --groups=" + std::to_string(gid) : std::string(" --clear-groups")) + " " +
        VELTCTL_PATH + " --bus " + bus_->address() + " " + args + " >'" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    *output = ReadFileIfExists(out).value_or("");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs `body` in a child process as the account nobody in the group `gid`
  // and gives what it returns, or "no child" when it did not run. The test
  // process holds no bus connection (no thread), so the child may use the
  // client library after the fork.
  std::string AsNobody(gid_t gid, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string said = "cannot become nobody";
      const gid_t groups[] = {gid};
      if (::setgroups(1, groups) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
          ::setresuid(kNobody, kNobody, kNobody) == 0) {
        try {
          said = body();
        } catch (const std::exception& e) {
          said = std::string("failed: ") + e.what();
        }
      }
      (void)!::write(fds[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "no child";
    return said;
  }

  // busctl's CreateInstance as `uid` (0 = as root); its output and status.
  int CreateInstanceAs(uid_t uid, std::string* output) {
    const std::string out = dir_ / ("busctl." + std::to_string(uid) + ".out");
    std::string command;
    if (uid != 0)
      command = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                " --clear-groups ";
    command += "busctl --address=" + bus_->address() +
               " call org.velt.DeliveryService /org/velt/DeliveryService "
               "org.velt.DeliveryService CreateInstance s '" +
               kDeliveryClsid + "' >'" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    *output = ReadFileIfExists(out).value_or("");
    return status;
  }

  testing::TempDir dir_;
  TestGroups groups_;
  bool mounted_ = false;
  testing::TestHome home_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<ChildProcess> service_;
};

// Two applications of different users want the same names: while the first
// holds them, the second is refused; once it has left, the names are free.
TEST_F(BusPolicyTest, NamesInUseCannotBeTakenByAnotherUser) {
  const std::string inbox = dir_ / "inbox";
  MakeDirectories(inbox);
  ASSERT_EQ(::chmod(inbox.c_str(), 0777), 0);
  // Root's application holds (AppX, 1) while it waits for a message.
  ChildProcess owner(VELTCTL_PATH,
                     {"--bus", bus_->address(), "receive", "--app", "AppX", "--instance", "1",
                      "--wait", "120", "--count", "1", "--out", inbox});
  std::string output;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        VeltctlAs(groups_.velt, "--json status", &output);
        return output.find("\"clients\":1") != std::string::npos;
      },
      30s))
      << output;

  const std::string take = "receive --app AppX --instance 1 --wait 0 --out " + inbox;
  EXPECT_EQ(VeltctlAs(groups_.velt, take, &output), 1) << output;
  EXPECT_NE(output.find("зарегистрированы приложением другого пользователя"), std::string::npos)
      << output;

  owner.Signal(SIGTERM);
  owner.Wait();
  // The service lets the names go when the owner's connection leaves the bus.
  EXPECT_TRUE(testing::WaitUntil([&] { return VeltctlAs(groups_.velt, take, &output) == 0; }, 30s))
      << output;
}

// The delivery object's InitConnection and DeInitConnection steer the
// service as the options control's Connect and Disconnect do: named, the bus
// refuses them; late-bound, the service does.
TEST_F(BusPolicyTest, OnlyTheAdministratorsGroupMayOpenOrCloseTheConnectionOfAnApplication) {
  struct Case {
    const char* who;
    gid_t gid;
    bool late_bound;
    bool allowed;
  } cases[] = {
      {"velt", groups_.velt, false, false},
      {"velt", groups_.velt, true, false},
      {"velt-admin", groups_.admin, false, true},
      {"velt-admin", groups_.admin, true, true},
  };
  const std::string address = bus_->address();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + (c.late_bound ? ", late-bound" : ", named"));
    for (const char* member : {"InitConnection", "DeInitConnection"}) {
      SCOPED_TRACE(member);
      const std::string said = AsNobody(c.gid, [&]() -> std::string {
        auto bus = client::Connection::OpenAt(address);
        client::DeliverySubSystem3 ds(bus);
        const bool init = std::string(member) == "InitConnection";
        try {
          if (c.late_bound)
            ds.Invoke(init ? 3 : 4, init ? std::vector<sdbus::Variant>{}
                                         : std::vector<sdbus::Variant>{sdbus::Variant(0)});
          else if (init)
            ds.InitConnection();
          else
            ds.DeInitConnection(0);
        } catch (const client::ServiceError& e) {
          char code[16];
          std::snprintf(code, sizeof code, "0x%08X: ", static_cast<uint32_t>(e.hresult()));
          return code + std::string(e.what());
        }
        return "done";
      });
      const bool refused =
          said.find("ccess") != std::string::npos || said.find("velt-admin") != std::string::npos;
      EXPECT_EQ(refused, !c.allowed) << said;
      EXPECT_EQ(said.find("failed:"), std::string::npos) << said;
      // Allowed, InitConnection answers when the attempt has ended: no node
      // listens, and the caller hears it with the system's text.
      if (c.allowed) {
        EXPECT_EQ(said, std::string(member) == "InitConnection"
                            ? "0x8000FFFF: cannot connect to node 127.0.0.1:1: Connection refused"
                            : "done");
      }
    }
  }
}

// The crypto object's members that use the private key or change trust are
// for administrators: named, the bus refuses them; late-bound, the service
// does. The others stay open to "velt". Past the rights, this service has no
// keys: a member that reaches its work answers that crypto is not ready.
TEST_F(BusPolicyTest, OnlyTheAdministratorsGroupMayUseTheKeysOrChangeTrust) {
  using Crypto = client::ExCryptoUsage;
  const std::vector<uint8_t> bytes = {1, 2, 3};
  struct Member {
    const char* name;
    int32_t dispid;
    std::vector<sdbus::Variant> args;  // for Invoke
    std::function<void(Crypto&)> named;
    bool protected_member;
  };
  const sdbus::Variant b(bytes);
  const sdbus::Variant name(std::string("C=KZ;O=X;CN=Y"));
  const std::vector<Member> members = {
      {"SignDataBin", 1, {b}, [&](Crypto& c) { c.SignDataBin(bytes); }, true},
      {"decryptDataBin", 4, {b}, [&](Crypto& c) { c.decryptDataBin(bytes); }, true},
      {"setAuthentic", 6, {}, [](Crypto& c) { c.setAuthentic(); }, true},
      {"DoneAuthentic", 7, {b}, [&](Crypto& c) { c.DoneAuthentic(bytes); }, true},
      {"AddCRLOffline", 13, {b}, [&](Crypto& c) { c.AddCRLOffline(bytes); }, true},
      {"AddCertOffline", 14, {b}, [&](Crypto& c) { c.AddCertOffline(bytes); }, true},
      {"doneResponce", 15, {b}, [&](Crypto& c) { c.doneResponce(bytes); }, true},
      {"createCertRequest",
       16,
       {name},
       [](Crypto& c) { c.createCertRequest("C=KZ;O=X;CN=Y"); },
       true},
      {"createCRLRequest",
       17,
       {name},
       [](Crypto& c) { c.createCRLRequest("C=KZ;O=X;CN=Y"); },
       true},
      {"makeChangeCert", 18, {}, [](Crypto& c) { c.makeChangeCert(); }, true},
      {"VerifySignDataBin", 2, {b}, [&](Crypto& c) { c.VerifySignDataBin(bytes); }, false},
      {"cryptDataBin",
       3,
       {b, name},
       [&](Crypto& c) { c.cryptDataBin(bytes, "C=KZ;O=X;CN=Y"); },
       false},
      {"GetCertInfo", 10, {name}, [](Crypto& c) { c.GetCertInfo("C=KZ;O=X;CN=Y"); }, false},
  };
  struct Who {
    const char* name;
    gid_t gid;
    bool admin;
  } whos[] = {{"velt", groups_.velt, false}, {"velt-admin", groups_.admin, true}};
  const std::string address = bus_->address();
  for (const Who& who : whos) {
    for (bool late_bound : {false, true}) {
      SCOPED_TRACE(std::string(who.name) + (late_bound ? ", late-bound" : ", named"));
      // One child per account and way: every member, one line each.
      const std::string said = AsNobody(who.gid, [&]() -> std::string {
        auto bus = client::Connection::OpenAt(address);
        Crypto crypto(bus);
        std::string lines;
        for (const Member& m : members) {
          lines += std::string(m.name) + ": ";
          try {
            if (late_bound)
              crypto.Invoke(m.dispid, m.args);
            else
              m.named(crypto);
            lines += "done\n";
          } catch (const client::ServiceError& e) {
            lines += std::string(e.what()) + "\n";
          }
        }
        return lines;
      });
      for (const Member& m : members) {
        SCOPED_TRACE(m.name);
        // Whole lines: "cryptDataBin" is inside "decryptDataBin".
        const std::string lines = "\n" + said;
        const size_t at = lines.find("\n" + std::string(m.name) + ": ");
        ASSERT_NE(at, std::string::npos) << said;
        const std::string line = lines.substr(at + 1, lines.find('\n', at + 1) - at - 1);
        const bool refused = !who.admin && m.protected_member;
        if (refused) {
          // The bus names the policy; the service names the group.
          EXPECT_NE(line.find(late_bound ? "velt-admin" : "ccess"), std::string::npos) << line;
        } else if (m.dispid >= 15 && m.dispid <= 18) {
          EXPECT_NE(line.find("недоступны"), std::string::npos) << line;
        } else {
          EXPECT_NE(line.find("Криптография не готова к работе"), std::string::npos) << line;
        }
      }
    }
  }
}

TEST_F(BusPolicyTest, OnlyRootAndTheServiceGroupMayCallTheService) {
  if (std::system("command -v busctl >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "SKIPPED: busctl is not installed";
  std::string output;
  EXPECT_EQ(CreateInstanceAs(0, &output), 0) << output;
  EXPECT_NE(output.find("/org/velt/DeliveryService/objects/"), std::string::npos) << output;

  EXPECT_NE(CreateInstanceAs(kNobody, &output), 0) << output;
  EXPECT_NE(output.find("ccess denied"), std::string::npos) << output;
}

TEST_F(BusPolicyTest, OnlyTheAdministratorsGroupMaySteerTheService) {
  struct Case {
    const char* who;
    gid_t gid;
    const char* args;
    int exit_code;
    const char* says;  // in the output when refused
  } cases[] = {
      {"velt", groups_.velt, "status", 0, ""},
      {"velt", groups_.velt, "connect", 1, "ccess"},                   // the bus refuses
      {"velt", groups_.velt, "config set DSPort 1", 1, "velt-admin"},  // the service refuses
      // Logs are read by GetLog, and followed by GetLogFrom: both for administrators.
      {"velt", groups_.velt, "log system", 1, "ccess"},
      {"velt", groups_.velt, "log --follow system", 1, "ccess"},
      {"velt-admin", groups_.admin, "status", 0, ""},
      // Past the rights, the attempt fails: no node listens.
      {"velt-admin", groups_.admin, "connect", 1, "Connection refused"},
      {"velt-admin", groups_.admin, "config set DSPort 1", 0, ""},
      {"velt-admin", groups_.admin, "log system", 0, ""},
      {"neither", 0, "status", 1, "ccess"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + ": " + c.args);
    std::string output;
    EXPECT_EQ(VeltctlAs(c.gid, c.args, &output), c.exit_code) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace velt
