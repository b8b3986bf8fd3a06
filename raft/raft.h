// The consensus package's start-up step.
//
// The package brings its logger (logger.h) and its error values (node.h,
// storage.h); init() creates the default logger and makes it the current
// one. The error values are fixed objects that exist before any code runs.
#pragma once

#include "raft/logger.h"
#include "raft/node.h"
#include "raft/storage.h"

namespace raft {

// Runs once: first the enumerations' start-up, then defaultLogger (standard
// error, prefix "raft", date and time, debug off), then raftLogger.
void init();

}  // namespace raft
