// A really full disk: the WAL directory is a small tmpfs, too small for the
// backup. The repair refuses before it copies a byte, and says how much it
// needs and how much is free. Needs root to mount; skipped elsewhere.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/common.h"
#include "tests/spawn.h"
#include "wal/encoder.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"
#include "wal/wal.h"

namespace {

using namespace vorltest::e2e;

class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& at, const char* options = "size=64k") : at_(at) {
    if (::geteuid() != 0) {
      why_ = "needs root to mount a tmpfs";
    } else if (::mount("vorl-test", at.c_str(), "tmpfs", 0, options) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallFileSystem() {
    if (mounted_ && ::umount(at_.c_str()) != 0) (void)::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  const std::string& unavailable() const { return why_; }
  bool Grow(const char* size) { return Remount(std::string("size=") + size); }
  bool Remount(const std::string& options) {
    return ::mount("vorl-test", at_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  std::string at_;
  std::string why_;
  bool mounted_ = false;
};

// About 40 KiB of frames and a torn one; `n` is the end of the complete ones.
Bytes FortyKiBTorn(size_t& n) {
  wal::init();
  wal::encoder enc;
  Bytes torn;
  Bytes payload(4000, std::byte{0x33});
  for (int i = 0; i < 10; ++i) enc.appendRecord(torn, 1, payload);
  n = torn.size();
  enc.appendRecord(torn, 1, payload);
  torn.resize(n + 50);
  return torn;
}

TEST(FullDisk, RefusedBeforeTheCopyAndASecondRunWithRoomRepairs) {
  TempDir dir;
  SmallFileSystem fs(dir.path());
  if (!fs.unavailable().empty()) GTEST_SKIP() << fs.unavailable();

  // About 40 KiB of frames and a torn one: the segment fits, a second copy
  // of it does not.
  size_t n = 0;
  const Bytes torn = FortyKiBTorn(n);
  const std::string seg = dir / kSeg, backup = seg + ".broken";
  WriteFile(seg, torn);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  const uint64_t free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;  // root's view
  ASSERT_LT(free, torn.size());

  const std::string refusal = fmt::format(
      "could not repair {}, not enough free space for the backup in {}: {} bytes needed, {} free; "
      "nothing was changed",
      seg, dir.path(), torn.size(), free);
  const std::string closing = fmt::format(
      "the repair is blocked, the log's bytes are not at fault: free at least {} more bytes on "
      "the file system of {}, or give --backup-dir DIR, a directory on another file system with "
      "{} bytes free, then run again",
      torn.size() - free, dir.path(), torn.size());
#ifdef VORLWAL_BIN
  // The inspection says the same, as a repair blocked by something outside
  // the log's bytes.
  auto c = vorltest::Child(VORLWAL_BIN, {"check", dir.path()}).Wait();
  EXPECT_EQ(c.status, 3);
  EXPECT_NE(c.out.find("vorlrepair would refuse: " + refusal + "\n  " + closing + "\n"),
            std::string::npos)
      << c.out;
#endif
  auto r = vorltest::Child(kRepair, {dir.path()}).Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR wal: " + refusal + "\nERROR wal: " + closing + "\n");
  EXPECT_EQ(ReadFile(seg), torn);
  EXPECT_FALSE(Exists(backup));

  ASSERT_TRUE(fs.Grow("256k"));
  r = vorltest::Child(kRepair, {dir.path()}).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(seg), Cut(torn, n));
  EXPECT_EQ(ReadFile(backup), torn);
}

// The WAL's file system is full; the backup goes to another one, which is
// checked for room in its turn.
TEST(FullDisk, BackupOnAnotherFileSystem) {
  TempDir root;
  const std::string walDir = root / "wal", bakDir = root / "bak";
  ASSERT_EQ(::mkdir(walDir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(bakDir.c_str(), 0700), 0);
  SmallFileSystem walFs(walDir);
  if (!walFs.unavailable().empty()) GTEST_SKIP() << walFs.unavailable();
  SmallFileSystem bakFs(bakDir, "size=16k");
  ASSERT_EQ(bakFs.unavailable(), "");
  size_t n = 0;
  const Bytes torn = FortyKiBTorn(n);
  const std::string seg = walDir + "/" + kSeg, backup = bakDir + "/" + kSeg + ".broken";
  WriteFile(seg, torn);
  // Full: not a byte left beside the segment.
  {
    const int fd = ::open((walDir + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const Bytes block(4096, std::byte{1});
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(bakDir.c_str(), &vfs), 0);
  const uint64_t bakFree = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;

  // Too small as well: the refusal names the backup's directory.
  auto r = vorltest::Child(kRepair, {"--backup-dir", bakDir, walDir}).Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("WARNING wal: ignored file fill in wal\nERROR wal: could not repair "
                               "{}, not enough free space for the backup in {}: {} bytes needed, "
                               "{} free; nothing was changed\nERROR wal: the repair is blocked, "
                               "the log's bytes are not at fault: free at least {} more bytes on "
                               "the file system of {}, or give --backup-dir DIR, a directory on "
                               "another file system with {} bytes free, then run again\n",
                               seg, bakDir, torn.size(), bakFree, torn.size() - bakFree, bakDir,
                               torn.size()));
  EXPECT_EQ(ReadFile(seg), torn);
#ifdef VORLWAL_BIN
  // The check, given the same directory, says the same.
  auto c = vorltest::Child(VORLWAL_BIN, {"check", "--backup-dir", bakDir, walDir}).Wait();
  EXPECT_EQ(c.status, 3);
  EXPECT_NE(c.out.find(fmt::format("not enough free space for the backup in {}", bakDir)),
            std::string::npos)
      << c.out;
#endif

  ASSERT_TRUE(bakFs.Grow("256k"));
#ifdef VORLWAL_BIN
  // Without the directory the check sees the full disk beside the segment;
  // with it, the cut the repair will make.
  c = vorltest::Child(VORLWAL_BIN, {"check", walDir}).Wait();
  EXPECT_EQ(c.status, 3);
  EXPECT_NE(c.out.find("or give --backup-dir DIR"), std::string::npos) << c.out;
  c = vorltest::Child(VORLWAL_BIN, {"check", "--backup-dir", bakDir, walDir}).Wait();
  EXPECT_EQ(c.status, 1) << c.out << c.err;
  EXPECT_NE(c.out.find("with a backup in " + backup), std::string::npos) << c.out;
#endif
  r = vorltest::Child(kRepair, {"-n", "--backup-dir", bakDir, walDir}).Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("WARNING wal: ignored file fill in wal\nNOTICE wal: would cut {} to "
                               "{} of {} bytes, backup in {}\n",
                               seg, n, torn.size(), backup));
  r = vorltest::Child(kRepair, {"--backup-dir", bakDir, walDir}).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(seg), Cut(torn, n));
  EXPECT_EQ(ReadFile(backup), torn);
  EXPECT_FALSE(Exists(seg + ".broken"));
  // A second repair of the same segment keeps the first backup there.
  WriteFile(seg, torn);
  r = vorltest::Child(kRepair, {"--backup-dir", bakDir, walDir}).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("earlier backup moved to " + backup + ".1\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(backup + ".1"), torn);
#ifdef VORLWAL_BIN
  // The check offers the undo only when told where the backup is.
  const std::string offer = fmt::format(
      "{} holds the segment's {} bytes and {} more: 'vorlrepair "
      "--undo --backup-dir {} {}' would put it back",
      backup, n, torn.size() - n, bakDir, walDir);
  c = vorltest::Child(VORLWAL_BIN, {"check", "--backup-dir", bakDir, walDir}).Wait();
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_NE(c.out.find(offer + "\n"), std::string::npos) << c.out;
  c = vorltest::Child(VORLWAL_BIN, {"check", walDir}).Wait();
  EXPECT_EQ(c.out.find("vorlrepair --undo"), std::string::npos) << c.out;
#endif
  // An undo not told where the backup is says to give the directory.
  r = vorltest::Child(kRepair, {"--undo", walDir}).Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format("there is no backup {}.broken; nothing was changed; if the "
                                   "repair was given --backup-dir, give the undo the same "
                                   "--backup-dir DIR\n",
                                   seg)),
            std::string::npos)
      << r.err;
  // The undo takes the backup from there, and needs room for the cut bytes.
  r = vorltest::Child(kRepair, {"--undo", "--backup-dir", bakDir, walDir}).Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format("ERROR wal: could not undo a repair of {}, not enough free "
                                   "space to put the backup's bytes back in {}: {} bytes needed, ",
                                   seg, walDir, torn.size() - n)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(seg), Cut(torn, n));
  ASSERT_EQ(::unlink((walDir + "/fill").c_str()), 0);
  ASSERT_TRUE(walFs.Grow("256k"));
  r = vorltest::Child(kRepair, {"--undo", "--backup-dir", bakDir, walDir}).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(seg), torn);
  EXPECT_EQ(ReadFile(backup), torn);
}

