// A function run in a forked helper process for a bounded time, its
// findings streamed back to the caller as fixed-size records.
//
// A system call can wait without end (a read of a file whose server has
// stopped answering, one that waits on another process's locks); no
// thread of the caller could be interrupted there, but a child can be left
// behind. The helper sends what it finds as it goes, one record per write,
// so that what it sent before it was stopped is kept. It keeps none of the
// caller's descriptors but its end of the pipe and those the caller names:
// one stuck in the kernel must hold none of the caller's files, locks or
// terminals open. The caller stops waiting a grace period after the
// deadline, keeps what arrived, then kills and reaps the helper, and never
// waits for one that cannot be killed at once: init reaps that one once the
// caller has gone.
//
// It knows nothing of what the helper does; the records are the caller's.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <span>
#include <type_traits>
#include <vector>

namespace platform {

enum class RunEnd {
  finished,    // the helper's function returned, and all it sent arrived
  timedOut,    // the deadline and the grace passed first
  brokeOff,    // the helper ended (exited, crashed) before its function returned
  notStarted,  // no helper to be had (no descriptor or process left)
};

struct BoundedRun {
  std::chrono::steady_clock::time_point deadline;
  // How long the caller waits past the deadline for the helper to finish.
  std::chrono::milliseconds grace{500};
  const char* name = nullptr;  // the helper's command name, if any
  std::vector<int> keep;       // descriptors the helper keeps besides its pipe
};

// The helper's end of the pipe.
class RecordPipe {
 public:
  RecordPipe(int fd, size_t recordSize) : fd_(fd), size_(recordSize) {}
  // Sends one record of the run's size, in one write. A caller that has
  // gone closed the pipe, and SIGPIPE ends the helper.
  void Send(std::span<const std::byte> record) const;

 private:
  const int fd_;
  const size_t size_;
};

// Runs helper(pipe) in a helper process as BoundedRun says, and calls
// onRecord with each record of `recordSize` bytes that arrives in time,
// in the order sent. A record is shorter than PIPE_BUF.
RunEnd RunBoundedRecords(const BoundedRun& how, size_t recordSize,
                         const std::function<void(RecordPipe&)>& helper,
                         const std::function<void(std::span<const std::byte>)>& onRecord);

// The same with records of type R: helper(send) sends each by send(r).
template <class R, class Helper, class OnRecord>
RunEnd RunBounded(const BoundedRun& how, Helper&& helper, OnRecord&& onRecord) {
  static_assert(std::is_trivially_copyable_v<R>);
  static_assert(sizeof(R) < PIPE_BUF);
  return RunBoundedRecords(
      how, sizeof(R),
      [&](RecordPipe& pipe) {
        auto send = [&pipe](const R& r) { pipe.Send(std::as_bytes(std::span(&r, 1))); };
        helper(send);
      },
      [&](std::span<const std::byte> bytes) {
        R r;
        std::memcpy(&r, bytes.data(), sizeof r);
        onRecord(r);
      });
}

}  // namespace platform
