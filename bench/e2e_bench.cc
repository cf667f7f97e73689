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
// "InQueue" (B's session received it), and leaving that (B's service is
// done with it). Latency reports the medians of outqueue_ms, node_ack_ms,
// inqueue_ms and inqueue_done_ms from the commit; Throughput the
// moments the last message passed the first three (last_*_ms, from the
// first commit), so a slow stage shows up without reading the logs. After
// the timed part every body is read back from "iAppB_1" and compared.
//
// Every case starts its own node and services in a fresh temporary folder
// and stops them at its end. E2E_BENCH_KEEP=<dir> copies the folder (with
// the services' logs) to <dir>/<case> before it is removed.
//
// The figures are set against what the disk under that temporary folder
// does in the same run, since a delivery is a chain of durable commits and
// the machine's own fsync is what bounds it:
//
//   DiskCommit/<size>     one writer, commits as a queue does them (500 of
//                         1 KiB, 100 of 1 MiB): write a new file, fsync it,
//                         rename it into the directory, fsync the directory
//                         (WriteFileAtomically); commits_per_s, p50_ms,
//                         p90_ms.
//   Latency               adds p50_vs_disk: p50_ms / the disk's p50_ms;
//   Throughput            adds rate_vs_disk: msgs_per_s / the disk's
//                         commits_per_s, and p50_ms, p90_ms of the single
//                         messages (commit to arrival, queueing included).
//                         Both measure the disk for their size just before
//                         they start the programs and report what they
//                         compared with (disk_commits_per_s, disk_p50_ms):
//                         on a shared machine the disk's figures drift
//                         within one run, and a ratio is only as good as
//                         the pair it comes from.
//   Writes/<size>/<n>     what one delivered message costs each process: a
//                         throughput run with every process watched from
//                         the first commit until all messages have left both
//                         services' queues and no process writes any more.
//                         fsync_<p> counts fsync + fdatasync calls per
//                         message, counted by `strace -f -c -w` attached to
//                         each process for that run only (tracing stops every
//                         system call, so this run's time means nothing and
//                         is not the throughput); fsync_ms_<p> is the time
//                         they took per message. wbytes_<p> is write_bytes of
//                         /proc/<pid>/io per message (what the process had
//                         written to the file system, counted when pages are
//                         dirtied), bodies_<p> that divided by the body size;
//                         cancelled_<p> the part of it that the process
//                         removed (or truncated) before it reached the disk,
//                         per message; wchar_<p> every byte passed to write
//                         calls (sockets too). For small bodies these are
//                         whole pages and log lines, not bodies. <p> is node, svcA, svcB, app (this
//                         process, as application A, the commits into
//                         "oAppA_1") and total. Without strace on PATH the
//                         fsync counters are left out and the label says so.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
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
#include <sstream>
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
#include "testing/wait.h"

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

