/*
 * Puts a recording and fault-injecting layer in front of a real file system. Nearly every
 * operation first passes through FaultFileSystem::Check, which logs it, runs due actions and
 * returns an injected error; without one, the call goes on to the wrapped object. Directories and
 * files that the base opens are wrapped in turn, so their later operations come back to the same
 * rules and log. Where the base needs its own file, the wrapper is taken off again. Wrappers keep
 * a reference to the FaultFileSystem, which must outlive them.
 */
#include "platform/fault_fs.h"

#include <algorithm>
#include <array>

#include "platform/descriptor.h"

namespace platform {

// Indexed by the enumerator's value, so the names must stand in the order of FsOp and grow with
// it. CallsOf searches the log by name and a space, so a name must not contain one.
std::string_view FsOpName(FsOp op) {
  static constexpr std::array<std::string_view, 36> kNames = {
      "opendir", "readdir", "open-rw",     "open-ro",  "create",        "link",
      "rename",  "lstat",   "eflags",      "access",   "statfs",        "syncdir",
      "read",    "write",   "seek",        "truncate", "sync",          "stat",
      "flags",   "chmod",   "chown",       "lock",     "holders",       "copy",
      "close",   "lease",   "getacl",      "setacl",   "statfs-inodes", "map",
      "check",   "unlink",  "lease-table", "scope",    "cached",        "drop"};
  return kNames[static_cast<size_t>(op)];
}

namespace {

// An empty suffix matches every path, which is what FailOn's default relies on. The size test
// comes first so that the subtraction cannot wrap.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The file a wrapper wraps, for operations that need the real one.
WriteFile& Unwrap(WriteFile& f);
const ReadFile& Unwrap(const ReadFile& f);

// What both wrappers do: every operation of a read-only file.
template <class Base>
class FaultFileBase : public Base {
 public:
  FaultFileBase(FaultFileSystem& fs, std::unique_ptr<Base> base)
      : fs_(fs), base_(std::move(base)) {}

  Base& base() { return *base_; }
  const Base& base() const { return *base_; }
  const std::string& name() const override { return base_->name(); }
  // Gives the real file's descriptor. fd() is private in ReadFile, so it is reached through the
  // friend class FileDescriptor.
  int fd() const override { return FileDescriptor::Of(*base_); }

  Result<size_t> Read(std::span<std::byte> dst) override {
    if (auto e = fs_.Check(FsOp::kRead, name())) return Fail(e);
    return base_->Read(dst);
  }
  Error SeekStart(int64_t offset) override {
    if (auto e = fs_.Check(FsOp::kSeek, name())) return e;
    return base_->SeekStart(offset);
  }
  Result<FileInfo> Stat() override {
    if (auto e = fs_.Check(FsOp::kStat, name())) return Fail(e);
    return base_->Stat();
  }
  Result<FileFlags> Flags() override {
    if (auto e = fs_.Check(FsOp::kFlags, name())) return Fail(e);
    return base_->Flags();
  }
  Result<std::optional<std::string>> AccessAcl() override {
    if (auto e = fs_.Check(FsOp::kGetAcl, name())) return Fail(e);
    return base_->AccessAcl();
  }
  Result<bool> ProbeLease(LeaseKind kind) override {
    if (auto e = fs_.Check(FsOp::kLease, name())) return Fail(e);
    return base_->ProbeLease(kind);
  }
  // Has no result to carry an error, so it is neither recorded nor matched against rules.
  void AdviseSequential() override { base_->AdviseSequential(); }
  // Shares kRead with Read, so a rule for the second read counts calls of both kinds.
  Result<size_t> ReadAt(std::span<std::byte> dst, int64_t offset) override {
    if (auto e = fs_.Check(FsOp::kRead, name())) return Fail(e);
    return base_->ReadAt(dst, offset);
  }
  Result<int64_t> CachedBytes(int64_t size) override {
    if (auto e = fs_.Check(FsOp::kCached, name())) return Fail(e);
    return base_->CachedBytes(size);
  }
  Result<std::unique_ptr<Mapping>> Map(int64_t size) override {
    // Tested before Check, so a refused mapping is not logged and uses up no rule's count.
    if (!fs_.mappingAllowed()) return Fail(ErrMapUnsupported);
    if (auto e = fs_.Check(FsOp::kMap, name())) return Fail(e);
    return base_->Map(size);
  }
  Error DropPages(Mapping& m, size_t from, size_t len) override {
    if (auto e = fs_.Check(FsOp::kDrop, name())) return e;
    return base_->DropPages(m, from, len);
  }
  // Copies through this wrapper's Read and the destination's Write, so read
  // and write faults reach the copy too.
  Result<int64_t> CopyTo(WriteFile& dst, int64_t limit) override {
    if (auto e = fs_.Check(FsOp::kCopy, name())) return Fail(e);
    return ReadFile::CopyTo(dst, limit);
  }
  // The flag is set before Check, so only the first close is logged and counted. Later ones, the
  // destructor's included, return no error even if the first one failed.
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    // The real file is closed even when a fault is injected, so a failed close does not leave it
    // open; its own result is dropped in favour of the injected error.
    if (auto e = fs_.Check(FsOp::kClose, name())) {
      (void)base_->Close();
      return e;
    }
    return base_->Close();
  }

