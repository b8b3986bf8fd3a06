#include "platform/mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

namespace platform {

Result<std::unique_ptr<Mapping>> Mapping::Map(int fd, size_t size, const std::string& name) {
  if (size == 0) return Fail(ErrMapUnsupported);
  // Reserve a step more than needed, place the file's mapping on the first
  // step boundary inside, and give back the rest.
  const size_t span = size + kDropStep;
  void* r = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) return Fail(Error::FromErrno("map " + name, errno));
  auto* const start = static_cast<std::byte*>(r);
  const size_t skip = (kDropStep - reinterpret_cast<uintptr_t>(start) % kDropStep) % kDropStep;
  std::byte* const aligned = start + skip;
  void* p = ::mmap(aligned, size, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
  if (p == MAP_FAILED) {
    const int e = errno;
    ::munmap(r, span);
    return Fail(Error::FromErrno("map " + name, e));
  }
  if (skip != 0) ::munmap(start, skip);
  // The file's mapping ends at a page boundary; the rest of the reserve goes.
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t whole = (size + page - 1) / page * page;
  if (skip + whole < span) ::munmap(aligned + whole, span - skip - whole);
  // Read-ahead in large steps for the pages the reader faults in.
  (void)::madvise(p, size, MADV_SEQUENTIAL);
  return std::unique_ptr<Mapping>(new Mapping(static_cast<const std::byte*>(p), size, name));
}

Mapping::~Mapping() { ::munmap(const_cast<std::byte*>(base_), size_); }

Error Mapping::Drop(size_t from, size_t len) {
  if (from >= size_) return {};
  len = std::min(len, size_ - from);
  if (::madvise(const_cast<std::byte*>(base_) + from, len, MADV_DONTNEED) != 0)
    return Error::FromErrno("drop the pages read of " + name_, errno);
  return {};
}

namespace {

thread_local FaultGuard* current = nullptr;
struct sigaction previous {};

void onBus(int sig, siginfo_t* si, void* ctx) {
  const auto* addr = static_cast<const std::byte*>(si->si_addr);
  for (FaultGuard* g = current; g != nullptr; g = g->outer) {
    if (addr >= g->begin && addr < g->end) {
      g->faultOffset = static_cast<size_t>(addr - g->begin);
      current = g;
      siglongjmp(g->env, 1);
    }
  }
  // Not a fault of a guarded range: as if this handler had never been put in.
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, si, ctx);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // The default action: put it back and let the access fault again.
  ::sigaction(SIGBUS, &previous, nullptr);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &previous);
  });
}

}  // namespace

FaultGuard::FaultGuard(std::span<const std::byte> range)
    : begin(range.data()), end(range.data() + range.size()), outer(current) {
  install();
  current = this;
}

FaultGuard::~FaultGuard() { current = outer; }

}  // namespace platform
