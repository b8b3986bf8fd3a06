/*
 * Helpers for judging a segment's backup and its directory, comparing two files and taking a write
 * lease again. The two ownership checks return a reason for refusal, or nothing when they find
 * none, and name the owner through userName. The file helpers report failures as errors, apart
 * from their ordinary answers.
 */
#include "recovery/backup.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/io.h"

namespace wal {

std::string userName(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(4096);
  // ERANGE means the entry did not fit, so the buffer doubles from 4096 up to 65536 bytes. If that
  // is still too small, or the uid has no entry, the bare number is returned.
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < 65536) {
    buf.resize(buf.size() * 2);
  }
  if (found != nullptr) return fmt::format("user {} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

namespace {

bool ownerOrRoot(uint32_t uid, uint32_t owner) { return uid == owner || uid == 0; }

}  // namespace

std::optional<std::string> untrustedPlace(const platform::FileInfo& dir, uint32_t owner,
                                          std::string_view where) {
  if (!ownerOrRoot(dir.uid, owner)) {
    return fmt::format("{} belongs to {}, not to the segment's owner or root", where,
                       userName(dir.uid));
  }
  const uint32_t perm = dir.mode & 07777;
  // In a sticky directory other users cannot rename or remove files they do not own, so mode 1777
  // passes while 0775 is refused.
  if ((perm & 022) != 0 && (perm & S_ISVTX) == 0) {
    return fmt::format("{} may be written by other users (mode {:04o}) and has no sticky bit",
                       where, perm);
  }
  return std::nullopt;
}

std::optional<std::string> untrustedBackup(const platform::FileInfo& backup, uint32_t owner,
                                           std::string_view path) {
  if (!ownerOrRoot(backup.uid, owner)) {
    return fmt::format("{} belongs to {}, not to the segment's owner or root", path,
                       userName(backup.uid));
  }
  const uint32_t perm = backup.mode & 07777;
  // Unlike for a directory, the sticky bit is no excuse here: it does not restrict writing to a
  // file's contents.
  if ((perm & 022) != 0) {
    return fmt::format("{} may be written by other users (mode {:04o})", path, perm);
  }
  return std::nullopt;
}

// Compares the first n bytes and returns the offset of the first mismatch, or an empty optional if
// there is none. Both files are rewound first and their positions are left moved. For n = 70000 it
// reads 65536 bytes, then 4464; a mismatch at index 10 of the second block gives 65546.
platform::Result<std::optional<int64_t>> firstDifference(platform::ReadFile& a,
                                                         platform::ReadFile& b, int64_t n) {
  if (platform::Error err = a.SeekStart(0)) return platform::Fail(err);
  if (platform::Error err = b.SeekStart(0)) return platform::Fail(err);
  std::vector<std::byte> x(size_t{1} << 16), y(x.size());
  for (int64_t at = 0; at < n;) {
    const auto want =
        static_cast<size_t>(std::min<int64_t>(n - at, static_cast<int64_t>(x.size())));
    if (platform::Error err = platform::ReadFull(a, std::span(x.data(), want)))
      return platform::Fail(err);
    if (platform::Error err = platform::ReadFull(b, std::span(y.data(), want)))
      return platform::Fail(err);
    if (std::memcmp(x.data(), y.data(), want) != 0) {
      // The search needs no bound, since memcmp has just shown that a differing byte exists within
      // the block.
      size_t i = 0;
      while (x[i] == y[i]) ++i;
      return std::optional<int64_t>{at + static_cast<int64_t>(i)};
    }
    at += static_cast<int64_t>(want);
  }
  return std::optional<int64_t>{};
}

platform::Error regainLease(platform::WriteFile& f, const platform::FileInfo& as) {
  // Long enough for a reader that only looks (a check, a copy) to let go;
  // short against a store that waits to write.
  constexpr int kTries = 6;
  constexpr long kPauseNs = 25'000'000;
  (void)f.ReleaseLease();
  for (int i = 0; i < kTries; ++i) {
    if (i > 0) {
      // The waits grow by 25 ms, from 25 to 125, or 375 ms in all. The nanoseconds field must stay
      // below one second, which limits how far kTries can be raised.
      const timespec pause{0, kPauseNs * i};
      ::nanosleep(&pause, nullptr);
    }
    platform::Error err = f.HoldWriteLease();
    if (err == platform::ErrWouldBlock) continue;
    if (err) return err;
    // The file may have changed while no lease was held, so it is compared with the earlier state
    // only once the new lease keeps others out.
    return f.CheckUnchanged(as);
  }
  return platform::ErrLeaseBroken;
}

}  // namespace wal
