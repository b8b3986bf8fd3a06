/*
 * Turns texts in the layouts of /proc into locks, leases, access modes, device numbers and names.
 * Three helpers carry most of it: forEachLine cuts a text into lines, nextWord eats a line word by
 * word, and wholeNumber accepts or refuses a word as a number. ParseLockLine reads one lock or
 * lease; LocksOn, parseLeaseTable and FdinfoLocks filter its results by file, and parseLockTable
 * reduces those of LocksOn to holders. matchDescriptor joins two texts, going from the mount id in
 * an fdinfo through the mountinfo to a device. No state is kept between calls.
 */
#include "platform/proc_parse.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <tuple>

namespace platform {

std::string_view holdKindName(holdKind k) {
  switch (k) {
    case holdKind::flock: return "flock";
    case holdKind::posixLock: return "POSIX lock";
    case holdKind::ofdLock: return "open file description lock";
    case holdKind::writer: return "open for writing";
    case holdKind::mapping: return "mapped for writing";
    case holdKind::reader: return "open for reading";
  }
  return "unknown";
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next word of `s`, which is advanced past it.
std::string_view nextWord(std::string_view& s) {
  // At the end of the line w is empty and s stays empty, so a missing column shows up as an empty
  // word and further calls do no harm.
  size_t b = 0;
  while (b < s.size() && isBlank(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !isBlank(s[e])) ++e;
  std::string_view w = s.substr(b, e - b);
  s.remove_prefix(e);
  return w;
}

// The whole of `w` as a number; no sign unless T is signed.
template <class T>
bool wholeNumber(std::string_view w, int base, T& out) {
  if (w.empty() || w.front() == '+') return false;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out, base);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // must be checked too: "12x" would pass as 12. A number too big for T sets ec. On false, out may
  // have been written.
  return ec == std::errc() && end == w.data() + w.size();
}

// "major:minor" in `base` as a dev_t.
std::optional<uint64_t> deviceNumber(std::string_view mm, int base) {
  const size_t c = mm.find(':');
  unsigned ma = 0, mi = 0;
  if (c == std::string_view::npos || !wholeNumber(mm.substr(0, c), base, ma) ||
      !wholeNumber(mm.substr(c + 1), base, mi)) {
    return std::nullopt;
  }
  return ::makedev(ma, mi);
}

template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // With no newline left, nl is npos and substr gives the rest. A text that ends in a newline
    // yields no empty line after it.
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

// Leaves out the device, the inode and the lease mark, so both entries must already be known to be
// locks on one file. Ranges compare as text.
bool LockLine::SameLock(const LockLine& o) const {
  return std::tie(kind, pid, access, start, end) ==
         std::tie(o.kind, o.pid, o.access, o.start, o.end);
}

std::optional<LockLine> ParseLockLine(std::string_view line) {
  if (line.find("->") != std::string_view::npos) return std::nullopt;  // a waiter
  std::string_view rest = line;
  std::string_view id = nextWord(rest);
  uint64_t n = 0;
  if (id.size() < 2 || id.back() != ':' || !wholeNumber(id.substr(0, id.size() - 1), 10, n)) {
    return std::nullopt;
  }
  LockLine l{};
  std::string_view kind = nextWord(rest);
  if (kind == "LEASE") {
    l.lease = true;  // its second word is ACTIVE, BREAKING or BREAKER
  } else if (kind == "FLOCK") {
    l.kind = holdKind::flock;
  } else if (kind == "POSIX") {
    l.kind = holdKind::posixLock;
  } else if (kind == "OFDLCK") {
    l.kind = holdKind::ofdLock;
  } else {
    return std::nullopt;  // a delegation, a transient ACCESS entry
  }
  nextWord(rest);  // ADVISORY or MANDATORY; a lease's state
  l.access = nextWord(rest);
  std::string_view pid = nextWord(rest);
  std::string_view dev = nextWord(rest);
  l.start = nextWord(rest);
  l.end = nextWord(rest);
  // Words are taken in order, so an empty end reveals any column missing before it. A ninth word
  // also refuses the line.
  if (l.access.empty() || l.end.empty() || !nextWord(rest).empty()) return std::nullopt;
  if (!wholeNumber(pid, 10, l.pid)) return std::nullopt;
  if (l.pid <= 0) l.pid = -1;
  // "%02x:%02x:%lu"
  const size_t c1 = dev.find(':');
  // An npos must be passed on, since c1 + 1 would wrap to 0 and restart the search. For
  // "fe:01:1234", c1 is 2 and c2 is 5, which leaves "01" as the minor.
  const size_t c2 = c1 == std::string_view::npos ? c1 : dev.find(':', c1 + 1);
  if (c2 == std::string_view::npos || !wholeNumber(dev.substr(0, c1), 16, l.major) ||
      !wholeNumber(dev.substr(c1 + 1, c2 - c1 - 1), 16, l.minor) ||
      !wholeNumber(dev.substr(c2 + 1), 10, l.ino)) {
    return std::nullopt;
  }
  return l;
}

std::vector<LockLine> LocksOn(std::string_view table, unsigned major, unsigned minor,
                              uint64_t ino) {
  std::vector<LockLine> out;
  forEachLine(table, [&](std::string_view line) {
    if (auto l = ParseLockLine(line); l && !l->lease && l->On(major, minor, ino)) {
      out.push_back(*l);
    }
  });
  return out;
}

std::vector<holder> parseLockTable(std::string_view table, unsigned major, unsigned minor,
                                   uint64_t ino) {
  std::vector<holder> out;
  for (const LockLine& l : LocksOn(table, major, minor, ino)) {
    const holder h{l.kind, l.pid};
    // A process with locks on two ranges is listed once per kind, and holders without a known pid
    // fall together under -1.
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

std::vector<long> parseLeaseTable(std::string_view table, unsigned major, unsigned minor,
                                  uint64_t ino) {
  std::vector<long> out;
  forEachLine(table, [&](std::string_view line) {
    if (auto l = ParseLockLine(line); l && l->lease && l->On(major, minor, ino) &&
                                      std::find(out.begin(), out.end(), l->pid) == out.end()) {
      out.push_back(l->pid);
    }
  });
  return out;
}

std::optional<uint64_t> FdinfoField(std::string_view fdinfo, std::string_view key) {
  std::optional<uint64_t> v;
  forEachLine(fdinfo, [&](std::string_view line) {
    std::string_view rest = line;
    uint64_t n = 0;
    // The left side runs first and moves rest on to the value. A later line with a bad value
    // leaves the earlier v in place.
    if (nextWord(rest) == key && wholeNumber(nextWord(rest), 10, n)) v = n;
  });
  return v;
}

std::optional<int> FdinfoAccess(std::string_view fdinfo) {
  std::optional<unsigned> flags;
  forEachLine(fdinfo, [&](std::string_view line) {
    std::string_view rest = line;
    unsigned f = 0;
    if (!flags && nextWord(rest) == "flags:" && wholeNumber(nextWord(rest), 8, f)) flags = f;
  });
  // O_PATH is tested before the mask, because the access bits of such a descriptor would otherwise
  // pass for a real mode.
  if (!flags || (*flags & O_PATH) != 0) return std::nullopt;
  return static_cast<int>(*flags & O_ACCMODE);
}

std::vector<LockLine> FdinfoLocks(std::string_view fdinfo, unsigned major, unsigned minor,
                                  uint64_t ino) {
  std::vector<LockLine> out;
  forEachLine(fdinfo, [&](std::string_view line) {
    std::string_view rest = line;
    if (nextWord(rest) != "lock:") return;
    if (auto l = ParseLockLine(rest); l && !l->lease && l->On(major, minor, ino)) {
      out.push_back(*l);
    }
  });
  return out;
}

std::optional<uint64_t> MountDevice(std::string_view mountinfo, uint64_t id) {
  std::optional<uint64_t> dev;
  forEachLine(mountinfo, [&](std::string_view line) {
    if (dev) return;
    std::string_view rest = line;
    uint64_t n = 0;
    if (!wholeNumber(nextWord(rest), 10, n) || n != id) return;
    nextWord(rest);  // the parent's id
    dev = deviceNumber(nextWord(rest), 10);
  });
  return dev;
}

bool MapsShareForWriting(std::string_view maps, uint64_t dev, uint64_t ino) {
  bool found = false;
  forEachLine(maps, [&](std::string_view line) {
    std::string_view rest = line;
    nextWord(rest);  // the range
    const std::string_view perms = nextWord(rest);
    nextWord(rest);  // the offset
    const std::string_view mm = nextWord(rest);
    uint64_t n = 0;
    // The length is checked before the flags are indexed: in "rw-s", index 1 is write and index 3
    // tells shared from private.
    if (perms.size() < 4 || perms[1] != 'w' || perms[3] != 's') return;
    if (!wholeNumber(nextWord(rest), 10, n) || n != ino) return;
    if (deviceNumber(mm, 16) == dev) found = true;
  });
  return found;
}

std::optional<int> matchDescriptor(std::string_view fdinfo, std::string_view mountinfo,
                                   uint64_t dev, uint64_t ino) {
  // A missing field gives an empty optional, which is unequal to any number, so it refuses the
  // match without a check of its own.
  if (FdinfoField(fdinfo, "ino:") != ino) return std::nullopt;
  const std::optional<uint64_t> mnt = FdinfoField(fdinfo, "mnt_id:");
  if (!mnt || MountDevice(mountinfo, *mnt) != dev) return std::nullopt;
  return FdinfoAccess(fdinfo);
}

std::optional<long> ProcNumber(std::string_view entry) {
  long n = 0;
  // T is signed here, so "-1" parses and has to be refused by its sign.
  if (!wholeNumber(entry, 10, n) || n < 0) return std::nullopt;
  return n;
}

std::string ProcessName(long pid, std::optional<std::string_view> comm) {
  // comm is a copy of the view, so dropping the newline leaves the caller's text as it was. A text
  // of just "\n" becomes empty and gets the short form below.
  if (comm && !comm->empty() && comm->back() == '\n') comm->remove_suffix(1);
  if (!comm || comm->empty()) return fmt::format("pid {}", pid);
  return fmt::format("pid {} ({})", pid, *comm);
}

}  // namespace platform
