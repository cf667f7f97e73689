/*
 * Runs a private dbus-daemon whose only listen address is a socket in the given directory. The
 * constructor writes the configuration, starts the daemon and blocks until that socket accepts a
 * connection. WaitForName and StartServiceOnBus connect to the same address to poll until a name
 * gains an owner, and the destructor terminates the daemon and waits for it.
 */
#include "testing/private_bus.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/files.h"
#include "platform/unique_fd.h"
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
  // A non-empty policy replaces the open default policy entirely rather than being added to it;
  // authentication is limited to EXTERNAL.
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
  // The socket file appears at bind(), a moment before the daemon listens:
  // up means a connection is accepted.
  auto accepts = [&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path too long for sun_path with its terminator can never be connected to, so the wait runs
    // out and the constructor throws; address{} zeroed the rest, which supplies the terminator.
    if (socket.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket.c_str(), socket.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd &&
           ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  if (!WaitUntil(accepts, std::chrono::seconds(20)))
    throw std::runtime_error("dbus-daemon did not come up in " + dir);
}

PrivateBus::~PrivateBus() {
  daemon_->Signal(SIGTERM);
  daemon_->Wait();
}

bool PrivateBus::WaitForName(const std::string& name, std::chrono::milliseconds timeout) const {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  // Connects as a bus client straight to the private address; any failure while setting up makes
  // the result false without polling.
  bool ok = sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
            sd_bus_start(bus) >= 0;
  ok = ok && WaitUntil(
                 [&] {
                   sd_bus_message* reply = nullptr;
                   // Each poll asks the bus daemon whether the name has an owner. A failed call
                   // leaves has at 0, so polling goes on until the time-out.
                   const int r = sd_bus_call_method(
                       bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "NameHasOwner", nullptr, &reply, "s", name.c_str());
                   int has = 0;
                   if (r >= 0) sd_bus_message_read(reply, "b", &has);
                   sd_bus_message_unref(reply);
                   return has != 0;
                 },
                 timeout);
  sd_bus_flush_close_unref(bus);
  return ok;
}

std::unique_ptr<ChildProcess> StartServiceOnBus(const std::string& program, const std::string& home,
                                                const std::string& registry, const PrivateBus& bus,
                                                std::map<std::string, std::string> env) {
  env["VELT_HOME"] = home;
  env["VELT_REGISTRY"] = registry;
  env["VELT_BUS_ADDRESS"] = bus.address();
  auto service = std::make_unique<ChildProcess>(program, std::vector<std::string>{}, env);
  // Uses the default 30 second wait; on failure the exception destroys the freshly created child.
  if (!bus.WaitForName("org.velt.DeliveryService"))
    throw std::runtime_error("the service of " + home + " did not come onto its bus");
  return service;
}

}  // namespace velt::testing
