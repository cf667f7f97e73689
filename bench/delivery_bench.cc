// Delivery through a real veltnode process on loopback, with the protocol
// sessions and the real storage library in this process:
//   Upload/1GiB        one message client -> node: from the session's start
//                      until the node has confirmed it whole and it has left
//                      "OutQueue";
//   Download/1GiB      the same message node -> client: until it is in
//                      "InQueue";
//   Messages1KiB/10000 client -> node -> client: until the last of them is
//                      in the recipient's "InQueue", both sessions running;
// and, to see where the time and memory of the large case go, its storage
// steps alone (opening and checking the outgoing file, adopting a received
// raw file) and plain TCP on loopback with 1460-byte pieces (one Ethernet
// segment per call) and with large ones. VELT_BENCH_LARGE_MIB sets another size of the large
// message (body_MiB reports it).
//
// One iteration each, timed by hand around the transfer only; committing
// the messages beforehand is reported apart (commit_s, commit_per_s).
// Peak memory from VmHWM in /proc/<pid>/status, of this process (the
// clients, whose sessions move the messages) and of the node; both peaks
// are reset through /proc/<pid>/clear_refs just before the timed part, and
// *_idle_MiB is the resident size at that moment, *_growth_MiB how far the
// peak went above it. MB are 10^6 bytes of message body.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/blob_trailer.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "storage/message_files.h"
#include "testing/node_client.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::NodeClient;

constexpr char kNameA[] = "C=KZ;O=BENCH;CN=A";
constexpr char kNameB[] = "C=KZ;O=BENCH;CN=B";

// The body of the large cases: 1 GiB unless VELT_BENCH_LARGE_MIB says.
size_t LargeBody() {
  const char* mib = std::getenv("VELT_BENCH_LARGE_MIB");
  return (mib != nullptr && *mib != '\0' ? std::stoul(mib) : size_t{1024}) << 20;
}
constexpr double kMiB = 1024.0 * 1024.0;

std::vector<uint8_t> Body(size_t size, uint64_t seed) {
  std::vector<uint8_t> body(size);
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word = rng();
    std::memcpy(body.data() + i, &word, 8);
  }
  for (; i < size; ++i) body[i] = static_cast<uint8_t>(rng());
  return body;
}

// A line "<key>: <n> kB" of /proc/<pid>/status, in KiB.
long StatusKiB(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  throw std::runtime_error("no " + key + " for process " + pid);
}

// Sets the peak resident size of process `pid` back to its current size.
void ResetPeak(const std::string& pid) {
  std::ofstream out("/proc/" + pid + "/clear_refs");
  out << "5";
  out.flush();
  if (!out) throw std::runtime_error("cannot reset the peak memory of process " + pid);
}

// The peak since the last ResetPeak. (Not getrusage: its ru_maxrss also
// keeps the peak of threads that ended before the reset.)
long SelfPeakKiB() { return StatusKiB("self", "VmHWM"); }

// Resident size at the reset (idle), peak and growth above idle of this
// process and of the node, from Reset() to Report().
class PeakMemory {
 public:
  explicit PeakMemory(pid_t node) : node_(std::to_string(node)) {}
  void Reset() {
    ResetPeak("self");
    ResetPeak(node_);
    self_base_ = StatusKiB("self", "VmRSS");
    node_base_ = StatusKiB(node_, "VmRSS");
  }
  void Report(benchmark::State& state) const {
    const long self_peak = SelfPeakKiB();
    const long node_peak = StatusKiB(node_, "VmHWM");
    state.counters["client_idle_MiB"] = self_base_ / 1024.0;
    state.counters["client_peak_MiB"] = self_peak / 1024.0;
    state.counters["client_growth_MiB"] = (self_peak - self_base_) / 1024.0;
    state.counters["node_idle_MiB"] = node_base_ / 1024.0;
    state.counters["node_peak_MiB"] = node_peak / 1024.0;
    state.counters["node_growth_MiB"] = (node_peak - node_base_) / 1024.0;
  }

 private:
  std::string node_;
  long self_base_ = 0;
  long node_base_ = 0;
};

// Seconds until `done()` holds, looking every millisecond.
template <typename Done>
double SecondsUntil(Done done, std::chrono::seconds limit, const std::string& what) {
  auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > limit)
      throw std::runtime_error("timed out waiting for " + what);
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds since the start and since the last lap.
class Stopwatch {
 public:
  double Lap() {
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - lap_).count();
    lap_ = now;
    return seconds;
  }
  double Total() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lap_ = start_;
};

