// A temporary directory for tests, removed with everything in it when the
// object goes away, small helpers to write and read whole files and to
// list a directory, and the other user that tests give files to.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace wal::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::vector<std::byte>& data);
// The whole file; throws if it cannot be read.
std::vector<std::byte> ReadFile(const std::string& path);
// Appends `data` to the file at `path`, as another process would.
void AppendFile(const std::string& path, const std::vector<std::byte>& data);
bool Exists(const std::string& path);

// The names in `dir` but "." and "..", sorted. `EntriesOrThrow` throws when
// the directory cannot be read, so that a test of what is there fails;
// `EntriesOrEmpty` returns no names then, for a directory that may be gone.
std::vector<std::string> EntriesOrThrow(const std::string& dir);
std::vector<std::string> EntriesOrEmpty(const std::string& dir);

// The user nobody, which tests give files and processes to as another user.
constexpr uid_t kNobody = 65534;

}  // namespace wal::testing