 protected:
  FaultFileSystem& fs_;
  std::unique_ptr<Base> base_;
  bool closed_ = false;
};

class FaultReadFile final : public FaultFileBase<ReadFile> {
 public:
  using FaultFileBase::FaultFileBase;
  // A file dropped without a Close is still logged as closed and can use up a close rule, whose
  // error is lost here.
  ~FaultReadFile() override { (void)Close(); }
};

class FaultWriteFile final : public FaultFileBase<WriteFile> {
 public:
  using FaultFileBase::FaultFileBase;
  ~FaultWriteFile() override { (void)Close(); }

  // Asks for rules twice: Check handles failures and actions, ShortWrite the byte limits. A write
  // that Check fails never reaches ShortWrite and does not count there.
  Result<size_t> Write(std::span<const std::byte> src) override {
    if (auto e = fs_.Check(FsOp::kWrite, name())) return Fail(e);
    long keep = fs_.ShortWrite(name());
    // With a limit of 3, a write of 10 bytes hands on the first 3 and the caller gets the base's
    // count for those. A limit of at least the full size changes nothing, and -1 means that no
    // rule applies.
    if (keep >= 0 && static_cast<size_t>(keep) < src.size())
      src = src.first(static_cast<size_t>(keep));
    return base_->Write(src);
  }
  Error Truncate(int64_t size) override {
    if (auto e = fs_.Check(FsOp::kTruncate, name())) return e;
    return base_->Truncate(size);
  }
  // One operation, as for the real file: a test acts before the checks.
  Error TruncateIfUnchanged(int64_t size, const FileInfo& as) override {
    if (auto e = fs_.Check(FsOp::kTruncate, name())) return e;
    return base_->TruncateIfUnchanged(size, as);
  }
  Error CheckUnchanged(const FileInfo& as) override {
    if (auto e = fs_.Check(FsOp::kCheck, name())) return e;
    return base_->CheckUnchanged(as);
  }
  Error Sync() override {
    if (auto e = fs_.Check(FsOp::kSync, name())) return e;
    return base_->Sync();
  }
  Error Chmod(uint32_t mode) override {
    if (auto e = fs_.Check(FsOp::kChmod, name())) return e;
    return base_->Chmod(mode);
  }
  Error Chown(uint32_t uid, uint32_t gid) override {
    if (auto e = fs_.Check(FsOp::kChown, name())) return e;
    return base_->Chown(uid, gid);
  }
  Error SetAccessAcl(const std::optional<std::string>& acl) override {
    if (auto e = fs_.Check(FsOp::kSetAcl, name())) return e;
    return base_->SetAccessAcl(acl);
  }
  Error TryLockExclusive() override {
    if (auto e = fs_.Check(FsOp::kLock, name())) return e;
    return base_->TryLockExclusive();
  }
  Error HoldWriteLease() override {
    if (auto e = fs_.Check(FsOp::kLease, name())) return e;
    return base_->HoldWriteLease();
  }
  Error ReleaseLease() override {
    // As with Close, the real lease is dropped even when the release is made to fail. Probe, hold
    // and release share kLease: in a run of those three, the release is call 3.
    if (auto e = fs_.Check(FsOp::kLease, name())) {
      (void)base_->ReleaseLease();
      return e;
    }
    return base_->ReleaseLease();
  }
};

// Takes off one layer. A file that is not a fault wrapper, such as a test's own type, is handed
// back as it is.
WriteFile& Unwrap(WriteFile& f) {
  auto* ff = dynamic_cast<FaultWriteFile*>(&f);
  return ff != nullptr ? ff->base() : f;
}

// Both types need a cast, since FaultWriteFile derives from FaultFileBase<WriteFile> and not from
// FaultReadFile.
const ReadFile& Unwrap(const ReadFile& f) {
  if (const auto* r = dynamic_cast<const FaultReadFile*>(&f)) return r->base();
  if (const auto* w = dynamic_cast<const FaultWriteFile*>(&f)) return w->base();
  return f;
}

class FaultDir final : public Dir {
 public:
  FaultDir(FaultFileSystem& fs, std::unique_ptr<Dir> base) : fs_(fs), base_(std::move(base)) {}

  const std::string& name() const override { return base_->name(); }
  // Used only for the log and the rules; the base directory gets the bare entry name.
  std::string at(const std::string& entry) const { return base_->name() + "/" + entry; }

