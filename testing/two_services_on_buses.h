// A fixture of two clients on two machines: a veltnode, and for each client
// a private dbus-daemon and a deliverysvc connected to the node, as
// applications find them.
#ifndef VELT_TESTING_TWO_SERVICES_ON_BUSES_H_
#define VELT_TESTING_TWO_SERVICES_ON_BUSES_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "testing/child_process.h"
#include "testing/directory.h"
#include "testing/node_runner.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"

namespace velt::testing {

class TwoServicesOnBuses : public ::testing::Test {
 protected:
  // The programs to run and the client names of A and B.
  TwoServicesOnBuses(std::string node_program, std::string service_program, std::string name_a,
                     std::string name_b)
      : node_program_(std::move(node_program)),
        service_program_(std::move(service_program)),
        name_a_(std::move(name_a)),
        name_b_(std::move(name_b)) {}

  void SetUp() override {
    StartedNode node = StartNode(node_program_, dir_, {}, "127.0.0.1:0");
    node_ = std::move(node.process);
    ASSERT_NE(node.port, 0);
    home_a_.WriteDs3(NodeConnectionKeys(name_a_, node.port));
    home_b_.WriteDs3(NodeConnectionKeys(name_b_, node.port));
    bus_a_ = std::make_unique<PrivateBus>(dir_ / "bus_a");
    bus_b_ = std::make_unique<PrivateBus>(dir_ / "bus_b");
    service_a_ = StartService(home_a_, *bus_a_);
    service_b_ = StartService(home_b_, *bus_b_);
  }
  // The services end in order (SIGTERM, exit code 0).
  void TearDown() override {
    for (auto* p : {service_a_.get(), service_b_.get()})
      if (p) p->Signal(SIGTERM);
    for (auto* p : {service_a_.get(), service_b_.get()})
      if (p) {
        EXPECT_EQ(p->ExitCode(), 0);
      }
  }

  // Starts the service of `home` on `bus`; returns once it is on the bus
  // and has reached the node.
  std::unique_ptr<ChildProcess> StartService(const TempDir& home, const PrivateBus& bus) {
    auto service = StartServiceOnBus(service_program_, home.path(), dir_ / "registry", bus);
    EXPECT_TRUE(
        WaitForText(home / "Logs/comm", "Режим ожидания сообщений", std::chrono::seconds(30)))
        << "the service did not reach the node";
    return service;
  }

  TempDir dir_;
  TestHome home_a_, home_b_;
  std::unique_ptr<ChildProcess> node_;
  std::unique_ptr<PrivateBus> bus_a_, bus_b_;
  std::unique_ptr<ChildProcess> service_a_, service_b_;

 private:
  std::string node_program_, service_program_, name_a_, name_b_;
};

}  // namespace velt::testing

#endif  // VELT_TESTING_TWO_SERVICES_ON_BUSES_H_
