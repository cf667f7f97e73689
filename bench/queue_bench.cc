// Queue throughput on this disk: put+commit and get+remove+commit of 1 KiB
// messages beside plain loops of the same durable file operations (the
// floor this disk allows), also taken in turns; a line of the storage's log
// beside a plain append; and the opening of a queue of 100,000 messages.
// Every file lives in a fresh directory under $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_logging.h"
#include "platform/com/com_ptr.h"
#include "platform/files.h"
#include "storage/internal/message_object.h"
#include "storage/internal/queue_object.h"

namespace {

constexpr size_t kMessageSize = 1024;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velt-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

velt::ComPtr<velt::IVELTMessage> Message(const std::string& id) {
  velt::ComPtr<velt::IVELTMessage> m = velt::MakeComObject<velt::TVELTMessage>();
  velt::ComPtr<velt::IVELTMessageAttr> attr;
  m->GetMessageAttr(attr.Put());
  attr->SetMsgUUID(id);
  m->SetMessageAttr(attr.get());
  uint32_t envelope = 0;
  m->GetMessageAttrSize(&envelope);
  // The body fills the blob up to 1 KiB.
  std::vector<uint8_t> body(kMessageSize - envelope - 12, 'b');
  m->SetMessageBody(body.data(), static_cast<uint32_t>(body.size()));
  return m;
}

// Fills `dir` quickly (no fsync: setup, not measured), then syncs the disk once.
void Fill(const std::string& path, std::span<const uint8_t> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("fill failed");
  }
  ::close(fd);
}

std::string Id(int64_t n) {
  std::string id = "M";
  id += std::to_string(n);  // appended: g++ 12 warns falsely on "M" + string
  return id;
}

void WriteSyncRename(int dir_fd, const std::string& name, const std::vector<uint8_t>& data,
                     bool sync_dir) {
  int fd = ::openat(dir_fd, ".tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 ||
      ::renameat(dir_fd, ".tmp", dir_fd, name.c_str()) != 0) {
    throw std::runtime_error("plain write failed");
  }
  if (sync_dir && ::fsync(dir_fd) != 0) throw std::runtime_error("dir fsync failed");
}

