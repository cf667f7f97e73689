// Delivery from application A to application B through real processes: a
// veltnode and two deliverysvc services (two homes, two DS names,
// AutoConnect=1), set up as the end-to-end test and the demo do. This
// process plays both applications: it commits messages into A's outgoing
// queue "oAppA_1" through the storage library, as an application does, and
// watches B's incoming queue "iAppB_1" with inotify (a commit renames the
// finished file into the queue directory).
//
//   Latency/<size>/<n>    n single messages, one at a time with the services
//                         idle in between: from the return of Commit in
//                         "oAppA_1" to the file appearing in "iAppB_1";
//                         p50_ms, p90_ms, min_ms, max_ms (the reported time
//                         is the median); commit_ms is the median time of
//                         PutMessage + Commit themselves;
//   Throughput/<size>/<n> n messages committed back to back: from the first
//                         commit to the last arrival (the reported time,
//                         total_s); msgs_per_s and MB_per_s of body
//                         (MB = 10^6 bytes); commit_s is how long the
//                         commits alone took (they overlap the delivery).
//
// On the way, the same inotify instance watches the intermediate steps:
// the message appearing in A's "OutQueue" (A's outgoing translator moved
// it), leaving it (the node confirmed it whole) and appearing in B's
// "InQueue" (B's session received it). Latency reports the medians of
// outqueue_ms, node_ack_ms and inqueue_ms from the commit; Throughput the
// moments the last message passed them (last_*_ms, from the first commit),
// so a slow stage shows up without reading the logs. After the timed part
// every body is read back from "iAppB_1" and compared.
//
// Every case starts its own node and services in a fresh temporary folder
// and stops them at its end. E2E_BENCH_KEEP=<dir> copies the folder (with
// the services' logs) to <dir>/<case> before it is removed.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/com_ptr.h"
#include "platform/files.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"
#include "storage/storage_interfaces.h"
#include "testing/child_process.h"
#include "testing/directory.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

const std::string kNameA = "C=KZ;O=BENCH;CN=CLIENT_A";
const std::string kNameB = "C=KZ;O=BENCH;CN=CLIENT_B";
constexpr char kSendQueue[] = "oAppA_1";
constexpr char kReceiveQueue[] = "iAppB_1";

void Check(HRESULT hr, const std::string& what) {
  if (hr != S_OK) throw std::runtime_error(what + " failed with " + std::to_string(hr));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<uint8_t> RandomBody(size_t size, uint64_t seed) {
  std::vector<uint8_t> body(size);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word = rng();
    std::memcpy(body.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return body;
}

// The points of a message's way that the watcher sees, in order.
enum Stage : int { kInOutQueue, kLeftOutQueue, kInInQueue, kDelivered, kStages };
constexpr std::array<const char*, kStages> kStageNames = {"outqueue_ms", "node_ack_ms",
                                                          "inqueue_ms", "delivered_ms"};

// Times at which message files appear in (or leave) the watched queue
// directories, recorded by a thread of its own reading one inotify
// descriptor. The identifier is the file name up to its first ".";
// hidden (temporary) files are ignored.
class QueueWatcher {
 public:
  QueueWatcher() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
  }
  ~QueueWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  // Records `stage` for files renamed into `dir` (`on_delete`: removed from it).
  void Watch(const std::string& dir, Stage stage, bool on_delete = false) {
    int wd =
        ::inotify_add_watch(fd_, dir.c_str(), (on_delete ? IN_DELETE : IN_MOVED_TO) | IN_MASK_ADD);
    if (wd < 0) throw std::runtime_error("cannot watch " + dir + ": " + std::strerror(errno));
    std::lock_guard lock(mu_);
    watches_[wd].push_back({stage, on_delete});
  }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  // When `id` reached `stage`; nullopt when not (yet).
  std::optional<Clock::time_point> At(const std::string& id, Stage stage) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(id);
    if (it == seen_.end() || !it->second[stage]) return std::nullopt;
    return it->second[stage];
  }
  // Waits until all of `ids` are delivered; throws after `limit`.
  void WaitDelivered(const std::vector<std::string>& ids, Clock::duration limit) {
    std::unique_lock lock(mu_);
    auto all = [&] {
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        auto it = seen_.find(id);
        return it != seen_.end() && it->second[kDelivered].has_value();
      });
    };
    if (!changed_.wait_for(lock, limit, all)) {
      size_t have = std::count_if(ids.begin(), ids.end(), [&](const std::string& id) {
        auto it = seen_.find(id);
        return it != seen_.end() && it->second[kDelivered].has_value();
      });
      throw std::runtime_error("only " + std::to_string(have) + " of " +
                               std::to_string(ids.size()) + " messages arrived in time");
    }
  }

 private:
  struct Target {
    Stage stage;
    bool on_delete;
  };

  void Run() {
    alignas(inotify_event) char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      auto now = Clock::now();
      std::lock_guard lock(mu_);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len == 0 || ev->name[0] == '.') continue;
        std::string name(ev->name);
        std::string id = name.substr(0, name.find('.'));
        for (const Target& t : watches_[ev->wd]) {
          if (((ev->mask & IN_DELETE) != 0) != t.on_delete) continue;
          auto& when = seen_[id][t.stage];
          if (!when) when = now;
        }
      }
      changed_.notify_all();
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int, std::vector<Target>> watches_;
  std::map<std::string, std::array<std::optional<Clock::time_point>, kStages>> seen_;
};

