// Decodes arbitrary bytes as a segment, frame by frame, until the first
// error. The error must be one the decoder documents, and the frames it
// accepted must lie within the input: they cover all of it exactly when it
// ended cleanly, and a length prefix was complete whenever the error came
// from inside a frame that is not torn.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/io.h"
#include "wal/decoder.h"
#include "wal/wal.h"
#include "wal/walpb/record.h"

namespace {

bool KnownError(const platform::Error& err) {
  if (err == platform::ErrEndOfInput || err == platform::ErrUnexpectedEndOfInput ||
      err == walpb::ErrCRCMismatch || err == walpb::ErrInvalidLengthRecord ||
      err == wal::errNegativeFrameLength) {
    return true;
  }
  std::string_view text = err.message();
  return text.starts_with("proto: wrong wireType = ") ||
         text.starts_with("proto: illegal wireType ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (wal::init(), true);
  (void)ready;
  platform::MemoryReader r(std::as_bytes(std::span(data, size)));
  wal::decoder d(r);
  walpb::Record rec;
  uint64_t end = 0;  // where the frames decoded so far end
  platform::Error err;
  while (!(err = d.decode(rec))) {
    if (d.frameLength() < 0) __builtin_trap();
    end += 8 + static_cast<uint64_t>(d.frameLength());
    if (end > size) __builtin_trap();
    if (rec.Type != wal::checksumType) {
      // The record passed the chain check, so its Crc is the chain value.
      if (rec.Crc != d.lastCRC()) __builtin_trap();
    }
  }
  if (!KnownError(err)) __builtin_trap();
  if (r.position() > size) __builtin_trap();
  if (err == platform::ErrEndOfInput) {
    if (end != size) __builtin_trap();
  } else if (err == platform::ErrUnexpectedEndOfInput) {
    if (end >= size) __builtin_trap();
  } else if (end + 8 > size) {
    __builtin_trap();
  }
  if (d.close()) __builtin_trap();
  return 0;
}
