// A read-only mapping of an open file, read once from front to back by the
// thread that made it.
//
// The mapping starts on a 2 MiB boundary (kDropStep), so that the page
// cache's large folios, which start on such boundaries in the file, can be
// mapped whole and a drop of whole steps never splits one. The reader
// drops what it has read (Drop, MADV_DONTNEED) so that the resident size
// stays a few MiB however large the file is; there is no helper thread,
// and nothing else in the process touches the range, so a drop never has
// to interrupt another CPU that runs a thread with access to it.
//
// A file that shrinks under the mapping (another process truncates it)
// raises SIGBUS on the first access behind the new end. A FaultGuard turns
// that into a jump back to the reader's sigsetjmp instead of a crash; see
// FaultGuard below.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/error.h"

namespace platform {

inline constexpr ErrorDef kMapUnsupported{"the file cannot be mapped"};
inline constinit const Error ErrMapUnsupported{kMapUnsupported};

class Mapping {
 public:
  // The page cache's largest folio on x86-64 and the unit of every drop.
  static constexpr size_t kDropStep = size_t{2} << 20;

  // Maps the first `size` (> 0) bytes of the open file `fd` (borrowed; it
  // must stay open while the mapping lives), starting on a kDropStep
  // boundary. `name` names it in messages.
  static Result<std::unique_ptr<Mapping>> Map(int fd, size_t size, const std::string& name);

  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  std::span<const std::byte> bytes() const { return {base_, size_}; }

  // Drops the pages of [from, from + len) (`from` on a page boundary; the
  // range is cut at the end) from this process; they read the same
  // afterwards, from the page cache or the file again.
  Error Drop(size_t from, size_t len);

 private:
  Mapping(const std::byte* base, size_t size, std::string name)
      : base_(base), size_(size), name_(std::move(name)) {}

  const std::byte* base_;
  size_t size_;
  std::string name_;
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
