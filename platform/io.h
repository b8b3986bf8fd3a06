// Byte sources and the buffered reader.
//
// Reader is the narrow interface that the frame decoder reads through, so
// tests can feed bytes from memory or fail a read at a chosen offset.
// ReadFull tells the two end-of-input cases apart: nothing at all
// (ErrEndOfInput) and a partial item (ErrUnexpectedEndOfInput).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/error.h"

namespace platform {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to dst.size() bytes. Returns the number read; 0 means end of
  // input (for a non-empty dst). Never returns ErrEndOfInput itself.
  virtual Result<size_t> Read(std::span<std::byte> dst) = 0;
};

// Reads from a borrowed Reader through an owned buffer. A request at least
// as large as the buffer is read straight into the caller's memory.
//
// Besides Read, a user that parses in place can look at the bytes read ahead
// (buffered), consume them (discard) and ask for more to be read ahead
// (fill); a frame that fits the buffer is then never copied out of it.
class BufferedReader final : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedReader(Reader& src, size_t size = kDefaultSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  Result<size_t> Read(std::span<std::byte> dst) override;

  size_t capacity() const { return size_; }
  // The bytes read ahead and not yet consumed. Valid until the next Read or
  // fill.
  std::span<const std::byte> buffered() const { return {buf_.get() + begin_, end_ - begin_}; }
  // Consumes the first n (at most buffered().size()) buffered bytes.
  void discard(size_t n) { begin_ += n; }
  // Reads ahead until at least n (at most capacity()) bytes are buffered,
  // moving the unread bytes to the front of the buffer first. Consumes
  // nothing. When the input ends first: ErrEndOfInput if no byte is
  // buffered, ErrUnexpectedEndOfInput otherwise; read errors unchanged.
  // Either way the bytes buffered so far stay buffered.
  [[nodiscard]] Error fill(size_t n);

 private:
  Reader& src_;
  // Not zero-filled: every byte is written by a read before it is looked at.
  std::unique_ptr<std::byte[]> buf_;
  size_t size_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Fills all of dst. ErrEndOfInput when the input ends before the first
// byte, ErrUnexpectedEndOfInput when it ends after at least one; other read
// errors unchanged. An empty dst succeeds without reading.
Error ReadFull(Reader& r, std::span<std::byte> dst);

// A Reader over bytes in memory (borrowed).
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::span<const std::byte> data) : data_(data) {}
  Result<size_t> Read(std::span<std::byte> dst) override;
  size_t position() const { return pos_; }

 private:
  std::span<const std::byte> data_;
  size_t pos_ = 0;
};

}  // namespace platform
