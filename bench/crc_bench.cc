// CRC-32C throughput of every implementation, and of the public Update
// (which dispatches to the fastest), over block sizes from 256 B to 16 MiB;
// then, from 16 B to 4 KiB, each implementation and Update again, to show
// that Update takes the fastest one at every length. An implementation
// that this binary lacks or this CPU cannot run is reported as skipped.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/crc/crc.h"
#include "pkg/crc/crc32c_impl.h"

namespace {

std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

const crc::internal::Crc32cImpl* Find(std::string_view name) {
  for (const auto& impl : crc::internal::Crc32cImpls()) {
    if (impl.name == name && impl.available()) return &impl;
  }
  return nullptr;
}

void BM_Crc32c(benchmark::State& state, std::string_view name) {
  const auto* impl = Find(name);
  if (impl == nullptr) {
    state.SkipWithError("not available here");
    return;
  }
  const auto buf = RandomBytes(static_cast<size_t>(state.range(0)));
  uint32_t c = 0;
  for ([[maybe_unused]] auto _ : state) {
    c = impl->extend(c, buf.data(), buf.size());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Update(benchmark::State& state) {
  const auto buf = RandomBytes(static_cast<size_t>(state.range(0)));
  const crc::Table* tab = crc::MakeTable(crc::Castagnoli);
  const auto bytes = std::as_bytes(std::span(buf));
  uint32_t c = 0;
  for ([[maybe_unused]] auto _ : state) {
    c = crc::Update(c, tab, bytes);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(
      std::string(crc::internal::Crc32cBestFor(static_cast<size_t>(state.range(0))).name));
}

void LongSizes(benchmark::internal::Benchmark* b) { b->RangeMultiplier(4)->Range(256, 16 << 20); }

// The lengths around which Update changes implementation.
void CrossoverSizes(benchmark::internal::Benchmark* b) {
  for (int n : {16, 32, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 4096}) b->Arg(n);
}

BENCHMARK_CAPTURE(BM_Crc32c, bytewise, "bytewise")->Apply(LongSizes);
BENCHMARK_CAPTURE(BM_Crc32c, slicing8, "slicing8")->Apply(LongSizes);
BENCHMARK_CAPTURE(BM_Crc32c, sse42, "sse42")->Apply(LongSizes);
BENCHMARK_CAPTURE(BM_Crc32c, pclmul, "pclmul")->Apply(LongSizes);
BENCHMARK_CAPTURE(BM_Crc32c, avx512, "avx512")->Apply(LongSizes);
BENCHMARK(BM_Update)->Apply(LongSizes);

BENCHMARK_CAPTURE(BM_Crc32c, slicing8_short, "slicing8")->Apply(CrossoverSizes);
BENCHMARK_CAPTURE(BM_Crc32c, sse42_short, "sse42")->Apply(CrossoverSizes);
BENCHMARK_CAPTURE(BM_Crc32c, pclmul_short, "pclmul")->Apply(CrossoverSizes);
BENCHMARK_CAPTURE(BM_Crc32c, avx512_short, "avx512")->Apply(CrossoverSizes);
BENCHMARK(BM_Update)->Name("BM_Update_short")->Apply(CrossoverSizes);

}  // namespace

BENCHMARK_MAIN();
