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

#include "platform/fs.h"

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

// The mapping starts on a drop step, makes no thread, and reads the same
// after its pages were dropped.
TEST(Mapping, MapsTheBytesOnAStepBoundaryAndReadsThemAgainAfterADrop) {
  const size_t size = 3 * Mapping::kDropStep + 123;
  int fd = TempFile(size);
  ASSERT_GE(fd, 0);
  const int before = Threads();
  {
    auto m = Mapping::Map(fd, size, "f");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(Threads(), before);
    auto b = (*m)->bytes();
    ASSERT_EQ(b.size(), size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % Mapping::kDropStep, 0U);
    uint64_t want = 0;
    for (size_t i = 0; i < size; ++i) want += i & 0xff;
    for (int pass = 0; pass < 2; ++pass) {
      uint64_t sum = 0;
      for (size_t i = 0; i < size; ++i) {
        sum += static_cast<unsigned char>(b[i]);
        if (i % Mapping::kDropStep == Mapping::kDropStep - 1) {
          EXPECT_FALSE((*m)->Drop(i + 1 - Mapping::kDropStep, Mapping::kDropStep));
        }
      }
      EXPECT_EQ(sum, want) << pass;
    }
    // A range past the end is cut to it.
    EXPECT_FALSE((*m)->Drop(2 * Mapping::kDropStep, 2 * Mapping::kDropStep));
    EXPECT_FALSE((*m)->Drop(size + 10, 10));
    EXPECT_EQ(static_cast<unsigned char>(b[size - 1]), (size - 1) & 0xff);
  }
  EXPECT_FALSE(Mapping::Map(fd, 0, "f").has_value());
  EXPECT_FALSE(Mapping::Map(-1, 10, "f").has_value());
  ::close(fd);
}

// The lines of /proc/self/maps: the address space's mappings.
size_t Mappings() {
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (f == nullptr) return 0;
  size_t n = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) n += c == '\n' ? 1 : 0;
  std::fclose(f);
  return n;
}

// What the alignment reserved beyond the file's pages is given back, for
// sizes on and off a page, and a failed map leaves nothing behind either.
TEST(Mapping, LeavesNoReserveBehind) {
  int fd = TempFile(3 * Mapping::kDropStep);
  ASSERT_GE(fd, 0);
  const size_t before = Mappings();
  for (size_t size : {size_t{1}, kPage, kPage + 1, Mapping::kDropStep, 3 * Mapping::kDropStep}) {
    for (int i = 0; i < 3; ++i) {
      auto m = Mapping::Map(fd, size, "f");
      ASSERT_TRUE(m.has_value()) << size;
    }
    EXPECT_EQ(Mappings(), before) << size;
  }
  EXPECT_FALSE(Mapping::Map(-1, kPage, "f").has_value());
  EXPECT_EQ(Mappings(), before);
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

// A drop takes the pages out of the process's resident set.
TEST(Mapping, DropReleasesThePagesRead) {
  const size_t size = 4 * Mapping::kDropStep;
  int fd = TempFile(size);
  ASSERT_GE(fd, 0);
  auto m = Mapping::Map(fd, size, "f");
  ASSERT_TRUE(m.has_value());
  const auto b = (*m)->bytes();
  unsigned sum = 0;
  for (size_t i = 0; i < size; i += kPage) sum += static_cast<unsigned char>(b[i]);
  EXPECT_EQ(sum, 0U);  // every page starts with offset 0 mod 256
  const long all = static_cast<long>(size >> 10);
  EXPECT_EQ(ResidentKiB(b.data()), all);
  ASSERT_FALSE((*m)->Drop(0, 3 * Mapping::kDropStep));
  EXPECT_EQ(ResidentKiB(b.data()), all - static_cast<long>(3 * Mapping::kDropStep >> 10));
  ::close(fd);
}

// The kernel's two answers to how much of a file is cached agree: all of
// it as just written, less once its pages were dropped.
TEST(CachedBytes, CachestatAndMincoreAgree) {
  const size_t size = 4 * Mapping::kDropStep + 5;
  int fd = TempFile(size);
  ASSERT_GE(fd, 0);
  const auto whole = static_cast<int64_t>(size);
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped);
    if (dropped) {
      ASSERT_EQ(::fdatasync(fd), 0);
      ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    }
    auto viaStat = CachedBytesOf(fd, whole, "f");
    auto viaMincore = CachedBytesByMincore(fd, whole, "f");
    ASSERT_TRUE(viaStat.has_value()) << viaStat.error();
    ASSERT_TRUE(viaMincore.has_value()) << viaMincore.error();
    EXPECT_EQ(*viaStat, *viaMincore);
    if (dropped) {
      EXPECT_LT(*viaStat, whole);
    } else {
      EXPECT_EQ(*viaStat, whole);
    }
  }
  EXPECT_EQ(CachedBytesOf(fd, 0, "f").value_or(-1), 0);
  EXPECT_FALSE(CachedBytesOf(-1, 10, "f").has_value());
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