// The points of a message's way that the watcher sees, in order; the
// delivery into the application's queue comes last, although B's service
// may remove its "InQueue" copy only after it.
enum Stage : int { kInOutQueue, kLeftOutQueue, kInInQueue, kLeftInQueue, kDelivered, kStages };
constexpr std::array<const char*, kStages> kStageNames = {
    "outqueue_ms", "node_ack_ms", "inqueue_ms", "inqueue_done_ms", "delivered_ms"};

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
    WaitFor(ids, {kDelivered}, limit);
  }
  // Waits until all of `ids` reached every one of `stages`; throws after
  // `limit`.
  void WaitFor(const std::vector<std::string>& ids, const std::vector<Stage>& stages,
               Clock::duration limit) {
    std::unique_lock lock(mu_);
    auto done = [&](const std::string& id) {
      auto it = seen_.find(id);
      return it != seen_.end() && std::all_of(stages.begin(), stages.end(),
                                              [&](Stage s) { return it->second[s].has_value(); });
    };
    if (!changed_.wait_for(lock, limit,
                           [&] { return std::all_of(ids.begin(), ids.end(), done); })) {
      size_t have = std::count_if(ids.begin(), ids.end(), done);
      std::string names;
      for (Stage s : stages) names += std::string(names.empty() ? "" : ", ") + kStageNames[s];
      throw std::runtime_error("only " + std::to_string(have) + " of " +
                               std::to_string(ids.size()) + " messages reached " + names +
                               " in time");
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
  // A file of this installation's folder, for the bench's own notes.
  std::string Path(const std::string& name) const { return dir_ / name; }
  // The running programs by short name: "node", "svcA", "svcB".
  std::vector<std::pair<std::string, pid_t>> Processes() const {
    return {{"node", node_->pid()}, {"svcA", service_a_->pid()}, {"svcB", service_b_->pid()}};
  }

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
    watcher_.Watch(b + "InQueue", kLeftInQueue, /*on_delete=*/true);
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
  const Installation& installation() const { return installation_; }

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

// One writer's durable commits on the file system of the bench's temporary
// folders, the unit every step of a delivery is made of.
struct DiskFigures {
  int commits = 0;
  double commits_per_s = 0;
  double p50_ms = 0;
  double p90_ms = 0;
};

// Fewer large commits: their time is mostly the data's, not the fsyncs'.
int DiskCommits(size_t size) { return size <= (64u << 10) ? 500 : 100; }

// The disk's figures for bodies of `size`, measured now. Throws velt::Error
// when a commit fails.
DiskFigures DiskCommit(size_t size) {
  testing::TempDir dir;
  const std::string queue = dir / "queue";
  MakeDirectories(queue);
  const std::vector<uint8_t> body = RandomBody(size, size);
  const int commits = DiskCommits(size);
  std::vector<double> ms;
  auto start = Clock::now();
  for (int i = 0; i < commits; ++i) {
    auto before = Clock::now();
    // A new file each time, renamed into the directory: as a queue's add.
    WriteFileAtomically(queue + "/" + std::to_string(i) + ".5", body);
    ms.push_back(Ms(Clock::now() - before));
  }
  double total = Seconds(Clock::now() - start);
  return {commits, commits / total, Percentile(ms, 0.5), Percentile(ms, 0.9)};
}

// The write counters of /proc/<pid>/io used here. Throws when the file
// cannot be read (the process is gone).
struct IoCounters {
  double wchar = 0;
  double syscw = 0;
  double write_bytes = 0;
  double cancelled_write_bytes = 0;
};

IoCounters ReadIo(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/io"));
  IoCounters io;
  std::string key;
  double value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") io.wchar = value;
    if (key == "syscw:") io.syscw = value;
    if (key == "write_bytes:") io.write_bytes = value;
    if (key == "cancelled_write_bytes:") io.cancelled_write_bytes = value;
  }
  return io;
}

// The strace program on PATH; empty when there is none.
std::string FindStrace() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/strace";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// True when every thread of `pid` is traced by `tracer`.
bool TracedBy(pid_t pid, pid_t tracer) {
  std::error_code ec;
  const std::string want = "TracerPid:\t" + std::to_string(tracer) + "\n";
  bool any = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto status = ReadFileIfExists(task.path().string() + "/status");
    if (status && status->find(want) == std::string::npos) return false;
    any = true;
  }
  return any && !ec;
}

// `strace -f -c -w` attached to one running process (and the threads and
// children it starts): counts its fsync and fdatasync calls and their wall
// time until Stop.
class FsyncCounter {
 public:
  FsyncCounter(const std::string& strace, pid_t pid, const std::string& summary)
      : pid_(pid),
        summary_(summary),
        strace_(strace, {"-f", "-q", "-c", "-w", "-e", "trace=fsync,fdatasync", "-o", summary, "-p",
                         std::to_string(pid)}) {}

  bool Attached() { return TracedBy(pid_, strace_.pid()); }

  struct Counts {
    double calls = 0;
    double seconds = 0;
  };
  // Detaches (strace writes its summary on SIGINT); throws when strace
  // did not end or left no summary.
  Counts Stop() {
    strace_.Signal(SIGINT);
    if (!strace_.Wait(20s)) throw std::runtime_error("strace did not detach from a process");
    // The table: "% time  seconds  usecs/call  calls  [errors]  syscall".
    std::istringstream lines(ReadFile(summary_));
    Counts counts;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (words.size() < 5 || (words.back() != "fsync" && words.back() != "fdatasync")) continue;
      counts.seconds += std::stod(words[1]);
      counts.calls += std::stod(words[3]);
    }
    return counts;
  }

 private:
  pid_t pid_;
  std::string summary_;
  ChildProcess strace_;
};

