// Decodes arbitrary bytes as a segment, frame by frame, until the first
// error. The error must be one the decoder documents, and the frames it
// accepted must lie within the input: they cover all of it exactly when it
// ended cleanly, and a length prefix was complete whenever the error came
// from inside a frame that is not torn. A second decoder reading views
// (decodeView) must see the same frames, errors and chain values.
#include <algorithm>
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

// Error values by identity; the wire-type errors, new each time, by text.
bool SameError(const platform::Error& a, const platform::Error& b) {
  const auto fresh = [](const platform::Error& e) {
    return e.message().starts_with("proto: wrong wireType = ") ||
           e.message().starts_with("proto: illegal wireType ");
  };
  if (fresh(a) || fresh(b)) return a.message() == b.message() && a != b;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (wal::init(), true);
  (void)ready;
  platform::MemoryReader r(std::as_bytes(std::span(data, size)));
  wal::decoder d(r);
  platform::MemoryReader rv(std::as_bytes(std::span(data, size)));
  wal::decoder dv(rv);
  walpb::Record rec;
  walpb::RecordView view;
  uint64_t end = 0;  // where the frames decoded so far end
  platform::Error err;
  for (;;) {
    err = d.decode(rec);
    const platform::Error viewErr = dv.decodeView(view);
    if (static_cast<bool>(err) != static_cast<bool>(viewErr)) __builtin_trap();
    if (!SameError(err, viewErr)) __builtin_trap();
    if (d.frameLength() != dv.frameLength() || d.lastCRC() != dv.lastCRC() ||
        d.storedCRC() != dv.storedCRC()) {
      __builtin_trap();
    }
    if (err) break;
    if (view.Type != rec.Type || view.Crc != rec.Crc ||
        view.Data.has_value() != rec.Data.has_value()) {
      __builtin_trap();
    }
    if (view.Data &&
        !std::equal(view.Data->begin(), view.Data->end(), rec.Data->begin(), rec.Data->end())) {
      __builtin_trap();
    }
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