// The floor: write a 1 KiB file, fsync it, rename it into place (and, with
// range(0) = 1, fsync the directory as a durable rename needs).
void BM_PlainWriteFsyncRename(benchmark::State& state) {
  ScratchDir dir;
  int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  std::vector<uint8_t> data(kMessageSize, 'b');
  int64_t n = 0;
  for (auto _ : state) WriteSyncRename(dir_fd, Id(n++) + ".5", data, state.range(0) == 1);
  ::close(dir_fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainWriteFsyncRename)->Arg(0)->Arg(1)->UseRealTime()->MinTime(3);

void BM_PutCommit(benchmark::State& state) {
  ScratchDir dir;
  auto q = velt::MakeComObject<velt::TFSQueue>(dir.path());
  int64_t n = 0;
  for (auto _ : state) {
    auto m = Message(Id(n++));
    std::string tid;
    if (q->PutMessage(m.get(), &tid) != velt::S_OK || q->Commit(tid) != velt::S_OK) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutCommit)->UseRealTime()->MinTime(3);

// Put + commit and the plain durable loop (directory synced) taken in
// turns, each first every other time, so that both meet the same load of the
// disk: on a disk shared with other work the two separate benchmarks above
// can run seconds apart under different loads. "ratio" is plain / put: the
// share of the floor the queue reaches.
void BM_PutCommitBesidePlain(benchmark::State& state) {
  ScratchDir plain_dir;
  ScratchDir queue_dir;
  int dir_fd = ::open(plain_dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  std::vector<uint8_t> data(kMessageSize, 'b');
  auto q = velt::MakeComObject<velt::TFSQueue>(queue_dir.path());
  using Clock = std::chrono::steady_clock;
  Clock::duration plain{}, put{};
  int64_t n = 0;
  for (auto _ : state) {
    const std::string id = Id(n);
    auto plain_step = [&] {
      const auto start = Clock::now();
      WriteSyncRename(dir_fd, id + ".5", data, true);
      plain += Clock::now() - start;
    };
    auto put_step = [&] {
      const auto start = Clock::now();
      auto m = Message(id);
      std::string tid;
      const bool done = q->PutMessage(m.get(), &tid) == velt::S_OK && q->Commit(tid) == velt::S_OK;
      put += Clock::now() - start;
      return done;
    };
    const bool plain_first = n++ % 2 == 0;
    if (plain_first) plain_step();
    if (!put_step()) {
      state.SkipWithError("commit failed");
      break;
    }
    if (!plain_first) plain_step();
  }
  ::close(dir_fd);
  const double us = 1e-3 / static_cast<double>(std::max<int64_t>(n, 1));
  state.counters["plain_us"] = std::chrono::duration<double, std::nano>(plain).count() * us;
  state.counters["put_us"] = std::chrono::duration<double, std::nano>(put).count() * us;
  state.counters["ratio"] = put.count() > 0 ? static_cast<double>(plain.count()) / put.count() : 0;
}
BENCHMARK(BM_PutCommitBesidePlain)->UseRealTime()->MinTime(5);

// One line of the storage's log as a put writes it (DBG, its envelope as
// text), beside its peer: the same bytes appended with write(2) to a file
// held open.
constexpr std::string_view kEnvelopeLine =
    "AttrBody = <?xml version=\"1.0\" encoding=\"windows-1251\"?><Message><Sender Name=\"C=KZ;"
    "O=BANK;CN=A\" Application=\"AppA\" AppInstance=\"1\"/><Recipient Name=\"C=KZ;O=BANK;CN=B\" "
    "Application=\"AppB\" AppInstance=\"1\"/><Doc DocVer=\"1\" DocType=\"order\" DocID=\"42\"/>"
    "</Message>";

void BM_LogLine(benchmark::State& state) {
  ScratchDir dir;
  velt::TEventLogging log(dir.path() + "/Logs", "bench", {}, dir.path() + "/Locks");
  log.EnableDebug();
  for (auto _ : state) log.Write(velt::kLogDbg, kEnvelopeLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->UseRealTime()->MinTime(2);

void BM_PlainAppendLine(benchmark::State& state) {
  ScratchDir dir;
  const std::string path = dir.path() + "/plain.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  const std::string line = "12:00:00:000 | DBG |   123 | " + std::string(kEnvelopeLine) + "\r\n";
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("append failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainAppendLine)->UseRealTime()->MinTime(2);

// The floor of taking a message: read the file, unlink it, fsync the directory.
void BM_PlainReadUnlinkFsync(benchmark::State& state) {
  ScratchDir dir;
  int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  std::vector<uint8_t> data(kMessageSize, 'b');
  constexpr int kFiles = 30000;
  for (int i = 0; i < kFiles; ++i) Fill(dir.path() + "/" + Id(i) + ".5", data);
  ::sync();
  int64_t n = 0;
  std::vector<uint8_t> buf(kMessageSize);
  for (auto _ : state) {
    if (n == kFiles) {
      state.SkipWithError("out of files");
      break;
    }
    std::string name = Id(n++) + ".5";
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, buf.data(), buf.size()) < 0 || ::close(fd) != 0 ||
        ::unlinkat(dir_fd, name.c_str(), 0) != 0 || ::fsync(dir_fd) != 0) {
      state.SkipWithError("plain take failed");
      break;
    }
  }
  ::close(dir_fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainReadUnlinkFsync)->UseRealTime()->MinTime(3);

void BM_GetRemoveCommit(benchmark::State& state) {
  ScratchDir dir;
  constexpr int kFiles = 30000;
  {
    std::vector<uint8_t> blob(kMessageSize);
    uint32_t size = 0;
    for (int i = 0; i < kFiles; ++i) {
      auto mi = Message(Id(i));
      size = static_cast<uint32_t>(blob.size());
      mi->GetMessageBlob(blob.data(), &size);
      Fill(dir.path() + "/" + Id(i) + ".5", std::span<const uint8_t>(blob.data(), size));
    }
    ::sync();
  }
  auto q = velt::MakeComObject<velt::TFSQueue>(dir.path());
  velt::ComPtr<velt::IQueueNavigator> nav;
  q.As(&nav);
  for (auto _ : state) {
    std::string id;
    velt::ComPtr<velt::IVELTMessage> m;
    std::string tid;
    if (nav->MoveFirst(&id) != velt::S_OK || q->GetMessage(id, m.Put()) != velt::S_OK ||
        q->RemoveMessage(id, &tid) != velt::S_OK || q->Commit(tid) != velt::S_OK) {
      state.SkipWithError("take failed (or out of messages)");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetRemoveCommit)->UseRealTime()->MinTime(3);

void BM_OpenQueue100k(benchmark::State& state) {
  ScratchDir dir;
  std::vector<uint8_t> data(kMessageSize, 'b');
  for (int i = 0; i < 100000; ++i) {
    Fill(dir.path() + "/" + Id(i) + "." + std::to_string(i % 10), data);
  }
  for (auto _ : state) {
    auto q = velt::MakeComObject<velt::TFSQueue>(dir.path());
    int32_t count = 0;
    q->GetCount(&count);
    if (count != 100000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_OpenQueue100k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