// Args: body size (the commit count follows from it).
void BM_DiskCommit(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Guarded(state, [&] {
      const DiskFigures disk = DiskCommit(size);
      state.SetIterationTime(disk.p50_ms / 1000);
      state.counters["commits"] = disk.commits;
      state.counters["commits_per_s"] = disk.commits_per_s;
      state.counters["p50_ms"] = disk.p50_ms;
      state.counters["p90_ms"] = disk.p90_ms;
    });
  }
}

// Args: body size, messages.
void BM_Latency(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Guarded(state, [&] {
      const DiskFigures disk = DiskCommit(size);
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
        // Both services finish the message after its arrival (A's
        // OutQueue file goes once the node confirmed it, B's InQueue copy
        // after the delivery): wait for that too so that the next message
        // finds both sides idle.
        run.watcher().WaitFor({id}, {kLeftOutQueue, kLeftInQueue}, 10s);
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
      state.counters["p50_vs_disk"] = Percentile(delivered, 0.5) / disk.p50_ms;
      state.counters["disk_p50_ms"] = disk.p50_ms;
      for (int s = 0; s < kStages; ++s)
        if (s != kDelivered && !stage_ms[s].empty())
          state.counters[kStageNames[s]] = Percentile(stage_ms[s], 0.5);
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
      const DiskFigures disk = DiskCommit(size);
      Run run("Throughput_" + std::to_string(size) + "_" + std::to_string(count));
      std::vector<std::vector<uint8_t>> bodies;
      for (int i = 0; i < count; ++i) bodies.push_back(RandomBody(size, i + 1));
      std::vector<std::string> ids;
      std::vector<Clock::time_point> commits;
      auto start = Clock::now();
      for (int i = 0; i < count; ++i) {
        auto [id, committed] = run.Send(bodies[i]);
        ids.push_back(id);
        commits.push_back(committed);
      }
      auto committed = Clock::now();
      run.watcher().WaitDelivered(ids, 600s);
      // The last arrival, not the moment this thread woke up.
      std::array<Clock::time_point, kStages> last{};
      for (const std::string& id : ids)
        for (int s = 0; s < kStages; ++s)
          if (auto at = run.watcher().At(id, static_cast<Stage>(s)))
            last[s] = std::max(last[s], *at);
      std::vector<double> delivered_ms;
      for (int i = 0; i < count; ++i)
        delivered_ms.push_back(Ms(*run.watcher().At(ids[i], kDelivered) - commits[i]));
      double total = Seconds(last[kDelivered] - start);
      std::map<std::string, const std::vector<uint8_t>*> sent;
      for (int i = 0; i < count; ++i) sent[ids[i]] = &bodies[i];
      run.Verify(sent);
      state.SetIterationTime(total);
      state.counters["msgs_per_s"] = count / total;
      state.counters["MB_per_s"] =
          static_cast<double>(count) * static_cast<double>(size) / total / 1e6;
      state.counters["rate_vs_disk"] = count / total / disk.commits_per_s;
      state.counters["disk_commits_per_s"] = disk.commits_per_s;
      state.counters["p50_ms"] = Percentile(delivered_ms, 0.5);
      state.counters["p90_ms"] = Percentile(delivered_ms, 0.9);
      state.counters["commit_s"] = Seconds(committed - start);
      state.counters["total_s"] = total;
      // When the last message passed each step before its arrival, from the
      // first commit (B's removal of its InQueue copies may still go on).
      for (Stage s : {kInOutQueue, kLeftOutQueue, kInInQueue})
        if (last[s] != Clock::time_point{})
          state.counters[std::string("last_") + kStageNames[s]] = Ms(last[s] - start);
    });
  }
}

