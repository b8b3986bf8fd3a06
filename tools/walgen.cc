// walgen: writes sample WAL segments, clean or torn, for trying the tool
// without a real store and for tests and benchmarks.
//
//   walgen [--segments N] [--records N | --size BYTES] [--payload BYTES]
//          [--torn K] [--corrupt] [--force] [--] DIR
//   walgen --help | --version
//
// DIR must be empty: a sample written over a real log would destroy it, so
// a directory that holds anything is refused unless --force is given, and
// without --force no file that appears meanwhile is written over either.
//
// Segments are named "%016x-%016x.wal" and chained: every segment after the
// first starts with a checksum record carrying the chain value at the end of
// the one before. --torn K cuts the last segment K bytes short, inside its
// last frame (any other K is refused); --corrupt flips one payload byte of
// the last segment's middle record, which breaks its checksum. Bad usage
// exits 64, a failed write 1.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sysexits.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/escape.h"
#include "platform/unique_fd.h"
#include "wal/encoder.h"
#include "wal/wal.h"

namespace {

struct options {
  std::string dir;
  int segments = 1;
  int64_t records = 100;
  size_t payload = 64;
  int64_t torn = 0;
  bool corrupt = false;
  bool force = false;
};

// The first entry of `dir` (other than "." and ".."), "" when it has none;
// false with errno set when it cannot be listed.
bool firstEntry(const std::string& dir, std::string& name) {
  platform::UniqueDir d = platform::UniqueDir::Of(
      platform::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!d) return false;
  name.clear();
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    name = e->d_name;
    break;
  }
  const int err = errno;
  d.reset();
  errno = err;
  return err == 0;
}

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

// Encodes the segments and, unless `dry`, writes them and prints their
// paths. Returns the exit status; `lastFrame` is set to the length of the
// last segment's last frame (0 when it has none), before any cut.
int generate(const options& o, bool dry, int64_t& lastFrame) {
  std::mt19937_64 rng(42);
  std::vector<std::byte> data(o.payload);
  wal::encoder enc;
  std::vector<std::byte> buf;
  for (int s = 0; s < o.segments; ++s) {
    const bool last = s + 1 == o.segments;
    const std::string path = fmt::format("{}/{:016x}-{:016x}.wal", o.dir, s, s * o.records);
    platform::UniqueFd fd;
    auto fail = [&](const char* what) {
      std::fprintf(stderr, "walgen: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
      return 1;
    };
    if (!dry) {
      // O_EXCL: a file that another process put there after the check of
      // the directory is not written over.
      const int how = o.force ? O_TRUNC : O_EXCL;
      fd = platform::UniqueFd(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | how, 0644));
      if (!fd) return fail("open");
    }
    int64_t written = 0;
    lastFrame = 0;
    buf.clear();
    if (s > 0) {
      enc.appendChecksum(buf);
      lastFrame = static_cast<int64_t>(buf.size());
    }
    for (int64_t r = 0; r < o.records; ++r) {
      for (auto& b : data) b = static_cast<std::byte>(rng());
      const size_t before = buf.size();
      enc.appendRecord(buf, 1, data);
      lastFrame = static_cast<int64_t>(buf.size() - before);
      if (last && o.corrupt && r == o.records / 2 && o.payload > 0) {
        buf[buf.size() - 1] ^= std::byte{0x01};
      }
      if (buf.size() >= (size_t{4} << 20)) {
        if (!dry && !writeAll(fd.get(), buf)) return fail("write");
        written += static_cast<int64_t>(buf.size());
        buf.clear();
      }
    }
    if (!dry && !writeAll(fd.get(), buf)) return fail("write");
    written += static_cast<int64_t>(buf.size());
    if (dry) continue;
    if (last && o.torn > 0 && ::ftruncate(fd.get(), written - o.torn) < 0) return fail("truncate");
    if (fd.close() != 0) return fail("close");
    std::printf("%s\n", path.c_str());
  }
  return 0;
}

