// Repairs an arbitrary segment in a temporary directory and checks the
// tool's promise afterwards: either every file is as it was and there is
// no backup, or the backup holds the input and the segment holds a prefix
// of it that ends at a frame boundary. The boundaries are found here on
// their own, by walking the length prefixes of the input, so that a fault
// in the decoder or the scan cannot hide itself. What a cut removes must
// be the torn last frame only: never a complete frame with bytes behind it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "wal/repair.h"
#include "wal/wal.h"

namespace {

const char* const kSeg = "0000000000000000-0000000000000000.wal";

// One directory per process, emptied between runs and removed at exit.
// A tmpfs keeps the flushes of the repair cheap.
struct Workspace {
  std::string dir, seg, backup;
  Workspace() {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/repair-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;
    seg = dir + "/" + kSeg;
    backup = seg + ".broken";
  }
  ~Workspace() {
    ::unlink(backup.c_str());
    ::unlink(seg.c_str());
    ::rmdir(dir.c_str());
  }
};

void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) abort();
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The whole file, or false when it does not exist.
bool ReadAll(const std::string& path, std::vector<uint8_t>& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) abort();
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

// The offsets at which frames start, walking the 8-byte little-endian
// lengths from 0 while a whole prefix and a non-negative length fit; the
// last one is where the walk had to stop.
std::set<uint64_t> Boundaries(const uint8_t* data, size_t size) {
  std::set<uint64_t> out{0};
  uint64_t at = 0;
  while (size - at >= 8) {
    uint64_t len = 0;
    for (int i = 7; i >= 0; --i) len = (len << 8) | data[at + static_cast<size_t>(i)];
    if (len >> 63 != 0 || len > size - at - 8) break;
    at += 8 + len;
    out.insert(at);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (wal::init(), true);  // no log formatter: records are dropped
  (void)ready;
  static Workspace ws;
  ::unlink(ws.backup.c_str());
  WriteAll(ws.seg, data, size);

  const bool ok = wal::Repair(ws.dir);

  std::vector<uint8_t> seg, backup;
  if (!ReadAll(ws.seg, seg)) abort();
  const bool backedUp = ReadAll(ws.backup, backup);
  const bool unchanged =
      seg.size() == size && (size == 0 || std::memcmp(seg.data(), data, size) == 0);
  if (unchanged && !backedUp) {
    // Left alone: a clean end, so the frames reach exactly to the end, or
    // a refusal.
    if (ok && !Boundaries(data, size).contains(size)) __builtin_trap();
    return 0;
  }
  // Repaired: a complete backup, and a cut strictly inside the input at a
  // frame boundary.
  if (!ok || !backedUp) __builtin_trap();
  if (backup.size() != size || (size != 0 && std::memcmp(backup.data(), data, size) != 0))
    __builtin_trap();
  if (seg.size() >= size || (!seg.empty() && std::memcmp(seg.data(), data, seg.size()) != 0))
    __builtin_trap();
  if (!Boundaries(data, size).contains(seg.size())) __builtin_trap();
  // What was cut is the torn last frame: never a complete frame with more
  // bytes behind it, which would be damage in front of committed frames.
  const size_t cut = seg.size();
  if (size - cut >= 8) {
    uint64_t len = 0;
    for (int i = 7; i >= 0; --i) len = (len << 8) | data[cut + static_cast<size_t>(i)];
    if (len >> 63 == 0 && len < size - cut - 8) __builtin_trap();
  }
  return 0;
}
