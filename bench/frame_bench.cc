// Decoding whole frames from memory: wal::decoder over platform::MemoryReader,
// so the figure is everything the decoder does per frame (prefix, body,
// record, checksum chain) without the cost of the system's reads.
#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "platform/io.h"
#include "wal/decoder.h"
#include "wal/encoder.h"
#include "wal/wal.h"

namespace {

// About 16 MiB of frames with random payloads of one size.
std::vector<std::byte> Segment(size_t payload) {
  std::vector<std::byte> seg;
  std::vector<std::byte> data(payload);
  uint64_t x = 0x9E3779B97F4A7C15;
  wal::encoder enc;
  while (seg.size() < (size_t{16} << 20)) {
    for (auto& b : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::byte>(x);
    }
    enc.appendRecord(seg, 1, data);
  }
  return seg;
}

void BM_DecodeFrames(benchmark::State& state) {
  wal::init();
  const auto seg = Segment(static_cast<size_t>(state.range(0)));
  int64_t frames = 0;
  for ([[maybe_unused]] auto _ : state) {
    platform::MemoryReader r(seg);
    wal::decoder d(r);
    walpb::Record rec;
    platform::Error err;
    while (!(err = d.decode(rec))) ++frames;
    if (err != platform::ErrEndOfInput) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d.lastCRC());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(seg.size()));
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DecodeFrames)->Arg(64)->Arg(1 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

// The same with the decoder's lock held across the scan (decodeLocked).
void BM_DecodeFramesLocked(benchmark::State& state) {
  wal::init();
  const auto seg = Segment(static_cast<size_t>(state.range(0)));
  for ([[maybe_unused]] auto _ : state) {
    platform::MemoryReader r(seg);
    wal::decoder d(r);
    walpb::Record rec;
    platform::Error err;
    std::lock_guard<std::mutex> lock(d.mu);
    while (!(err = d.decodeLocked(rec))) {
    }
    if (err != platform::ErrEndOfInput) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d.lastCRC());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(seg.size()));
}

BENCHMARK(BM_DecodeFramesLocked)->Arg(64)->Arg(1 << 10)->Unit(benchmark::kMillisecond);

// Views instead of records, the lock held across the scan: what
// scanSegment does, without the payload copy.
void BM_DecodeViewsLocked(benchmark::State& state) {
  wal::init();
  const auto seg = Segment(static_cast<size_t>(state.range(0)));
  for ([[maybe_unused]] auto _ : state) {
    platform::MemoryReader r(seg);
    wal::decoder d(r);
    walpb::RecordView v;
    platform::Error err;
    std::lock_guard<std::mutex> lock(d.mu);
    while (!(err = d.decodeViewLocked(v))) {
    }
    if (err != platform::ErrEndOfInput) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d.lastCRC());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(seg.size()));
}

BENCHMARK(BM_DecodeViewsLocked)
    ->Arg(64)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
