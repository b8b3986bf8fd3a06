#include "platform/io.h"

#include <algorithm>
#include <cstring>

namespace platform {

BufferedReader::BufferedReader(Reader& src, size_t size) : src_(src), buf_(size) {}

Result<size_t> BufferedReader::Read(std::span<std::byte> dst) {
  if (dst.empty()) return 0;
  if (begin_ == end_) {
    if (dst.size() >= buf_.size()) return src_.Read(dst);
    auto n = src_.Read(buf_);
    if (!n) return n;
    begin_ = 0;
    end_ = *n;
    if (end_ == 0) return 0;
  }
  size_t n = std::min(dst.size(), end_ - begin_);
  std::memcpy(dst.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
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
  size_t n = std::min(dst.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace platform
