// One progress line on a terminal for long work: how many bytes of the
// scans and copies are done, of how many, at what rate, and which file.
//
// The code that reads or copies reports what it did with done(); that costs
// one atomic load while no meter runs, so the library reports always and a
// front end decides whether anything is shown. A meter shows nothing during
// its first `after` (work that ends sooner stays silent), then rewrites one
// line in place at most every `every`, from whichever thread reports, and
// clears it when it ends. Lines that others write while it is shown first
// call interrupt(), which clears it until the next report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::progress {

using clock = std::chrono::steady_clock;

// `bytes` more are done. From any thread.
void done(int64_t bytes);
// The file being read or copied now, shown on the line. From any thread.
void working(std::string_view path);
// Clears the line if it is shown, so that a line written next starts at the
// left margin. From any thread.
void interrupt();

struct meterOptions {
  int fd = 2;         // a terminal
  int64_t total = 0;  // the bytes that the work will take, as far as known
  std::chrono::milliseconds after{2000};
  std::chrono::milliseconds every{250};
  std::function<clock::time_point()> now = [] { return clock::now(); };
};

// The one meter of the process, from construction to destruction; a second
// one while the first runs is not started.
class meter {
 public:
  explicit meter(meterOptions opts);
  meter(const meter&) = delete;
  meter& operator=(const meter&) = delete;
  ~meter();
  // More work than first counted (a copy decided on later).
  void expect(int64_t bytes) const;

 private:
  bool owner_ = false;
};

// The line as shown: "<done> of <total> (<percent>%), <rate>/s, <path>",
// sizes in binary units, at most `width` columns (0: no limit), the path
// escaped and shortened from its start to fit.
std::string render(int64_t doneBytes, int64_t totalBytes, double seconds, std::string_view path,
                   size_t width);

}  // namespace platform::progress