// Args: body size, messages.
void BM_Writes(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Guarded(state, [&] {
      Run run("Writes_" + std::to_string(size));
      auto processes = run.installation().Processes();
      processes.push_back({"app", ::getpid()});
      std::vector<std::vector<uint8_t>> bodies;
      for (int i = 0; i < count; ++i) bodies.push_back(RandomBody(size, i + 1));

      const std::string strace = FindStrace();
      std::vector<std::unique_ptr<FsyncCounter>> tracers;
      for (const auto& [name, pid] : processes)
        if (!strace.empty())
          tracers.push_back(std::make_unique<FsyncCounter>(
              strace, pid, run.installation().Path("strace." + name)));
      if (!testing::WaitUntil(
              [&] {
                return std::all_of(tracers.begin(), tracers.end(),
                                   [](const auto& t) { return t->Attached(); });
              },
              20s))
        throw std::runtime_error("strace did not attach to every process");

      std::vector<IoCounters> before;
      for (const auto& p : processes) before.push_back(ReadIo(p.second));
      auto start = Clock::now();
      std::vector<std::string> ids;
      std::map<std::string, const std::vector<uint8_t>*> sent;
      for (int i = 0; i < count; ++i) {
        ids.push_back(run.Send(bodies[i]).first);
        sent[ids.back()] = &bodies[i];
      }
      run.watcher().WaitFor(ids, {kDelivered, kLeftOutQueue, kLeftInQueue}, 600s);
      // The node and the services may still tidy up (the node's spool):
      // the window ends once none of them has written for a while.
      double written = -1;
      auto still = Clock::now();
      bool quiet = testing::WaitUntil(
          [&] {
            double now = 0;
            for (const auto& p : processes)
              if (p.first != "app") now += ReadIo(p.second).syscw;
            if (now != written) {
              written = now;
              still = Clock::now();
            }
            return Clock::now() - still >= 500ms;
          },
          10s);
      std::vector<IoCounters> after;
      for (const auto& p : processes) after.push_back(ReadIo(p.second));
      auto end = Clock::now();
      std::vector<FsyncCounter::Counts> fsyncs;
      for (auto& t : tracers) fsyncs.push_back(t->Stop());
      run.Verify(sent);

      state.SetIterationTime(Seconds(end - start));
      state.counters["window_s"] = Seconds(end - start);
      const double n = count;
      double fsync_total = 0, fsync_s_total = 0, wbytes_total = 0, cancelled_total = 0,
             wchar_total = 0;
      for (size_t i = 0; i < processes.size(); ++i) {
        const std::string& name = processes[i].first;
        double wbytes = after[i].write_bytes - before[i].write_bytes;
        double cancelled = after[i].cancelled_write_bytes - before[i].cancelled_write_bytes;
        double wchar = after[i].wchar - before[i].wchar;
        state.counters["wbytes_" + name] = wbytes / n;
        state.counters["bodies_" + name] = wbytes / n / static_cast<double>(size);
        state.counters["cancelled_" + name] = cancelled / n;
        state.counters["wchar_" + name] = wchar / n;
        wbytes_total += wbytes;
        cancelled_total += cancelled;
        wchar_total += wchar;
        if (i < fsyncs.size()) {
          state.counters["fsync_" + name] = fsyncs[i].calls / n;
          state.counters["fsync_ms_" + name] = fsyncs[i].seconds * 1000 / n;
          fsync_total += fsyncs[i].calls;
          fsync_s_total += fsyncs[i].seconds;
        }
      }
      state.counters["wbytes_total"] = wbytes_total / n;
      state.counters["bodies_total"] = wbytes_total / n / static_cast<double>(size);
      state.counters["cancelled_total"] = cancelled_total / n;
      state.counters["wchar_total"] = wchar_total / n;
      if (!fsyncs.empty()) {
        state.counters["fsync_total"] = fsync_total / n;
        state.counters["fsync_ms_total"] = fsync_s_total * 1000 / n;
      }
      std::string label = strace.empty() ? "no strace on PATH: fsyncs not counted" : "";
      if (!quiet) label += std::string(label.empty() ? "" : "; ") + "processes still writing";
      state.SetLabel(label);
    });
  }
}

BENCHMARK(BM_DiskCommit)
    ->ArgNames({"size"})
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency)
    ->ArgNames({"size", "n"})
    ->Args({1 << 10, 100})
    ->Args({1 << 20, 50})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput)
    ->ArgNames({"size", "n"})
    ->Args({1 << 10, 1000})
    ->Args({1 << 20, 200})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Writes)
    ->ArgNames({"size", "n"})
    ->Args({1 << 10, 200})
    ->Args({1 << 20, 50})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velt

BENCHMARK_MAIN();
