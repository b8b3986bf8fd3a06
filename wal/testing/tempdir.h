// A temporary directory for tests, removed with everything in it when the
// object goes away, and small helpers to write and read whole files.
#pragma once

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

}  // namespace wal::testing
