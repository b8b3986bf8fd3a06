/*
 * Builds byte strings for the WAL tests: raw ones from hex text or a hand-written length prefix,
 * checksummed ones through the WAL's own encoder. An encoder can start from a given chain value,
 * so frames built in separate calls still join into one chain.
 */
#include "wal/testing/segments.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "wal/encoder.h"
#include "wal/wal.h"

namespace wal::testing {

Bytes Hex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char ch : hex) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    // A character that is no hex digit lands outside 0 to 15: 'g' gives 16, '-' gives -42.
    int v = std::isdigit(static_cast<unsigned char>(ch))
                ? ch - '0'
                : std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
    if (v < 0 || v > 15) throw std::invalid_argument("bad hex");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::byte>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex");
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

Bytes Frame(const Bytes& body) {
  Bytes out;
  auto len = static_cast<uint64_t>(body.size());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(len >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Built Records(int count) {
  Built out;
  encoder enc;
  // One encoder serves the whole loop, so each checksum chains on the frame before. Payload
  // lengths run 1, 8, 15, 22, 6 and so on.
  for (int i = 0; i < count; ++i) {
    out.starts.push_back(out.bytes.size());
    Bytes payload(static_cast<size_t>((i * 7) % 23 + 1));
    for (size_t j = 0; j < payload.size(); ++j)
      payload[j] = static_cast<std::byte>((static_cast<size_t>(i) * 31 + j) & 0xff);
    enc.appendRecord(out.bytes, 1, payload);
  }
  // The closing offset lets frame i be read as starts[i] to starts[i + 1], the last one included.
  out.starts.push_back(out.bytes.size());
  return out;
}

void XorLength(Bytes& b, size_t at, uint64_t mask) {
  for (size_t i = 0; i < 8; ++i) b.at(at + i) ^= static_cast<std::byte>(mask >> (8 * i));
}

Bytes Chk(uint32_t crc) {
  walpb::Record rec;
  rec.Type = checksumType;
  rec.Crc = crc;
  Bytes out;
  encoder::appendFrame(out, rec);
  return out;
}

Bytes Next(uint32_t prev, const Bytes& payload) {
  Bytes out;
  encoder(prev).appendRecord(out, 1, payload);
  return out;
}

Bytes Poison(uint32_t from) {
  Bytes b;
  encoder enc(from);
  enc.appendRecord(b, 1, Hex("70 6f 69 73 6f 6e"));
  enc.appendRecord(b, 1, Hex("76 61 6c 75 65"));
  return b;
}

Bytes LostSectors() {
  Bytes lost = FrameA();
  encoder(kChainA).appendRecord(lost, 1, Bytes(600, std::byte{0x55}));
  // The second frame starts at byte 19, so its length prefix survives and the zeros begin inside
  // its payload.
  std::fill(lost.begin() + 512, lost.end(), std::byte{0});
  return lost;
}

}  // namespace wal::testing
