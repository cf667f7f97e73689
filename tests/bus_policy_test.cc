// The bus policy /INSTALL writes, under a system-style bus: a caller that is
// neither root nor in the group "velt" is refused by the bus itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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

class BusPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: switching to another account needs root";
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

    std::map<std::string, std::string> run_env = env;
    run_env["VELT_BUS_ADDRESS"] = bus_->address();
    service_ =
        std::make_unique<ChildProcess>(DELIVERYSVC_PATH, std::vector<std::string>{}, run_env);
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          try {
            client::Connection::OpenAt(bus_->address());
            return true;
          } catch (const client::ServiceError&) {
            return false;
          }
        },
        30s))
        << "the service did not come onto the bus";
  }
  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->ExitCode(), 0);
    }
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
  testing::TestHome home_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<ChildProcess> service_;
};

TEST_F(BusPolicyTest, OnlyRootAndTheServiceGroupMayCallTheService) {
  if (std::system("command -v busctl >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "SKIPPED: busctl is not installed";
  std::string output;
  EXPECT_EQ(CreateInstanceAs(0, &output), 0) << output;
  EXPECT_NE(output.find("/org/velt/DeliveryService/objects/"), std::string::npos) << output;

  EXPECT_NE(CreateInstanceAs(kNobody, &output), 0) << output;
  EXPECT_NE(output.find("ccess denied"), std::string::npos) << output;
}

}  // namespace
}  // namespace velt
