// The file-system seam.
//
// Every file-system access of the tools goes through FileSystem, Dir,
// ReadFile and WriteFile, so tests can wrap the real implementation, fail
// any one operation or act between two of them (see fault_fs.h).
// PosixFileSystem() is the real one: a process-wide instance that is never
// destroyed.
//
// A file opened for reading only is a ReadFile, and a directory opened for
// reading only a ReadOnlyDir; neither has an operation that changes anything,
// and neither hands out its descriptor: code that holds only such handles
// (an inspection) cannot write, cut, chmod, lock, create, link or rename by
// construction.
//
// A Dir is a directory held open. Everything done inside it (listing,
// opening, creating, renaming, flushing) goes through that one handle, so
// renaming or swapping the directory, or any directory above it, after it
// was opened cannot redirect a step to another place. Entry names are
// single path components; a path string is kept only to name files in
// messages.
//
// Safety rules that the POSIX implementation enforces for every file it
// opens: the entry is never followed if it is a symbolic link
// (O_NOFOLLOW), the open never blocks (O_NONBLOCK, so a FIFO planted at the
// name cannot hang it), and only regular files are accepted; anything else
// is refused before a byte is read or written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/holders.h"
#include "platform/io.h"
#include "platform/mapping.h"

namespace platform {

inline constexpr ErrorDef kNotRegularFile{"not a regular file"};
inline constinit const Error ErrNotRegularFile{kNotRegularFile};
inline constexpr ErrorDef kShortWrite{"short write"};
inline constinit const Error ErrShortWrite{kShortWrite};
inline constexpr ErrorDef kWouldBlock{"resource temporarily unavailable"};
inline constinit const Error ErrWouldBlock{kWouldBlock};
inline constexpr ErrorDef kExists{"file exists"};
inline constinit const Error ErrExists{kExists};

// What fstat or lstat tells of a file.
struct FileInfo {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  uint32_t mode = 0;  // type and permission bits, as st_mode
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t nlink = 0;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;

  bool isRegular() const;
  bool isDirectory() const;
  bool isSymlink() const;
  bool sameFile(const FileInfo& o) const { return dev == o.dev && ino == o.ino; }
  // Size and change time: what any write, truncation, chmod or rename of
  // the file moves.
  bool sameState(const FileInfo& o) const {
    return size == o.size && ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec;
  }
};

// The inode flags that forbid what a repair does to a file.
struct FileFlags {
  bool appendOnly = false;
  bool immutable = false;
};

// What a lease probe learns of the other open file descriptions of a file.
enum class LeaseKind {
  read,   // granted only while no description anywhere has the file open for writing
  write,  // granted only while no other description has it open at all
};

inline constexpr ErrorDef kLeaseBroken{"another process opened the file"};
inline constinit const Error ErrLeaseBroken{kLeaseBroken};
inline constexpr ErrorDef kFileChanged{"the file changed"};
inline constinit const Error ErrFileChanged{kFileChanged};

class WriteFile;

// A file open for reading only. Owned by whoever opened it; the destructor
// closes it if it is still open (results of closing are ignored, as
// everywhere here). Nothing reachable through this type can change the
// file's bytes, attributes or locks.
class ReadFile : public Reader {
 public:
  ~ReadFile() override = default;

  // The path that names the file in messages.
  virtual const std::string& name() const = 0;

  // Reads at the current position; 0 at end of file.
  Result<size_t> Read(std::span<std::byte> dst) override = 0;
  // Sets the position to `offset` counted from the start.
  virtual Error SeekStart(int64_t offset) = 0;
  virtual Result<FileInfo> Stat() = 0;
  Result<int64_t> Size();
  virtual Result<FileFlags> Flags() = 0;
  // The access ACL exactly as the kernel stores it (the
  // system.posix_acl_access attribute); nullopt when the file has none
  // beyond its permission bits, or the file system keeps none.
  virtual Result<std::optional<std::string>> AccessAcl() = 0;
  // Asks the kernel whether a lease of `kind` would be granted, taking it
  // and dropping it at once: true granted, false refused because of
  // another open file description. An error when the kernel cannot tell
  // (no leases on this file system, leases disabled, not the owner).
  virtual Result<bool> ProbeLease(LeaseKind kind) = 0;
  // Hints that the file will be read once from front to back.
  virtual void AdviseSequential() = 0;
  // Copies at most `limit` bytes from the current position into `dst` at
  // its current position, stopping early at the end of this file. Returns
  // the bytes copied. A write that takes fewer bytes than handed to it is an
  // error (ErrShortWrite).
  virtual Result<int64_t> CopyTo(WriteFile& dst, int64_t limit);
  // Reads up to dst.size() bytes at `offset`, leaving the position alone
  // where the file has a positional read (pread); fewer only where the file
  // ends. This default seeks and reads.
  virtual Result<size_t> ReadAt(std::span<std::byte> dst, int64_t offset);
  // How many of the first `size` bytes are in the page cache, as the kernel
  // counts its pages (cachestat(2); mincore(2) over a mapping where the
  // kernel lacks it). An error where neither can tell.
  virtual Result<int64_t> CachedBytes(int64_t /*size*/) { return Fail(ErrMapUnsupported); }
  // Maps the first `size` bytes for reading (mapping.h). ErrMapUnsupported
  // where this kind of file cannot be mapped: read it with Read instead.
  virtual Result<std::unique_ptr<Mapping>> Map(int64_t /*size*/) { return Fail(ErrMapUnsupported); }
  // Drops the pages of [from, from + len) of `m`, a mapping of this file,
  // from this process (Mapping::Drop).
  virtual Error DropPages(Mapping& m, size_t from, size_t len) { return m.Drop(from, len); }
  // Closes the file (and drops any lease held through it). Closing an
  // already closed file does nothing.
  virtual Error Close() = 0;

