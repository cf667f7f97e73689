#include "testing/private_bus.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>

#include "platform/files.h"
#include "testing/wait.h"

namespace velt::testing {

PrivateBus::PrivateBus(const std::string& dir, const std::string& policy) {
  MakeDirectories(dir);
  const std::string socket = JoinPath(dir, "bus");
  address_ = "unix:path=" + socket;
  const std::string open_policy =
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n";
  const std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>velt-test</type>\n"
      "  <listen>" +
      address_ +
      "</listen>\n"
      "  <auth>EXTERNAL</auth>\n" +
      (policy.empty() ? open_policy : policy) + "</busconfig>\n";
  const std::string config_path = JoinPath(dir, "bus.conf");
  WriteFileAtomically(config_path, config);
  daemon_ = std::make_unique<ChildProcess>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--nofork", "--nopidfile", "--config-file=" + config_path});
  struct stat st;
  if (!WaitUntil([&] { return ::stat(socket.c_str(), &st) == 0; }, std::chrono::seconds(20)))
    throw std::runtime_error("dbus-daemon did not come up in " + dir);
}

PrivateBus::~PrivateBus() {
  daemon_->Signal(SIGTERM);
  daemon_->Wait();
}

}  // namespace velt::testing