template <typename Case>
void Guarded(benchmark::State& state, Case run) {
  try {
    run();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// A node in a temporary directory and two clients of it, A and B.
struct Delivery {
  testing::TempDir dir;
  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir);
  NodeClient a{kNameA, node.port};
  NodeClient b{kNameB, node.port};

  // With VELT_BENCH_LOGS set, the node's and both clients' logs (their
  // lines carry milliseconds) are copied to $VELT_BENCH_LOGS/`name`, to see
  // which step of a transfer takes the time.
  void KeepLogs(const std::string& name) const {
    const char* root = std::getenv("VELT_BENCH_LOGS");
    if (root == nullptr || *root == '\0') return;
    namespace fs = std::filesystem;
    const fs::path to = fs::path(root) / name;
    fs::create_directories(to);
    const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
    fs::copy(dir / "nodelog", to / "node", options);
    fs::copy(a.home() / "Logs", to / "a", options);
    fs::copy(b.home() / "Logs", to / "b", options);
  }
};

// Commits the large body into A's "OutQueue" for B; returns its identifier.
std::string CommitLarge(benchmark::State& state, NodeClient& a) {
  std::vector<uint8_t> body = Body(LargeBody(), 1);
  state.counters["body_MiB"] = static_cast<double>(body.size() >> 20);
  ResetPeak("self");
  auto start = std::chrono::steady_clock::now();
  std::string id = a.Send(kNameB, body);
  state.counters["commit_s"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["commit_peak_MiB"] = SelfPeakKiB() / 1024.0;
  return id;
}

void Finish(benchmark::State& state, double seconds, size_t bytes) {
  state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = bytes / 1e6 / seconds;
}

void BM_Upload(benchmark::State& state) {
  Guarded(state, [&] {
    for (auto _ : state) {
      Delivery d;
      CommitLarge(state, d.a);
      PeakMemory peaks(d.node.process->pid());
      peaks.Reset();
      d.a.Start();
      double seconds = SecondsUntil([&] { return d.a.Count(d.a.out()) == 0; }, 900s, "the upload");
      d.a.Stop();
      peaks.Report(state);
      Finish(state, seconds, LargeBody());
      d.KeepLogs("upload");
    }
  });
}

void BM_Download(benchmark::State& state) {
  Guarded(state, [&] {
    for (auto _ : state) {
      Delivery d;
      std::string id = CommitLarge(state, d.a);
      d.a.Start();
      SecondsUntil([&] { return d.a.Count(d.a.out()) == 0; }, 900s, "the upload");
      d.a.Stop();

      PeakMemory peaks(d.node.process->pid());
      peaks.Reset();
      d.b.Start();
      double seconds = SecondsUntil([&] { return d.b.Count(d.b.in()) == 1; }, 900s, "the download");
      d.b.Stop();
      peaks.Report(state);
      Finish(state, seconds, LargeBody());
      d.KeepLogs("download");

      auto bodies = d.b.Bodies(d.b.in());
      if (bodies.size() != 1 || !bodies.count(id) || bodies[id] != Body(LargeBody(), 1))
        throw std::runtime_error("the downloaded message differs from the one sent");
    }
  });
}

void BM_Messages(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  Guarded(state, [&] {
    for (auto _ : state) {
      Delivery d;
      std::map<std::string, std::vector<uint8_t>> sent;
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> body = Body(size, 1000 + i);
        sent[d.a.Send(kNameB, body)] = std::move(body);
      }
      state.counters["commit_per_s"] =
          count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

      PeakMemory peaks(d.node.process->pid());
      peaks.Reset();
      d.a.Start();
      d.b.Start();
      double seconds =
          SecondsUntil([&] { return d.b.Count(d.b.in()) == count; }, 1800s, "the messages");
      d.a.Stop();
      d.b.Stop();
      peaks.Report(state);
      state.SetIterationTime(seconds);
      state.SetItemsProcessed(count);
      state.counters["msgs/s"] = count / seconds;
      d.KeepLogs("messages");

      if (d.a.Count(d.a.out()) != 0 || d.b.Bodies(d.b.in()) != sent)
        throw std::runtime_error("the messages received differ from the ones sent");
    }
  });
}

// The send step's storage part: the outgoing message's file opened,
// checked (CRC read in pieces, envelope alone) and read in the session's
// blocks as it is sent.
void BM_StorageSend(benchmark::State& state) {
  Guarded(state, [&] {
    for (auto _ : state) {
      NodeClient a(kNameA, 1);
      std::string id = CommitLarge(state, a);
      ComPtr<IMessageFiles> files;
      testing::CheckOk(a.out()->QueryInterface(IMessageFiles::kIid, files.PutVoid()),
                       "IMessageFiles");
      std::vector<uint8_t> block(1 << 20);
      ResetPeak("self");
      long base = StatusKiB("self", "VmRSS");
      Stopwatch watch;
      {
        int fd = -1;
        uint64_t size = 0;
        testing::CheckOk(files->OpenMessageFile(id, &fd, &size), "OpenMessageFile");
        UniqueFd file(fd);
        if (!FileEndsWithItsCrc(file, size, id)) throw std::runtime_error("CRC");
        ComPtr<IVELTMessageAttr> attr;
        testing::CheckOk(files->ReadMessageAttr(file.get(), size, attr.Put()), "ReadMessageAttr");
        state.counters["check_s"] = watch.Lap();
        for (uint64_t at = 0; at < size; at += block.size()) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
          ReadFileAt(file, at, std::span(block.data(), n), id);
          benchmark::DoNotOptimize(block.data());
        }
        state.counters["read_s"] = watch.Lap();
      }
      state.SetIterationTime(watch.Total());
      state.counters["client_growth_MiB"] = (SelfPeakKiB() - base) / 1024.0;
      state.counters["client_idle_MiB"] = base / 1024.0;
    }
  });
}

