// The salvage search against a plain one: over arbitrary segment bytes,
// findChained must find the same first offset as a search that parses each
// candidate and checksums the second frame's Data from its own bytes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "pkg/crc/crc.h"
#include "recovery/salvage.h"
#include "wal/decoder.h"
#include "wal/wal.h"
#include "wal/walpb/record.h"

namespace {

std::optional<walpb::RecordView> frameAt(std::span<const std::byte> b, size_t o, size_t& end) {
  if (b.size() - o < 12) return std::nullopt;
  uint64_t len;
  std::memcpy(&len, b.data() + o, sizeof len);
  if constexpr (std::endian::native == std::endian::big) len = __builtin_bswap64(len);
  if (len < 4 || len > b.size() - o - 8) return std::nullopt;
  walpb::RecordView v;
  if (!walpb::ParseCanonicalView(v, b.subspan(o + 8, len))) return std::nullopt;
  end = o + 8 + len;
  return v;
}

std::optional<int64_t> plainSearch(std::span<const std::byte> b, int64_t from,
                                   const std::optional<wal::nextRecord>& next) {
  for (size_t o = static_cast<size_t>(from); o + 12 <= b.size(); ++o) {
    size_t o2 = 0;
    auto first = frameAt(b, o, o2);
    if (!first) continue;
    int64_t type = 0;
    uint32_t crc = 0;
    std::span<const std::byte> data;
    if (o2 == b.size()) {
      if (!next) continue;
      type = next->type;
      crc = next->crc;
      data = next->data;
    } else {
      size_t end = 0;
      auto second = frameAt(b, o2, end);
      if (!second) continue;
      type = second->Type;
      crc = second->Crc;
      if (second->Data) data = *second->Data;
    }
    const bool chains = type == wal::checksumType
                            ? crc == first->Crc
                            : crc::Update(first->Crc, wal::crcTable, data) == crc;
    if (chains) return static_cast<int64_t>(o);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (wal::init(), true);
  (void)ready;
  const std::span<const std::byte> b(reinterpret_cast<const std::byte*>(data), size);
  // The first byte chooses where the search starts and whether a next
  // segment's first record (its type, Crc and the last bytes as Data)
  // follows.
  const int64_t from = size > 0 ? data[0] % 16 : 0;
  std::optional<wal::nextRecord> next;
  if (size > 8 && (data[0] & 0x80) != 0) {
    uint32_t crc;
    std::memcpy(&crc, data + 1, sizeof crc);
    next = wal::nextRecord{(data[5] & 1) != 0 ? wal::checksumType : 1, crc,
                           b.subspan(size - data[6] % 8)};
  }
  const auto fast = wal::findChained(b, from, next);
  const auto plain = plainSearch(b, from, next);
  if (fast != plain) {
    std::fprintf(stderr, "findChained found %lld, the plain search %lld\n",
                 static_cast<long long>(fast.value_or(-1)),
                 static_cast<long long>(plain.value_or(-1)));
    std::abort();
  }
  return 0;
}
