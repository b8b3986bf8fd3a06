// The walk of a procfs for the users of one file.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/holders.h"

namespace platform {

// What a walk of a procfs found; `self` is left out.
struct walkResult {
  holderSearch s;
  bool ofdInTable = false;  // the lock table lists an open-file-description lock
};

void walkProcfs(int proc, const struct stat& file, std::optional<uint64_t> mnt,
                const holderQuery& q, long self, std::chrono::steady_clock::time_point end,
                walkResult& w, const std::function<void()>& progress);

// The whole of a procfs file; nothing if it cannot be read (its process
// may have ended).
std::optional<std::string> readAll(int at, const std::string& path);

// "pid N (comm)" as the procfs open at `proc` gives the command name, or
// "pid N" where it cannot be read.
std::string nameAt(int proc, long pid);

}  // namespace platform
