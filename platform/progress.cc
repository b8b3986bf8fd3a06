#include "platform/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/escape.h"

namespace platform::progress {

namespace {

struct state {
  meterOptions opts;
  clock::time_point start;
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  std::mutex mu;  // guards the rest, and the writes of the line
  std::string path;
  bool shown = false;
  clock::time_point last;
};

std::atomic<state*> current{nullptr};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away: the work goes on
    s.remove_prefix(static_cast<size_t>(n));
  }
}

size_t columns(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string size(int64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  auto v = static_cast<double>(bytes < 0 ? 0 : bytes);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", v, kUnits[u]);
}

// Shows the line now; `s.mu` is held.
void show(state& s, clock::time_point now) {
  const double secs = std::chrono::duration<double>(now - s.start).count();
  // One column is left free: a line that fills the last one would wrap on
  // some terminals, and the next rewrite would then start a line too low.
  const size_t width = columns(s.opts.fd) - 1;
  const std::string line = render(s.done.load(std::memory_order_relaxed),
                                  s.total.load(std::memory_order_relaxed), secs, s.path, width);
  writeAll(s.opts.fd, "\r" + line + "\x1b[K");
  s.shown = true;
  s.last = now;
}

void clearLine(state& s) {
  if (!s.shown) return;
  writeAll(s.opts.fd, "\r\x1b[K");
  s.shown = false;
}

}  // namespace

std::string render(int64_t doneBytes, int64_t totalBytes, double seconds, std::string_view path,
                   size_t width) {
  const int64_t total = std::max(totalBytes, doneBytes);
  const int percent = total > 0 ? static_cast<int>(doneBytes * 100 / total) : 0;
  const auto rate =
      static_cast<int64_t>(seconds > 0 ? static_cast<double>(doneBytes) / seconds : 0);
  std::string line =
      fmt::format("{} of {} ({}%), {}/s", size(doneBytes), size(total), percent, size(rate));
  std::string name = escapeForTerminal(path);
  if (!name.empty()) {
    line += ", ";
    if (width > 0 && line.size() + name.size() > width) {
      const size_t room = width > line.size() + 3 ? width - line.size() - 3 : 0;
      size_t from = name.size() - std::min(room, name.size());
      // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
      while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xc0) == 0x80) ++from;
      name = room == 0 ? "" : "..." + name.substr(from);
    }
    line += name;
  }
  if (width > 0 && line.size() > width) line.resize(width);
  return line;
}

void done(int64_t bytes) {
  state* s = current.load(std::memory_order_acquire);
  if (s == nullptr) return;
  s->done.fetch_add(bytes, std::memory_order_relaxed);
  const clock::time_point now = s->opts.now();
  if (now - s->start < s->opts.after) return;
  std::unique_lock lock(s->mu, std::try_to_lock);
  // Another thread is writing the line: this report shows in the next one.
  if (!lock.owns_lock()) return;
  if (s->shown && now - s->last < s->opts.every) return;
  show(*s, now);
}

void working(std::string_view path) {
  state* s = current.load(std::memory_order_acquire);
  if (s == nullptr) return;
  std::lock_guard lock(s->mu);
  s->path = path;
}

void interrupt() {
  state* s = current.load(std::memory_order_acquire);
  if (s == nullptr) return;
  std::lock_guard lock(s->mu);
  clearLine(*s);
}

meter::meter(meterOptions opts) {
  auto* s = new state;
  s->opts = std::move(opts);
  s->start = s->opts.now();
  s->total = s->opts.total;
  state* none = nullptr;
  owner_ = current.compare_exchange_strong(none, s, std::memory_order_acq_rel);
  if (!owner_) delete s;
}

void meter::expect(int64_t bytes) const {
  if (!owner_) return;
  current.load(std::memory_order_acquire)->total.fetch_add(bytes, std::memory_order_relaxed);
}

meter::~meter() {
  if (!owner_) return;
  state* s = current.load(std::memory_order_acquire);
  {
    std::lock_guard lock(s->mu);
    clearLine(*s);
  }
  current.store(nullptr, std::memory_order_release);
  // Every thread that reports works for the front end that made the meter,
  // and that work has ended before the meter goes.
  delete s;
}

}  // namespace platform::progress
