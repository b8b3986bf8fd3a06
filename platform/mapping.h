// A read-only mapping of an open file, read once from front to back.
//
// The reader tells the mapping how far it has got (advance), which drops
// the pages behind it (MADV_DONTNEED), so that the resident size stays a
// few MiB however large the file is, and wakes a helper thread that asks
// the kernel to populate the pages some MiB ahead (MADV_POPULATE_READ), so
// that reading a cold file from the disk overlaps with the work on the
// pages before. The helper is the process's second thread. It makes only
// that one request, about the mapping's own range, and the destructor
// stops and joins it before unmapping: it never outlives the mapping.
//
// A file that shrinks under the mapping (another process truncates it)
// raises SIGBUS on the first access behind the new end. A FaultGuard turns
// that into a jump back to the reader's sigsetjmp instead of a crash; see
// FaultGuard below.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/progress.h"

namespace platform {

inline constexpr ErrorDef kMapUnsupported{"the file cannot be mapped"};
inline constinit const Error ErrMapUnsupported{kMapUnsupported};

class Mapping {
 public:
  // How far ahead of the reader the helper populates, and the step in which
  // it populates and drops pages.
  static constexpr size_t kAhead = size_t{4} << 20;
  static constexpr size_t kStep = size_t{1} << 20;

  // Maps the first `size` (> 0) bytes of the open file `fd` (borrowed; it
  // must stay open while the mapping lives). `name` names it in messages.
  static Result<std::unique_ptr<Mapping>> Map(int fd, size_t size, const std::string& name);

  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  std::span<const std::byte> bytes() const { return {base_, size_}; }

  // Everything before `offset` has been read: the pages behind it are
  // dropped here, on the reader's thread, so that the resident size is
  // bounded whatever the helper's scheduling; the helper is told to
  // populate ahead. Cheap when the offset has not moved by a step since the
  // last call.
  void advance(size_t offset) {
    if (offset < nextStep_) return;
    drop(offset - offset % kStep);
    nextStep_ = offset - offset % kStep + kStep;
    progress::done(static_cast<int64_t>(offset - counted_));
    counted_ = offset;
    progress_.store(offset, std::memory_order_release);
    wake();
  }
  // The offset at which the next advance does any work.
  size_t nextStep() const { return nextStep_; }

 private:
  Mapping(const std::byte* base, size_t size) : base_(base), size_(size) {}
  void helper();
  void drop(size_t behind);
  void wake();
  size_t target(size_t at) const;

  const std::byte* base_;
  size_t size_;
  size_t nextStep_ = kStep;  // the reader's only
  size_t counted_ = 0;       // the reader's only: reported to the progress line
  size_t dropped_ = 0;       // the reader's only
  std::atomic<size_t> progress_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

// While a FaultGuard lives, a SIGBUS that this thread takes inside
// [base, base + size) jumps to `env` (set by the caller with
// sigsetjmp(guard.env, 1)), with the faulting offset in `faultOffset`. Any
// other SIGBUS takes the disposition that was in place before the first
// guard (by default, the process ends). The handler is installed once per
// process and stays; guards on different threads do not interfere.
class FaultGuard {
 public:
  explicit FaultGuard(std::span<const std::byte> range);
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
  ~FaultGuard();

  sigjmp_buf env{};
  volatile size_t faultOffset = 0;

  // For the handler.
  const std::byte* begin;
  const std::byte* end;
  FaultGuard* outer;
};

}  // namespace platform
