#include "platform/writers.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform {

std::optional<holder> useFinding::named() const {
  if (search.holders.empty()) return std::nullopt;
  return search.holders.front();
}

namespace {

// The walk that names users, or decides where the kernel could not.
void walk(FileSystem& fs, ReadFile& f, const holderQuery& query, useFinding& u) {
  auto s = fs.FindHolders(f, query);
  u.walked = true;
  if (s) {
    u.search = std::move(*s);
  } else {
    u.walkErr = s.error();
  }
}

}  // namespace

useFinding probeUse(FileSystem& fs, ReadFile& f, useQuestion q, holderQuery query) {
  useFinding u;
  auto granted = f.ProbeLease(q == useQuestion::writers ? leaseKind::read : leaseKind::write);
  // Where the kernel has answered, the walk names what it counted: a
  // reader is no answer to "who writes it".
  if (granted) query.readers = q == useQuestion::others;
  if (!granted) {
    u.leaseErr = granted.error();
    walk(fs, f, query, u);
    u.used = !u.search.holders.empty();
    return u;
  }
  if (*granted) return u;
  u.used = true;
  if (q == useQuestion::others) {
    auto writers = f.ProbeLease(leaseKind::read);
    u.onlyReaders = writers && *writers;
    if (u.onlyReaders) query.mappings = false;  // nobody writes: no writable mapping either
  }
  walk(fs, f, query, u);
  // The user counted may have gone while the walk looked for it; the
  // kernel's answer after the walk is as good as the first.
  {
    auto again = f.ProbeLease(q == useQuestion::writers ? leaseKind::read : leaseKind::write);
    if (again && *again) {
      useFinding nobody;
      nobody.walked = true;  // made, and not to be made again this run
      return nobody;
    }
  }
  return u;
}

std::vector<std::string> blindSpots(const useFinding& u, const std::string& file) {
  std::vector<std::string> out;
  if (u.leaseErr) {
    out.push_back(fmt::format(
        "could not ask the kernel whether another process uses {} ({}); this run cannot see "
        "other users' processes, descriptors in flight in a unix socket or io_uring files; run "
        "it as root or as the owner of the file to check them",
        file, u.leaseErr));
  }
  if (!u.walked) return out;
  if (!u.search.procfs) {
    out.push_back(
        fmt::format("no procfs at /proc: the processes that use {} cannot be looked for", file));
  }
  // Where a holder was named, the refusal says all there is to say.
  if (u.search.hidden > 0 && (u.leaseErr || !u.named())) {
    out.push_back(fmt::format(
        "could not read the descriptors of {} process{} (the first: {}): {} among them; run it "
        "as root to see them",
        u.search.hidden, u.search.hidden == 1 ? "" : "es", u.search.nameOf(u.search.firstHidden),
        u.leaseErr ? fmt::format("this run does not see a use of {}", file)
                   : fmt::format("this run cannot name a holder of {}", file)));
  }
  if (u.search.timedOut) {
    out.push_back(fmt::format(
        "the search of /proc for the processes that use {} stopped at its time limit; the "
        "processes after that point were not looked at",
        file));
  }
  return out;
}

}  // namespace platform
