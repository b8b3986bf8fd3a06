// A backup path that is another name of a file in the directory. Another
// file there is an earlier backup as far as the repair can tell: it moves
// aside under its next free name, and that file stays as it was. The
// segment itself is no backup at all: refused, nothing changed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/common.h"
#include "tests/spawn.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"

namespace {

using namespace vorltest::e2e;

struct stat Stat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  return st;
}

TEST(HardLink, LinkToAnotherFileIsMovedAside) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 9)});
  const Bytes old = Cat({FrameA(), FrameB()});
  TempDir dir;
  const std::string seg = dir / kSeg1, backup = seg + ".broken";
  WriteFile(seg, torn);
  WriteFile(dir / kSeg, old);
  ASSERT_EQ(::link((dir / kSeg).c_str(), backup.c_str()), 0);
  const ino_t oldIno = Stat(dir / kSeg).st_ino;

  auto r = vorltest::Child(kRepair, {dir.path()}).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, fmt::format("WARNING wal: ignored file {0}.broken in wal\n"
                               "NOTICE wal: repairing {1}\n"
                               "NOTICE wal: repaired {1}: kept 19 of 28 bytes, backup in {2}, "
                               "earlier backup moved to {2}.1\n",
                               kSeg1, seg, backup));
  EXPECT_EQ(ReadFile(seg), FrameA());
  EXPECT_EQ(ReadFile(backup), torn);
  EXPECT_NE(Stat(backup).st_ino, oldIno);
  EXPECT_EQ(ReadFile(dir / kSeg), old);
  EXPECT_EQ(Stat(backup + ".1").st_ino, oldIno);
}

TEST(HardLink, LinkToTheSegmentIsRefused) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 9)});
  TempDir dir;
  const std::string seg = dir / kSeg1, backup = seg + ".broken";
  WriteFile(seg, torn);
  ASSERT_EQ(::link(seg.c_str(), backup.c_str()), 0);

  auto r = vorltest::Child(kRepair, {dir.path()}).Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("WARNING wal: ignored file {0}.broken in wal\n"
                               "ERROR wal: could not repair {1}, failed to create backup file ({2} "
                               "is the segment itself); nothing was changed\n"
                               "ERROR wal: the repair is blocked, the log's bytes are not at "
                               "fault: move {2} out of {3}, then run again\n",
                               kSeg1, seg, backup, dir.path()));
  EXPECT_EQ(ReadFile(seg), torn);
  EXPECT_EQ(Stat(seg).st_nlink, 2u);
  EXPECT_FALSE(Exists(backup + ".1"));

  // With the extra name gone the repair goes ahead.
  ASSERT_EQ(::unlink(backup.c_str()), 0);
  r = vorltest::Child(kRepair, {dir.path()}).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(seg), FrameA());
  EXPECT_EQ(ReadFile(backup), torn);
}

}  // namespace
