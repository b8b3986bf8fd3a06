// The walk of a procfs for the users of one file. It reads /proc through a
// source of entries (ProcSource; ProcfsSource is the real one) and tells
// what it finds to a sink (WalkSink) as it goes, so that what it found
// before it was stopped is kept. The walk owns nothing but what it has
// learnt; the source and the sink are the caller's.
//
// It makes the passes it is asked for (which, and when: holders.cc):
// every thread's descriptor table, every process's mappings, and the
// locks (those seen through descriptors, then the lock table). It decides
// nothing about what a walk that did not finish means.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/proc_parse.h"

namespace platform {

// One entry of a thread's descriptor table.
struct FdEntry {
  long fd;
  bool file;  // its link names a path: not a socket, a pipe, an anonymous inode
};

// Where a walk reads /proc. Paths are relative to the procfs's root
// ("locks", "self/mountinfo", "12/task/13/fdinfo/3").
class ProcSource {
 public:
  virtual ~ProcSource() = default;
  // The processes listed.
  virtual std::vector<long> Pids() = 0;
  // The threads of process `pid`; an error with the errno of the failed
  // open where they cannot be listed (EACCES or EPERM: hidden from this
  // process; ENOENT: it has ended).
  virtual Result<std::vector<long>> Tasks(long pid) = 0;
  // Whether thread `tid` of process `pid` shares its descriptor table with
  // the main thread.
  virtual bool SharesFiles(long pid, long tid) = 0;
  // The descriptors of thread `tid` of process `pid`; an error as Tasks.
  virtual Result<std::vector<FdEntry>> Fds(long pid, long tid) = 0;
  // The whole of a small file; nothing where it cannot be read (its
  // process may have ended).
  virtual std::optional<std::string> Read(const std::string& path) = 0;
};

// The procfs open as `proc` (borrowed), read through openat from that
// descriptor. A descriptor's link is read as text with readlinkat and
// never followed: what it leads to may be on a network or FUSE mount whose
// server is gone, where that can wait forever.
class ProcfsSource final : public ProcSource {
 public:
  explicit ProcfsSource(int proc) : proc_(proc) {}
  std::vector<long> Pids() override;
  Result<std::vector<long>> Tasks(long pid) override;
  bool SharesFiles(long pid, long tid) override;
  Result<std::vector<FdEntry>> Fds(long pid, long tid) override;
  std::optional<std::string> Read(const std::string& path) override;

 private:
  const int proc_;
};

// What a walk tells, each holder, hidden process and name once.
class WalkSink {
 public:
  virtual ~WalkSink() = default;
  // Another process's use of the file.
  virtual void Found(const holder& h) = 0;
  // A process whose descriptor tables could not be read.
  virtual void Hidden(long pid) = 0;
  // "pid N (comm)" of a process named in Found or Hidden.
  virtual void Named(long pid, const std::string& name) = 0;
  // The deadline stopped a pass: the processes after that point were not
  // looked at.
  virtual void TimedOut() = 0;
  // The lock table lists an open-file-description lock on the file.
  virtual void OfdLockInTable() = 0;
};

// The file looked for.
struct WalkTarget {
  uint64_t dev;  // as st_dev
  uint64_t ino;
  // The mount id of this process's descriptor of it (its fdinfo's
  // "mnt_id:"), if known.
  std::optional<uint64_t> mnt;
};

class ProcWalk {
 public:
  // `self`: the process whose own use is not another's and is never told;
  // `expired`: whether the deadline has passed, asked before each process.
  ProcWalk(ProcSource& src, WalkSink& sink, const WalkTarget& file, long self,
           std::function<bool()> expired);
  ProcWalk(const ProcWalk&) = delete;
  ProcWalk& operator=(const ProcWalk&) = delete;

  // Tells the name of `pid` (a holder found another way).
  void Name(long pid);
  // Every thread's descriptor table: writers, and readers where `readers`
  // says so. Notes the locks held through the descriptors for Locks.
  void Descriptors(bool readers);
  // Every process's shared writable mappings of the file.
  void Mappings();
  // The locks noted by Descriptors, and then, where `table` says so, the
  // lock table's other locks on the file (those of processes whose
  // descriptors are hidden, and open-file-description locks).
  void Locks(bool table);

  bool WriterSeen() const { return writerSeen_; }
  bool TimedOut() const { return timedOut_; }

 private:
  // A lock seen in the fdinfo of a descriptor of process `pid`.
  struct seenLock {
    LockLine lock;
    long pid;
  };

  template <class F>
  void eachProcess(F&& f);
  void process(long pid, bool readers);
  Error table(long pid, long tid, bool readers);
  void found(holdKind k, long pid);
  void hidden(long pid);

  ProcSource& src_;
  WalkSink& sink_;
  const WalkTarget file_;
  const long self_;
  const std::function<bool()> expired_;
  // The device that this process's mount of the file has in mountinfo:
  // what another process's mountinfo names for the same file system.
  uint64_t dev_;
  std::optional<std::string> mountinfo_;  // of the process being walked
  std::deque<std::string> text_;          // the fdinfo texts `seen_` points into
  std::vector<seenLock> seen_;
  std::vector<holder> found_;
  std::set<long> named_;
  long hidden_ = 0;
  bool writerSeen_ = false;
  bool timedOut_ = false;
  bool ofdInTable_ = false;
};

}  // namespace platform