  Result<std::vector<std::string>> ReadNames() override {
    if (auto e = fs_.Check(FsOp::kReadDir, name())) return Fail(e);
    return base_->ReadNames();
  }
  // The open is matched by directory and entry, but operations on the opened file by that file's
  // name(), which may be a different text.
  Result<std::unique_ptr<WriteFile>> OpenReadWrite(const std::string& entry,
                                                   const std::string& display) override {
    if (auto e = fs_.Check(FsOp::kOpenReadWrite, at(entry))) return Fail(e);
    return fs_.Wrap(base_->OpenReadWrite(entry, display));
  }
  Result<std::unique_ptr<ReadFile>> OpenReadOnly(const std::string& entry,
                                                 const std::string& display) override {
    if (auto e = fs_.Check(FsOp::kOpenReadOnly, at(entry))) return Fail(e);
    return fs_.Wrap(base_->OpenReadOnly(entry, display));
  }
  // The file has no entry name yet, so rules match the display name.
  Result<std::unique_ptr<WriteFile>> CreateUnnamed(uint32_t mode,
                                                   const std::string& display) override {
    if (auto e = fs_.Check(FsOp::kCreate, display)) return Fail(e);
    return fs_.Wrap(base_->CreateUnnamed(mode, display));
  }
  // Matched by the new name. The base gets the file it created itself, not the wrapper around it.
  Error Link(WriteFile& unnamed, const std::string& entry) override {
    if (auto e = fs_.Check(FsOp::kLink, at(entry))) return e;
    return base_->Link(Unwrap(unnamed), entry);
  }
  // Rules match the target name, not the source, and both kinds of rename count as kRename.
  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    if (auto e = fs_.Check(FsOp::kRename, at(to))) return e;
    return base_->RenameNoReplace(from, to);
  }
  Error Unlink(const std::string& entry) override {
    if (auto e = fs_.Check(FsOp::kUnlink, at(entry))) return e;
    return base_->Unlink(entry);
  }
  Error RenameReplace(const std::string& from, const std::string& to) override {
    if (auto e = fs_.Check(FsOp::kRename, at(to))) return e;
    return base_->RenameReplace(from, to);
  }
  Result<std::optional<FileInfo>> StatEntry(const std::string& entry) override {
    if (auto e = fs_.Check(FsOp::kStatEntry, at(entry))) return Fail(e);
    return base_->StatEntry(entry);
  }
  // Shares kStat with the files' Stat, so a rule without a suffix counts both.
  Result<FileInfo> Stat() override {
    if (auto e = fs_.Check(FsOp::kStat, name())) return Fail(e);
    return base_->Stat();
  }
  Result<FileFlags> EntryFlags(const std::string& entry) override {
    if (auto e = fs_.Check(FsOp::kEntryFlags, at(entry))) return Fail(e);
    return base_->EntryFlags(entry);
  }
  Error CheckAccess(const std::string& entry, int how) override {
    if (auto e = fs_.Check(FsOp::kAccess, at(entry))) return e;
    return base_->CheckAccess(entry, how);
  }
  Result<uint64_t> FreeBytes() override {
    if (auto e = fs_.Check(FsOp::kFreeSpace, name())) return Fail(e);
    return base_->FreeBytes();
  }
  Result<std::optional<uint64_t>> FreeInodes() override {
    if (auto e = fs_.Check(FsOp::kFreeInodes, name())) return Fail(e);
    return base_->FreeInodes();
  }
  Error Sync() override {
    if (auto e = fs_.Check(FsOp::kSyncDir, name())) return e;
    return base_->Sync();
  }
  // Not logged and open to no rule, so kClose counts files only.
  Error Close() override { return base_->Close(); }

 private:
  FaultFileSystem& fs_;
  std::unique_ptr<Dir> base_;
};

}  // namespace

// A rule is one of three kinds, told apart by its fields: keep of 0 or more limits a write, a set
// action runs code, and otherwise err is returned.
void FaultFileSystem::FailOn(FsOp op, std::string suffix, int nth, Error err) {
  rules_.push_back(Rule{op, std::move(suffix), nth, std::move(err), -1, {}});
}

void FaultFileSystem::ShortWriteOn(std::string suffix, size_t keep, int nth) {
  rules_.push_back(
      Rule{FsOp::kWrite, std::move(suffix), nth, Error{}, static_cast<long>(keep), {}});
}

// The action runs inside Check's loop over the rules, so it must not add rules: growing the vector
// could move the one in use.
void FaultFileSystem::Before(FsOp op, std::string suffix, int nth, std::function<void()> action) {
  rules_.push_back(Rule{op, std::move(suffix), nth, Error{}, -1, std::move(action)});
}

