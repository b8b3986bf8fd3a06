/*
 * Hands out bytes from a source through a read-ahead buffer, in a loop that fills a whole span, or
 * straight from memory. In the buffer, begin_ and end_ bound the unread bytes, and Read and fill
 * share them.
 */
#include "platform/io.h"

#include <algorithm>
#include <cstring>

#include "platform/panic.h"

namespace platform {

BufferedReader::BufferedReader(Reader& src, size_t size)
    : src_(src), buf_(new std::byte[size]), size_(size) {}

Result<size_t> BufferedReader::Read(std::span<std::byte> dst) {
  if (dst.empty()) return 0;
  if (begin_ == end_) {
    // Nothing is buffered here, so bypassing the buffer cannot reorder bytes.
    if (dst.size() >= size_) return src_.Read(dst);
    auto n = src_.Read(std::span<std::byte>(buf_.get(), size_));
    if (!n) return n;
    begin_ = 0;
    end_ = *n;
    if (end_ == 0) return 0;
  }
  // A short count is normal: with 10 bytes buffered and room for 20, this returns 10 without
  // asking src_ for more.
  size_t n = std::min(dst.size(), end_ - begin_);
  std::memcpy(dst.data(), buf_.get() + begin_, n);
  begin_ += n;
  return n;
}

Error BufferedReader::fill(size_t n) {
  if (n > size_) throw Panic("platform: fill beyond the buffer's capacity");
  if (end_ - begin_ >= n) return {};
  if (begin_ > 0) {
    // Only the tail of a frame is moved: less than one frame per buffer.
    if (begin_ < end_) std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < n) {
    // end_ < n <= size_ keeps this span non-empty, so a count of 0 can only mean end of input.
    auto got = src_.Read(std::span<std::byte>(buf_.get() + end_, size_ - end_));
    if (!got) return got.error();
    if (*got == 0) return end_ == 0 ? ErrEndOfInput : ErrUnexpectedEndOfInput;
    end_ += *got;
  }
  return {};
}

Error ReadFull(Reader& r, std::span<std::byte> dst) {
  size_t got = 0;
  while (got < dst.size()) {
    auto n = r.Read(dst.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return got == 0 ? ErrEndOfInput : ErrUnexpectedEndOfInput;
    got += *n;
  }
  return {};
}

Result<size_t> MemoryReader::Read(std::span<std::byte> dst) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap; at the end n is 0.
  size_t n = std::min(dst.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace platform
