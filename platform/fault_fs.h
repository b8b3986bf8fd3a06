// A FileSystem double for tests: wraps another FileSystem, records every
// operation in order, and fails the operation that a test names.
//
// A rule names an operation, optionally a path suffix the file's name must
// end with, and which matching call (1-based) fails. The failing call
// returns the rule's error and does nothing else, except a short write,
// which writes part of what it was given and reports that count.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace platform {

enum class FsOp {
  kReadDir,
  kOpenReadWrite,
  kOpenReadOnly,
  kCreate,
  kSyncDir,
  kRead,
  kWrite,
  kSeek,
  kTruncate,
  kSync,
  kDataSync,
  kSize,
  kLock,
  kCopy,
  kClose,
};

std::string_view FsOpName(FsOp op);

inline constexpr ErrorDef kInjectedFault{"injected fault"};
inline constinit const Error ErrInjectedFault{kInjectedFault};

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& base) : base_(base) {}
  FaultFileSystem(const FaultFileSystem&) = delete;
  FaultFileSystem& operator=(const FaultFileSystem&) = delete;

  // Makes the nth call of `op` on a path ending with `suffix` fail with `err`.
  void FailOn(FsOp op, std::string suffix = "", int nth = 1, Error err = ErrInjectedFault);
  // Makes the nth write to a path ending with `suffix` take only `keep` bytes.
  void ShortWriteOn(std::string suffix, size_t keep, int nth = 1);

  // Every operation so far, as "<op> <path>".
  const std::vector<std::string>& calls() const { return calls_; }
  // The calls of `op`, as their paths.
  std::vector<std::string> CallsOf(FsOp op) const;

  Result<std::vector<std::string>> ReadDirNames(const std::string& dirpath) override;
  Result<std::unique_ptr<File>> OpenReadWrite(const std::string& path) override;
  Result<std::unique_ptr<File>> OpenReadOnly(const std::string& path) override;
  Result<std::unique_ptr<File>> Create(const std::string& path) override;
  Error SyncDir(const std::string& dirpath) override;

  // Records the call and returns the injected error, if a rule matches.
  Error Check(FsOp op, const std::string& path);
  // The kept byte count of a short write for this call, or -1.
  long ShortWrite(const std::string& path);

 private:
  struct Rule {
    FsOp op;
    std::string suffix;
    int nth;
    Error err;
    long keep = -1;
    int seen = 0;
  };
  Result<std::unique_ptr<File>> Wrap(Result<std::unique_ptr<File>> f);

  FileSystem& base_;
  std::vector<Rule> rules_;
  std::vector<std::string> calls_;
  friend class FaultFile;
};

}  // namespace platform