// Room for the bytes but no inode left for the backup: both tools refuse
// before a copy is started, with the figures.
TEST(FullDisk, NoInodeLeftIsRefusedBeforeTheCopy) {
  TempDir dir;
  // The root directory and the segment take both inodes there are.
  SmallFileSystem fs(dir.path(), "size=256k,nr_inodes=2");
  if (!fs.unavailable().empty()) GTEST_SKIP() << fs.unavailable();
  wal::init();
  wal::encoder enc;
  Bytes torn;
  enc.appendRecord(torn, 1, Bytes(100, std::byte{0x33}));
  const size_t n = torn.size();
  enc.appendRecord(torn, 1, Bytes(100, std::byte{0x34}));
  torn.resize(n + 50);
  const std::string seg = dir / kSeg, backup = seg + ".broken";
  WriteFile(seg, torn);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  ASSERT_EQ(vfs.f_ffree, 0u);

  const std::string refusal = fmt::format(
      "could not repair {}, no free inode for the backup in {}: 1 needed, 0 free; nothing was "
      "changed",
      seg, dir.path());
  const std::string closing = fmt::format(
      "the repair is blocked, the log's bytes are not at fault: free an inode on the file system "
      "of {} (remove a file there), then run again",
      dir.path());
  auto r = vorltest::Child(kRepair, {dir.path()}).Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR wal: " + refusal + "\nERROR wal: " + closing + "\n");
  EXPECT_EQ(ReadFile(seg), torn);
  EXPECT_FALSE(Exists(backup));
#ifdef VORLWAL_BIN
  auto v = vorltest::Child(VORLWAL_BIN, {"check", dir.path()}).Wait();
  EXPECT_EQ(v.status, 3);
  EXPECT_NE(v.out.find("vorlrepair would refuse: " + refusal + "\n  " + closing + "\n"),
            std::string::npos)
      << v.out << v.err;
#endif

  ASSERT_TRUE(fs.Remount("nr_inodes=3"));
  r = vorltest::Child(kRepair, {dir.path()}).Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(seg), Cut(torn, n));
  EXPECT_EQ(ReadFile(backup), torn);
}

}  // namespace
