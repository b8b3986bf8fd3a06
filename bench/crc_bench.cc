// CRC-32C throughput of every implementation this CPU can run, and of the
// public Update (which dispatches to the fastest), over block sizes from
// 256 B to 16 MiB; then, from 16 B to 4 KiB, each implementation and Update
// again, to show that Update takes the fastest one at every length.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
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

void BM_Impl(benchmark::State& state, crc::internal::ExtendFn extend) {
  const auto buf = RandomBytes(static_cast<size_t>(state.range(0)));
  uint32_t c = 0;
  for (auto _ : state) {
    c = extend(c, buf.data(), buf.size());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Update(benchmark::State& state) {
  const auto buf = RandomBytes(static_cast<size_t>(state.range(0)));
  const crc::Table* tab = crc::MakeTable(crc::Castagnoli);
  const auto bytes = std::as_bytes(std::span(buf));
  uint32_t c = 0;
  for (auto _ : state) {
    c = crc::Update(c, tab, bytes);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(
      std::string(crc::internal::Crc32cBestFor(static_cast<size_t>(state.range(0))).name));
}

}  // namespace

// The lengths around which Update changes implementation.
void CrossoverSizes(benchmark::internal::Benchmark* b) {
  for (int n : {16, 32, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 4096}) b->Arg(n);
}

int main(int argc, char** argv) {
  for (const auto& impl : crc::internal::Crc32cImpls()) {
    if (!impl.available()) continue;
    benchmark::RegisterBenchmark(("BM_Crc32c/" + std::string(impl.name)).c_str(), BM_Impl,
                                 impl.extend)
        ->RangeMultiplier(4)
        ->Range(256, 16 << 20);
  }
  for (const auto& impl : crc::internal::Crc32cImpls()) {
    if (!impl.available() || impl.name == "bytewise") continue;
    benchmark::RegisterBenchmark(("BM_Crc32cShort/" + std::string(impl.name)).c_str(), BM_Impl,
                                 impl.extend)
        ->Apply(CrossoverSizes);
  }
  benchmark::RegisterBenchmark("BM_Update", BM_Update)->RangeMultiplier(4)->Range(256, 16 << 20);
  benchmark::RegisterBenchmark("BM_UpdateShort", BM_Update)->Apply(CrossoverSizes);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
