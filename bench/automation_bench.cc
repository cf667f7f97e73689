// Applications on the automation interface: a veltnode, one deliverysvc on
// a private dbus-daemon, and this process playing two applications of that
// service through libveltclient (AppA sends to AppB of the same client, so
// every message goes to the node and back).
//
//   RoundTrip/1024       put by AppA (SetMsgData + PutMessageBin), the
//                        OnNewMessage event at AppB, GetMessageBin and
//                        GetMsgData there: round trips per second.
//   MappingWrite/<MB>    a body written through the mapping members in
//                        1 MiB blocks (EnterMessageMapping, the writes,
//                        SetMsgDataEx, LeaveMessageMapping): MB/s.
//   MappingRead/<MB>     a delivered body read through them (GetMessageBinEx,
//                        EnterMessageMapping(0), EnterReadSession, the reads):
//                        MB/s. The delivery itself is outside the timing.
//   FileBaseline/<MB>    the machine's own limit in the same run: the same
//                        bytes written to a file in the same folder in 1 MiB
//                        blocks, synced, and read back.
//   BlockPut/<MB>        a body put through the block members: the mapping
//                        writes, SetMsgDataEx and PutMessageBin (answered
//                        when the blob is stored): MB/s.
//   BlockGet/<MB>        a delivered body taken through them: GetMessageBinEx
//                        and the read session, into a file of the folder,
//                        synced: MB/s.
//   DescriptorPut/<MB>   the same body put from a file of the folder with
//                        PutMessageBinFd (the descriptor extension): MB/s.
//   DescriptorGet/<MB>   a delivered body taken with GetMessageBinFd into a
//                        file of the folder, synced: MB/s.
//   PlainCopy/<MB>       the peer of the four: the same file copied in the
//                        same folder in 1 MiB blocks and synced.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/velt_client.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "testing/child_process.h"
#include "testing/node_runner.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using client::Connection;
using client::DeliverySubSystem3;
using client::Message;

const std::string kName = "C=KZ;O=BENCH;CN=CLIENT_A";
constexpr size_t kBlock = 1 << 20;

// The programs and the two applications, made once for all cases.
class Setup {
 public:
  static Setup& Get() {
    // Destroyed at exit, which stops the programs it started.
    static Setup setup;
    return setup;
  }

  DeliverySubSystem3& a() { return *a_; }
  DeliverySubSystem3& b() { return *b_; }
  std::shared_ptr<Connection> bus() { return bus_; }
  std::string dir() const { return dir_.path(); }
  pid_t service_pid() const { return service_->pid(); }

  // Waits for AppB's next message.
  void WaitForB() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 120s, [&] { return arrived_ > 0 || b_->InBoxMessages() > 0; }))
      throw std::runtime_error("no message reached AppB");
    arrived_ = 0;
  }

  void Fill(Message& m) {
    m.SetSender({kName, "AppA", "1"});
    m.SetRecipient({kName, "AppB", "1"});
    m.SetDocVer("1");
    m.SetDocType("bench");
    m.SetDocID("1");
  }

 private:
  Setup() {
    testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir_, {}, "127.0.0.1:0");
    node_ = std::move(node.process);
    home_.WriteDs3(testing::NodeConnectionKeys(kName, node.port));
    bus_daemon_ = std::make_unique<testing::PrivateBus>(dir_ / "bus");
    service_ =
        testing::StartServiceOnBus(DELIVERYSVC_PATH, home_.path(), dir_ / "registry", *bus_daemon_);
    bus_ = Connection::OpenAt(bus_daemon_->address());
    a_ = std::make_unique<DeliverySubSystem3>(bus_);
    a_->AppRegistration("AppA", "1");
    b_ = std::make_unique<DeliverySubSystem3>(bus_);
    b_->AppRegistration("AppB", "1");
    DeliverySubSystem3::Events events;
    events.on_new_message = [this](int32_t) {
      std::lock_guard lock(mu_);
      ++arrived_;
      cv_.notify_all();
    };
    b_->Advise(std::move(events));
  }

  testing::TempDir dir_;
  testing::TestHome home_;
  std::unique_ptr<testing::ChildProcess> node_;
  std::unique_ptr<testing::PrivateBus> bus_daemon_;
  std::unique_ptr<testing::ChildProcess> service_;
  std::shared_ptr<Connection> bus_;
  std::unique_ptr<DeliverySubSystem3> a_, b_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