 private:
  // The descriptor, for the system calls of the file system's own
  // implementation (a copy, a link, the walk of /proc); -1 once closed. It
  // stays owned by this file, and only platform/ reaches it
  // (descriptor.h).
  friend class FileDescriptor;
  virtual int fd() const = 0;
};

// A file open for reading and writing.
class WriteFile : public ReadFile {
 public:
  // Writes at the current position; may write fewer bytes than given.
  virtual Result<size_t> Write(std::span<const std::byte> src) = 0;
  virtual Error Truncate(int64_t size) = 0;
  // Cuts the file to `size` only if nothing has happened to it since `as`
  // was taken: its size and change time are as in `as` (else
  // ErrFileChanged) and a write lease taken by HoldWriteLease is still
  // unbroken (else ErrLeaseBroken). Nothing else happens between the checks
  // and the cut.
  virtual Error TruncateIfUnchanged(int64_t size, const FileInfo& as) = 0;
  // The checks of TruncateIfUnchanged alone: ErrLeaseBroken, ErrFileChanged
  // or no error. Under an unbroken write lease no other process can open
  // the file, so what is written right after the check is written to the
  // file as it was checked.
  virtual Error CheckUnchanged(const FileInfo& as) = 0;
  // Flushes data and metadata to stable storage.
  virtual Error Sync() = 0;
  // Sets the permission bits (the low 12 bits of `mode`).
  virtual Error Chmod(uint32_t mode) = 0;
  virtual Error Chown(uint32_t uid, uint32_t gid) = 0;
  // Sets the access ACL to `acl` (as AccessAcl gives it), or removes it
  // when nullopt (removing none is no error).
  virtual Error SetAccessAcl(const std::optional<std::string>& acl) = 0;
  // Takes non-blocking exclusive locks on the whole file, held until the
  // file is closed: a flock, and an open-file-description write lock, which
  // also keeps out every POSIX record lock. ErrWouldBlock when another open
  // file holds a conflicting lock.
  virtual Error TryLockExclusive() = 0;
  // Takes a write lease and holds it until ReleaseLease or the close: any
  // other open or truncation of the file by another process then waits for
  // this one to let go (or fails at once, if it opens without blocking),
  // and the lease shows it broken. ErrWouldBlock when another open file
  // description exists; another error when the kernel cannot lease it.
  virtual Error HoldWriteLease() = 0;
  // Drops a lease held; nothing when none is.
  virtual Error ReleaseLease() = 0;
};

// A directory held open for reading only; see the top of this file.
class ReadOnlyDir {
 public:
  virtual ~ReadOnlyDir() = default;

