// A backup path that is another name of a file in the directory: emptying
// it for the backup would empty that file too, the segment itself or an
// older one. The repair must refuse and change nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/spawn.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"

namespace {

using wal::testing::Bytes;
using wal::testing::Cat;
using wal::testing::Cut;
using wal::testing::FrameA;
using wal::testing::FrameB;
using wal::testing::ReadFile;
using wal::testing::TempDir;
using wal::testing::WriteFile;

const std::string kTool = VORLREPAIR_BIN;
const std::string kOld = "0000000000000000-0000000000000000.wal";
const std::string kSeg = "0000000000000001-0000000000000002.wal";

TEST(HardLink, BackupPathWithOtherNamesIsRefused) {
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 9)});
  const Bytes old = Cat({FrameA(), FrameB()});
  for (const std::string& target : {kSeg, kOld}) {
    SCOPED_TRACE("backup path linked to " + target);
    TempDir dir;
    const std::string seg = dir / kSeg, backup = seg + ".broken";
    WriteFile(seg, torn);
    WriteFile(dir / kOld, old);
    ASSERT_EQ(::link((dir / target).c_str(), backup.c_str()), 0);

    auto r = vorltest::Child(kTool, {dir.path()}).Wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("WARNING wal: ignored file {}.broken in wal\n"
                                 "NOTICE wal: repairing {}\n"
                                 "ERROR wal: could not repair {}, failed to create backup file\n",
                                 kSeg, seg, seg));
    EXPECT_EQ(ReadFile(seg), torn);
    EXPECT_EQ(ReadFile(dir / kOld), old);

    // With the extra name gone the repair goes ahead.
    ASSERT_EQ(::unlink(backup.c_str()), 0);
    r = vorltest::Child(kTool, {dir.path()}).Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(seg), FrameA());
    EXPECT_EQ(ReadFile(backup), torn);
    EXPECT_EQ(ReadFile(dir / kOld), old);
  }
}

}  // namespace
