// walgen: writes sample WAL segments, clean or torn, for trying the tool
// without a real store and for tests and benchmarks.
//
//   walgen [--segments N] [--records N | --size BYTES] [--payload BYTES]
//          [--torn K] [--corrupt] DIR
//
// Segments are named "%016x-%016x.wal" and chained: every segment after the
// first starts with a checksum record carrying the chain value at the end of
// the one before. --torn K cuts the last segment K bytes short, inside its
// last frame; --corrupt flips one payload byte of the last segment's middle
// record, which breaks its checksum.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wal/encoder.h"
#include "wal/wal.h"

namespace {

bool writeAll(int fd, const std::vector<std::byte>& buf) {
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) try {
  wal::init();
  CLI::App app{"Writes sample WAL segments, clean or torn."};
  std::string dir;
  int segments = 1;
  int64_t records = 100;
  int64_t size = 0;
  size_t payload = 64;
  int64_t torn = 0;
  bool corrupt = false;
  app.add_option("dir", dir, "directory to write the segments into (must exist)")->required();
  app.add_option("--segments", segments, "number of segments")->check(CLI::PositiveNumber);
  app.add_option("--records", records, "data records per segment")->check(CLI::NonNegativeNumber);
  app.add_option("--size", size, "approximate bytes per segment (overrides --records)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--payload", payload, "payload bytes per record");
  app.add_option("--torn", torn, "cut the last segment this many bytes short")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--corrupt", corrupt, "flip a payload byte of the last segment's middle record");
  CLI11_PARSE(app, argc, argv);

  const int64_t frame = 8 + 4 + 6 + 11 + static_cast<int64_t>(payload);  // upper bound
  if (size > 0) records = std::max<int64_t>(1, size / frame);

  std::mt19937_64 rng(42);
  std::vector<std::byte> data(payload);
  wal::encoder enc;
  std::vector<std::byte> buf;
  for (int s = 0; s < segments; ++s) {
    const bool last = s + 1 == segments;
    std::string path = fmt::format("{}/{:016x}-{:016x}.wal", dir, s, s * records);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "walgen: open %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    int64_t written = 0;
    buf.clear();
    if (s > 0) enc.appendChecksum(buf);
    for (int64_t r = 0; r < records; ++r) {
      for (auto& b : data) b = static_cast<std::byte>(rng());
      enc.appendRecord(buf, 1, data);
      if (last && corrupt && r == records / 2 && payload > 0) {
        buf[buf.size() - 1] ^= std::byte{0x01};
      }
      if (buf.size() >= (size_t{4} << 20)) {
        if (!writeAll(fd, buf)) {
          std::fprintf(stderr, "walgen: write %s: %s\n", path.c_str(), std::strerror(errno));
          return 1;
        }
        written += static_cast<int64_t>(buf.size());
        buf.clear();
      }
    }
    if (!writeAll(fd, buf)) {
      std::fprintf(stderr, "walgen: write %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    written += static_cast<int64_t>(buf.size());
    if (last && torn > 0 && ::ftruncate(fd, std::max<int64_t>(0, written - torn)) < 0) {
      std::fprintf(stderr, "walgen: truncate %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    ::close(fd);
    std::printf("%s\n", path.c_str());
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "walgen: %s\n", e.what());
  return 1;
}
