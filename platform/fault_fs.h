// A FileSystem double for tests: wraps another FileSystem, records every
// operation in order, fails the operation that a test names, and runs a
// test's action right before a chosen operation (to change a file or swap
// a directory between two steps of the code under test).
//
// A rule names an operation, optionally a path suffix the operation's path
// must end with, and which matching call (1-based) it applies to. A failing
// call returns the rule's error and does nothing else, except a short
// write, which writes part of what it was given and reports that count.
// Operations inside a directory are recorded with the directory's name
// and the entry joined by "/". Operations may come from several threads;
// rules are set up before.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace platform {

enum class FsOp {
  kOpenDir,
  kReadDir,
  kOpenReadWrite,
  kOpenReadOnly,
  kCreate,
  kLink,
  kRename,
  kStatEntry,
  kEntryFlags,
  kAccess,
  kFreeSpace,
  kSyncDir,
  kRead,
  kWrite,
  kSeek,
  kTruncate,
  kSync,
  kStat,
  kFlags,
  kChmod,
  kChown,
  kLock,
  kHolders,
  kCopy,
  kClose,
  kLease,  // a probe, the hold and the release of a lease
  kGetAcl,
  kSetAcl,
  kFreeInodes,
  kMap,
  kCheck,  // the unchanged-and-leased check before a write
  kUnlink,
  kLeaseTable,  // LeaseHolders: the read of the kernel's lock table
  kScope,
  kCached,  // the question how much of a file is in the page cache
  kDrop,    // the drop of a mapping's pages behind the reader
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
  // Runs `action` right before the nth call of `op` on a path ending with
  // `suffix`; the call then goes ahead.
  void Before(FsOp op, std::string suffix, int nth, std::function<void()> action);

  // Lets files be mapped (off by default, so that every read goes through
  // the wrapper and its rules). Map is recorded and matched against rules
  // only while this is on.
  void AllowMapping(bool on = true) { allowMapping_ = on; }
  bool mappingAllowed() const { return allowMapping_; }

  // Every operation so far, as "<op> <path>".
  const std::vector<std::string>& calls() const { return calls_; }
  // The calls of `op`, as their paths.
  std::vector<std::string> CallsOf(FsOp op) const;

  Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) override;
  Result<std::unique_ptr<ReadFile>> OpenReadOnly(const std::string& path) override;
  Result<HolderSearch> FindHolders(const ReadFile& f, const HolderQuery& q) override;
  Result<std::vector<long>> LeaseHolders(const FileInfo& file, const std::string& display) override;
  Result<UseScope> Scope(const ReadFile& f) override;

  // Replaces what Scope answers after the real file system did (a test
  // that needs another kind of file system, or no kernel answer).
  void ScopeAs(std::function<void(UseScope&)> change) { scopeAs_ = std::move(change); }
  // Changes what a walk of /proc found (one that stopped at its deadline,
  // processes it could not read) after the real walk.
  void HoldersAs(std::function<void(HolderSearch&)> change) { holdersAs_ = std::move(change); }

  // Records the call, runs a matching action, and returns the injected
  // error, if a rule matches.
  Error Check(FsOp op, const std::string& path);
  // The kept byte count of a short write for this call, or -1.
  long ShortWrite(const std::string& path);
  Result<std::unique_ptr<ReadFile>> Wrap(Result<std::unique_ptr<ReadFile>> f);
  Result<std::unique_ptr<WriteFile>> Wrap(Result<std::unique_ptr<WriteFile>> f);

 private:
  struct Rule {
    FsOp op;
    std::string suffix;
    int nth;
    Error err;
    long keep = -1;
    std::function<void()> action;
    int seen = 0;
  };

  FileSystem& base_;
  // Checks from threads that scan side by side; recursive for an action
  // that uses this file system.
  mutable std::recursive_mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> calls_;
  bool allowMapping_ = false;
  std::function<void(UseScope&)> scopeAs_;
  std::function<void(HolderSearch&)> holdersAs_;
};

// A read-only file that passes every operation on to another: a test
// overrides the ones it watches.
class ForwardingReadFile : public ReadFile {
 public:
  explicit ForwardingReadFile(std::unique_ptr<ReadFile> f) : f_(std::move(f)) {}
  const std::string& name() const override { return f_->name(); }
  Result<size_t> Read(std::span<std::byte> dst) override { return f_->Read(dst); }
  Result<size_t> ReadAt(std::span<std::byte> dst, int64_t at) override {
    return f_->ReadAt(dst, at);
  }
  Error SeekStart(int64_t offset) override { return f_->SeekStart(offset); }
  Result<FileInfo> Stat() override { return f_->Stat(); }
  Result<FileFlags> Flags() override { return f_->Flags(); }
  Result<std::optional<std::string>> AccessAcl() override { return f_->AccessAcl(); }
  Result<bool> ProbeLease(LeaseKind k) override { return f_->ProbeLease(k); }
  void AdviseSequential() override { f_->AdviseSequential(); }
  Result<int64_t> CopyTo(WriteFile& dst, int64_t limit) override { return f_->CopyTo(dst, limit); }
  Result<int64_t> CachedBytes(int64_t size) override { return f_->CachedBytes(size); }
  Result<std::unique_ptr<Mapping>> Map(int64_t size) override { return f_->Map(size); }
  Error DropPages(Mapping& m, size_t from, size_t len) override {
    return f_->DropPages(m, from, len);
  }
  Error Close() override { return f_->Close(); }

 private:
  int fd() const override;
  std::unique_ptr<ReadFile> f_;
};

}  // namespace platform
