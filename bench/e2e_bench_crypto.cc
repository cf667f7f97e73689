// Delivery with crypto beside the same delivery without, in one run of
// e2e_bench: a veltnode and two deliverysvc services, each on a private
// dbus-daemon, and this process playing application AppA of client A and
// AppB of client B through libveltclient.
//
//   Crypto/<size>/<n>/<keys>  AppA puts n messages for AppB back to back
//                             (PutMessageBin, delivery confirmation asked),
//                             AppB takes every one (GetMessageBin) and AppA
//                             every confirmation; timed from the first put to
//                             the last confirmation taken: msgs_per_s,
//                             MB_per_s of body. keys=0: no key folders, plain
//                             bodies and confirmations. keys=1: the node and
//                             both services start with key folders of a test
//                             PKI (veltca), the bodies are Crypted (encrypted
//                             for B on A's put, decrypted on B's get) and the
//                             confirmations come back signed; vs_plain is its
//                             msgs_per_s over that of keys=0 of the same size
//                             measured just before it in the same run.
//                             put_ms, take_ms, notes_ms: the puts, then
//                             AppB's takes, then AppA's confirmations, per
//                             message.
//
// Each case starts its programs in a fresh temporary folder and stops them
// at its end; the bodies and the signed flag of the confirmations are
// checked after the timed part.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/velt_client.h"
#include "testing/child_process.h"
#include "testing/crypto_world.h"
#include "testing/directory.h"
#include "testing/node_runner.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using client::Connection;
using client::DeliverySubSystem3;
using client::Message;
using testing::CryptoWorld;

const std::string kNameA = CryptoWorld::Name("CLIENT_A");
const std::string kNameB = CryptoWorld::Name("CLIENT_B");
const std::string kNodeName = CryptoWorld::Name("NODE");
constexpr int32_t kNotifyDelivered = 2;

// One test PKI for every keyed case: veltca takes seconds.
const CryptoWorld& World() {
  static const CryptoWorld world;
  return world;
}

// An application on its service's bus, counting the OnNewMessage events.
class App {
 public:
  App(const std::string& bus_address, const std::string& name)
      : bus_(Connection::OpenAt(bus_address)), ds_(bus_) {
    ds_.AppRegistration(name, "1");
    DeliverySubSystem3::Events events;
    events.on_new_message = [this](int32_t) {
      std::lock_guard lock(mu_);
      ++events_;
      arrived_.notify_all();
    };
    ds_.Advise(std::move(events));
  }
  DeliverySubSystem3& ds() { return ds_; }
  std::shared_ptr<Connection> bus() { return bus_; }

  // The next message of the inbox; throws when none comes within `limit`.
  Message Take(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (ds_.InBoxMessages() > 0) return ds_.GetMessageBin();
      std::unique_lock lock(mu_);
      if (!arrived_.wait_until(lock, std::min(deadline, Clock::now() + 100ms),
                               [&] { return events_ > 0; }) &&
          Clock::now() >= deadline)
        throw std::runtime_error("no message arrived in time");
      events_ = 0;
    }
  }

 private:
  std::shared_ptr<Connection> bus_;
  DeliverySubSystem3 ds_;
  std::mutex mu_;
  std::condition_variable arrived_;
  int events_ = 0;  // Guarded by mu_.
};

