// Decoding one frame body: Reset, then Unmarshal, as the decoder does for
// every frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "wal/walpb/record.h"

namespace {

void BM_RecordUnmarshal(benchmark::State& state) {
  walpb::Record src;
  src.Type = 1;
  src.Crc = 0xC0FFEE;
  src.Data.emplace(static_cast<size_t>(state.range(0)), std::byte{0x5A});
  const auto body = src.Marshal().value();

  walpb::Record rec;
  for ([[maybe_unused]] auto _ : state) {
    rec.Reset();
    if (rec.Unmarshal(body)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rec.Data->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_RecordUnmarshal)->Arg(64)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
