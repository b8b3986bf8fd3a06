#include "platform/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace platform::progress {
namespace {

using namespace std::chrono_literals;

// What the meter wrote into a pipe so far.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// The line waits for `after`, is rewritten at most every `every` whoever
// reports, is cleared before another line and at the end; reports without a
// meter show nothing.
TEST(Progress, ShowsAfterTheDelayAtMostEveryIntervalAndClears) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  clock::time_point t{};
  done(1 << 20);  // no meter yet: nothing, anywhere
  {
    meter m(meterOptions{
        .fd = p[1], .total = 4 << 20, .after = 2s, .every = 250ms, .now = [&] { return t; }});
    meter second(meterOptions{.fd = p[1], .total = 1, .after = 0s, .now = [&] { return t; }});
    working("wal/0000000000000000-0000000000000000.wal");
    t += 1999ms;
    done(1 << 20);
    EXPECT_EQ(Drain(p[0]), "") << "shown before its delay";
    t += 1ms;
    done(1 << 20);
    EXPECT_EQ(Drain(p[0]),
              "\r2.0 MiB of 4.0 MiB (50%), 1.0 MiB/s, "
              "wal/0000000000000000-0000000000000000.wal\x1b[K");
    t += 249ms;
    done(512 << 10);
    EXPECT_EQ(Drain(p[0]), "") << "rewritten sooner than every 250 ms";
    t += 1ms;
    m.expect(1 << 20);
    done(512 << 10);
    EXPECT_EQ(Drain(p[0]),
              "\r3.0 MiB of 5.0 MiB (60%), 1.3 MiB/s, "
              "wal/0000000000000000-0000000000000000.wal\x1b[K");
    interrupt();
    EXPECT_EQ(Drain(p[0]), "\r\x1b[K");
    interrupt();
    EXPECT_EQ(Drain(p[0]), "") << "cleared twice";
    done(0);  // shown again at once: the interval counts from a line that is shown
    EXPECT_NE(Drain(p[0]), "");
  }
  EXPECT_EQ(Drain(p[0]), "\r\x1b[K");
  done(1 << 20);
  interrupt();
  EXPECT_EQ(Drain(p[0]), "") << "a report after the meter ended";
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Progress, LineFitsTheWidth) {
  const std::string seg = "/var/lib/store/wal/0000000000000002-00000000000000c8.wal";
  struct Case {
    int64_t done, total;
    double seconds;
    std::string path;
    size_t width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, "", 0, "0 B of 0 B (0%), 0 B/s"},
      {1536, 1 << 30, 1, "a", 0, "1.5 KiB of 1.0 GiB (0%), 1.5 KiB/s, a"},
      // More done than counted (a file that grew): the total is what is done.
      {3 << 20, 2 << 20, 2, "a", 0, "3.0 MiB of 3.0 MiB (100%), 1.5 MiB/s, a"},
      {int64_t{5} << 40, int64_t{10} << 40, 1, "", 0, "5.0 TiB of 10.0 TiB (50%), 5.0 TiB/s"},
      // The path loses its start first, then the line its end.
      {1 << 20, 2 << 20, 1, seg, 60,
       "1.0 MiB of 2.0 MiB (50%), 1.0 MiB/s, ...00000000000000c8.wal"},
      {1 << 20, 2 << 20, 1, seg, 38, "1.0 MiB of 2.0 MiB (50%), 1.0 MiB/s, "},
      {1 << 20, 2 << 20, 1, seg, 20, "1.0 MiB of 2.0 MiB ("},
      // Escaped, and never cut inside a UTF-8 sequence.
      {0, 0, 0, "a\nb\x1b[2J", 0, "0 B of 0 B (0%), 0 B/s, a\\nb\\x1b[2J"},
      {0, 0, 0, "x/\xc3\xa9\xc3\xa9", 29, "0 B of 0 B (0%), 0 B/s, ...\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string line = render(c.done, c.total, c.seconds, c.path, c.width);
    EXPECT_EQ(line, c.want);
    if (c.width > 0) {
      EXPECT_LE(line.size(), c.width);
    }
  }
}

}  // namespace
}  // namespace platform::progress