std::vector<uint8_t> Body(size_t size) {
  std::vector<uint8_t> body(size);
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return body;
}

void WriteThroughMapping(Message& m, const std::vector<uint8_t>& body) {
  m.EnterMessageMapping(static_cast<int64_t>(body.size()));
  for (size_t at = 0; at < body.size(); at += kBlock)
    m.WriteMessageBuffMapping(
        std::vector<uint8_t>(body.begin() + at, body.begin() + std::min(body.size(), at + kBlock)));
  m.SetMsgDataEx();
}

void BM_RoundTrip(benchmark::State& state) {
  Setup& s = Setup::Get();
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Message m(s.bus());
    s.Fill(m);
    m.SetMsgData(body);
    s.a().PutMessageBin(m);
    s.WaitForB();
    Message got = s.b().GetMessageBin();
    if (got.GetMsgData() != body) state.SkipWithError("the body came back changed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->Arg(1024)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MappingWrite(benchmark::State& state) {
  Setup& s = Setup::Get();
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    Message m(s.bus());
    WriteThroughMapping(m, body);
    m.LeaveMessageMapping();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MappingWrite)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MappingRead(benchmark::State& state) {
  Setup& s = Setup::Get();
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    state.PauseTiming();
    {
      Message m(s.bus());
      s.Fill(m);
      WriteThroughMapping(m, body);
      s.a().PutMessageBin(m);
      m.LeaveMessageMapping();
    }
    s.WaitForB();
    state.ResumeTiming();
    Message got = s.b().GetMessageBinEx();
    got.EnterMessageMapping(0);
    got.EnterReadSession();
    size_t read = 0;
    for (int64_t rest = 1; rest > 0;) {
      auto [block, left] = got.ReadMessageBuffMapping();
      read += block.size();
      rest = left;
    }
    got.ReleaseReadSession();
    got.LeaveMessageMapping();
    if (read != body.size()) state.SkipWithError("the body came back with another size");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MappingRead)->Arg(100)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sets the service's peak resident memory back to what it holds now, so that
// an earlier case's peak does not hide this one's (clear_refs "5").
void ResetServicePeakMemory() {
  std::ofstream("/proc/" + std::to_string(Setup::Get().service_pid()) + "/clear_refs") << "5";
}

// The service's resident memory now (VmRSS) or its peak (VmHWM), in bytes.
double ServiceMemory(const char* field) {
  const std::string status =
      ReadFileIfExists("/proc/" + std::to_string(Setup::Get().service_pid()) + "/status")
          .value_or("");
  const size_t at = status.find(field);
  return at == std::string::npos ? 0 : std::stod(status.substr(at + std::strlen(field))) * 1024;
}

// One huge body from AppA to AppB through the mapping members; the counter
// peak_growth_per_body is how far the service's peak memory rose above its
// resident memory at the start, in bodies.
void BM_HugeBodyMemory(benchmark::State& state) {
  Setup& s = Setup::Get();
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)) << 20);
  ResetServicePeakMemory();
  const double before = ServiceMemory("VmRSS:");
  for (auto _ : state) {
    {
      Message m(s.bus());
      s.Fill(m);
      WriteThroughMapping(m, body);
      s.a().PutMessageBin(m);
      m.LeaveMessageMapping();
    }
    s.WaitForB();
    Message got = s.b().GetMessageBinEx();
    got.EnterMessageMapping(0);
    got.EnterReadSession();
    for (int64_t rest = 1; rest > 0;) rest = got.ReadMessageBuffMapping().second;
    got.ReleaseReadSession();
    got.LeaveMessageMapping();
  }
  state.counters["peak_growth_per_body"] =
      (ServiceMemory("VmHWM:") - before) / static_cast<double>(body.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_HugeBodyMemory)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The body of the put and get cases as a file of the bench's folder.
std::string BodyFile(size_t size) {
  Setup& s = Setup::Get();
  const std::string path = JoinPath(s.dir(), "body-" + std::to_string(size) + ".bin");
  if (FileExists(path)) return path;
  const std::vector<uint8_t> body = Body(size);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (!fd.WriteAll(body) || !fd.Sync()) throw std::runtime_error("cannot write " + path);
  return path;
}

