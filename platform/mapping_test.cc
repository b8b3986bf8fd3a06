#include "platform/mapping.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

constexpr size_t kPage = 4096;

int Threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// A file of `size` bytes, each the low byte of its offset, already unlinked.
int TempFile(size_t size) {
  char path[] = "/tmp/vorl-map-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  ::unlink(path);
  std::vector<unsigned char> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i);
  if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return -1;
  return fd;
}

TEST(Mapping, MapsTheBytesAndItsHelperEndsWithIt) {
  const size_t size = 3 * Mapping::kAhead + 123;
  int fd = TempFile(size);
  ASSERT_GE(fd, 0);
  const int before = Threads();
  {
    auto m = Mapping::Map(fd, size, "f");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(Threads(), before + 1);
    auto b = (*m)->bytes();
    ASSERT_EQ(b.size(), size);
    // Read it through as a scan does, the pages behind dropped on the way:
    // they read the same afterwards.
    uint64_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
      sum += static_cast<unsigned char>(b[i]);
      if (i % 65536 == 0) (*m)->advance(i);
    }
    uint64_t want = 0;
    for (size_t i = 0; i < size; ++i) want += i & 0xff;
    EXPECT_EQ(sum, want);
    EXPECT_EQ(static_cast<unsigned char>(b[1000]), 1000 & 0xff);
  }
  EXPECT_EQ(Threads(), before);
  EXPECT_FALSE(Mapping::Map(fd, 0, "f").has_value());
  EXPECT_FALSE(Mapping::Map(-1, 10, "f").has_value());
  ::close(fd);
}

// Resident KiB of the mapping that starts at `p`, from /proc/self/smaps.
long ResidentKiB(const void* p) {
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (f == nullptr) return -1;
  char line[512];
  const std::string start = fmt::format("{:x}-", reinterpret_cast<uintptr_t>(p));
  bool in = false;
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strchr(line, '-') != nullptr && std::strstr(line, ":") != nullptr && line[0] != ' ' &&
        std::isxdigit(static_cast<unsigned char>(line[0])) != 0) {
      in = std::string_view(line).starts_with(start);
    } else if (in && std::sscanf(line, "Rss: %ld kB", &kib) == 1) {
      break;
    }
  }
  std::fclose(f);
  return kib;
}

// Waits (up to 20 s) until the mapping holds at least `kib` KiB.
long WaitResident(const void* p, long kib) {
  long now = ResidentKiB(p);
  for (int i = 0; i < 2000 && now < kib; ++i) {
    ::usleep(10000);
    now = ResidentKiB(p);
  }
  return now;
}

// The helper keeps populating a window ahead of a reader at any offset,
// and the reader's advance drops what lies behind it.
TEST(Mapping, HelperPopulatesAheadOfTheReaderAndTheReaderDropsBehind) {
  const size_t size = 4 * Mapping::kAhead;
  int fd = TempFile(size);
  ASSERT_GE(fd, 0);
  auto m = Mapping::Map(fd, size, "f");
  ASSERT_TRUE(m.has_value());
  const void* base = (*m)->bytes().data();
  const long window = static_cast<long>(Mapping::kAhead >> 10);
  for (size_t at : {3 * Mapping::kStep + 34, Mapping::kAhead + 4097, 2 * Mapping::kAhead + 1}) {
    (*m)->advance(at);
    // [at rounded down to a step, that + kAhead), and at most a step
    // before it that the drop leaves alone.
    const long kib = WaitResident(base, window);
    EXPECT_GE(kib, window) << at;
    EXPECT_LE(kib, window + static_cast<long>(2 * Mapping::kStep >> 10)) << at;
  }
  ::close(fd);
}

// A fault inside the guarded range jumps back with its offset; one outside
// any guard keeps its default action and ends the process.
TEST(FaultGuard, TurnsAFaultInsideTheRangeIntoAJumpAndLeavesOthersAlone) {
  int fd = TempFile(8 * kPage);
  ASSERT_GE(fd, 0);
  auto m = Mapping::Map(fd, 8 * kPage, "f");
  ASSERT_TRUE(m.has_value());
  const auto bytes = (*m)->bytes();
  ASSERT_EQ(::ftruncate(fd, 2 * kPage), 0);
  volatile int jumped = 0;
  {
    FaultGuard guard(bytes);
    if (sigsetjmp(guard.env, 1) == 0) {
      volatile std::byte x = bytes[kPage];  // still there
      (void)x;
      x = bytes[5 * kPage + 7];  // gone
      ADD_FAILURE() << "no fault";
    } else {
      jumped = 1;
      EXPECT_EQ(guard.faultOffset, 5 * kPage + 7);
    }
  }
  EXPECT_EQ(jumped, 1);
  // The disposition from before: the default (killed by SIGBUS), or a
  // sanitizer's handler, which reports and exits.
  EXPECT_DEATH(
      {
        volatile std::byte x = bytes[6 * kPage];
        (void)x;
        std::exit(0);
      },
      "");
  ::close(fd);
}

}  // namespace
}  // namespace platform