// The receive step's completion of a whole raw file: its envelope read
// alone, then the file adopted into "InQueue" (checked again, flushed,
// renamed).
void BM_StorageAdopt(benchmark::State& state) {
  Guarded(state, [&] {
    for (auto _ : state) {
      NodeClient b(kNameB, 1);
      std::string raw = b.home() / "raw";
      {
        std::string id = CommitLarge(state, b);
        ComPtr<IVELTMessage> message;
        testing::CheckOk(b.out()->GetMessage(id, message.Put()), "GetMessage");
        uint32_t size = 0;
        testing::CheckOk(message->GetMessageBlobSize(&size), "GetMessageBlobSize");
        std::vector<uint8_t> blob(size);
        testing::CheckOk(message->GetMessageBlob(blob.data(), &size), "GetMessageBlob");
        WriteFileAtomically(raw, std::string(blob.begin(), blob.end()));
      }
      ComPtr<IMessageFiles> files;
      testing::CheckOk(b.in()->QueryInterface(IMessageFiles::kIid, files.PutVoid()),
                       "IMessageFiles");
      ResetPeak("self");
      long base = StatusKiB("self", "VmRSS");
      Stopwatch watch;
      {
        UniqueFd file = UniqueFd::Open(raw, O_RDONLY | O_CLOEXEC);
        ComPtr<IVELTMessageAttr> attr;
        testing::CheckOk(files->ReadMessageAttr(file.get(), *file.Size(), attr.Put()),
                         "ReadMessageAttr");
        state.counters["envelope_s"] = watch.Lap();
        std::string id;
        testing::CheckOk(files->AdoptFile(raw, &id), "AdoptFile");
        state.counters["adopt_s"] = watch.Lap();
      }
      state.SetIterationTime(watch.Total());
      state.counters["client_growth_MiB"] = (SelfPeakKiB() - base) / 1024.0;
      state.counters["client_idle_MiB"] = base / 1024.0;
    }
  });
}

// The large message's size over a plain TCP connection on loopback between two threads,
// sent and received in pieces of state.range(0) bytes.
void BM_LoopbackTcp(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  Guarded(state, [&] {
    for (auto _ : state) {
      int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
          ::listen(listener, 1) != 0 ||
          ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
      std::vector<uint8_t> out(piece, 0x5A);
      std::thread sender([&] {
        int fd = ConnectToNode("127.0.0.1", ntohs(address.sin_port));
        for (size_t sent = 0; sent < LargeBody();) {
          ssize_t n = ::send(fd, out.data(), std::min(piece, LargeBody() - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::close(fd);
      });
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::vector<uint8_t> in(piece);
      auto start = std::chrono::steady_clock::now();
      size_t received = 0;
      for (ssize_t n; (n = ::recv(fd, in.data(), piece, 0)) > 0;)
        received += static_cast<size_t>(n);
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      sender.join();
      ::close(fd);
      ::close(listener);
      if (received != LargeBody()) throw std::runtime_error("loopback transfer cut short");
      Finish(state, seconds, LargeBody());
    }
  });
}

BENCHMARK(BM_Upload)
    ->Name("Upload/1GiB")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)
    ->Name("Download/1GiB")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages)
    ->Name("Messages1KiB")
    ->Args({10000, 1024})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageSend)
    ->Name("StorageSend/1GiB")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageAdopt)
    ->Name("StorageAdopt/1GiB")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTcp)
    ->Name("LoopbackTcp1GiB/piece")
    ->Arg(1460)
    ->Arg(256 << 10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velt

int main(int argc, char** argv) {
  // The storage library beside the executable, whatever this machine has registered.
  ::setenv("VELT_REGISTRY", "/nonexistent-velt-registry", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
