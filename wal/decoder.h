// The record stream decoder: reads the frames of one segment from front to
// back.
//
// Segment format. A segment is a sequence of frames and nothing else, from
// byte 0 to the end of the file: no header, padding or trailer. A frame is
//
//   offset 0, 8 bytes   L, the body length, signed 64-bit little-endian
//   offset 8, L bytes   the body: one walpb::Record in protocol-buffer form
//
// Checksum chain. The chain value is a running CRC-32C that starts at 0.
// A record of any type but checksumType stores in Crc the chain value after
// its payload (Data) was added; only payloads enter the chain. A checksum
// record stores a chain value and is not itself part of the chain: its
// user checks it and restarts the chain from it with updateCRC.
//
// The decoder owns its buffered reader, its body buffer and its digest. The
// segment belongs to the caller; the decoder only reads it and closes it in
// close(). Because the reader reads ahead, the file position says nothing
// about where a frame ends: callers add up frameLength() instead.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "pkg/crc/crc.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "wal/walpb/record.h"

namespace wal {

// The size of the length prefix of a frame.
inline constexpr int64_t frameHeaderSize = 8;

// The length prefix at `p`, as the unsigned 64 bits stored there: the
// scanners read it in place and judge its sign themselves.
inline uint64_t loadFrameLength(const std::byte* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The decoder's read buffer. Frames that fit it are parsed where they lie,
// so small frames cost neither a system call nor a copy each; bodies longer
// than it are read straight into the body buffer. Chosen by timing scans of
// cached 64 MiB segments against a plain read-and-checksum of the file:
// 4 KiB reads make the scan 1.3 to 1.9 times slower than 256 KiB ones, 16
// and 32 KiB still up to 1.2 times; from 64 KiB to 1 MiB small and 1 KiB
// frames scan alike, and 64 KiB frames gain until 256 KiB, where moving the
// unread part of a frame to the front of the buffer stops mattering.
inline constexpr size_t readBufferSize = size_t{256} << 10;

// A frame whose length prefix is negative: damage, not a torn write.
inline constexpr platform::ErrorDef kNegativeFrameLength{"wal: negative frame length"};
inline constinit const platform::Error errNegativeFrameLength{kNegativeFrameLength};

class decoder {
 public:
  // Reads `rc` from its current position; close() closes it.
  explicit decoder(platform::ReadFile& rc);
  // Reads `r`; close() does nothing. For decoding bytes that are not a file.
  explicit decoder(platform::Reader& r);
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;

  // Reads the next frame into `rec` (reset first). Errors:
  //   ErrEndOfInput            the input ends exactly behind a frame
  //   ErrUnexpectedEndOfInput  it ends inside a frame, or a complete body
  //                            ends inside a record field
  //   walpb::ErrCRCMismatch    the record's Crc differs from the chain
  //   errNegativeFrameLength, the record's decoding errors, read errors
  [[nodiscard]] platform::Error decode(walpb::Record& rec);
  // The same, for a caller that holds `mu` for a whole scan: a lock per
  // frame costs as much as decoding a small frame.
  [[nodiscard]] platform::Error decodeLocked(walpb::Record& rec);
  // Reads the next frame into `v`, with the errors of decode, without
  // copying the payload: v.Data and v.unknown point into the decoder's
  // buffers and stay valid until the next decode of either kind. After a
  // frame that could not be read `v` is empty; after a decoding error it
  // shows the fields before the error; after ErrCRCMismatch, the record
  // that failed.
  [[nodiscard]] platform::Error decodeView(walpb::RecordView& v);
  // decodeView for a caller that holds `mu`.
  [[nodiscard]] platform::Error decodeViewLocked(walpb::RecordView& v);

  // Restarts the chain from `prevCrc`.
  void updateCRC(uint32_t prevCrc);
  // The current chain value.
  uint32_t lastCRC() const { return crc->Sum32(); }
  // The body length L stored in the frame of the last decode; -1 when that
  // decode found no complete length prefix.
  int64_t frameLength() const { return lastLen_; }
  // The Crc that the record of the last decode stored, kept for a record
  // that failed its checksum test (which empties the record).
  uint32_t storedCRC() const { return lastStored_; }
  [[nodiscard]] platform::Error close();

  std::mutex mu;
  platform::BufferedReader br;
  std::function<platform::Error()> c;
  std::unique_ptr<crc::Hash32> crc;

 private:
  // Storage for bodies longer than the read buffer. It grows to the longest
  // such body and is reused; it is never zero-filled, as every byte is read
  // into before it is looked at. It grows by realloc: the C library moves a
  // large block by remapping its pages (glibc: mremap) rather than copying
  // them, so a growing body need not hold its old and its new block at
  // once, which would double the peak for the longest frames.
  class bodyBuffer {
   public:
    bodyBuffer() = default;
    bodyBuffer(const bodyBuffer&) = delete;
    bodyBuffer& operator=(const bodyBuffer&) = delete;
    ~bodyBuffer();
    std::byte* data() const { return p_; }
    // Room for n bytes, the first `keep` of them kept. Throws std::bad_alloc.
    void grow(size_t n, size_t keep);

   private:
    std::byte* p_ = nullptr;
    size_t cap_ = 0;
  };

  platform::Error frameBody(std::span<const std::byte>& body);
  platform::Error nextFrame(std::span<const std::byte>& body);
  platform::Error readBody(uint64_t total);
  // The chain step for a record other than a checksum record.
  platform::Error chain(uint32_t stored, std::span<const std::byte> payload);

  bodyBuffer body_;
  int64_t lastLen_ = 0;
  uint32_t lastStored_ = 0;
};

std::unique_ptr<decoder> newDecoder(platform::ReadFile& rc);

// Reads exactly 8 bytes and assembles them least significant byte first.
// A failed read returns 0 and its error unchanged.
[[nodiscard]] platform::Result<int64_t> readInt64(platform::Reader& r);

}  // namespace wal