// The shortest frame that a data record of `payload` bytes can take: its
// Crc then fits one byte.
int64_t shortestFrame(size_t payload) {
  walpb::Record rec;
  rec.Type = 1;
  rec.Crc = 0;
  rec.Data.emplace(payload);
  std::vector<std::byte> out;
  wal::encoder::appendFrame(out, rec);
  return static_cast<int64_t>(out.size());
}

// A whole number no smaller than `min`; the parser's own checks print
// their ranges as floating point.
CLI::Validator atLeast(int64_t min) {
  return CLI::Validator(
      [min](std::string& s) -> std::string {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || v < min) {
          return fmt::format("\"{}\" is not a whole number of at least {}", s, min);
        }
        return {};
      },
      "");
}

}  // namespace

int main(int argc, char** argv) try {
  wal::init();
  CLI::App app{"Writes sample WAL segments, clean or torn.", "walgen"};
  app.set_version_flag(
      "--version", "walgen " WALGEN_VERSION "\nLicensed under the Apache License, Version 2.0.");
  options o;
  int64_t size = 0;
  app.add_option("DIR", o.dir, "directory to write the segments into (must exist and be empty)")
      ->required();
  app.add_option("--segments", o.segments, "number of segments")->check(atLeast(1));
  app.add_option("--records", o.records, "data records per segment")->check(atLeast(0));
  app.add_option("--size", size, "approximate bytes per segment (overrides --records)")
      ->check(atLeast(0));
  app.add_option("--payload", o.payload, "payload bytes per record")->check(atLeast(0));
  app.add_option("--torn", o.torn,
                 "cut the last segment this many bytes short, inside its last frame")
      ->check(atLeast(0));
  app.add_flag("--corrupt", o.corrupt, "flip a payload byte of the last segment's middle record");
  app.add_flag("--force", o.force,
               "write into DIR even when it is not empty, over segments of the same names");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::fprintf(stderr, "walgen: %s\nTry 'walgen --help' for more information.\n", e.what());
    return EX_USAGE;
  }

  const int64_t frame = 8 + 4 + 6 + 11 + static_cast<int64_t>(o.payload);  // upper bound
  if (size > 0) o.records = std::max<int64_t>(1, size / frame);

  // A cut that reaches the start of the last frame would leave a clean or
  // an empty segment. A --torn that might do so is checked by encoding
  // everything once without writing; one shorter than any data record's
  // frame cannot.
  if (o.torn > 0 && (o.records == 0 || o.torn >= shortestFrame(o.payload))) {
    int64_t lastFrame = 0;
    if (int status = generate(o, true, lastFrame); status != 0) return status;
    if (o.torn >= lastFrame) {
      if (lastFrame == 0) {
        std::fprintf(stderr, "walgen: --torn %lld: the last segment has no frame to cut into\n",
                     static_cast<long long>(o.torn));
      } else {
        std::fprintf(stderr,
                     "walgen: --torn %lld: the last frame of the last segment is %lld bytes, so "
                     "the cut lies inside it only for --torn 1 to %lld\n",
                     static_cast<long long>(o.torn), static_cast<long long>(lastFrame),
                     static_cast<long long>(lastFrame - 1));
      }
      return EX_USAGE;
    }
  }
  if (!o.force) {
    std::string name;
    if (!firstEntry(o.dir, name)) {
      std::fprintf(stderr, "walgen: cannot list %s: %s\n",
                   platform::escapeForTerminal(o.dir).c_str(), std::strerror(errno));
      return 1;
    }
    if (!name.empty()) {
      std::fprintf(stderr,
                   "walgen: %s is not empty (it holds %s): walgen writes only into an empty "
                   "directory, so that no log is written over; give --force to write there "
                   "anyway\n",
                   platform::escapeForTerminal(o.dir).c_str(),
                   platform::escapeForTerminal(name).c_str());
      return 1;
    }
  }
  int64_t lastFrame = 0;
  return generate(o, false, lastFrame);
} catch (const std::exception& e) {
  std::fprintf(stderr, "walgen: %s\n", e.what());
  return 1;
}