// The node and both services, with key folders or without; stopped at the end.
class Installation {
 public:
  explicit Installation(bool keys) : keys_(keys) {
    std::vector<std::string> node_options;
    if (keys) {
      World().MakeKeyFolder("NODE", dir_ / "keys-NODE");
      node_options = {"--keys", dir_ / "keys-NODE"};
    }
    testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_, node_options);
    node_ = std::move(node.process);
    service_a_ = StartService("CLIENT_A", kNameA, node.port, bus_a_);
    service_b_ = StartService("CLIENT_B", kNameB, node.port, bus_b_);
    a_ = std::make_unique<App>(bus_a_->address(), "AppA");
    b_ = std::make_unique<App>(bus_b_->address(), "AppB");
  }
  ~Installation() {
    a_.reset();
    b_.reset();
    for (auto* p : {service_a_.get(), service_b_.get(), node_.get()})
      if (p) p->Signal(SIGTERM);
    for (auto* p : {service_a_.get(), service_b_.get(), node_.get()})
      if (p) p->Wait(20s);
  }

  // Puts `body` from AppA to AppB with a confirmation asked (Crypted with
  // keys); its identifier.
  std::string Put(const std::vector<uint8_t>& body) {
    Message m(a_->bus());
    m.SetSender({kNameA, "AppA", "1"});
    m.SetRecipient({kNameB, "AppB", "1"});
    m.SetDocVer("1");
    m.SetDocType("bench");
    m.SetDocID("1");
    m.SetShouldNotify(kNotifyDelivered);
    if (keys_) m.SetCrypted(true);
    m.SetMsgData(body);
    const std::string id = m.MsgUUID();
    a_->ds().PutMessageBin(m);
    return id;
  }
  App& a() { return *a_; }
  App& b() { return *b_; }

 private:
  std::unique_ptr<testing::ChildProcess> StartService(const std::string& who,
                                                      const std::string& name, int port,
                                                      std::unique_ptr<testing::PrivateBus>& bus) {
    testing::TestHome& home = who == "CLIENT_A" ? home_a_ : home_b_;
    std::vector<testing::IniKey> ds3 = testing::NodeConnectionKeys(name, port);
    ds3.push_back({"Connection", "NodeName", kNodeName});
    if (keys_) {
      World().MakeKeyFolder(who, home / "keys");
      ds3.push_back({"Cryptography", "KeysPath", home / "keys/"});
    }
    home.WriteDs3(ds3);
    bus = std::make_unique<testing::PrivateBus>(dir_ / ("bus-" + who));
    auto service =
        testing::StartServiceOnBus(DELIVERYSVC_PATH, home.path(), dir_ / "registry", *bus);
    if (!testing::WaitForText(home / "Logs/comm", "Режим ожидания сообщений", 60s))
      throw std::runtime_error("the service of " + who + " did not reach the node");
    return service;
  }

  bool keys_;
  testing::TempDir dir_;
  testing::TestHome home_a_, home_b_;
  std::unique_ptr<testing::ChildProcess> node_;
  std::unique_ptr<testing::PrivateBus> bus_a_, bus_b_;
  std::unique_ptr<testing::ChildProcess> service_a_, service_b_;
  std::unique_ptr<App> a_, b_;
};

std::vector<uint8_t> Body(size_t size, uint32_t seed) {
  std::vector<uint8_t> body(size);
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>((i + seed) * 2654435761u >> 13);
  return body;
}

// msgs_per_s of the plain case of each size, for the keyed case after it.
std::map<size_t, double>& PlainRates() {
  static std::map<size_t, double> rates;
  return rates;
}

// Args: body size, messages, keys (0 or 1).
void BM_Crypto(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  const bool keys = state.range(2) != 0;
  for (auto _ : state) {
    try {
      Installation installation(keys);
      // A first message and its confirmation (not counted) open every queue.
      installation.Put(Body(16, 0));
      installation.b().Take(120s);
      installation.a().Take(120s);

      std::vector<std::vector<uint8_t>> bodies;
      for (int i = 0; i < count; ++i) bodies.push_back(Body(size, static_cast<uint32_t>(i + 1)));
      std::map<std::string, const std::vector<uint8_t>*> sent;
      std::vector<std::pair<std::string, std::vector<uint8_t>>> got;
      std::vector<bool> signed_notes;
      const auto start = Clock::now();
      for (const auto& body : bodies) sent[installation.Put(body)] = &body;
      const auto put = Clock::now();
      for (int i = 0; i < count; ++i) {
        Message m = installation.b().Take(600s);
        got.emplace_back(m.MsgUUID(), m.GetMsgData());
      }
      const auto taken = Clock::now();
      for (int i = 0; i < count; ++i) signed_notes.push_back(installation.a().Take(600s).Signed());
      const auto end = Clock::now();
      const double seconds = std::chrono::duration<double>(end - start).count();
      auto ms_each = [&](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count() / count;
      };
      // Where the time went, per message: the puts (A's service stores and
      // encrypts before it answers), AppB's takes once the puts were done
      // (arrival and decryption), AppA's confirmations after that.
      state.counters["put_ms"] = ms_each(start, put);
      state.counters["take_ms"] = ms_each(put, taken);
      state.counters["notes_ms"] = ms_each(taken, end);

      for (const auto& [id, body] : got) {
        auto it = sent.find(id);
        if (it == sent.end() || *it->second != body)
          throw std::runtime_error("message " + id + " arrived with another body");
      }
      for (bool s : signed_notes)
        if (s != keys) throw std::runtime_error("a confirmation's signed flag is wrong");

      state.SetIterationTime(seconds);
      const double rate = count / seconds;
      state.counters["msgs_per_s"] = rate;
      state.counters["MB_per_s"] = rate * static_cast<double>(size) / 1e6;
      if (!keys) {
        PlainRates()[size] = rate;
      } else if (auto plain = PlainRates().find(size); plain != PlainRates().end()) {
        state.counters["vs_plain"] = rate / plain->second;
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}
BENCHMARK(BM_Crypto)
    ->ArgNames({"size", "n", "keys"})
    ->Args({1 << 10, 200, 0})
    ->Args({1 << 10, 200, 1})
    ->Args({1 << 20, 20, 0})
    ->Args({1 << 20, 20, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velt
