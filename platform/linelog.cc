/*
 * Turns lists of values into text and writes each text as one finished line. Print-style calls
 * build their text with JoinedText or LineText, both resting on ValueText, and pass it to Output,
 * which adds the header and newline and calls the writer. One mutex covers the settings and the
 * write, so a settings change takes effect between lines, not inside one.
 */
#include "platform/linelog.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform {

Result<size_t> StderrWriter::Write(std::span<const std::byte> b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(STDERR_FILENO, b.data() + done, b.size() - done);
    if (n < 0) {
      // An interrupted call has written nothing, so the same range is tried again with done
      // unchanged.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write /dev/stderr", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Error>) {
          return std::string(x.message());
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

std::string JoinedText(std::span<const Value> vs) {
  std::string out;
  for (size_t i = 0; i < vs.size(); ++i) {
    bool is_string = std::holds_alternative<std::string>(vs[i]);
    // The blank depends on both neighbours: 1, 2 gives "1 2", while "a", 1, "b" gives "a1b".
    if (i > 0 && !is_string && !std::holds_alternative<std::string>(vs[i - 1])) out += ' ';
    out += ValueText(vs[i]);
  }
  return out;
}

std::string LineText(std::span<const Value> vs) {
  std::string out;
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i > 0) out += ' ';
    out += ValueText(vs[i]);
  }
  out += '\n';
  return out;
}

LineLogger::LineLogger(std::shared_ptr<Writer> out, std::string prefix, int flags)
    : out_(std::move(out)),
      prefix_(std::move(prefix)),
      flags_(flags),
      clock_([] { return std::chrono::system_clock::now(); }) {}

Error LineLogger::Output(int calldepth, std::string_view text) {
  (void)calldepth;
  std::lock_guard lock(mu_);
  std::string line = prefix_;
  if ((flags_ & (kDate | kTime)) != 0) {
    // The clock runs with mu_ held, so it must not call back into this logger: the mutex is not
    // recursive.
    std::time_t t = std::chrono::system_clock::to_time_t(clock_());
    std::tm tm{};
    localtime_r(&t, &tm);
    if ((flags_ & kDate) != 0) {
      // tm_year counts from 1900 and tm_mon from 0, so 109 and 10 print as "2009/11".
      fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday);
    }
    if ((flags_ & kTime) != 0) {
      fmt::format_to(std::back_inserter(line), "{:02}:{:02}:{:02} ", tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
    }
  }
  line += text;
  // The empty test comes first because back() on an empty view is undefined.
  if (text.empty() || text.back() != '\n') line += '\n';
  auto written = out_->Write(std::as_bytes(std::span(line)));
  if (!written) return written.error();
  return {};
}

// The write's error is dropped so that the panic is raised either way. Output has released mu_ by
// then, so a handler may log again. The text is thrown as given, without the header.
void LineLogger::raise(const std::string& text) {
  (void)Output(2, text);
  // Inside the class, plain Panic names the member template, hence the full qualification.
  throw ::platform::Panic(text);
}

int LineLogger::Flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}

void LineLogger::SetFlags(int flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}

std::string LineLogger::Prefix() const {
  std::lock_guard lock(mu_);
  return prefix_;
}

void LineLogger::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

void LineLogger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void LineLogger::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

LineLogger& StandardLogger() {
  // Never destroyed: library code may log from anywhere until the end.
  static LineLogger* const std_logger =
      new LineLogger(std::make_shared<StderrWriter>(), "", LineLogger::kDate | LineLogger::kTime);
  return *std_logger;
}

}  // namespace platform
