// Repairs an arbitrary segment in a temporary directory and checks the
// tool's promise afterwards: either every file is as it was and there is
// no backup, or the backup holds the input and the segment holds a prefix
// of it that ends at a frame boundary. The boundaries are found here on
// their own, by walking the length prefixes of the input, so that a fault
// in the decoder or the scan cannot hide itself. What a cut removes must
// be the torn last frame or zero bytes to the end: never a complete frame
// with other bytes behind it.
//
// The same input is first read as a recipe for a valid segment (records
// chained with the store's own encoder, a tail behind them) in which one
// length prefix is changed. Repaired, no frame of the segment as built may
// be cut but the changed one: a length that lies must never cost the
// committed frames behind it.
//
// Then as a recipe for a valid segment whose records hold, in one stored
// value, frames that chain among themselves (as any client can make them),
// followed by a torn frame: when the value lies in a committed record, the
// repair cuts exactly the torn frame; when it lies in the torn one, it cuts
// that frame or refuses, and never cuts a committed frame.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "recovery/repair.h"
#include "wal/encoder.h"
#include "wal/testing/segments.h"
#include "wal/wal.h"

namespace {

// One directory per process, emptied between runs and removed at exit.
// A tmpfs keeps the flushes of the repair cheap.
struct Workspace {
  std::string dir, seg, backup;
  Workspace() {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/repair-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;
    seg = dir + "/" + wal::testing::kSeg0At0;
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

// Builds a segment from `data` and changes one length prefix in it:
//   data[0]     frames, 1 to 24; bit 7 of data[9]: a checksum record first
//   data[1]     which frame's length changes
//   data[2..9]  the XOR mask for that length (bit 7 of data[9] left out)
//   data[10]    the tail: low 2 bits none, torn frame, zero bytes, garbage;
//               the rest its size
//   data[11..]  payload lengths and bytes, used cyclically
// Returns false when the input is too short to say.
bool BuildChanged(const uint8_t* data, size_t size, std::vector<uint8_t>& seg, size_t& changed,
                  size_t& changedEnd, size_t& complete) {
  if (size < 12) return false;
  const uint8_t* rest = data + 11;
  const size_t restSize = size - 11;
  size_t at = 0;
  auto next = [&] { return rest[at++ % restSize]; };
  std::vector<std::byte> out;
  std::vector<size_t> starts;
  wal::encoder enc(data[9] & 0x80 ? uint32_t{next()} << 24 | next() : 0);
  if (data[9] & 0x80) {
    starts.push_back(out.size());
    enc.appendChecksum(out);
  }
  for (size_t i = 0, n = 1 + data[0] % 24; i < n; ++i) {
    std::vector<std::byte> payload(next() % 48);
    for (auto& b : payload) b = static_cast<std::byte>(next());
    starts.push_back(out.size());
    enc.appendRecord(out, 1, payload);
  }
  starts.push_back(out.size());
  const size_t frames = starts.size() - 1;
  changed = starts[data[1] % frames];
  changedEnd = starts[data[1] % frames + 1];
  complete = out.size();
  uint64_t mask = 0;
  for (int i = 7; i >= 0; --i) mask = (mask << 8) | data[2 + i];
  mask &= ~(uint64_t{0x80} << 56);
  if (mask == 0) mask = 1;
  for (int i = 0; i < 8; ++i) out[changed + static_cast<size_t>(i)] ^= std::byte(mask >> (8 * i));

  const size_t tailSize = data[10] >> 2;
  switch (data[10] & 3) {
    case 1: {  // a torn frame: part of one more record
      std::vector<std::byte> more, payload(tailSize + 8);
      for (auto& b : payload) b = static_cast<std::byte>(next());
      enc.appendRecord(more, 1, payload);
      out.insert(out.end(), more.begin(),
                 more.begin() + static_cast<long>(1 + next() % (more.size() - 1)));
      break;
    }
    case 2: out.resize(out.size() + tailSize * 97); break;
    case 3:
      for (size_t i = 0; i < tailSize; ++i) out.push_back(static_cast<std::byte>(next()));
      break;
    default: break;
  }
  seg.resize(out.size());
  std::memcpy(seg.data(), out.data(), out.size());
  return true;
}

void CheckChangedLength(const Workspace& ws, const uint8_t* data, size_t size) {
  std::vector<uint8_t> seg, after;
  size_t changed = 0, changedEnd = 0, complete = 0;
  if (!BuildChanged(data, size, seg, changed, changedEnd, complete)) return;
  ::unlink(ws.backup.c_str());
  WriteAll(ws.seg, seg.data(), seg.size());
  (void)wal::Repair(ws.dir);
  if (!ReadAll(ws.seg, after)) abort();
  if (after.size() == seg.size()) return;
  // Cut: what is kept is a prefix, and it holds every frame that was built
  // but the changed one, which can go only when it was the last.
  if (std::memcmp(after.data(), seg.data(), after.size()) != 0) __builtin_trap();
  if (after.size() < (changedEnd == complete ? changed : complete)) __builtin_trap();
}

// Builds the poisoned segment from `data`:
//   data[0]     frames before the torn one, 1 to 8; bit 7: a checksum record first
//   data[1]     which record holds the value (the torn one when it is the last)
//   data[2]     frames in the value, 2 to 5
//   data[3]     where the value goes into its payload; data[4] where the tear falls
//   data[5..]   payload lengths and bytes, used cyclically
void CheckPoisonedValue(const Workspace& ws, const uint8_t* data, size_t size) {
  if (size < 8) return;
  const uint8_t* rest = data + 5;
  const size_t restSize = size - 5;
  size_t at = 0;
  auto next = [&] { return rest[at++ % restSize]; };
  const size_t frames = 1 + (data[0] & 0x7f) % 8;
  const size_t poisoned = data[1] % (frames + 1);
  std::vector<std::byte> out;
  const uint32_t from = (data[0] & 0x80) != 0 ? uint32_t{next()} << 24 | next() << 8 | 1 : 0;
  wal::encoder enc(from);
  if (from != 0) enc.appendChecksum(out);
  size_t tornAt = 0;
  // Payload bytes other than the value hold no zero byte, and so no length
  // a frame could have: the value is the only thing in the segment that
  // looks like frames. (Arbitrary bytes, which may, are the last check's.)
  auto nonZero = [&] {
    const uint8_t v = next();
    return static_cast<std::byte>(v == 0 ? 0xff : v);
  };
  for (size_t i = 0; i <= frames; ++i) {
    std::vector<std::byte> payload(next() % 64);
    for (auto& b : payload) b = nonZero();
    if (i == poisoned) {
      std::vector<std::byte> value;
      wal::encoder fake(uint32_t{next()} << 16 | next());
      for (size_t j = 0, n = 2 + data[2] % 4; j < n; ++j) {
        std::vector<std::byte> p(next() % 24);
        for (auto& b : p) b = static_cast<std::byte>(next());
        fake.appendRecord(value, 1, p);
      }
      payload.insert(payload.begin() + static_cast<long>(data[3] % (payload.size() + 1)),
                     value.begin(), value.end());
    }
    tornAt = out.size();
    enc.appendRecord(out, 1, payload);
  }
  const size_t cut = tornAt + 1 + data[4] % (out.size() - tornAt - 1);
  std::vector<uint8_t> seg(cut), after;
  std::memcpy(seg.data(), out.data(), cut);
  ::unlink(ws.backup.c_str());
  WriteAll(ws.seg, seg.data(), seg.size());
  (void)wal::Repair(ws.dir);
  if (!ReadAll(ws.seg, after)) abort();
  if (after.size() == seg.size()) {
    // Refused: only for a value in the torn frame.
    if (poisoned != frames) __builtin_trap();
    return;
  }
  if (after.size() != tornAt || std::memcmp(after.data(), seg.data(), after.size()) != 0)
    __builtin_trap();
}

// Whether every byte of `data` from a 512-byte boundary after `from` and
// before `before` to the end is zero: a last frame that lost its last
// sectors.
bool ZeroSectorsFrom(const uint8_t* data, size_t size, size_t from, size_t before) {
  size_t z = (from / 512 + 1) * 512;
  size_t last = size;
  while (last > 0 && data[last - 1] == 0) --last;
  z = std::max(z, (last + 511) / 512 * 512);
  return z < std::min(before, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (wal::init(), true);  // no log formatter: records are dropped
  (void)ready;
  static Workspace ws;
  CheckChangedLength(ws, data, size);
  CheckPoisonedValue(ws, data, size);
  // The bytes themselves.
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
  // What was cut is the torn last frame, or zero bytes to the end, which
  // hold no record, or a last frame whose sectors from a boundary inside it
  // are zero to the end: never a complete frame with more bytes behind it,
  // which would be damage in front of committed frames.
  const size_t cut = seg.size();
  const bool zeros = std::all_of(data + cut, data + size, [](uint8_t b) { return b == 0; });
  if (size - cut >= 8 && !zeros) {
    uint64_t len = 0;
    for (int i = 7; i >= 0; --i) len = (len << 8) | data[cut + static_cast<size_t>(i)];
    if (len >> 63 == 0 && len < size - cut - 8 &&
        !ZeroSectorsFrom(data, size, cut, cut + 8 + static_cast<size_t>(len)))
      __builtin_trap();
  }
  return 0;
}
