// The file-system seam.
//
// Every file-system access of the tool goes through FileSystem and File, so
// tests can wrap the real implementation and fail any one operation (see
// fault_fs.h). PosixFileSystem() is the real one: a process-wide instance
// that is never destroyed.
//
// Safety rules that the POSIX implementation enforces for every file it
// opens for writing: the last path component is never followed if it is a
// symbolic link (O_NOFOLLOW), and only regular files are accepted; a FIFO,
// device, socket or directory is refused before anything is read or written.
// Create never empties a file that has other names (hard links): that would
// empty the file behind every one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace platform {

inline constexpr ErrorDef kNotRegularFile{"not a regular file"};
inline constinit const Error ErrNotRegularFile{kNotRegularFile};
inline constexpr ErrorDef kHasOtherNames{"file has other names"};
inline constinit const Error ErrHasOtherNames{kHasOtherNames};

// An open file. Owned by whoever opened it; the destructor closes it if it
// is still open (results of closing are ignored, as everywhere here).
class File : public Reader {
 public:
  ~File() override = default;

  // The path the file was opened by; messages name the file by it.
  virtual const std::string& name() const = 0;

  // Reads at the current position; 0 at end of file.
  Result<size_t> Read(std::span<std::byte> dst) override = 0;
  // Writes at the current position; may write fewer bytes than given.
  virtual Result<size_t> Write(std::span<const std::byte> src) = 0;
  // Sets the position to `offset` counted from the start.
  virtual Error SeekStart(int64_t offset) = 0;
  virtual Error Truncate(int64_t size) = 0;
  // Flushes data and metadata to stable storage.
  virtual Error Sync() = 0;
  // Flushes data (and the metadata needed to read it back) to stable storage.
  virtual Error DataSync() = 0;
  virtual Result<int64_t> Size() = 0;
  // Takes a non-blocking exclusive advisory lock on the whole file, held
  // until the file is closed. ErrWouldBlock if another open file holds it.
  virtual Error TryLockExclusive() = 0;
  // Hints that the file will be read once from front to back.
  virtual void AdviseSequential() = 0;
  // Copies from the current position up to the end of the file into `dst`
  // at its current position. Returns the bytes copied. A write that takes
  // fewer bytes than handed to it is an error (ErrShortWrite).
  virtual Result<int64_t> CopyTo(File& dst);
  // Closes the file. Closing an already closed file does nothing.
  virtual Error Close() = 0;
};

inline constexpr ErrorDef kShortWrite{"short write"};
inline constinit const Error ErrShortWrite{kShortWrite};
inline constexpr ErrorDef kWouldBlock{"resource temporarily unavailable"};
inline constinit const Error ErrWouldBlock{kWouldBlock};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The names of all entries of a directory, without "." and "..", in the
  // order the system lists them.
  virtual Result<std::vector<std::string>> ReadDirNames(const std::string& dirpath) = 0;
  // Opens an existing regular file for reading and writing; never creates
  // or truncates it.
  virtual Result<std::unique_ptr<File>> OpenReadWrite(const std::string& path) = 0;
  // Opens an existing regular file for reading only.
  virtual Result<std::unique_ptr<File>> OpenReadOnly(const std::string& path) = 0;
  // Creates a regular file for reading and writing with mode 0666 less the
  // umask, or truncates an existing regular file to empty. ErrHasOtherNames
  // for an existing file with more than one link, which is left as it is.
  virtual Result<std::unique_ptr<File>> Create(const std::string& path) = 0;
  // Flushes a directory's entries to stable storage.
  virtual Error SyncDir(const std::string& dirpath) = 0;
};

FileSystem& PosixFileSystem();

}  // namespace platform
