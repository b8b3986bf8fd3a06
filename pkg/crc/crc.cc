#include "pkg/crc/crc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "pkg/crc/crc32c_hw.h"
#include "pkg/crc/crc32c_impl.h"
#include "platform/startup.h"

namespace crc {
namespace internal {
namespace {

bool Always() { return true; }

#if defined(__x86_64__)
bool HasSse42() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
bool HasPclmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
}
bool HasAvx512Clmul() {
  __builtin_cpu_init();
  return HasPclmul() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
}
#endif

// In rising order of preference, with the lengths on which each wins as
// measured on x86-64 (AMD Zen 4): below 256 bytes nothing beats the CRC32
// instruction, which runs three streams from 192 bytes on. Four-lane
// PCLMULQDQ folding is quicker from 256 bytes but falls behind the three
// streams (13 against 17-25 GiB/s) from 768 on. Sixteen-lane folding in
// 512-bit registers wins from 256 bytes on and reaches about 50 GiB/s, twice
// the three streams.
constexpr std::array kImpls = {
    Crc32cImpl{"bytewise", ExtendBytewise, Always},
    Crc32cImpl{"slicing8", ExtendSlicing8, Always},
#if defined(__x86_64__)
    Crc32cImpl{"sse42", ExtendSse42, HasSse42},
    Crc32cImpl{"pclmul", ExtendPclmul, HasPclmul, 256, 768},
    Crc32cImpl{"avx512", ExtendAvx512, HasAvx512Clmul, 256},
#endif
};

const Crc32cImpl& ChooseFor(size_t n) {
  for (size_t i = kImpls.size(); i-- > 0;) {
    const Crc32cImpl& impl = kImpls[i];
    if (impl.preferredFrom <= n && n < impl.preferredTo && impl.available()) return impl;
  }
  return kImpls[0];
}

}  // namespace

std::span<const Crc32cImpl> Crc32cImpls() { return kImpls; }

const Crc32cImpl& Crc32cBestFor(size_t n) { return ChooseFor(n); }

const Crc32cImpl& Crc32cBest() {
  static const Crc32cImpl& best = ChooseFor(SIZE_MAX - 1);
  return best;
}

namespace {

// Update finds the implementation for a length in a table indexed by the
// length in steps of 64 bytes, which holds as long as every length at which
// the choice changes is a multiple of 64 and at most kDispatchSteps steps.
constexpr size_t kDispatchStep = 64;
constexpr size_t kDispatchSteps = 16;

constexpr bool ChangesOnlyAtSteps() {
  for (const auto& impl : kImpls) {
    for (size_t b : {impl.preferredFrom, impl.preferredTo}) {
      if (b == SIZE_MAX) continue;
      if (b % kDispatchStep != 0 || b > kDispatchStep * kDispatchSteps) return false;
    }
  }
  return true;
}
static_assert(ChangesOnlyAtSteps());

uint32_t ResolveAndExtend(uint32_t crc, const uint8_t* data, size_t n);

// Every entry starts out as the resolver, which fills in the table on the
// first call: no initialisation order to rely on and no guard on each call.
// Racing first calls store the same values.
template <size_t... I>
constexpr std::array<std::atomic<ExtendFn>, sizeof...(I)> Resolvers(
    std::index_sequence<I...> /*steps*/) {
  return {{((void)I, ResolveAndExtend)...}};
}
constinit std::array<std::atomic<ExtendFn>, kDispatchSteps + 1> dispatch =
    Resolvers(std::make_index_sequence<kDispatchSteps + 1>());

inline ExtendFn Lookup(size_t n) {
  return dispatch[std::min(n / kDispatchStep, kDispatchSteps)].load(std::memory_order_relaxed);
}

uint32_t ResolveAndExtend(uint32_t crc, const uint8_t* data, size_t n) {
  for (size_t i = 0; i <= kDispatchSteps; i++) {
    dispatch[i].store(ChooseFor(i * kDispatchStep).extend, std::memory_order_relaxed);
  }
  return Lookup(n)(crc, data, n);
}

}  // namespace

ExtendFn Crc32cExtendFor(size_t n) {
  ExtendFn f = Lookup(n);
  if (f == ResolveAndExtend) {
    (void)ResolveAndExtend(0, nullptr, 0);
    f = Lookup(n);
  }
  return f;
}

}  // namespace internal

Crc32c::Crc32c() : small_(internal::Crc32cExtendFor(0)) {
  // One implementation serves every short length (checked by crc_test).
}

uint32_t Crc32c::ExtendLong(uint32_t crc, const uint8_t* d, size_t n) {
  return internal::Lookup(n)(crc, d, n);
}

const Table* MakeTable(uint32_t poly) {
  if (poly == Castagnoli) return internal::Crc32cTable();
  // Other polynomials are rare; build each once and keep it.
  static std::mutex mu;
  static auto* tables = new std::unordered_map<uint32_t, const Table*>();
  std::lock_guard lock(mu);
  auto [it, inserted] = tables->try_emplace(poly, nullptr);
  if (inserted) it->second = new Table(internal::BuildTable(poly));
  return it->second;
}

uint32_t Update(uint32_t crc, const Table* tab, std::span<const std::byte> p) {
  const auto* data = reinterpret_cast<const uint8_t*>(p.data());
  if (tab == internal::Crc32cTable()) return internal::Lookup(p.size())(crc, data, p.size());
  return internal::UpdateTable(crc, *tab, data, p.size());
}

std::vector<std::byte> digest::Sum(std::vector<std::byte> in) const {
  for (int shift = 24; shift >= 0; shift -= 8) in.push_back(static_cast<std::byte>(crc >> shift));
  return in;
}

platform::Result<size_t> digest::Write(std::span<const std::byte> p) {
  crc = Update(crc, tab, p);
  return p.size();
}

std::unique_ptr<Hash32> NewDigest(uint32_t prev, const Table* tab) {
  return std::make_unique<digest>(prev, tab);
}

void init() {
  static bool done = false;
  if (done) return;
  done = true;
  platform::startup::Completed("crc");
}

}  // namespace crc
