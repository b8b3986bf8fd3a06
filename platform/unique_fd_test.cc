#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// A stream takes its descriptor over whatever happens, and keeps the errno
// that tells why there is none: the walk of /proc tells a hidden process by
// it.
TEST(UniqueDir, OwnsItsDescriptorAndKeepsTheErrno) {
  UniqueFd file{::open("/proc/self/stat", O_RDONLY | O_CLOEXEC)};
  ASSERT_TRUE(file);
  const int fileFd = file.get();
  errno = 0;
  EXPECT_FALSE(UniqueDir::Of(std::move(file)));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(IsOpen(fileFd));

  UniqueFd none{::open("/proc/self/no-such-entry", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_EQ(errno, ENOENT);
  EXPECT_FALSE(UniqueDir::Of(std::move(none)));
  EXPECT_EQ(errno, ENOENT);

  UniqueFd dirFd{::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(dirFd);
  const int fd = dirFd.get();
  UniqueDir dir = UniqueDir::Of(std::move(dirFd));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir.fd(), fd);
  EXPECT_NE(::readdir(dir.get()), nullptr);
  UniqueDir moved = std::move(dir);
  EXPECT_TRUE(IsOpen(fd));
  moved.reset();
  EXPECT_FALSE(IsOpen(fd));
}

}  // namespace
}  // namespace platform
