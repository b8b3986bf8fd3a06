#include "wal/decoder.h"

#include <algorithm>
#include <array>

#include "wal/wal.h"

namespace wal {

using platform::Error;

decoder::decoder(platform::File& rc)
    : br(rc, readBufferSize), c([&rc] { return rc.Close(); }), crc(crc::NewDigest(0, crcTable)) {}

decoder::decoder(platform::Reader& r)
    : br(r, readBufferSize), c([] { return Error{}; }), crc(crc::NewDigest(0, crcTable)) {}

std::unique_ptr<decoder> newDecoder(platform::File& rc) { return std::make_unique<decoder>(rc); }

platform::Result<int64_t> readInt64(platform::Reader& r) {
  std::array<std::byte, 8> b{};
  if (auto err = platform::ReadFull(r, b)) return platform::Fail(err);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
  return static_cast<int64_t>(v);
}

Error decoder::decode(walpb::Record& rec) {
  std::lock_guard<std::mutex> lock(mu);
  rec.Reset();
  auto len = readInt64(br);
  if (!len) return len.error();
  lastLen_ = *len;
  if (*len < 0) return errNegativeFrameLength;
  if (auto err = readBody(*len)) return err;
  if (auto err = rec.Unmarshal(body_)) return err;
  if (rec.Type == checksumType) return {};
  if (rec.Data) (void)crc->Write(*rec.Data);
  return rec.Validate(crc->Sum32());
}

// The length comes from the file and may be anything up to 2^63-1. The body
// is read in pieces that at most double what has arrived so far, so a
// length that runs past the end of the segment costs memory only for the
// bytes that are really there, and the short read is still reported as a
// torn frame.
Error decoder::readBody(int64_t len) {
  constexpr size_t kFirstPiece = size_t{1} << 16;
  const auto total = static_cast<uint64_t>(len);
  body_.clear();
  size_t got = 0;
  while (got < total) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(total - got, std::max(got, kFirstPiece)));
    body_.resize(got + piece);
    Error err = platform::ReadFull(br, std::span<std::byte>(body_.data() + got, piece));
    if (err == platform::ErrEndOfInput) return platform::ErrUnexpectedEndOfInput;
    if (err) return err;
    got += piece;
  }
  return {};
}

void decoder::updateCRC(uint32_t prevCrc) { crc = crc::NewDigest(prevCrc, crcTable); }

Error decoder::close() { return c(); }

}  // namespace wal
