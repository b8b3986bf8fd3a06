#include "platform/fault_fs.h"

#include <algorithm>
#include <array>

namespace platform {

std::string_view FsOpName(FsOp op) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "readdir",  "open-rw", "open-ro",  "create", "syncdir", "read", "write", "seek",
      "truncate", "sync",    "datasync", "size",   "lock",    "copy", "close"};
  return kNames[static_cast<size_t>(op)];
}

namespace {
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem& fs, std::unique_ptr<File> base) : fs_(fs), base_(std::move(base)) {}
  ~FaultFile() override { (void)Close(); }

  const std::string& name() const override { return base_->name(); }

  Result<size_t> Read(std::span<std::byte> dst) override {
    if (auto e = fs_.Check(FsOp::kRead, name())) return Fail(e);
    return base_->Read(dst);
  }
  Result<size_t> Write(std::span<const std::byte> src) override {
    if (auto e = fs_.Check(FsOp::kWrite, name())) return Fail(e);
    long keep = fs_.ShortWrite(name());
    if (keep >= 0 && static_cast<size_t>(keep) < src.size())
      src = src.first(static_cast<size_t>(keep));
    return base_->Write(src);
  }
  Error SeekStart(int64_t offset) override {
    if (auto e = fs_.Check(FsOp::kSeek, name())) return e;
    return base_->SeekStart(offset);
  }
  Error Truncate(int64_t size) override {
    if (auto e = fs_.Check(FsOp::kTruncate, name())) return e;
    return base_->Truncate(size);
  }
  Error Sync() override {
    if (auto e = fs_.Check(FsOp::kSync, name())) return e;
    return base_->Sync();
  }
  Error DataSync() override {
    if (auto e = fs_.Check(FsOp::kDataSync, name())) return e;
    return base_->DataSync();
  }
  Result<int64_t> Size() override {
    if (auto e = fs_.Check(FsOp::kSize, name())) return Fail(e);
    return base_->Size();
  }
  Error TryLockExclusive() override {
    if (auto e = fs_.Check(FsOp::kLock, name())) return e;
    return base_->TryLockExclusive();
  }
  void AdviseSequential() override { base_->AdviseSequential(); }
  // Copies through this wrapper's Read and the destination's Write, so read
  // and write faults reach the copy too.
  Result<int64_t> CopyTo(File& dst) override {
    if (auto e = fs_.Check(FsOp::kCopy, name())) return Fail(e);
    return File::CopyTo(dst);
  }
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    if (auto e = fs_.Check(FsOp::kClose, name())) {
      (void)base_->Close();
      return e;
    }
    return base_->Close();
  }

 private:
  FaultFileSystem& fs_;
  std::unique_ptr<File> base_;
  bool closed_ = false;
};

void FaultFileSystem::FailOn(FsOp op, std::string suffix, int nth, Error err) {
  rules_.push_back(Rule{op, std::move(suffix), nth, std::move(err)});
}

void FaultFileSystem::ShortWriteOn(std::string suffix, size_t keep, int nth) {
  rules_.push_back(Rule{FsOp::kWrite, std::move(suffix), nth, Error{}, static_cast<long>(keep)});
}

Error FaultFileSystem::Check(FsOp op, const std::string& path) {
  calls_.push_back(fmt::format("{} {}", FsOpName(op), path));
  for (auto& r : rules_) {
    if (r.op != op || r.keep >= 0 || !EndsWith(path, r.suffix)) continue;
    if (++r.seen == r.nth) return r.err;
  }
  return {};
}

long FaultFileSystem::ShortWrite(const std::string& path) {
  for (auto& r : rules_) {
    if (r.op != FsOp::kWrite || r.keep < 0 || !EndsWith(path, r.suffix)) continue;
    if (++r.seen == r.nth) return r.keep;
  }
  return -1;
}

std::vector<std::string> FaultFileSystem::CallsOf(FsOp op) const {
  std::vector<std::string> out;
  std::string prefix = fmt::format("{} ", FsOpName(op));
  for (const auto& c : calls_)
    if (c.starts_with(prefix)) out.push_back(c.substr(prefix.size()));
  return out;
}

Result<std::unique_ptr<File>> FaultFileSystem::Wrap(Result<std::unique_ptr<File>> f) {
  if (!f) return f;
  return std::unique_ptr<File>(std::make_unique<FaultFile>(*this, std::move(*f)));
}

Result<std::vector<std::string>> FaultFileSystem::ReadDirNames(const std::string& dirpath) {
  if (auto e = Check(FsOp::kReadDir, dirpath)) return Fail(e);
  return base_.ReadDirNames(dirpath);
}
Result<std::unique_ptr<File>> FaultFileSystem::OpenReadWrite(const std::string& path) {
  if (auto e = Check(FsOp::kOpenReadWrite, path)) return Fail(e);
  return Wrap(base_.OpenReadWrite(path));
}
Result<std::unique_ptr<File>> FaultFileSystem::OpenReadOnly(const std::string& path) {
  if (auto e = Check(FsOp::kOpenReadOnly, path)) return Fail(e);
  return Wrap(base_.OpenReadOnly(path));
}
Result<std::unique_ptr<File>> FaultFileSystem::Create(const std::string& path) {
  if (auto e = Check(FsOp::kCreate, path)) return Fail(e);
  return Wrap(base_.Create(path));
}
Error FaultFileSystem::SyncDir(const std::string& dirpath) {
  if (auto e = Check(FsOp::kSyncDir, dirpath)) return e;
  return base_.SyncDir(dirpath);
}

}  // namespace platform
