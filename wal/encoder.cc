/*
 * Builds segment frames in memory. Both record writers end in appendFrame, which marshals the
 * record and puts its length in front. The chain value carries over between calls, so records must
 * be appended in the order they are to be read.
 */
#include "wal/encoder.h"

#include "pkg/crc/crc.h"
#include "wal/decoder.h"
#include "wal/wal.h"

namespace wal {

void encoder::appendFrame(std::vector<std::byte>& out, const walpb::Record& rec) {
  auto body = rec.Marshal();
  auto len = static_cast<uint64_t>(body->size());
  // Shifting gives the same bytes on any host: a body of 11 bytes yields 0B and then seven 00.
  for (int i = 0; i < frameHeaderSize; ++i) out.push_back(static_cast<std::byte>(len >> (8 * i)));
  out.insert(out.end(), body->begin(), body->end());
}

void encoder::appendRecord(std::vector<std::byte>& out, int64_t type,
                           std::span<const std::byte> payload) {
  // The chain advances before Crc is set, because the decoder compares Crc with the chain after
  // adding the payload.
  chain_ = crc::Update(chain_, crc::MakeTable(crc::Castagnoli), payload);
  walpb::Record rec;
  rec.Type = type;
  rec.Crc = chain_;
  rec.Data.emplace(payload.begin(), payload.end());
  appendFrame(out, rec);
}

void encoder::appendChecksum(std::vector<std::byte>& out) const {
  walpb::Record rec;
  rec.Type = checksumType;
  rec.Crc = chain_;
  appendFrame(out, rec);
}

}  // namespace wal