// Takes AppB's next message and drops it (outside the timing).
void DrainB() {
  Setup& s = Setup::Get();
  s.WaitForB();
  const std::string sink = JoinPath(s.dir(), "drained.bin");
  UniqueFd fd(::open(sink.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  s.b().GetMessageBinFd(fd.get());
}

// Puts `path` from AppA to AppB through a descriptor (outside the timing).
void SendFile(const std::string& path) {
  Setup& s = Setup::Get();
  Message m(s.bus());
  s.Fill(m);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  s.a().PutMessageBinFd(m, fd.get());
}

void BM_BlockPut(benchmark::State& state) {
  Setup& s = Setup::Get();
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    Message m(s.bus());
    s.Fill(m);
    WriteThroughMapping(m, body);
    s.a().PutMessageBin(m);
    state.PauseTiming();
    m.LeaveMessageMapping();
    DrainB();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_BlockPut)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DescriptorPut(benchmark::State& state) {
  Setup& s = Setup::Get();
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string path = BodyFile(size);
  for (auto _ : state) {
    Message m(s.bus());
    s.Fill(m);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    s.a().PutMessageBinFd(m, fd.get());
    state.PauseTiming();
    DrainB();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_DescriptorPut)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockGet(benchmark::State& state) {
  Setup& s = Setup::Get();
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string path = BodyFile(size);
  const std::string out = JoinPath(s.dir(), "got-block.bin");
  for (auto _ : state) {
    state.PauseTiming();
    SendFile(path);
    s.WaitForB();
    state.ResumeTiming();
    Message got = s.b().GetMessageBinEx();
    UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
    got.EnterMessageMapping(0);
    got.EnterReadSession();
    size_t read = 0;
    for (int64_t rest = 1; rest > 0;) {
      auto [block, left] = got.ReadMessageBuffMapping();
      if (!fd.WriteAll(block)) state.SkipWithError("cannot write the body");
      read += block.size();
      rest = left;
    }
    got.ReleaseReadSession();
    got.LeaveMessageMapping();
    if (!fd.Sync()) state.SkipWithError("cannot sync the body");
    if (read != size) state.SkipWithError("the body came back with another size");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_BlockGet)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DescriptorGet(benchmark::State& state) {
  Setup& s = Setup::Get();
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string path = BodyFile(size);
  const std::string out = JoinPath(s.dir(), "got-descriptor.bin");
  for (auto _ : state) {
    state.PauseTiming();
    SendFile(path);
    s.WaitForB();
    state.ResumeTiming();
    UniqueFd fd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
    Message got = s.b().GetMessageBinFd(fd.get());
    if (!fd.Sync()) state.SkipWithError("cannot sync the body");
    if (fd.Size().value_or(0) != size) state.SkipWithError("the body came back with another size");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_DescriptorGet)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCopy(benchmark::State& state) {
  Setup& s = Setup::Get();
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string path = BodyFile(size);
  const std::string copy = JoinPath(s.dir(), "copy.bin");
  std::vector<uint8_t> block(kBlock);
  for (auto _ : state) {
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
    for (size_t at = 0; at < size; at += kBlock) {
      const size_t n = std::min(kBlock, size - at);
      if (in.ReadExactly(std::span(block).first(n)) != static_cast<ssize_t>(n) ||
          !out.WriteAll(std::span(block).first(n)))
        state.SkipWithError("cannot copy the file");
    }
    if (!out.Sync()) state.SkipWithError("cannot sync the copy");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_PlainCopy)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileBaseline(benchmark::State& state) {
  Setup& s = Setup::Get();
  const std::vector<uint8_t> body = Body(static_cast<size_t>(state.range(0)) << 20);
  const std::string path = JoinPath(s.dir(), "baseline.bin");
  std::vector<uint8_t> back(kBlock);
  for (auto _ : state) {
    {
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
      bool ok = true;
      for (size_t at = 0; at < body.size(); at += kBlock)
        ok = ok && fd.WriteAll(std::span(body).subspan(at, std::min(kBlock, body.size() - at)));
      if (!ok || !fd.Sync()) state.SkipWithError("cannot write the baseline file");
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (size_t at = 0; at < body.size(); at += kBlock) {
      const size_t n = std::min(kBlock, body.size() - at);
      if (fd.ReadExactly(std::span(back).first(n)) != static_cast<ssize_t>(n))
        state.SkipWithError("cannot read the baseline file");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_FileBaseline)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velt

BENCHMARK_MAIN();
