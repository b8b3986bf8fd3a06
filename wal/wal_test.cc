/*
 * Checks what init() leaves behind: the finished start-up steps, the error values, the loggers and
 * the checksum table. Each test calls init() itself and so can run alone; calls after the first
 * return at once.
 */
#include "wal/wal.h"

#include <gtest/gtest.h>

#include "pkg/fileutil/fileutil.h"
#include "pkg/fileutil/lock_unix.h"
#include "pkg/pbutil/pbutil.h"
#include "platform/metrics.h"
#include "platform/startup.h"
#include "wal/metrics.h"
#include "wal/walpb/record.h"

namespace wal {
namespace {

TEST(WalState, StartUpRunsOnceInDependencyOrder) {
  init();
  init();
  // raftpb comes before raft because raft::init() brings it up; the later direct call adds no
  // second entry.
  EXPECT_EQ(platform::startup::CompletedSteps(),
            (std::vector<std::string>{"scriv", "raftpb", "raft", "fileutil", "metrics", "walpb",
                                      "pbutil", "crc", "wal"}));
}

TEST(WalState, ErrorTextsAndIdentity) {
  init();
  const std::vector<std::pair<platform::Error, std::string_view>> table = {
      {badWalName, "bad wal name"},
      {ErrMetadataConflict, "wal: conflicting metadata found"},
      {ErrFileNotFound, "wal: file not found"},
      {ErrCRCMismatch, "wal: crc mismatch"},
      {ErrSnapshotMismatch, "wal: snapshot mismatch"},
      {ErrSnapshotNotFound, "wal: snapshot not found"},
      {fileutil::ErrLocked, "file already locked"},
      {walpb::ErrCRCMismatch, "walpb: crc mismatch"},
  };
  // Compares each value with every other and with itself, so errors with similar texts, such as
  // the two crc mismatches, must stay distinct.
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].first.message(), table[i].second);
    for (size_t j = 0; j < table.size(); ++j) {
      EXPECT_EQ(table[i].first == table[j].first, i == j) << i << " " << j;
    }
  }
  // Same text, different value.
  EXPECT_NE(platform::Error::New("wal: file not found"), ErrFileNotFound);
}

TEST(WalState, LoggersAndTable) {
  init();
  ASSERT_NE(plog, nullptr);
  EXPECT_EQ(plog, scriv::NewPackageLogger("vorl", "wal"));
  EXPECT_EQ(fileutil::plog, scriv::NewPackageLogger("vorl/pkg", "fileutil"));
  EXPECT_EQ(pbutil::plog, scriv::NewPackageLogger("vorl/pkg", "flags"));
  EXPECT_EQ(plog->pkg, "wal");
  EXPECT_TRUE(plog->LevelAt(scriv::INFO));
  EXPECT_FALSE(plog->LevelAt(scriv::DEBUG));
  EXPECT_EQ(crcTable, crc::MakeTable(crc::Castagnoli));
  // Entry 0 is zero for any polynomial; entry 1 is the first that tells Castagnoli from others.
  EXPECT_EQ((*crcTable)[1], 0xf26b8303u);
}

}  // namespace
}  // namespace wal