// The storage of one home, opened anew by each object (as another process
// sees it).
class Storage {
 public:
  Storage(const std::string& home, const std::string& name) {
    ComPtr<IQueueStorageFactory> factory;
    Check(CoCreateInstance(kClsidQueueStorageFactory, &factory, "libmsgstore.so"),
          "CoCreateInstance of the storage factory");
    const StorageParam params[] = {home};
    Check(factory->OpenStorage(0, name, params, storage_.Put()), "OpenStorage " + name);
  }
  // Opens the queue `name`, creating it when missing.
  ComPtr<IMsgQueue> Queue(const std::string& name) {
    ComPtr<IMsgQueue> queue;
    HRESULT hr = storage_->OpenQueue(name, queue.Put());
    if (hr == kStorageNotFound) {
      std::string transaction;
      Check(storage_->CreateQueue(name, &transaction), "CreateQueue " + name);
      Check(storage_->Commit(transaction), "Commit of CreateQueue " + name);
      hr = storage_->OpenQueue(name, queue.Put());
    }
    Check(hr, "OpenQueue " + name);
    return queue;
  }

 private:
  ComPtr<IQueueStorage> storage_;
};

// Application A: commits messages for application B into "oAppA_1".
class Sender {
 public:
  Sender(const std::string& home) : storage_(home, kNameA), queue_(storage_.Queue(kSendQueue)) {}

  // Commits `body`; returns the message's identifier.
  std::string Send(std::span<const uint8_t> body) {
    ComPtr<IVELTMessage> message;
    ComPtr<IVELTMessageAttr> attr;
    Check(queue_->CreateMessage(message.Put()), "CreateMessage");
    Check(message->GetMessageAttr(attr.Put()), "GetMessageAttr");
    Check(attr->SetMsgSender({kNameA, "AppA", "1"}), "SetMsgSender");
    Check(attr->SetMsgRecipient({kNameB, "AppB", "1"}), "SetMsgRecipient");
    std::string id;
    Check(attr->GetMsgUUID(&id), "GetMsgUUID");
    Check(message->SetMessageAttr(attr.get()), "SetMessageAttr");
    Check(message->SetMessageBody(body.data(), static_cast<uint32_t>(body.size())),
          "SetMessageBody");
    std::string transaction;
    Check(queue_->PutMessage(message.get(), &transaction), "PutMessage");
    Check(queue_->Commit(transaction), "Commit of PutMessage");
    return id;
  }

 private:
  Storage storage_;
  ComPtr<IMsgQueue> queue_;
};

// A node and two services in a temporary folder, stopped (SIGTERM) at the end.
class Installation {
 public:
  explicit Installation(const std::string& case_name) : case_name_(case_name) {
    StartNode();
    for (auto [home, name] : {std::pair{home_a_, kNameA}, {home_b_, kNameB}}) {
      MakeDirectories(dir_ / home);
      WriteFileAtomically(dir_ / home + "/DS3.ini",
                          "[Connection]\nDSName=" + name +
                              "\nNodeDNSName=\nNodeAddr=127.0.0.1\nNodePort=" +
                              std::to_string(port_) + "\nAutoConnect=1\n");
    }
    service_a_ = StartService(home_a_);
    service_b_ = StartService(home_b_);
  }
  ~Installation() {
    for (auto* p : {service_a_.get(), service_b_.get(), node_.get()})
      if (p) p->Signal(SIGTERM);
    for (auto* p : {service_a_.get(), service_b_.get(), node_.get()})
      if (p) p->Wait(20s);
    if (const char* keep = std::getenv("E2E_BENCH_KEEP")) {
      std::error_code ec;
      std::string to = std::string(keep) + "/" + case_name_;
      std::filesystem::remove_all(to, ec);
      std::filesystem::create_directories(to, ec);
      std::filesystem::copy(dir_.path(), to, std::filesystem::copy_options::recursive, ec);
    }
  }

