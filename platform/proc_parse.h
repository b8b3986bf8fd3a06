// Parsers of the texts of /proc that tell who uses a file. They read only
// the text they are given.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

namespace platform {

// The kinds of use by another process that make cutting a file unsafe.
enum class holdKind { flock, posixLock, ofdLock, writer, mapping, reader };
// "flock", "POSIX lock", "open file description lock", "open for writing",
// "mapped for writing", "open for reading".
std::string_view holdKindName(holdKind k);

struct holder {
  holdKind kind;
  long pid;  // the process id; -1 when the kernel does not say
  friend bool operator==(const holder&, const holder&) = default;
};

// Every holder of a lock on the file `major:minor:ino` in a table in the
// format of /proc/locks, one entry per (kind, pid), in the order of the
// table. Waiters (the lines with "->") hold nothing and are skipped, as are
// leases and lines that do not have the table's shape. A pid column of -1
// or 0 (an open-file-description lock, a holder outside this pid namespace)
// gives pid -1.
std::vector<holder> parseLockTable(std::string_view table, unsigned major, unsigned minor,
                                   uint64_t ino);
// The pids of the lease holders of that file in such a table (active
// leases and leases being broken), each once, in the order of the table;
// -1 where the table gives none.
std::vector<long> parseLeaseTable(std::string_view table, unsigned major, unsigned minor,
                                  uint64_t ino);

// Whether an fdinfo text describes a descriptor of the file `ino` on the
// device `dev` (as st_dev), given the mountinfo text of the same process;
// nullopt if not, else its access mode (O_RDONLY, O_WRONLY, O_RDWR).
// Descriptors opened with O_PATH neither read nor write and never match.
std::optional<int> matchDescriptor(std::string_view fdinfo, std::string_view mountinfo,
                                   uint64_t dev, uint64_t ino);

// One lock of the table: "1: POSIX  ADVISORY  WRITE 1234 fd:01:56789 0 EOF".
struct lockLine {
  holdKind kind;
  long pid;  // the pid column, -1 when the kernel does not say
  unsigned major, minor;
  uint64_t ino;
  // With the kind and the pid column these tell one lock from another.
  std::string_view access, start, end;

  bool sameLock(const lockLine& o) const {
    return std::tie(kind, pid, access, start, end) ==
           std::tie(o.kind, o.pid, o.access, o.start, o.end);
  }
  bool lease = false;  // a lease (then `kind` means nothing)
  bool on(unsigned ma, unsigned mi, uint64_t in) const {
    return major == ma && minor == mi && ino == in;
  }
};

bool isBlank(char c);

// The next word of `s`, which is advanced past it.
std::string_view nextWord(std::string_view& s);

// The whole of `w` as a number; no sign unless T is signed.
template <class T>
bool wholeNumber(std::string_view w, int base, T& out) {
  if (w.empty() || w.front() == '+') return false;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out, base);
  return ec == std::errc() && end == w.data() + w.size();
}

std::optional<lockLine> parseLockLine(std::string_view line);

template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void addOnce(std::vector<holder>& out, holder h);

bool isPid(const char* name, long& pid);

// The value of the fdinfo field `key` ("mnt_id:", "ino:"), if present.
std::optional<uint64_t> fdinfoField(std::string_view info, std::string_view key);

// "major:minor" of the mount `id` in a mountinfo text, as a dev_t.
std::optional<uint64_t> mountDevice(std::string_view mountinfo, uint64_t id);

}  // namespace platform
