#include "platform/mapping.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

namespace platform {

Result<std::unique_ptr<Mapping>> Mapping::Map(int fd, size_t size, const std::string& name) {
  if (size == 0) return Fail(ErrMapUnsupported);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Fail(Error::FromErrno("map " + name, errno));
  // Read-ahead in large steps, and the pages behind the reader go first.
  (void)::madvise(p, size, MADV_SEQUENTIAL);
  std::unique_ptr<Mapping> m(new Mapping(static_cast<const std::byte*>(p), size));
  try {
    m->thread_ = std::thread([raw = m.get()] { raw->helper(); });
  } catch (const std::system_error&) {
    // No thread to be had: the reader faults the pages in itself, and
    // nothing drops them behind it; the scan is the same, only slower and
    // larger.
  }
  return m;
}

Mapping::~Mapping() {
  // What was mapped has been read, or its reading given up, when the
  // mapping goes.
  progress::done(static_cast<int64_t>(size_ - counted_));
  if (thread_.joinable()) {
    stop_.store(true, std::memory_order_release);
    wake();
    thread_.join();
  }
  ::munmap(const_cast<std::byte*>(base_), size_);
}

void Mapping::drop(size_t behind) {
  if (behind <= dropped_) return;
  // From one step before the last drop: the helper may have populated
  // there again when the reader overtook it.
  const size_t from = dropped_ >= kStep ? dropped_ - kStep : 0;
  (void)::madvise(const_cast<std::byte*>(base_) + from, behind - from, MADV_DONTNEED);
  dropped_ = behind;
}

// Where the helper populates to for a reader at `at`: whole steps, so that
// every request starts on a page.
size_t Mapping::target(size_t at) const { return std::min(size_, at - at % kStep + kAhead); }

void Mapping::helper() {
  auto* base = const_cast<std::byte*>(base_);
  size_t populated = 0;
  for (;;) {
    size_t at = progress_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    const size_t want = target(at);
    while (populated < want && !stop_.load(std::memory_order_relaxed)) {
      // What the reader has passed it faulted in itself and dropped.
      at = progress_.load(std::memory_order_relaxed);
      populated = std::max(populated, at - at % kStep);
      if (populated >= want) break;
      const size_t n = std::min(kStep, want - populated);
      if (::madvise(base + populated, n, MADV_POPULATE_READ) != 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // Unsupported (before Linux 5.14), or the range is no longer backed
        // (the file shrank: the reader learns that from its own SIGBUS).
        // The reader goes on faulting pages in itself.
        return;
      }
      populated += n;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return stop_.load(std::memory_order_acquire) ||
             target(progress_.load(std::memory_order_acquire)) > populated;
    });
  }
}

void Mapping::wake() {
  // Taking the lock orders the change before the helper's test of it: no
  // wake-up is lost between its test and its wait.
  { std::lock_guard lock(mu_); }
  cv_.notify_one();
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