  std::string home_a() const { return dir_ / home_a_; }
  std::string home_b() const { return dir_ / home_b_; }
  std::string Queue(const std::string& home, const std::string& name, const std::string& queue) {
    return home + "/" + name + "/" + queue;
  }
  std::string registry() const { return dir_ / "registry"; }

 private:
  void StartNode() {
    node_ = std::make_unique<ChildProcess>(
        VELTNODE_PATH,
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--spool", dir_ / "spool", "--log",
                                 dir_ / "nodelog"},
        std::map<std::string, std::string>{}, dir_ / "node.out");
    for (int i = 0; i < 500; ++i) {
      auto text = ReadFileIfExists(dir_ / "node.out");
      size_t at = text ? text->find("listening on ") : std::string::npos;
      size_t end = at == std::string::npos ? at : text->find('\n', at);
      if (end != std::string::npos) {
        port_ = std::stoi(text->substr(text->rfind(':', end) + 1));
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("veltnode did not report its port");
  }
  std::unique_ptr<ChildProcess> StartService(const std::string& home) {
    auto service = std::make_unique<ChildProcess>(
        DELIVERYSVC_PATH, std::vector<std::string>{},
        std::map<std::string, std::string>{{"VELT_HOME", dir_ / home},
                                           {"VELT_REGISTRY", registry()}});
    if (!testing::WaitForText(dir_ / home + "/Logs/comm", "Режим ожидания сообщений", 30s))
      throw std::runtime_error("the service in " + home + " did not reach the node");
    return service;
  }

  std::string case_name_;
  testing::TempDir dir_;
  const std::string home_a_ = "a", home_b_ = "b";
  int port_ = 0;
  std::unique_ptr<ChildProcess> node_, service_a_, service_b_;
};

// An installation with application A ready to send and the queues of both
// sides watched. The first message (not counted) creates "iAppB_1" on B's
// side and warms up both services.
class Run {
 public:
  explicit Run(const std::string& case_name) : installation_(case_name) {
    // This process must find the storage library beside itself, as the
    // services do, whatever the machine's registry says.
    ::setenv("VELT_REGISTRY", installation_.registry().c_str(), 1);
    sender_ = std::make_unique<Sender>(installation_.home_a());
    std::string a = installation_.Queue(installation_.home_a(), kNameA, "");
    std::string b = installation_.Queue(installation_.home_b(), kNameB, "");
    watcher_.Watch(a + "OutQueue", kInOutQueue);
    watcher_.Watch(a + "OutQueue", kLeftOutQueue, /*on_delete=*/true);
    watcher_.Watch(b + "InQueue", kInInQueue);
    watcher_.Start();

    std::vector<uint8_t> warm_up = RandomBody(100, 0);
    sender_->Send(warm_up);
    std::string app_queue = b + kReceiveQueue;
    auto deadline = Clock::now() + 60s;
    while (!std::filesystem::exists(app_queue)) {
      if (Clock::now() > deadline) throw std::runtime_error("the first message did not arrive");
      std::this_thread::sleep_for(5ms);
    }
    watcher_.Watch(app_queue, kDelivered);
    // The warm-up message may have arrived before the watch: wait for its file.
    deadline = Clock::now() + 60s;
    while (std::filesystem::is_empty(app_queue)) {
      if (Clock::now() > deadline) throw std::runtime_error("the first message did not arrive");
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);  // let both services go idle again
  }

  // Commits `body`; returns its identifier and the moment Commit returned.
  std::pair<std::string, Clock::time_point> Send(std::span<const uint8_t> body) {
    std::string id = sender_->Send(body);
    return {id, Clock::now()};
  }
  QueueWatcher& watcher() { return watcher_; }

  // Reads every message of `expected` back from B's "iAppB_1" and compares
  // the bodies; throws on a difference.
  void Verify(const std::map<std::string, const std::vector<uint8_t>*>& expected) {
    Storage storage(installation_.home_b(), kNameB);
    ComPtr<IMsgQueue> queue = storage.Queue(kReceiveQueue);
    for (const auto& [id, body] : expected) {
      ComPtr<IVELTMessage> message;
      Check(queue->GetMessage(id, message.Put()), "GetMessage " + id + " in " + kReceiveQueue);
      uint32_t size = 0;
      Check(message->GetMessageBodySize(&size), "GetMessageBodySize");
      std::vector<uint8_t> got(size);
      Check(message->GetMessageBody(got.data(), &size), "GetMessageBody");
      got.resize(size);
      if (got != *body) throw std::runtime_error("message " + id + " arrived with another body");
    }
  }