// The call is logged before any rule is tried, so failed calls appear too, and ahead of whatever
// an action does. The lock is held while an action runs: the action may use this file system from
// the same thread, but other threads wait.
Error FaultFileSystem::Check(FsOp op, const std::string& path) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("{} {}", FsOpName(op), path));
  Error failure;
  // The loop goes on after a match so that each matching rule counts the call. If several failures
  // fall due at once, the first one added wins.
  for (auto& r : rules_) {
    // Short-write rules are left to ShortWrite; counting them here as well would count each write
    // twice.
    if (r.op != op || r.keep >= 0 || !EndsWith(path, r.suffix)) continue;
    // Fires exactly once: with nth 2, the first call makes seen 1, the second fires, and the third
    // makes it 3. Since seen moves before the action runs, calls made by the action cannot fire
    // the same rule again.
    if (++r.seen != r.nth) continue;
    if (r.action) {
      r.action();
    } else if (!failure) {
      failure = r.err;
    }
  }
  return failure;
}

// Returns -1 for no limit; 0 is a real limit that lets no byte through.
long FaultFileSystem::ShortWrite(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& r : rules_) {
    if (r.op != FsOp::kWrite || r.keep < 0 || !EndsWith(path, r.suffix)) continue;
    if (++r.seen == r.nth) return r.keep;
  }
  return -1;
}

std::vector<std::string> FaultFileSystem::CallsOf(FsOp op) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The space keeps "sync" from matching "syncdir" and "statfs" from matching "statfs-inodes".
  std::string prefix = fmt::format("{} ", FsOpName(op));
  for (const auto& c : calls_)
    if (c.starts_with(prefix)) out.push_back(c.substr(prefix.size()));
  return out;
}

// Passes on the wrapped file's descriptor, so code that needs one works through this wrapper too.
int ForwardingReadFile::fd() const { return FileDescriptor::Of(*f_); }

Result<std::unique_ptr<ReadFile>> FaultFileSystem::Wrap(Result<std::unique_ptr<ReadFile>> f) {
  // A failure of the base goes back unchanged; there is no file to wrap.
  if (!f) return f;
  return std::unique_ptr<ReadFile>(std::make_unique<FaultReadFile>(*this, std::move(*f)));
}

Result<std::unique_ptr<WriteFile>> FaultFileSystem::Wrap(Result<std::unique_ptr<WriteFile>> f) {
  if (!f) return f;
  return std::unique_ptr<WriteFile>(std::make_unique<FaultWriteFile>(*this, std::move(*f)));
}

Result<std::unique_ptr<Dir>> FaultFileSystem::OpenDir(const std::string& path) {
  if (auto e = Check(FsOp::kOpenDir, path)) return Fail(e);
  auto d = base_.OpenDir(path);
  if (!d) return d;
  return std::unique_ptr<Dir>(std::make_unique<FaultDir>(*this, std::move(*d)));
}

// Shares kOpenReadOnly with the directory's method, but matches the path as the caller gave it.
Result<std::unique_ptr<ReadFile>> FaultFileSystem::OpenReadOnly(const std::string& path) {
  if (auto e = Check(FsOp::kOpenReadOnly, path)) return Fail(e);
  return Wrap(base_.OpenReadOnly(path));
}

Result<HolderSearch> FaultFileSystem::FindHolders(const ReadFile& f, const HolderQuery& q) {
  if (auto e = Check(FsOp::kHolders, f.name())) return Fail(e);
  auto s = base_.FindHolders(Unwrap(f), q);
  // The hook sees only a successful answer; an error from the base is returned untouched.
  if (s && holdersAs_) holdersAs_(*s);
  return s;
}

// The file is given by its FileInfo, so there is nothing to unwrap, and rules match the display
// name.
Result<std::vector<long>> FaultFileSystem::LeaseHolders(const FileInfo& file,
                                                        const std::string& display) {
  if (auto e = Check(FsOp::kLeaseTable, display)) return Fail(e);
  return base_.LeaseHolders(file, display);
}

Result<UseScope> FaultFileSystem::Scope(const ReadFile& f) {
  if (auto e = Check(FsOp::kScope, f.name())) return Fail(e);
  auto s = base_.Scope(Unwrap(f));
  if (!s) return s;
  // Wraps the files below an overlay too, so that reads of them meet the same rules. Each is put
  // into a Result because Wrap takes one; as it holds a value, Wrap cannot fail and its result is
  // used without a test.
  for (auto& layer : s->layers) {
    auto wrapped = Wrap(Result<std::unique_ptr<ReadFile>>(std::move(layer)));
    layer = std::move(*wrapped);
  }
  // Runs after the wrapping, so the hook sees wrapped layers, and layers it adds itself stay
  // unwrapped.
  if (scopeAs_) scopeAs_(*s);
  return s;
}

}  // namespace platform
