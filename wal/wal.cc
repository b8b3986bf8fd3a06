#include "wal/wal.h"

#include <string>

#include "pkg/fileutil/fileutil.h"
#include "pkg/pbutil/pbutil.h"
#include "platform/metrics.h"
#include "platform/startup.h"
#include "raft/raft.h"
#include "raft/raftpb/raft.pb.h"
#include "scriv/log_hijack.h"
#include "wal/metrics.h"
#include "wal/walpb/record.h"

namespace wal {

void init() {
  static bool done = false;
  if (done) return;
  done = true;

  scriv::init();
  raft::init();  // brings up raftpb first
  fileutil::init();
  platform::metrics::init();
  walpb::init();
  raftpb::init();
  pbutil::init();
  crc::init();

  // The error values are fixed objects that exist before any code runs;
  // creating the rest follows the package's declared order.
  createMetrics();
  plog = scriv::NewPackageLogger(rootRepo, "wal");
  crcTable = crc::MakeTable(crc::Castagnoli);

  registerMetrics();
  platform::startup::Completed("wal");
}

}  // namespace wal
