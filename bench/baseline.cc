// baseline: the reference programs that compare.py measures the tool
// against, and the two helpers it needs around them.
//
//   baseline FILE...        read() through a 256 KiB buffer, CRC-32C over
//                           every byte of each file in turn; prints the CRCs
//   baseline --crc          names the CRC-32C implementation that the read
//                           limit uses (the fastest on this CPU)
//   baseline --idle N       forks N children that only wait, prints "ready",
//                           and ends them all when its standard input closes
//   baseline --mmap FILE    the same over a read-only mapping of the file
//   baseline --evict FILE.. flushes each file, then drops its pages from the
//                           page cache, so the next read comes from the disk
//   baseline --run CMD ARG.. runs CMD with its output on /dev/null and
//                           prints "<wall ns> <peak RSS KiB> <exit status>",
//                           the peak as the child's VmHWM read while it runs
//
// The CRC goes through crc::Update, so it takes the same fastest
// implementation as the tool: the difference between the two is what the
// tool does beyond reading and checksumming.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/crc/crc.h"
#include "pkg/crc/crc32c_impl.h"

namespace {

constexpr size_t kBufferSize = size_t{256} << 10;

int fail(const char* what, const char* path) {
  std::fprintf(stderr, "baseline: %s %s: %s\n", what, path, std::strerror(errno));
  return 1;
}

int readCrc(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", path);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const crc::Table* tab = crc::MakeTable(crc::Castagnoli);
  // Not zero-filled: the pages are first touched by read(). Page-aligned:
  // the kernel's copy into a buffer at another alignment than the page
  // cache's runs several times slower on some processors (measured here:
  // 160 ms against 30 ms for 256 MiB), and the reference must be the
  // fastest read there is.
  std::unique_ptr<std::byte, decltype(&std::free)> buf(
      static_cast<std::byte*>(std::aligned_alloc(4096, kBufferSize)), &std::free);
  if (!buf) return fail("allocate", path);
  uint32_t c = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", path);
    if (n == 0) break;
    c = crc::Update(c, tab, std::span<const std::byte>(buf.get(), static_cast<size_t>(n)));
  }
  ::close(fd);
  std::printf("%08x\n", c);
  return 0;
}

int mmapCrc(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", path);
  struct stat st {};
  if (::fstat(fd, &st) < 0) return fail("stat", path);
  const auto size = static_cast<size_t>(st.st_size);
  uint32_t c = 0;
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return fail("mmap", path);
    (void)::madvise(p, size, MADV_SEQUENTIAL);
    c = crc::Update(0, crc::MakeTable(crc::Castagnoli),
                    std::span<const std::byte>(static_cast<const std::byte*>(p), size));
    ::munmap(p, size);
  }
  ::close(fd);
  std::printf("%08x\n", c);
  return 0;
}

// Idle processes, for the cost of a run that grows with the process count.
int idle(long n) {
  std::vector<pid_t> kids;
  kids.reserve(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) {
      std::fprintf(stderr, "baseline: fork after %ld children: %s\n", i, std::strerror(errno));
      break;
    }
    if (pid == 0) {
      for (;;) ::pause();
    }
    kids.push_back(pid);
  }
  std::printf("ready %zu\n", kids.size());
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  for (pid_t pid : kids) ::kill(pid, SIGKILL);
  for (pid_t pid : kids) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return kids.size() == static_cast<size_t>(n) ? 0 : 1;
}

int evict(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", path);
  // Dirty pages cannot be dropped; flush them first.
  if (::fsync(fd) < 0) return fail("fsync", path);
  int err = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  if (err != 0) {
    errno = err;
    return fail("fadvise", path);
  }
  return 0;
}

int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int run(char** argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int64_t start = nowNs();
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    errno = err;
    return fail("spawn", argv[0]);
  }
  int status = 0;
  // The child's own high-water mark, read from /proc while it runs: after
  // exec, wait4's ru_maxrss still carries this process's size. Read every
  // 200 us; only growth in the last of those escapes it.
  const std::string statusPath = "/proc/" + std::to_string(pid) + "/status";
  long hwm = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return fail("wait", argv[0]);
    if (FILE* f = std::fopen(statusPath.c_str(), "r")) {
      char line[256];
      long kib = 0;
      while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) hwm = std::max(hwm, kib);
      }
      std::fclose(f);
    }
    ::usleep(200);
  }
  const int64_t elapsed = nowNs() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%lld %ld %d\n", static_cast<long long>(elapsed), hwm, code);
  return 0;
}

int usage() {
  std::fputs(
      "usage: baseline FILE... | baseline --mmap FILE | baseline --evict FILE... |"
      " baseline --run CMD [ARG...] | baseline --crc | baseline --idle N\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "--run") return argc < 3 ? usage() : run(argv + 2);
  if (mode == "--evict") {
    if (argc < 3) return usage();
    for (int i = 2; i < argc; ++i) {
      if (int rc = evict(argv[i])) return rc;
    }
    return 0;
  }
  if (mode == "--mmap") return argc != 3 ? usage() : mmapCrc(argv[2]);
  if (mode == "--crc") {
    std::printf("%s\n", std::string(crc::internal::Crc32cBestFor(kBufferSize).name).c_str());
    return 0;
  }
  if (mode == "--idle") return argc != 3 ? usage() : idle(std::strtol(argv[2], nullptr, 10));
  for (int i = 1; i < argc; ++i) {
    if (int rc = readCrc(argv[i])) return rc;
  }
  return 0;
}
