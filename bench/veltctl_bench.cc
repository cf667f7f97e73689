// How long an operator waits for `veltctl status`: from the start of the
// process to its exit, against a deliverysvc on a private dbus-daemon (no
// node: the service answers offline). The peer in the same run is busctl
// making one call to the bus itself, the least a D-Bus command line costs.
//
//   VeltctlStatus   veltctl --bus ADDRESS status (about 20 calls)
//   BusctlPeer      busctl --address=ADDRESS call ... GetId (one call)
#include <benchmark/benchmark.h>
#include <signal.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/velt_client.h"
#include "testing/child_process.h"
#include "testing/node_runner.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

class Setup {
 public:
  static Setup& Get() {
    // Destroyed at exit, which stops the programs it started.
    static Setup setup;
    return setup;
  }
  const std::string& address() const { return bus_->address(); }
  std::string dir() const { return dir_.path(); }

 private:
  Setup() {
    home_.WriteDs3(testing::NodeConnectionKeys("C=KZ;O=BENCH;CN=CTL", 1));  // no node
    bus_ = std::make_unique<testing::PrivateBus>(dir_ / "bus");
    service_ = testing::StartServiceOnBus(DELIVERYSVC_PATH, home_.path(), dir_ / "registry", *bus_);
  }

  testing::TempDir dir_;
  testing::TestHome home_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<testing::ChildProcess> service_;
};

void Run(benchmark::State& state, const std::string& program, std::vector<std::string> args) {
  Setup& s = Setup::Get();
  for (auto _ : state) {
    testing::ChildProcess p(program, args, {}, s.dir() + "/out.txt");
    if (p.ExitCode(30s) != 0) state.SkipWithError((program + " failed").c_str());
  }
}

void BM_VeltctlStatus(benchmark::State& state) {
  Run(state, VELTCTL_PATH, {"--bus", Setup::Get().address(), "status"});
}
BENCHMARK(BM_VeltctlStatus)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BusctlPeer(benchmark::State& state) {
  Run(state, "/usr/bin/busctl",
      {"--address=" + Setup::Get().address(), "call", "org.freedesktop.DBus",
       "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"});
}
BENCHMARK(BM_BusctlPeer)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velt

BENCHMARK_MAIN();