  // The path that names the directory in messages.
  virtual const std::string& name() const = 0;
  // The names of all entries, without "." and "..", in the order the
  // system lists them.
  virtual Result<std::vector<std::string>> ReadNames() = 0;
  // Opens an existing regular file for reading; `display` names it in
  // messages.
  virtual Result<std::unique_ptr<ReadFile>> OpenReadOnly(const std::string& entry,
                                                         const std::string& display) = 0;
  // What is at `entry`, without following a symbolic link; nullopt when
  // nothing is.
  virtual Result<std::optional<FileInfo>> StatEntry(const std::string& entry) = 0;
  // The directory itself.
  virtual Result<FileInfo> Stat() = 0;
  // The inode flags of `entry` ("." for the directory itself).
  virtual Result<FileFlags> EntryFlags(const std::string& entry) = 0;
  // Whether this process may access `entry` ("." for the directory
  // itself) as `how` (R_OK, W_OK, X_OK combined) by its effective ids, as
  // the kernel would check an open. No error means it may.
  virtual Error CheckAccess(const std::string& entry, int how) = 0;
  // The bytes that this process may still allocate on the directory's
  // file system.
  virtual Result<uint64_t> FreeBytes() = 0;
  // The inodes that this process may still allocate there; nullopt where
  // the file system has no fixed number of them.
  virtual Result<std::optional<uint64_t>> FreeInodes() = 0;
  virtual Error Close() = 0;
};

// A directory held open, with everything a repair does inside it.
class Dir : public ReadOnlyDir {
 public:
  // Opens an existing regular file; never creates or truncates it. `display`
  // names it in messages.
  virtual Result<std::unique_ptr<WriteFile>> OpenReadWrite(const std::string& entry,
                                                           const std::string& display) = 0;
  // Creates a new regular file in this directory that has no name yet, with
  // the permission bits `mode` (not reduced by the umask). Until Link gives
  // it one, closing it leaves nothing behind. The file keeps what it needs
  // of this directory on its own: it may outlive the handle.
  virtual Result<std::unique_ptr<WriteFile>> CreateUnnamed(uint32_t mode,
                                                           const std::string& display) = 0;
  // Gives a file from CreateUnnamed the name `entry`. ErrExists when
  // anything is there already; nothing is ever replaced.
  virtual Error Link(WriteFile& unnamed, const std::string& entry) = 0;
  // Renames entry `from` to `to`. ErrExists when anything is at `to`;
  // nothing is ever replaced.
  virtual Error RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Removes the name `entry` (not a directory; a symbolic link itself,
  // never what it points to).
  virtual Error Unlink(const std::string& entry) = 0;
  // Renames entry `from` to `to`, replacing the file at `to` in one step:
  // `to` names the old file or the new one at every moment.
  virtual Error RenameReplace(const std::string& from, const std::string& to) = 0;
  // Flushes the directory's entries to stable storage.
  virtual Error Sync() = 0;
};

// Who a use check can see through, for one file: the kind of file system
// it is on, whether the kernel would answer this process's lease question
// about it, and on an overlay the real files below the one opened.
struct UseScope {
  enum class Kind {
    local,    // every opener is a local process that opens this inode
    overlay,  // an overlay: the real upper or lower file has openers of its own
    fuse,     // a FUSE server may serve the same files through other paths or hosts
    network,  // a network file system: other hosts open the same files
  };
  Kind fsKind = Kind::local;
  std::string fsName;  // "overlay", "fuse", "nfs", ...; empty for a local one
  // 0 when F_SETLEASE by this process would get an answer (leases are
  // enabled, the process owns the file or has CAP_LEASE, and the file
  // system is not one that refuses leases); else the errno it would fail
  // with (EACCES, EINVAL). Told without taking a lease.
  int noLeaseAnswer = 0;
  // An overlay's real files of this one that could be opened (for reading
  // only): the upper file if it was copied up, then the lower ones.
  std::vector<std::unique_ptr<ReadFile>> layers;
  // The real files that should be there but could not be opened, each
  // as "<path> (<error>)".
  std::vector<std::string> unreached;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens a directory; anything but a directory fails at once (and a FIFO
  // never blocks). `path` is followed as the caller gave it.
  virtual Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) = 0;
  // The same directory as a ReadOnlyDir, for code that only reads.
  Result<std::unique_ptr<ReadOnlyDir>> OpenReadOnlyDir(const std::string& path);
  // Opens an existing regular file by path, for reading only.
  virtual Result<std::unique_ptr<ReadFile>> OpenReadOnly(const std::string& path) = 0;
  // The other processes that use the file open as `f`, as far as a walk of
  // /proc can tell (holders.h); the walk never touches the file itself.
  virtual Result<HolderSearch> FindHolders(const ReadFile& f, const HolderQuery& q) = 0;
  // The pids of the processes that hold a lease on the file `file` (its
  // device and inode), as the kernel's lock table lists them; `display`
  // names the file in messages. The file is not opened: an open would
  // break such a lease, or wait for it.
  virtual Result<std::vector<long>> LeaseHolders(const FileInfo& file,
                                                 const std::string& display) = 0;
  // What a use check of `f` can see (UseScope above).
  virtual Result<UseScope> Scope(const ReadFile& f) = 0;
};

FileSystem& PosixFileSystem();

// The bytes of the first `size` of the open file `fd` that are in the page
// cache: cachestat(2), or CachedBytesByMincore where the kernel lacks it.
// `name` names the file in messages.
Result<int64_t> CachedBytesOf(int fd, int64_t size, const std::string& name);
// The same through mincore(2) over a mapping that is never touched.
Result<int64_t> CachedBytesByMincore(int fd, int64_t size, const std::string& name);

}  // namespace platform
