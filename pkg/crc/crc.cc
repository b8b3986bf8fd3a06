#include "pkg/crc/crc.h"

#include <array>
#include <mutex>
#include <unordered_map>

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
#endif

// In rising order of preference. Four-lane folding is quicker than the
// CRC32 instruction only on inputs of a few hundred bytes; on long inputs
// the three interleaved CRC32 streams run about twice as fast, so they come
// last and are the ones chosen where SSE4.2 exists.
constexpr std::array kImpls = {
    Crc32cImpl{"bytewise", ExtendBytewise, Always},
    Crc32cImpl{"slicing8", ExtendSlicing8, Always},
#if defined(__x86_64__)
    Crc32cImpl{"pclmul", ExtendPclmul, HasPclmul},
    Crc32cImpl{"sse42", ExtendSse42, HasSse42},
#endif
};

const Crc32cImpl& ChooseBest() {
  for (size_t i = kImpls.size(); i-- > 0;) {
    if (kImpls[i].available()) return kImpls[i];
  }
  return kImpls[0];
}

}  // namespace

std::span<const Crc32cImpl> Crc32cImpls() { return kImpls; }

const Crc32cImpl& Crc32cBest() {
  static const Crc32cImpl& best = ChooseBest();
  return best;
}

}  // namespace internal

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
  if (tab == internal::Crc32cTable()) return internal::Crc32cBest().extend(crc, data, p.size());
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
