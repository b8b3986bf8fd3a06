#include "platform/writers.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform {

std::optional<Holder> UseFinding::Named() const {
  if (search.holders.empty()) return std::nullopt;
  return search.holders.front();
}

bool UseFinding::Complete() const {
  return walked && !walkErr && search.procfs && search.hidden == 0 && !search.timedOut;
}

namespace {

// The walk that names users, or decides where the kernel could not.
void walk(FileSystem& fs, ReadFile& f, const HolderQuery& query, UseFinding& u) {
  auto s = fs.FindHolders(f, query);
  u.walked = true;
  if (s) {
    u.search = std::move(*s);
  } else {
    u.walkErr = s.error();
  }
}

}  // namespace

UseFinding ProbeUse(FileSystem& fs, ReadFile& f, UseQuestion q, HolderQuery query) {
  UseFinding u;
  auto granted = f.ProbeLease(q == UseQuestion::writers ? LeaseKind::read : LeaseKind::write);
  // Where the kernel has answered, the walk names what it counted: a
  // reader is no answer to "who writes it".
  if (granted) query.readers = q == UseQuestion::others;
  if (!granted) {
    u.leaseErr = granted.error();
    walk(fs, f, query, u);
    u.used = !u.search.holders.empty();
    return u;
  }
  if (*granted) return u;
  u.used = true;
  if (q == UseQuestion::others) {
    auto writers = f.ProbeLease(LeaseKind::read);
    u.onlyReaders = writers && *writers;
    if (u.onlyReaders) query.mappings = false;  // nobody writes: no writable mapping either
  }
  walk(fs, f, query, u);
  // The user counted may have gone while the walk looked for it; the
  // kernel's answer after the walk is as good as the first.
  {
    auto again = f.ProbeLease(q == UseQuestion::writers ? LeaseKind::read : LeaseKind::write);
    if (again && *again) {
      UseFinding nobody;
      nobody.walked = true;  // made, and not to be made again this run
      return nobody;
    }
  }
  return u;
}

UseFinding InspectUse(FileSystem& fs, ReadFile& f, int noLeaseAnswer, HolderQuery query) {
  UseFinding u;
  u.inspected = true;
  if (noLeaseAnswer != 0) u.leaseErr = Error::FromErrno("lease " + f.name(), noLeaseAnswer);
  query.readers = true;
  walk(fs, f, query, u);
  u.used = !u.search.holders.empty();
  u.onlyReaders = u.used && std::all_of(u.search.holders.begin(), u.search.holders.end(),
                                        [](const Holder& h) { return h.kind == HoldKind::reader; });
  return u;
}

std::vector<std::string> BlindSpots(const UseFinding& u, const std::string& file) {
  std::vector<std::string> out;
  if (u.leaseErr && u.Complete()) {
    // Only what no walk of /proc can see is left unchecked.
    out.push_back(fmt::format(
        "could not ask the kernel whether another process uses {} ({}); the search of /proc read "
        "every process's descriptors, but cannot see a descriptor in flight in a unix socket or "
        "an io_uring registered file",
        file, u.leaseErr));
  } else if (u.leaseErr) {
    out.push_back(fmt::format(
        "could not ask the kernel whether another process uses {} ({}), and the search of /proc "
        "did not see every process; run it as the owner of the file or as root",
        file, u.leaseErr));
  } else if (u.inspected && u.search.hidden > 0 && !u.Named() && !u.search.timedOut) {
    // One line: the repair, which asks the kernel, warns of none of this.
    out.push_back(fmt::format(
        "this check takes no lease, so it sees only what /proc shows, and could not read the "
        "descriptors of {} process{} (the first: {}): a use of {} among them is not seen here; "
        "vorlrepair asks the kernel before it cuts",
        u.search.hidden, u.search.hidden == 1 ? "" : "es", u.search.NameOf(u.search.firstHidden),
        file));
    return out;
  }
  if (!u.walked) return out;
  if (!u.search.procfs) {
    out.push_back(
        fmt::format("no procfs at /proc: the processes that use {} cannot be looked for", file));
  }
  // Where a holder was named, the refusal says all there is to say.
  if (u.search.hidden > 0 && (u.leaseErr || !u.Named())) {
    out.push_back(fmt::format(
        "could not read the descriptors of {} process{} (the first: {}): {} among them; run it "
        "as root to see them",
        u.search.hidden, u.search.hidden == 1 ? "" : "es", u.search.NameOf(u.search.firstHidden),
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
