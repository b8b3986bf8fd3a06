#include "raft/raft.h"

#include <memory>

#include "platform/startup.h"
#include "raft/raftpb/raft.pb.h"

namespace raft {

void init() {
  static bool done = false;
  if (done) return;
  done = true;

  raftpb::init();

  // Never freed: the default logger serves until the process ends.
  defaultLogger = new DefaultLogger(std::make_shared<platform::LineLogger>(
      std::make_shared<platform::StderrWriter>(), "raft",
      platform::LineLogger::kDate | platform::LineLogger::kTime));
  raftLogger = defaultLogger;

  platform::startup::Completed("raft");
}

}  // namespace raft
