// CRC-32 throughput: ours (non-reflected, slice-by-8) beside zlib's crc32
// (reflected) over the same buffers, in one run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "common/crc32.h"

namespace {

// The fixed seed gives every call of the same size the same bytes, so both CRC functions process
// identical buffers.
std::vector<uint8_t> Buffer(size_t n) {
  std::vector<uint8_t> data(n);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

void BM_VeltCrc32(benchmark::State& state) {
  auto data = Buffer(static_cast<size_t>(state.range(0)));
  // DoNotOptimize keeps the result live, so the compiler cannot drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(velt::Crc32(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ZlibCrc32(benchmark::State& state) {
  auto data = Buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Sizes 40, 1460 and 1 MiB bytes.
BENCHMARK(BM_VeltCrc32)->Arg(40)->Arg(1460)->Arg(1 << 20);
BENCHMARK(BM_ZlibCrc32)->Arg(40)->Arg(1460)->Arg(1 << 20);

}  // namespace
