/*
 * Hands made-up observations to the judgement functions and checks which cause comes back, so no
 * test opens a file, walks /proc or takes a lease. Apart from the holder test, each test is a
 * table: a loop names the row with SCOPED_TRACE, calls one function with the plan from Named() and
 * compares the result with the row's expected cause, where an empty one means that the repair may
 * go on. The tests of a failed open and of a blind walk also render the refusal, so they depend on
 * the templates in the table of causes as well. Tests share no state and can run in any order.
 */
#include "recovery/decide.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "platform/fs.h"
#include "recovery/tail.h"
#include "wal/testing/segments.h"
#include "wal/wal.h"

namespace wal {
namespace {

using platform::Error;

// The size is the one field here that the judgements calculate with: judgeBackup compares the free
// space with it, and judgeScan subtracts offsets from it. The space rows (999 and 1000 bytes) and
// the 1000 in the scan test's `before` go with this value, so change them together.
repairPlan Named() {
  repairPlan p;
  p.dir = "/w";
  p.entry = testing::kSeg0At1;
  p.segment = "/w/" + p.entry;
  p.backupEntry = p.entry + ".broken";
  p.backup = p.segment + ".broken";
  p.size = 1000;
  return p;
}

// Maps "no refusal" to an empty optional, so that a row can expect either a cause or nothing with
// a single EXPECT_EQ.
std::optional<cause> CauseOf(const judged& j) {
  if (!j) return std::nullopt;
  return j->c;
}

// Which errno, flags and owner an open failed with decide the cause, and so
// the status and the advice.
TEST(Decide, AnOpenThatFailedIsJudgedByItsErrnoFlagsAndOwner) {
  // FileFlags is filled by position, append-only first and immutable second, so {false, true} is
  // immutable. Swapping the two would still give cause::attribute here, but with the other
  // attribute and flag letter in the facts.
  const platform::FileFlags immutable{false, true}, plain{};
  struct {
    const char* name;
    Error err;
    // Looked at only after EPERM. With neither flag set, EPERM falls through to accessRefusal,
    // which has no case for it and returns the `otherwise` cause, segmentUnopenable.
    std::optional<platform::FileFlags> flags;
    std::optional<std::string> owner;
    cause want;
  } const cases[] = {
      {"denied, owner known",
       Error::FromErrno("open", EACCES),
       {},
       "user a (uid 7)",
       cause::segmentDenied},
      {"denied, owner unknown",
       Error::FromErrno("open", EACCES),
       {},
       {},
       cause::segmentDeniedUnknownOwner},
      {"read-only file system", Error::FromErrno("open", EROFS), {}, {}, cause::segmentReadOnly},
      {"leased by another run", Error::FromErrno("open", EWOULDBLOCK), {}, {}, cause::busy},
      {"immutable", Error::FromErrno("open", EPERM), immutable, {}, cause::attribute},
      {"EPERM without a flag",
       Error::FromErrno("open", EPERM),
       plain,
       {},
       cause::segmentUnopenable},
      {"a directory", Error::FromErrno("open", EISDIR), {}, {}, cause::segmentNotAFile},
      {"a symbolic link", Error::FromErrno("open", ELOOP), {}, {}, cause::segmentNotAFile},
      {"a FIFO", platform::ErrNotRegularFile, {}, {}, cause::segmentNotAFile},
      {"anything else", Error::FromErrno("open", EIO), {}, {}, cause::segmentUnopenable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const refusalOf r = openRefusal(Named(), openFailure{c.err, c.flags, c.owner});
    EXPECT_EQ(r.c, c.want);
    // The refusal must keep the error of the open itself, also where the cause was chosen by the
    // flags or by ErrNotRegularFile.
    EXPECT_EQ(r.err, c.err);
    const auto lines = renderCause(r.c, r.facts);
    ASSERT_FALSE(lines.empty());
    // An owner that is known has to reach the reader: the name is expected in the last rendered
    // line. The ASSERT above is what makes back() valid, since it ends the test when there are no
    // lines.
    if (c.owner) {
      EXPECT_NE(lines.back().find(*c.owner), std::string::npos) << lines.back();
    }
  }
}

// The use check's judgement: who is named, when the kernel's count stands
// alone, and when only a walk that saw everything can let the cut go on.
TEST(Decide, AUseCheckRefusesNamesOrLeavesTheCutToACompleteWalk) {
  // judgeUse asks only whether leaseErr is set, not which errno it holds; set, it means that the
  // kernel gave no answer.
  const Error noLease = Error::FromErrno("lease", EACCES);
  const Error walkFailed = Error::FromErrno("proc", EIO);
  const platform::Holder writer{platform::HoldKind::writer, 42};
  const platform::Holder reader{platform::HoldKind::reader, 43};
  // Builds a finding whose walk took place without error. Rows that need `inspected`, `walkErr`,
  // hidden processes or a time-out set them on the copy afterwards.
  auto finding = [](bool used, Error lease, std::vector<platform::Holder> found) {
    platform::UseFinding u;
    u.used = used;
    u.leaseErr = std::move(lease);
    u.walked = true;
    u.search.holders = std::move(found);
    return u;
  };
  struct row {
    const char* name;
    platform::UseFinding u;
    bool writes;
    std::optional<cause> want;
    bool blind;
  };
  platform::UseFinding hidden = finding(false, noLease, {});
  hidden.search.hidden = 2;
  // Without a lease error, the first half of the `blind` condition is false. This case is blind
  // through the second half alone, which needs both `inspected` and `timedOut`.
  platform::UseFinding timedOut = finding(false, {}, {});
  timedOut.inspected = true;
  timedOut.search.timedOut = true;
  // With both errors set, judgeUse returns searchFailed before it looks at `used` or at the
  // holders, and `blind` stays false.
  platform::UseFinding neither = finding(false, noLease, {});
  neither.walkErr = walkFailed;
  platform::UseFinding inspectedReader = finding(true, {}, {reader});
  inspectedReader.inspected = true;
  // Two rows differ only in the lease error. A reader was found and `writes` is true in both:
  // without the error the kernel's count stands, the reader does not explain it, and the cause is
  // unseenWriter; with it the walk decided, and the reader is named.
  const row rows[] = {
      {"nobody, the kernel answered", finding(false, {}, {}), true, {}, false},
      {"a writer named", finding(true, {}, {writer}), true, cause::writer, false},
      // The kernel counted a writer; the reader the walk found does not
      // explain it.
      {"a counted writer, only a reader seen", finding(true, {}, {reader}), true,
       cause::unseenWriter, false},
      {"a reader, asked about every opener", finding(true, {}, {reader}), false, cause::reader,
       false},
      {"a counted opener nobody sees", finding(true, {}, {}), false, cause::readerUnnamed, false},
      {"no kernel answer, the walk named a reader", finding(true, noLease, {reader}), true,
       cause::reader, false},
      {"no kernel answer, a walk that saw all", finding(false, noLease, {}), true, {}, false},
      {"no kernel answer, processes hidden", hidden, true, {}, true},
      {"an inspection whose walk timed out", timedOut, true, {}, true},
      {"an inspection that saw a reader", inspectedReader, false, cause::reader, false},
      {"neither kernel nor walk", neither, true, cause::searchFailed, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const useJudgement j = judgeUse(Named(), r.u, r.writes);
    EXPECT_EQ(CauseOf(j.refusal), r.want);
    EXPECT_EQ(j.blind, r.blind);
  }
}

// The pid is carried over only when it is above 0, and `running` is true for every kind except a
// reader, so even a lock whose holder is unknown counts as a running store.
TEST(Decide, AHolderRefusalCarriesWhoAndWhetherItIsARunningStore) {
  const refusalOf w = holderRefusal(Named(), {platform::HoldKind::writer, 42}, "pid 42 (store)");
  EXPECT_EQ(w.c, cause::writer);
  EXPECT_EQ(w.holder, 42);
  EXPECT_EQ(w.holderName, "pid 42 (store)");
  EXPECT_TRUE(w.running);
  const refusalOf r = holderRefusal(Named(), {platform::HoldKind::reader, 43}, "pid 43 (cat)");
  EXPECT_EQ(r.c, cause::reader);
  EXPECT_FALSE(r.running);
  // This text must match kUnnamed in decide.cc letter for letter: holderRefusal compares the name
  // with it to choose between the named and the unnamed cause.
  const refusalOf l = holderRefusal(Named(), {platform::HoldKind::ofdLock, -1}, "another process");
  EXPECT_EQ(l.c, cause::lockHeldUnnamed);
  EXPECT_EQ(l.holder, std::nullopt);
  EXPECT_TRUE(l.running);
}

// What stands in the way of a walk decides the advice: running as root
// does not help a root whose walk stalled.
TEST(Decide, ABlindWalkSaysWhatItMissedAndWhatWouldHelp) {
  platform::UseFinding stalled;
  stalled.leaseErr = Error::FromErrno("lease", EINVAL);
  stalled.walked = true;
  stalled.search.timedOut = true;
  // The copy keeps the lease error. The text about hidden processes is chosen before the one about
  // the time limit, and a count above zero also means that this run does not see all, so even root
  // gets the advice to change user.
  platform::UseFinding hidden = stalled;
  hidden.search.timedOut = false;
  hidden.search.hidden = 3;
  hidden.search.firstHidden = 9;
  struct {
    const char* name;
    platform::UseFinding u;
    bool root;
    const char* missed;
    const char* advice;
  } const cases[] = {
      {"root, stalled", stalled, true, "stopped at its time limit", "find what stalls"},
      {"not root, stalled", stalled, false, "stopped at its time limit",
       "run as the segment's owner or as root"},
      {"hidden processes", hidden, true, "could not read the descriptors of 3 processes",
       "run as the segment's owner or as root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const refusalOf r = blindRefusal(Named(), c.u, c.root);
    EXPECT_EQ(r.c, cause::unseenUse);
    // The lines are joined because the test fixes what must be said, not which line says it.
    const std::string all = fmt::format("{}", fmt::join(renderCause(r.c, r.facts), "\n"));
    EXPECT_NE(all.find(c.missed), std::string::npos) << all;
    EXPECT_NE(all.find(c.advice), std::string::npos) << all;
  }
}

// Passing `before` again as `after` stands for a file that did not change. An empty `after` skips
// that comparison, and clean or torn scans are not subject to it at all.
TEST(Decide, AScanIsJudgedByHowItEndedUnlessTheFileChangedUnderIt) {
  auto scanOf = [](segmentState st, Error err) {
    segmentScan s;
    s.opened = true;
    s.state = st;
    s.err = std::move(err);
    s.end = 100;
    s.stopLength = 50;
    return s;
  };
  // The errno is arbitrary: checksumBreak selects the cause, and without it this scan would end as
  // plain damage.
  segmentScan checksum = scanOf(segmentState::damaged, Error::FromErrno("crc", EIO));
  checksum.checksumBreak = true;
  platform::FileInfo before;
  before.size = 1000;
  platform::FileInfo grown = before;
  grown.size = 2000;
  struct {
    const char* name;
    segmentScan s;
    std::optional<platform::FileInfo> after;
    std::optional<cause> want;
  } const cases[] = {
      {"clean", scanOf(segmentState::clean, {}), {}, {}},
      {"torn", scanOf(segmentState::torn, {}), {}, {}},
      {"a frame too large", scanOf(segmentState::damaged, errFrameTooLarge), before,
       cause::frameTooLarge},
      {"a checksum record against the chain", checksum, before, cause::checksumRecord},
      {"a record behind the length", scanOf(segmentState::damaged, errRecordBehindLength), before,
       cause::recordBehindLength},
      {"frames chained in the torn frame", scanOf(segmentState::damaged, errChainedInTornFrame),
       before, cause::chainedInTornFrame},
      {"bytes behind zeros", scanOf(segmentState::damaged, errBytesBehindZeros), before,
       cause::bytesBehindZeros},
      {"a record ending inside a field",
       scanOf(segmentState::damaged, platform::ErrUnexpectedEndOfInput), before,
       cause::recordInsideField},
      {"unreadable", scanOf(segmentState::unreadable, Error::FromErrno("read", EIO)), before,
       cause::readError},
      {"other damage", scanOf(segmentState::damaged, ErrCRCMismatch), before, cause::damage},
      // Another process's write says nothing of the log.
      {"damage in bytes that changed", scanOf(segmentState::damaged, ErrCRCMismatch), grown,
       cause::changedWhileRead},
      {"a torn tail that grew is still torn", scanOf(segmentState::torn, {}), grown, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CauseOf(judgeScan(Named(), c.s, before, c.after)), c.want);
  }
}

// The backup's place is judged in a fixed order: what forbids any backup
// there before what is in the way, and the space last.
TEST(Decide, TheBackupsPlaceIsJudgedInOrder) {
  // The file type sits in the high bits of the mode: 0100000 marks a regular file and 040000 a
  // directory. `earlier` differs from the segment in its inode alone, which is enough to make it
  // another file.
  platform::FileInfo segment;
  segment.dev = 1;
  segment.ino = 2;
  segment.mode = 0100644;
  platform::FileInfo earlier = segment;
  earlier.ino = 3;
  platform::FileInfo dir;
  dir.mode = 040755;
  // A place where every query was answered and nothing stands in the way; each row then spoils
  // what it tests. The earlier backup's flags and free suffix are filled in although nothing is
  // there yet, so that a row can add an earlier backup by setting `there` alone.
  auto fine = [&] {
    backupPlace b;
    b.where = "/w";
    b.flags = platform::FileFlags{};
    b.stat = dir;
    // A query that succeeded and found nothing: the Result holds a value, and that value is an
    // empty optional. A failed query would give backupFailed instead. freeInodes has the same two
    // layers, where an empty optional means no fixed number and 0 means none left.
    b.there = std::optional<platform::FileInfo>{};
    b.thereFlags = platform::FileFlags{};
    b.freeSuffix = 1;
    b.freeBytes = uint64_t{1} << 30;
    b.freeInodes = std::optional<uint64_t>{100};
    return b;
  };
  struct row {
    const char* name;
    std::function<void(backupPlace&)> change;
    std::optional<cause> want;
  };
  const Error io = Error::FromErrno("statfs", EIO);
  // The space check refuses only when less is free than the plan's 1000 bytes: 999 gives noSpace
  // with one byte missing, while exactly 1000 passes.
  const row rows[] = {
      {"a place fit for it", [](backupPlace&) {}, {}},
      {"an earlier backup to move aside", [&](backupPlace& b) { b.there = earlier; }, {}},
      {"the flags cannot be read", [&](backupPlace& b) { b.flags = platform::Fail(io); },
       cause::backupFailed},
      // Immutable comes before the access check that would fail too.
      {"an immutable directory",
       [&](backupPlace& b) {
         b.flags = platform::FileFlags{false, true};
         b.access = Error::FromErrno("access", EPERM);
       },
       cause::backupDirImmutable},
      {"no write access, owner known",
       [&](backupPlace& b) {
         b.access = Error::FromErrno("access", EACCES);
         b.accessOwner = "user a (uid 7)";
       },
       cause::backupDirDenied},
      {"a read-only file system",
       [&](backupPlace& b) { b.access = Error::FromErrno("access", EROFS); },
       cause::backupDirReadOnly},
      {"another user may write there", [&](backupPlace& b) { b.untrusted = "mode 0777"; },
       cause::backupPlaceUnsafe},
      {"the segment itself at the backup's name", [&](backupPlace& b) { b.there = segment; },
       cause::backupInTheWay},
      {"a directory at the backup's name",
       [&](backupPlace& b) {
         platform::FileInfo d = dir;
         // An inode other than the segment's 2 takes this row past the check for the segment
         // itself to the one for a regular file. Both end in backupInTheWay, so the cause alone
         // would not show which of them refused.
         d.ino = 9;
         b.there = d;
       },
       cause::backupInTheWay},
      {"an append-only directory with an earlier backup",
       [&](backupPlace& b) {
         b.there = earlier;
         // The directory's append-only flag is judged only after something was found at the
         // backup's name, so this row needs both changes; either one alone is accepted.
         b.flags = platform::FileFlags{true, false};
       },
       cause::backupDirAppendOnly},
      {"an immutable earlier backup",
       [&](backupPlace& b) {
         b.there = earlier;
         b.thereFlags = platform::FileFlags{false, true};
       },
       cause::earlierBackupAttribute},
      // An append-only directory matters only when something must move.
      {"append-only, nothing there",
       [&](backupPlace& b) { b.flags = platform::FileFlags{true}; },
       {}},
      {"too little space", [&](backupPlace& b) { b.freeBytes = uint64_t{999}; }, cause::noSpace},
      {"space exactly enough", [&](backupPlace& b) { b.freeBytes = uint64_t{1000}; }, {}},
      {"no inode left", [&](backupPlace& b) { b.freeInodes = std::optional<uint64_t>{0}; },
       cause::noInodes},
      {"no fixed number of inodes",
       [&](backupPlace& b) { b.freeInodes = std::optional<uint64_t>{}; },
       {}},
      {"statfs failed", [&](backupPlace& b) { b.freeBytes = platform::Fail(io); },
       cause::backupFailed},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Built anew for each row, because `change` modifies it in place and one row's fault would
    // otherwise carry over into the next.
    backupPlace b = fine();
    r.change(b);
    EXPECT_EQ(CauseOf(judgeBackup(Named(), b, segment)), r.want);
  }
}

}  // namespace
}  // namespace wal
