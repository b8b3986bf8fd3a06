#include "recovery/decide.h"

#include <fmt/format.h>

#include <cerrno>

#include "pkg/fileutil/lock_unix.h"
#include "recovery/tail.h"
#include "wal/wal.h"

namespace wal {

using platform::Error;

namespace {

std::string text(const Error& err) { return fmt::format("{}", err); }

constexpr std::string_view kUnnamed = "another process";

}  // namespace

refusalOf refusalFor(cause c, causeFacts facts, Error err) {
  return refusalOf{c, std::move(facts), std::move(err), std::nullopt, "", false};
}

refusalOf accessRefusal(const accessCauses& as, cause otherwise, causeFacts facts, const Error& err,
                        const std::optional<std::string>& owner, const std::string& what) {
  facts.emplace_back("what", what);
  switch (err.sys_errno()) {
    case EACCES:
      if (!owner) return refusalFor(as.anyone, std::move(facts), err);
      facts.emplace_back("owner", *owner);
      return refusalFor(as.owner, std::move(facts), err);
    case EROFS: return refusalFor(as.readOnly, std::move(facts), err);
    default: return refusalFor(otherwise, std::move(facts), err);
  }
}

refusalOf dirRefusal(const repairPlan& p, const dirFailure& f) {
  const causeFacts facts{{"dir", p.dir}, {"err", text(f.err)}};
  if (f.blocking) {
    return accessRefusal(kDirAccess, cause::dirUnusable, facts, f.err, f.owner, *f.blocking);
  }
  return accessRefusal(kDirAccess, cause::dirUnusable, facts, f.err, f.owner, p.dir);
}

refusalOf noSegmentRefusal(const repairPlan& p, const std::vector<std::string>& subs) {
  causeFacts facts{{"dir", p.dir}, {"err", text(ErrFileNotFound)}};
  if (subs.empty()) return refusalFor(cause::noSegment, std::move(facts), ErrFileNotFound);
  std::string alts = subs.front();
  for (size_t i = 1; i < subs.size(); ++i) {
    alts += (i + 1 == subs.size() ? " or " : ", ") + subs[i];
  }
  facts.emplace_back("subs", alts);
  return refusalFor(cause::noSegmentButSubdirs, std::move(facts), ErrFileNotFound);
}

refusalOf attributeRefusal(const repairPlan& p, const Error& err,
                           const platform::FileFlags& flags) {
  const bool imm = flags.immutable;
  return refusalFor(cause::attribute,
                    {{"dir", p.dir},
                     {"seg", p.segment},
                     {"err", text(err)},
                     {"attribute", imm ? "immutable" : "append-only"},
                     {"flag", imm ? "i" : "a"}},
                    err);
}

refusalOf openRefusal(const repairPlan& p, const openFailure& f) {
  const Error& err = f.err;
  const causeFacts facts{
      {"dir", p.dir}, {"seg", p.segment}, {"entry", p.entry}, {"err", text(err)}};
  // Another run holds a lease on it: it is being repaired right now.
  if (err.sys_errno() == EWOULDBLOCK) return refusalFor(cause::busy, facts, err);
  if (err.sys_errno() == EPERM && f.flags && (f.flags->immutable || f.flags->appendOnly)) {
    return attributeRefusal(p, err, *f.flags);
  }
  const int e = err.sys_errno();
  const bool notFile = e == EISDIR || e == ELOOP || err == platform::ErrNotRegularFile;
  return accessRefusal(kSegmentAccess, notFile ? cause::segmentNotAFile : cause::segmentUnopenable,
                       facts, err, f.owner, p.segment);
}

judged judgeLeases(const repairPlan& p, const std::vector<long>& pids) {
  // This process holds no lease while it inspects: any lease there is
  // another run's.
  if (pids.empty()) return std::nullopt;
  const long pid = pids.front();
  refusalOf r = refusalFor(cause::leased, {});
  if (pid > 0) r.holder = pid;
  r.holderName = pid > 0 ? fmt::format("pid {}", pid) : std::string(kUnnamed);
  r.facts = {{"seg", p.segment}, {"who", r.holderName}};
  return r;
}

refusalOf readerRefusal(const repairPlan& p, const std::string& who) {
  refusalOf r = refusalFor(who == kUnnamed ? cause::readerUnnamed : cause::reader,
                           {{"seg", p.segment}, {"who", who}});
  r.holderName = who;
  return r;
}

refusalOf holderRefusal(const repairPlan& p, const platform::Holder& h, const std::string& name) {
  const bool named = name != kUnnamed;
  const causeFacts facts{{"seg", p.segment},
                         {"who", name},
                         {"how", std::string(platform::HoldKindName(h.kind))},
                         {"err", text(fileutil::ErrLocked)}};
  refusalOf r = refusalFor(cause::lockHeld, facts, fileutil::ErrLocked);
  switch (h.kind) {
    case platform::HoldKind::writer:
    case platform::HoldKind::mapping:
      r = refusalFor(named ? cause::writer : cause::writerUnnamed, facts);
      break;
    case platform::HoldKind::reader: r = readerRefusal(p, name); break;
    default: r.c = named ? cause::lockHeld : cause::lockHeldUnnamed; break;
  }
  if (h.pid > 0) r.holder = h.pid;
  r.holderName = name;
  r.running = h.kind != platform::HoldKind::reader;
  return r;
}

useJudgement judgeUse(const repairPlan& p, const platform::UseFinding& u, bool writes) {
  useJudgement out;
  if (u.leaseErr && u.walkErr) {
    // Neither the kernel nor the walk could tell.
    out.refusal =
        refusalFor(cause::searchFailed, {{"seg", p.segment}, {"err", text(u.walkErr)}}, u.walkErr);
    return out;
  }
  if (u.used) {
    // A reader seen does not explain a writer that the kernel counts;
    // where the walk decided, what it saw is all there is to name.
    if (auto h = u.Named();
        h && (u.leaseErr || !(writes && h->kind == platform::HoldKind::reader))) {
      out.refusal = holderRefusal(p, *h, u.search.NameOf(h->pid));
      return out;
    }
    if (!u.inspected) {
      // The kernel counts a user that no walk of /proc shows.
      if (!writes) {
        out.refusal = readerRefusal(p, std::string(kUnnamed));
      } else {
        refusalOf r = refusalFor(cause::unseenWriter, {{"seg", p.segment}});
        r.holderName = kUnnamed;
        out.refusal = std::move(r);
      }
      return out;
    }
  }
  // Where the kernel cannot answer, only a walk that saw every process can
  // tell that nobody writes: a cut under an unseen writer leaves a hole in
  // what it writes next. An inspection asks no kernel: a walk it could not
  // finish leaves it nothing to go by.
  out.blind = (u.leaseErr && !u.Complete()) || (u.inspected && u.search.timedOut);
  return out;
}

refusalOf blindRefusal(const repairPlan& p, const platform::UseFinding& u, bool root) {
  std::string why;
  if (!u.search.procfs) {
    why = "found no procfs at /proc";
  } else if (u.search.hidden > 0) {
    why = fmt::format("could not read the descriptors of {} process{} (the first: {})",
                      u.search.hidden, u.search.hidden == 1 ? "" : "es",
                      u.search.NameOf(u.search.firstHidden));
  } else {
    why = "stopped at its time limit";
  }
  const std::string kernel =
      u.leaseErr ? fmt::format("the kernel gives this run no answer ({})", u.leaseErr)
                 : std::string("this check asks the kernel nothing");
  // Where this run sees every process, only what stalls the walk is in the
  // way.
  const bool seesAll = u.search.hidden == 0 && u.search.procfs;
  return refusalFor(
      cause::unseenUse,
      {{"seg", p.segment},
       {"kernel", kernel},
       {"missed", why},
       {"advice", seesAll && (!u.leaseErr || root)
                      ? "find what stalls the reads of /proc (a FUSE or network mount "
                        "whose server does not answer)"
                      : "run as the segment's owner or as root"}},
      u.leaseErr);
}

refusalOf lockRefusal(const repairPlan& p, const Error& err,
                      const std::optional<std::pair<platform::Holder, std::string>>& named) {
  if (err != platform::ErrWouldBlock) {
    return refusalFor(cause::lockFailed, {{"seg", p.segment}, {"err", text(err)}}, err);
  }
  if (named) return holderRefusal(p, named->first, named->second);
  refusalOf r =
      refusalFor(cause::lockHeldUnnamed, {{"seg", p.segment}, {"err", text(fileutil::ErrLocked)}},
                 fileutil::ErrLocked);
  r.holderName = kUnnamed;
  return r;
}

refusalOf leaseRefusal(const repairPlan& p, const Error& err,
                       const std::optional<std::pair<platform::Holder, std::string>>& named) {
  if (err != platform::ErrWouldBlock) {
    return refusalFor(cause::leaseFailed, {{"seg", p.segment}, {"err", text(err)}}, err);
  }
  if (named) return holderRefusal(p, named->first, named->second);
  return readerRefusal(p, std::string(kUnnamed));
}

judged judgeScan(const repairPlan& p, const segmentScan& s, const platform::FileInfo& before,
                 const std::optional<platform::FileInfo>& after) {
  // Bytes that could not be read, or that do not chain, may be another
  // process's change made while they were read: that says nothing of the
  // log, and a second look decides.
  if ((s.state == segmentState::unreadable || s.state == segmentState::damaged) && after &&
      !after->sameState(before)) {
    return refusalFor(cause::changedWhileRead,
                      {{"seg", p.segment},
                       {"was", fmt::format("{}", before.size)},
                       {"now", fmt::format("{}", after->size)}},
                      s.err);
  }
  if (s.state == segmentState::clean || s.state == segmentState::torn) return std::nullopt;
  const causeFacts facts{{"seg", p.segment},
                         {"err", text(s.err)},
                         {"offset", std::to_string(s.end)},
                         {"length", std::to_string(s.stopLength.value_or(-1))},
                         {"at", std::to_string(s.foundAt.value_or(-1))}};
  auto with = [&](const char* name, std::string value) {
    causeFacts f = facts;
    f.emplace_back(name, std::move(value));
    return f;
  };
  const int64_t present = p.size - s.end - frameHeaderSize;
  struct {
    const Error& err;
    cause c;
  } const behindLength[] = {
      {errRecordBehindLength, cause::recordBehindLength},
      {errFrameBehindLength, cause::frameBehindLength},
      {errFramesBehindLength, cause::framesBehindLength},
      {errChainedInTornFrame, cause::chainedInTornFrame},
      {errTooManyFramesInTornFrame, cause::tooManyInTornFrame},
  };
  if (s.err == errFrameTooLarge) return refusalFor(cause::frameTooLarge, facts, s.err);
  if (s.checksumBreak) return refusalFor(cause::checksumRecord, facts, s.err);
  for (const auto& row : behindLength) {
    if (s.err == row.err) return refusalFor(row.c, with("present", std::to_string(present)), s.err);
  }
  if (s.err == errBytesBehindZeros) {
    return refusalFor(cause::bytesBehindZeros,
                      with("zeros", zeroTailText(s.foundAt.value_or(s.end) - s.end)), s.err);
  }
  if (s.err == platform::ErrUnexpectedEndOfInput) {
    const int64_t end = s.end + frameHeaderSize + s.stopLength.value_or(0);
    return refusalFor(cause::recordInsideField, with("after", std::to_string(p.size - end)), s.err);
  }
  if (s.state == segmentState::unreadable) return refusalFor(cause::readError, facts, s.err);
  return refusalFor(cause::damage, facts, s.err);
}

judged judgeBackup(const repairPlan& p, const backupPlace& b, const platform::FileInfo& segment) {
  const std::string& where = b.where;
  auto refuse = [&](const std::string& why, Error err = {}, cause c = cause::backupFailed,
                    causeFacts more = {}) {
    causeFacts facts{{"seg", p.segment}, {"dir", p.dir}, {"why", why}, {"backup", p.backup}};
    facts.insert(facts.end(), more.begin(), more.end());
    return refusalFor(c, std::move(facts), std::move(err));
  };
  auto failed = [&](const Error& err) { return refuse(text(err), err); };
  auto inTheWay = [&](const std::string& why) { return refuse(why, {}, cause::backupInTheWay); };

  if (!b.flags) return failed(b.flags.error());
  if (b.flags->immutable) {
    return refuse(fmt::format("{} is immutable", where), {}, cause::backupDirImmutable,
                  {{"where", where}});
  }
  // The repair asks too, so that both modes refuse alike, before anything
  // is created.
  if (b.access) {
    return accessRefusal(
        kBackupAccess, cause::backupFailed,
        {{"seg", p.segment}, {"dir", p.dir}, {"why", text(b.access)}, {"backup", p.backup}},
        b.access, b.accessOwner, where);
  }
  // Where another user may write, the backup could be renamed away before
  // the cut, or replaced by one of his own for an undo to restore.
  if (!b.stat) return failed(b.stat.error());
  if (b.untrusted) {
    return refusalFor(cause::backupPlaceUnsafe,
                      {{"seg", p.segment}, {"why", *b.untrusted}, {"where", where}});
  }
  if (!b.there) return failed(b.there.error());
  if (*b.there) {
    const platform::FileInfo& old = **b.there;
    // Whatever path leads there: a hard link or a bind mount of the
    // segment is the segment, and no backup at all.
    if (old.sameFile(segment)) return inTheWay(fmt::format("{} is the segment itself", p.backup));
    if (!old.isRegular()) {
      return inTheWay(fmt::format("{} is {}", p.backup,
                                  old.isDirectory() ? "a directory" : "not a regular file"));
    }
    // An earlier backup is kept: it is moved to the first free name.
    if (b.flags->appendOnly) {
      return refuse(fmt::format("{} is append-only, so the earlier backup {} cannot be moved aside",
                                where, p.backup),
                    {}, cause::backupDirAppendOnly, {{"where", where}});
    }
    if (!b.thereFlags) return failed(b.thereFlags.error());
    if (b.thereFlags->immutable || b.thereFlags->appendOnly) {
      return refuse(fmt::format("the earlier backup {} has the {} attribute and cannot be moved "
                                "aside",
                                p.backup, b.thereFlags->immutable ? "immutable" : "append-only"),
                    {}, cause::earlierBackupAttribute,
                    {{"flag", b.thereFlags->immutable ? "i" : "a"}});
    }
    if (!b.freeSuffix) return failed(b.freeSuffix.error());
  }
  if (!b.freeBytes) return failed(b.freeBytes.error());
  if (*b.freeBytes < static_cast<uint64_t>(p.size)) {
    return refusalFor(cause::noSpace,
                      {{"seg", p.segment},
                       {"where", where},
                       {"need", std::to_string(p.size)},
                       {"free", std::to_string(*b.freeBytes)},
                       {"more", std::to_string(static_cast<uint64_t>(p.size) - *b.freeBytes)}});
  }
  // The backup is a new file: it needs an inode as well as the space.
  if (!b.freeInodes) return failed(b.freeInodes.error());
  if (*b.freeInodes && **b.freeInodes == 0) {
    return refusalFor(cause::noInodes, {{"seg", p.segment}, {"where", where}});
  }
  return std::nullopt;
}

}  // namespace wal
