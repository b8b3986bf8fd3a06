#include "wal/decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "wal/wal.h"

namespace wal {

using platform::Error;

decoder::decoder(platform::ReadFile& rc)
    : br(rc, readBufferSize), c([&rc] { return rc.Close(); }), crc(crc::NewDigest(0, crcTable)) {}

decoder::decoder(platform::Reader& r)
    : br(r, readBufferSize), c([] { return Error{}; }), crc(crc::NewDigest(0, crcTable)) {}

std::unique_ptr<decoder> newDecoder(platform::ReadFile& rc) {
  return std::make_unique<decoder>(rc);
}

platform::Result<int64_t> readInt64(platform::Reader& r) {
  std::array<std::byte, 8> b{};
  if (auto err = platform::ReadFull(r, b)) return platform::Fail(err);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
  return static_cast<int64_t>(v);
}

namespace {

int64_t loadInt64(const std::byte* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return static_cast<int64_t>(v);
}

}  // namespace

// Inlined: it is the whole per-frame cost beside parsing and the CRC.
[[gnu::always_inline]] inline Error decoder::chain(uint32_t stored,
                                                   std::span<const std::byte> payload) {
  if (!payload.empty()) (void)crc->Write(payload);
  lastStored_ = stored;
  if (stored == crc->Sum32()) return {};
  return walpb::ErrCRCMismatch;
}

Error decoder::decode(walpb::Record& rec) {
  std::lock_guard<std::mutex> lock(mu);
  return decodeLocked(rec);
}

Error decoder::decodeLocked(walpb::Record& rec) {
  // Nothing of the previous frame survives in the record, whatever happens.
  std::span<const std::byte> body;
  if (Error err = frameBody(body)) {
    rec.Reset();
    return err;
  }
  if (Error err = rec.ResetAndUnmarshal(body)) return err;
  if (rec.Type == checksumType) return {};
  const std::span<const std::byte> payload =
      rec.Data ? std::span<const std::byte>(*rec.Data) : std::span<const std::byte>();
  Error err = chain(rec.Crc, payload);
  if (err) rec.Reset();  // as Validate leaves a record that fails
  return err;
}

Error decoder::decodeView(walpb::RecordView& v) {
  std::lock_guard<std::mutex> lock(mu);
  return decodeViewLocked(v);
}

Error decoder::decodeViewLocked(walpb::RecordView& v) {
  std::span<const std::byte> body;
  if (Error err = frameBody(body)) {
    v = walpb::RecordView{};  // no span into buffers that the read reused
    return err;
  }
  if (Error err = v.Parse(body)) return err;
  if (v.Type == checksumType) return {};
  // The payload enters the chain where it lies, in the read or body buffer.
  return chain(v.Crc, v.Data.value_or(std::span<const std::byte>()));
}

// Points `body` at the next frame's body, valid until the next read; sets
// lastLen_.
Error decoder::frameBody(std::span<const std::byte>& body) {
  lastLen_ = -1;
  // Mostly the whole frame is in the buffer already.
  const auto ahead = br.buffered();
  const int64_t len = ahead.size() >= frameHeaderSize ? loadInt64(ahead.data()) : -1;
  if (len >= 0 && static_cast<uint64_t>(len) <= ahead.size() - frameHeaderSize) {
    lastLen_ = len;
    body = ahead.subspan(frameHeaderSize, static_cast<size_t>(len));
    br.discard(frameHeaderSize + body.size());
    return {};
  }
  return nextFrame(body);
}

// Reads the next frame and points `body` at its body, which stays valid
// until the next read. The results, and where the reader stands after an
// error, are those of full reads of the prefix and then of the body: a
// failed full read has consumed everything that was buffered.
Error decoder::nextFrame(std::span<const std::byte>& body) {
  auto drop = [this](Error err) {
    br.discard(br.buffered().size());
    return err;
  };
  if (br.buffered().size() < frameHeaderSize) {
    if (Error err = br.fill(frameHeaderSize)) return drop(err);
  }
  const int64_t len = loadInt64(br.buffered().data());
  br.discard(frameHeaderSize);
  lastLen_ = len;
  if (len < 0) return errNegativeFrameLength;
  const auto n = static_cast<uint64_t>(len);
  if (n > br.capacity()) {
    if (Error err = readBody(n)) return err;
    body = std::span<const std::byte>(body_.data(), static_cast<size_t>(n));
    return {};
  }
  if (br.buffered().size() < n) {
    // Not one byte of the body present is still a torn frame.
    if (Error err = br.fill(static_cast<size_t>(n)))
      return drop(err == platform::ErrEndOfInput ? platform::ErrUnexpectedEndOfInput : err);
  }
  body = br.buffered().first(static_cast<size_t>(n));
  br.discard(body.size());
  return {};
}

decoder::bodyBuffer::~bodyBuffer() { std::free(p_); }

void decoder::bodyBuffer::grow(size_t n, size_t keep) {
  if (n <= cap_) return;
  void* p;
  if (keep == 0) {
    // Nothing to carry over: a realloc would copy the old bytes for nothing.
    std::free(p_);
    p_ = nullptr;
    cap_ = 0;
    p = std::malloc(n);
  } else {
    p = std::realloc(p_, n);
  }
  if (p == nullptr) throw std::bad_alloc();  // the old block, if any, is still ours
  p_ = static_cast<std::byte*>(p);
  cap_ = n;
}

// The length comes from the file and may be anything up to 2^63-1. The body
// is read in pieces that at most double what has arrived so far, so a
// length that runs past the end of the segment costs memory only for the
// bytes that are really there, and the short read is still reported as a
// torn frame. What is buffered is taken first; the pieces after it are at
// least as long as the read buffer, so they are read straight into place.
Error decoder::readBody(uint64_t total) {
  const auto ahead = br.buffered();
  size_t got = static_cast<size_t>(std::min<uint64_t>(total, ahead.size()));
  body_.grow(std::max(got, readBufferSize), 0);
  if (got > 0) std::memcpy(body_.data(), ahead.data(), got);
  br.discard(got);
  while (got < total) {
    size_t piece =
        static_cast<size_t>(std::min<uint64_t>(total - got, std::max(got, readBufferSize)));
    body_.grow(got + piece, got);
    Error err = platform::ReadFull(br, std::span<std::byte>(body_.data() + got, piece));
    if (err == platform::ErrEndOfInput) return platform::ErrUnexpectedEndOfInput;
    if (err) return err;
    got += piece;
  }
  return {};
}

void decoder::updateCRC(uint32_t prevCrc) { crc = crc::NewDigest(prevCrc, crcTable); }

// Not const in meaning: it ends the decoder's use of the segment.
Error decoder::close() { return c(); }  // NOLINT(readability-make-member-function-const)

}  // namespace wal
