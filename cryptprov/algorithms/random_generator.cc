#include "cryptprov/algorithms/random_generator.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "cryptprov/algorithms/gostr3411_94.h"
#include "cryptprov/algorithms/karst_generators.h"
#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {
namespace {

// Room for everything SeedEntropy gathers, so the buffer never moves.
constexpr size_t kSeedCapacity = 1024;

template <typename T>
void AppendValue(SecureBytes& out, const T& value) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

uint64_t Nanoseconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t FreeDiskBytes() {
  struct statvfs fs {};
  if (statvfs("/", &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool SystemBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void SeedEntropy(SecureBytes& out) {
  uint8_t system[32];
  if (SystemBytes(system)) out.insert(out.end(), system, system + sizeof(system));
  SecureWipe(system, sizeof(system));
  AppendValue(out, getpid());
  AppendValue(out, static_cast<long>(syscall(SYS_gettid)));
  AppendValue(out, Nanoseconds(CLOCK_PROCESS_CPUTIME_ID));
  AppendValue(out, Nanoseconds(CLOCK_THREAD_CPUTIME_ID));
  AppendValue(out, Nanoseconds(CLOCK_MONOTONIC));
  AppendValue(out, Nanoseconds(CLOCK_REALTIME));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  AppendValue(out, usage);
  struct sysinfo info {};
  sysinfo(&info);
  AppendValue(out, info);
  AppendValue(out, FreeDiskBytes());
}

// The 28-byte record: time in seconds (4) and milliseconds (2), process
// identifier (2), monotonic tick in nanoseconds (4), available memory in KiB
// (4), free disk space in KiB (4), process time in nanoseconds (4), peak
// resident set in KiB (4).
//
// Every entry point makes a request, so the record is built thousands of
// times a second: the clock fields (real time, tick and process time) are
// read for every record, while the slow counters (process identifier,
// available memory, free disk space and resident set, each a system call
// that costs more than the hash of the record) are read again only when a
// millisecond has passed since their last reading. Guarded by the
// generator's mutex, as the record source is called only under it.
struct SlowCounters {
  uint64_t read_at = 0;  // Monotonic nanoseconds of the last reading; 0: never.
  uint16_t pid = 0;
  uint32_t free_memory_kib = 0;
  uint32_t free_disk_kib = 0;
  uint32_t max_resident_kib = 0;
};
constexpr uint64_t kSlowCountersPeriod = 1000000;  // Nanoseconds.

void FreshRecord(std::span<uint8_t, RandomGenerator::kRecordSize> out) {
  static SlowCounters slow;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t tick = Nanoseconds(CLOCK_MONOTONIC);
  if (slow.read_at == 0 || tick - slow.read_at >= kSlowCountersPeriod) {
    struct sysinfo info {};
    sysinfo(&info);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    slow.read_at = tick;
    slow.pid = static_cast<uint16_t>(getpid());
    slow.free_memory_kib =
        static_cast<uint32_t>(static_cast<uint64_t>(info.freeram) * info.mem_unit >> 10);
    slow.free_disk_kib = static_cast<uint32_t>(FreeDiskBytes() >> 10);
    slow.max_resident_kib = static_cast<uint32_t>(usage.ru_maxrss);
  }
  uint8_t* p = out.data();
  StoreLe32(p, static_cast<uint32_t>(now.tv_sec));
  uint16_t ms = static_cast<uint16_t>(now.tv_nsec / 1000000);
  std::memcpy(p + 4, &ms, 2);
  std::memcpy(p + 6, &slow.pid, 2);
  StoreLe32(p + 8, static_cast<uint32_t>(tick));
  StoreLe32(p + 12, slow.free_memory_kib);
  StoreLe32(p + 16, slow.free_disk_kib);
  StoreLe32(p + 20, static_cast<uint32_t>(Nanoseconds(CLOCK_PROCESS_CPUTIME_ID)));
  StoreLe32(p + 24, slow.max_resident_kib);
}

}  // namespace

bool PassesRandomQualityCheck(std::span<const uint8_t, 32> value) {
  unsigned counts[16] = {};
  for (uint8_t b : value) {
    ++counts[b & 15];
    ++counts[b >> 4];
  }
  unsigned sum = 0;
  for (unsigned c : counts) sum += c * c;
  return sum <= 340;
}

RandomGenerator::Sources RandomGenerator::SystemSources() {
  return Sources{SeedEntropy, FreshRecord, SystemBytes};
}

RandomGenerator::RandomGenerator(Sources sources) : sources_(std::move(sources)) {
  std::lock_guard<std::mutex> lock(mu_);
  SeedLocked();
}

RandomGenerator::~RandomGenerator() { SecureWipe(state_, sizeof(state_)); }

void RandomGenerator::SeedLocked() {
  SecureBytes entropy;
  entropy.reserve(kSeedCapacity);
  sources_.seed(entropy);
  GostR341194 hash;
  hash.Update(entropy);
  hash.Final(state_);
  seeded_ = true;
}

void RandomGenerator::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  SecureWipe(state_, sizeof(state_));
  seeded_ = false;
}

void RandomGenerator::Generate(std::span<uint8_t> out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!seeded_) SeedLocked();
  uint8_t value[GostR341194::kSize];
  uint8_t record[kRecordSize];
  for (;;) {
    sources_.record(record);
    hash_.SetStartVector(state_);
    hash_.Update(record);
    hash_.Update(out);
    hash_.Final(value);
    if (PassesRandomQualityCheck(value)) break;
    ++rejected_;
  }
  // The key-update generator started from the value, a block of bytes at a
  // time.
  const KarstFastTables& fast = GetKarstFastTables();
  const KarstUpdateBytesFunction next = GetKarstUpdateBytes();
  KarstGeneratorWords words = KarstGeneratorWords::FromRegisters(
      0, LoadLe32(value), LoadLe32(value + 4), LoadLe32(value + 8));
  uint8_t update[kStateSize];
  auto draw = [&](size_t count) { next(fast, words, update, static_cast<int>(count)); };

  uint8_t system[256];
  for (size_t done = 0; done < out.size();) {
    const size_t n = std::min(out.size() - done, sizeof(system));
    const bool have_system = sources_.system(std::span(system, n));
    for (size_t i = 0; i < n; i += kStateSize) {
      const size_t m = std::min(n - i, kStateSize);
      draw(m);
      for (size_t j = 0; j < m; ++j) {
        uint8_t b = static_cast<uint8_t>(out[done + i + j] ^ update[j]);
        if (have_system) b ^= system[i + j];
        out[done + i + j] = b;
      }
    }
    done += n;
  }
  draw(kStateSize);
  for (size_t i = 0; i < kStateSize; ++i) state_[i] ^= update[i];

  hash_.Clear();
  SecureWipe(&words, sizeof(words));
  SecureWipe(update, sizeof(update));
  SecureWipe(system, sizeof(system));
  SecureWipe(value, sizeof(value));
  SecureWipe(record, sizeof(record));
}

void RandomGenerator::StateForTesting(std::span<uint8_t, kStateSize> out) {
  std::lock_guard<std::mutex> lock(mu_);
  std::memcpy(out.data(), state_, kStateSize);
}

uint64_t RandomGenerator::rejected_for_testing() {
  std::lock_guard<std::mutex> lock(mu_);
  return rejected_;
}

RandomGenerator& RandomGenerator::Instance() {
  // Deliberately leaked: destroying it would leave a dangling reference to
  // whoever runs after the static destructors. Only its state goes at exit.
  static RandomGenerator* const generator = [] {
    auto* created = new RandomGenerator();
    std::atexit([] { Instance().Clear(); });
    return created;
  }();
  return *generator;
}

}  // namespace velt::cryptprov
