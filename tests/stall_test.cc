// A file system whose server stops answering, seen by both tools under a
// watchdog: a holder of one of its files that the walk of /proc must pass
// without touching the file, and a /proc file served by it (as some
// container hosts serve /proc files) whose read never returns. Each run
// must end, refuse, and change nothing.
//
// The mounts are made in a mount namespace of the test's own, which goes
// with it.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_child.h"
#include "tests/common.h"
#include "tests/run_tool.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"

#ifdef VORL_HAVE_FUSE
#define FUSE_USE_VERSION 31
#include <fuse.h>
#endif

namespace {

using namespace vorltest::e2e;

using platform::Within;

// A child that opens `path` with `flags`, names itself `comm` and waits
// until the object goes.
class Holder : public platform::HoldingChild {
 public:
  Holder(const std::string& path, int flags, const char* comm)
      : HoldingChild([&](int) {
          (void)::prctl(PR_SET_NAME, comm);
          return platform::childSetup{::open(path.c_str(), flags) >= 0 ? 1 : 0};
        }) {}
  bool ready() const { return state() == 1; }
};

#ifdef VORL_HAVE_FUSE

// Two files served by this process: "held", with an inode number of the
// test's choosing, and "stall", whose reads do not return until the end.
// After Stall() no request is answered until Release().
class StallFs {
 public:
  // Mounts it at `at`; empty, with the reason in `why`, if that fails.
  static std::unique_ptr<StallFs> Mount(const std::string& at, ino_t heldIno, std::string& why) {
    auto fs = std::unique_ptr<StallFs>(new StallFs(heldIno));
    char name[] = "vorl-stall";
    char* argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_operations ops{};
    ops.init = &StallFs::Init;
    ops.getattr = &StallFs::GetAttr;
    ops.open = &StallFs::Open;
    ops.read = &StallFs::Read;
    ops.write = &StallFs::Write;
    fs->fuse_ = fuse_new(&args, &ops, sizeof ops, fs.get());
    fuse_opt_free_args(&args);
    if (fs->fuse_ == nullptr) {
      why = "fuse_new failed";
      return nullptr;
    }
    if (fuse_mount(fs->fuse_, at.c_str()) != 0) {
      why = "cannot mount a FUSE file system here (no /dev/fuse, or not allowed)";
      fuse_destroy(fs->fuse_);
      fs->fuse_ = nullptr;
      return nullptr;
    }
    fs->loop_ = std::thread([f = fs->fuse_] { fuse_loop(f); });
    return fs;
  }
  ~StallFs() {
    Release();
    if (fuse_ == nullptr) return;
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    if (loop_.joinable()) loop_.join();
    fuse_destroy(fuse_);
  }
  StallFs(const StallFs&) = delete;
  StallFs& operator=(const StallFs&) = delete;

  // Stops answering until the returned object goes (or Release()): made
  // after the holders of its files, it goes before them, whose closes it
  // would otherwise hold up, however the test ends.
  [[nodiscard]] std::shared_ptr<void> Stall() {
    std::lock_guard l(m_);
    stalled_ = true;
    return {this, [](StallFs* fs) { fs->Release(); }};
  }
  void Release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  explicit StallFs(ino_t heldIno) : heldIno_(heldIno) {}

  static StallFs& Self() { return *static_cast<StallFs*>(fuse_get_context()->private_data); }
  // Waits while the server is stalled (always, for `forever`), until Release().
  void Gate(bool forever = false) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return released_ || (!stalled_ && !forever); });
  }

  static void* Init(fuse_conn_info* /*conn*/, fuse_config* cfg) {
    // Every stat and read goes to the server: nothing is answered from a cache.
    cfg->use_ino = 1;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    return fuse_get_context()->private_data;
  }
  static int GetAttr(const char* path, struct stat* st, fuse_file_info* /*fi*/) {
    StallFs& s = Self();
    s.Gate();
    *st = {};
    const std::string p = path;
    if (p == "/") {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      st->st_ino = 1;
    } else if (p == "/held" || p == "/stall") {
      st->st_mode = S_IFREG | (p == "/held" ? 0666 : 0444);
      st->st_nlink = 1;
      st->st_ino = p == "/held" ? s.heldIno_ : s.heldIno_ + 1;
      st->st_size = p == "/held" ? 0 : 4096;
    } else {
      return -ENOENT;
    }
    return 0;
  }
  static int Open(const char* /*path*/, fuse_file_info* fi) {
    Self().Gate();
    fi->direct_io = 1;
    return 0;
  }
  static int Read(const char* path, char* /*buf*/, size_t /*size*/, off_t /*at*/,
                  fuse_file_info* /*fi*/) {
    Self().Gate(std::string(path) == "/stall");
    return 0;
  }
  static int Write(const char* /*path*/, const char* /*buf*/, size_t size, off_t /*at*/,
                   fuse_file_info* /*fi*/) {
    Self().Gate();
    return static_cast<int>(size);
  }

  const ino_t heldIno_;
  fuse* fuse_ = nullptr;
  std::thread loop_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stalled_ = false, released_ = false;
};

class StalledMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a FUSE file system";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of its own here: " << std::strerror(errno);
    }
    dir_ = root_ / "wal";
    seg_ = dir_ + "/" + kSeg;
    mnt_ = root_ / "mnt";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
    WriteFile(seg_, torn_);
    struct stat st {};
    ASSERT_EQ(::stat(seg_.c_str(), &st), 0);
    std::string why;
    fs_ = StallFs::Mount(mnt_, st.st_ino, why);
    if (!fs_) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (fs_) fs_->Release();
    // The file system cannot go while a file of it is mounted elsewhere;
    // the kernel drops that mount by itself once its process has gone.
    if (!over_.empty()) (void)::umount2(over_.c_str(), MNT_DETACH);
  }

  // Both tools, each under a watchdog: their status and standard error.
  struct Runs {
    vorltest::RunResult repair, check;
  };
  std::optional<Runs> RunBoth() {
    // The watchdog of Run kills a tool that does not end; this one also
    // catches a run whose output a process left behind still holds open.
    const vorltest::RunOptions opts{.time_limit_seconds = 60};
    const std::string dir = dir_;
    auto repair =
        Within(std::chrono::seconds(90), [=] { return vorltest::Run(kRepair, {dir}, opts); });
    auto check = Within(std::chrono::seconds(90), [=] {
      return vorltest::Run(kVorlwal, {"check", dir}, opts);
    });
    if (!repair || !check) return std::nullopt;
    return Runs{*repair, *check};
  }

  const Bytes torn_ = Cat({FrameA(), Cut(FrameB(), 7)});
  TempDir root_;
  std::string dir_, seg_, mnt_;
  std::string over_;  // a file mounted over by one of the stalled mount
  std::unique_ptr<StallFs> fs_;
};

// A process holds a file of the stalled mount with the segment's inode
// number: the walk matches descriptors by what fdinfo and mountinfo say
// and never looks through one, so it passes that holder and names the
// segment's real writer (the store, running: the check calls that healthy).
TEST_F(StalledMount, AHolderOnItIsPassedWithoutTouchingIt) {
  Holder onFuse(mnt_ + "/held", O_RDWR, "onfuse");
  ASSERT_TRUE(onFuse.ready());
  Holder writer(seg_, O_WRONLY, "walstore");
  ASSERT_TRUE(writer.ready());
  const auto stalled = fs_->Stall();

  auto r = RunBoth();
  ASSERT_TRUE(r) << "a tool did not end";
  const std::string line = fmt::format(
      "could not repair {}, file is open for writing by pid {} (walstore)", seg_, writer.pid());
  EXPECT_EQ(r->repair.status, 1) << r->repair.err;
  EXPECT_NE(r->repair.err.find("ERROR wal: " + line), std::string::npos) << r->repair.err;
  EXPECT_EQ(r->check.status, 0) << r->check.out << r->check.err;
  EXPECT_NE((r->check.out + r->check.err).find(line), std::string::npos)
      << r->check.out << r->check.err;
  EXPECT_TRUE(r->check.out.ends_with(
      fmt::format("in use by pid {} (walstore): the store is running; a tail being written is "
                  "not judged\n",
                  writer.pid())))
      << r->check.out;
  EXPECT_EQ(ReadFile(seg_), torn_);
}

// The writer's mountinfo, mounted over by a file of the stalled mount: the
// read waits in the kernel, past SIGKILL, until the server answers. The
// search gives up at its deadline, says so, and the run ends refusing:
// the repair because the kernel counts a writer, the check (which asks
// the kernel nothing) because its walk did not finish.
TEST_F(StalledMount, AProcFileServedByItEndsTheSearchAtItsDeadline) {
  Holder writer(seg_, O_WRONLY, "walstore");
  ASSERT_TRUE(writer.ready());
  const std::string over = fmt::format("/proc/{0}/task/{0}/mountinfo", writer.pid());
  if (::mount((mnt_ + "/stall").c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "this kernel lets no file be mounted over " << over << ": "
                 << std::strerror(errno);
  }
  over_ = over;

  auto r = RunBoth();
  ASSERT_TRUE(r) << "a tool did not end";
  const std::string warning = fmt::format(
      "WARNING wal: the search of /proc for the processes that use {} stopped at its time limit",
      seg_);
  const std::string refusal = fmt::format(
      "could not repair {}, file is open for writing by another process that this run cannot see",
      seg_);
  EXPECT_EQ(r->repair.status, 1) << r->repair.err;
  EXPECT_NE(r->repair.err.find(warning), std::string::npos) << r->repair.err;
  EXPECT_NE(r->repair.err.find("ERROR wal: " + refusal), std::string::npos) << r->repair.err;
  EXPECT_EQ(r->check.status, 3) << r->check.out << r->check.err;
  EXPECT_NE(r->check.err.find(warning), std::string::npos) << r->check.err;
  EXPECT_NE(r->check.out.find(fmt::format(
                "vorlrepair would refuse: could not repair {}, could not tell whether another "
                "process writes it: this check asks the kernel nothing, and the search of /proc "
                "stopped at its time limit",
                seg_)),
            std::string::npos)
      << r->check.out;
  EXPECT_EQ(ReadFile(seg_), torn_);
}

#else

TEST(StalledMount, NeedsFuse) { GTEST_SKIP() << "built without libfuse3 (libfuse3-dev)"; }

#endif

}  // namespace