 private:
  Installation installation_;
  QueueWatcher watcher_;
  std::unique_ptr<Sender> sender_;
};

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

template <typename Case>
void Guarded(benchmark::State& state, Case run) {
  try {
    run();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Args: body size, messages.
void BM_Latency(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Guarded(state, [&] {
      Run run("Latency_" + std::to_string(size));
      std::vector<std::vector<uint8_t>> bodies;
      for (int i = 0; i < count; ++i) bodies.push_back(RandomBody(size, i + 1));
      std::vector<double> commit_ms;
      std::array<std::vector<double>, kStages> stage_ms;
      std::map<std::string, const std::vector<uint8_t>*> sent;
      for (int i = 0; i < count; ++i) {
        auto before = Clock::now();
        auto [id, committed] = run.Send(bodies[i]);
        commit_ms.push_back(Ms(committed - before));
        run.watcher().WaitDelivered({id}, 60s);
        // A's OutQueue file goes once the node confirmed it; wait for that
        // too so that the next message finds both sides idle.
        auto deadline = Clock::now() + 10s;
        while (!run.watcher().At(id, kLeftOutQueue) && Clock::now() < deadline)
          std::this_thread::sleep_for(1ms);
        for (int s = 0; s < kStages; ++s) {
          auto at = run.watcher().At(id, static_cast<Stage>(s));
          if (at) stage_ms[s].push_back(Ms(*at - committed));
        }
        sent[id] = &bodies[i];
        std::this_thread::sleep_for(100ms);
      }
      run.Verify(sent);
      const auto& delivered = stage_ms[kDelivered];
      state.SetIterationTime(Percentile(delivered, 0.5) / 1000);
      state.counters["p50_ms"] = Percentile(delivered, 0.5);
      state.counters["p90_ms"] = Percentile(delivered, 0.9);
      state.counters["min_ms"] = *std::min_element(delivered.begin(), delivered.end());
      state.counters["max_ms"] = *std::max_element(delivered.begin(), delivered.end());
      state.counters["commit_ms"] = Percentile(commit_ms, 0.5);
      for (int s = 0; s < kStages - 1; ++s)
        if (!stage_ms[s].empty()) state.counters[kStageNames[s]] = Percentile(stage_ms[s], 0.5);
      state.counters["messages"] = static_cast<double>(delivered.size());
    });
  }
}

// Args: body size, messages.
void BM_Throughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Guarded(state, [&] {
      Run run("Throughput_" + std::to_string(size) + "_" + std::to_string(count));
      std::vector<std::vector<uint8_t>> bodies;
      for (int i = 0; i < count; ++i) bodies.push_back(RandomBody(size, i + 1));
      std::vector<std::string> ids;
      auto start = Clock::now();
      for (int i = 0; i < count; ++i) ids.push_back(run.Send(bodies[i]).first);
      auto committed = Clock::now();
      run.watcher().WaitDelivered(ids, 600s);
      // The last arrival, not the moment this thread woke up.
      std::array<Clock::time_point, kStages> last{};
      for (const std::string& id : ids)
        for (int s = 0; s < kStages; ++s)
          if (auto at = run.watcher().At(id, static_cast<Stage>(s)))
            last[s] = std::max(last[s], *at);
      double total = Seconds(last[kDelivered] - start);
      std::map<std::string, const std::vector<uint8_t>*> sent;
      for (int i = 0; i < count; ++i) sent[ids[i]] = &bodies[i];
      run.Verify(sent);
      state.SetIterationTime(total);
      state.counters["msgs_per_s"] = count / total;
      state.counters["MB_per_s"] =
          static_cast<double>(count) * static_cast<double>(size) / total / 1e6;
      state.counters["commit_s"] = Seconds(committed - start);
      state.counters["total_s"] = total;
      // When the last message passed each step, from the first commit.
      for (int s = 0; s < kStages - 1; ++s)
        if (last[s] != Clock::time_point{})
          state.counters[std::string("last_") + kStageNames[s]] = Ms(last[s] - start);
    });
  }
}

BENCHMARK(BM_Latency)
    ->ArgNames({"size", "n"})
    ->Args({1 << 10, 50})
    ->Args({1 << 20, 50})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput)
    ->ArgNames({"size", "n"})
    ->Args({1 << 10, 500})
    ->Args({1 << 20, 50})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velt

BENCHMARK_MAIN();
