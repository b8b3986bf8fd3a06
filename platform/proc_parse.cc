#include "platform/proc_parse.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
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

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next word of `s`, which is advanced past it.
std::string_view nextWord(std::string_view& s) {
  size_t b = 0;
  while (b < s.size() && isBlank(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !isBlank(s[e])) ++e;
  std::string_view w = s.substr(b, e - b);
  s.remove_prefix(e);
  return w;
}

std::optional<lockLine> parseLockLine(std::string_view line) {
  if (line.find("->") != std::string_view::npos) return std::nullopt;  // a waiter
  std::string_view rest = line;
  std::string_view id = nextWord(rest);
  uint64_t n = 0;
  if (id.size() < 2 || id.back() != ':' || !wholeNumber(id.substr(0, id.size() - 1), 10, n)) {
    return std::nullopt;
  }
  lockLine l{};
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
    return std::nullopt;  // a lease, a delegation, a transient ACCESS entry
  }
  nextWord(rest);  // ADVISORY or MANDATORY; a lease's state
  l.access = nextWord(rest);
  std::string_view pid = nextWord(rest);
  std::string_view dev = nextWord(rest);
  l.start = nextWord(rest);
  l.end = nextWord(rest);
  if (l.access.empty() || l.end.empty() || !nextWord(rest).empty()) return std::nullopt;
  if (!wholeNumber(pid, 10, l.pid)) return std::nullopt;
  if (l.pid <= 0) l.pid = -1;
  // "%02x:%02x:%lu"
  const size_t c1 = dev.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : dev.find(':', c1 + 1);
  if (c2 == std::string_view::npos || !wholeNumber(dev.substr(0, c1), 16, l.major) ||
      !wholeNumber(dev.substr(c1 + 1, c2 - c1 - 1), 16, l.minor) ||
      !wholeNumber(dev.substr(c2 + 1), 10, l.ino)) {
    return std::nullopt;
  }
  return l;
}

void addOnce(std::vector<holder>& out, holder h) {
  if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
}

bool isPid(const char* name, long& pid) { return wholeNumber(std::string_view(name), 10, pid); }

// The value of the fdinfo field `key` ("mnt_id:", "ino:"), if present.
std::optional<uint64_t> fdinfoField(std::string_view info, std::string_view key) {
  std::optional<uint64_t> v;
  forEachLine(info, [&](std::string_view line) {
    std::string_view rest = line;
    uint64_t n = 0;
    if (nextWord(rest) == key && wholeNumber(nextWord(rest), 10, n)) v = n;
  });
  return v;
}

// "major:minor" of the mount `id` in a mountinfo text, as a dev_t.
std::optional<uint64_t> mountDevice(std::string_view mountinfo, uint64_t id) {
  std::optional<uint64_t> dev;
  forEachLine(mountinfo, [&](std::string_view line) {
    if (dev) return;
    std::string_view rest = line;
    uint64_t n = 0;
    if (!wholeNumber(nextWord(rest), 10, n) || n != id) return;
    nextWord(rest);  // the parent's id
    const std::string_view mm = nextWord(rest);
    const size_t c = mm.find(':');
    unsigned ma = 0, mi = 0;
    if (c == std::string_view::npos || !wholeNumber(mm.substr(0, c), 10, ma) ||
        !wholeNumber(mm.substr(c + 1), 10, mi)) {
      return;
    }
    dev = ::makedev(ma, mi);
  });
  return dev;
}

std::vector<holder> parseLockTable(std::string_view table, unsigned major, unsigned minor,
                                   uint64_t ino) {
  std::vector<holder> out;
  forEachLine(table, [&](std::string_view line) {
    if (auto l = parseLockLine(line); l && !l->lease && l->on(major, minor, ino)) {
      addOnce(out, {l->kind, l->pid});
    }
  });
  return out;
}

std::vector<long> parseLeaseTable(std::string_view table, unsigned major, unsigned minor,
                                  uint64_t ino) {
  std::vector<long> out;
  forEachLine(table, [&](std::string_view line) {
    if (auto l = parseLockLine(line); l && l->lease && l->on(major, minor, ino) &&
                                      std::find(out.begin(), out.end(), l->pid) == out.end()) {
      out.push_back(l->pid);
    }
  });
  return out;
}

std::optional<int> matchDescriptor(std::string_view fdinfo, std::string_view mountinfo,
                                   uint64_t dev, uint64_t ino) {
  if (fdinfoField(fdinfo, "ino:") != ino) return std::nullopt;
  const std::optional<uint64_t> mnt = fdinfoField(fdinfo, "mnt_id:");
  if (!mnt || mountDevice(mountinfo, *mnt) != dev) return std::nullopt;
  std::optional<int> mode;
  forEachLine(fdinfo, [&](std::string_view line) {
    std::string_view rest = line;
    unsigned flags = 0;
    if (nextWord(rest) == "flags:" && wholeNumber(nextWord(rest), 8, flags) &&
        (flags & O_PATH) == 0) {
      mode = static_cast<int>(flags & O_ACCMODE);
    }
  });
  return mode;
}

}  // namespace platform
