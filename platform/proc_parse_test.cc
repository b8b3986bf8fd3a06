#include "platform/proc_parse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

void PrintTo(const holder& h, std::ostream* os) {
  *os << "{" << holdKindName(h.kind) << ", " << h.pid << "}";
}

namespace {

using hk = holdKind;

struct TableCase {
  const char* what;
  std::string_view table;
  std::vector<holder> want;
};

TEST(ParseLockTable, Table) {
  // The file asked about throughout: fe:01:1234 (major 0xfe, minor 1).
  const TableCase cases[] = {
      {"empty", "", {}},
      {"flock", "1: FLOCK  ADVISORY  WRITE 101 fe:01:1234 0 EOF\n", {{hk::flock, 101}}},
      {"POSIX", "1: POSIX  ADVISORY  READ 102 fe:01:1234 10 19\n", {{hk::posixLock, 102}}},
      {"OFD lock, pid unknown",
       "1: OFDLCK ADVISORY  WRITE -1 fe:01:1234 0 EOF\n",
       {{hk::ofdLock, -1}}},
      {"pid 0: a holder outside this pid namespace",
       "1: POSIX  ADVISORY  WRITE 0 fe:01:1234 0 EOF\n",
       {{hk::posixLock, -1}}},
      {"mandatory", "1: POSIX  MANDATORY WRITE 103 fe:01:1234 0 EOF\n", {{hk::posixLock, 103}}},
      {"no final newline", "1: FLOCK  ADVISORY  WRITE 104 fe:01:1234 0 EOF", {{hk::flock, 104}}},
      {"waiters hold nothing",
       "1: FLOCK  ADVISORY  WRITE 105 fe:01:1234 0 EOF\n"
       "1: -> FLOCK  ADVISORY  WRITE 106 fe:01:1234 0 EOF\n"
       "1:  -> FLOCK  ADVISORY  WRITE 107 fe:01:1234 0 EOF\n",
       {{hk::flock, 105}}},
      {"other files",
       "1: FLOCK  ADVISORY  WRITE 108 fe:01:1235 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 109 fe:00:1234 0 EOF\n"
       "3: FLOCK  ADVISORY  WRITE 110 fd:01:1234 0 EOF\n"
       "4: FLOCK  ADVISORY  WRITE 111 fe:01:12345 0 EOF\n",
       {}},
      {"leases and delegations are not locks",
       "1: LEASE  ACTIVE    READ 112 fe:01:1234 0 EOF\n"
       "2: DELEG  ACTIVE    READ 113 fe:01:1234 0 EOF\n",
       {}},
      {"one entry per kind and pid, in table order",
       "1: POSIX  ADVISORY  WRITE 114 fe:01:1234 0 9\n"
       "2: OFDLCK ADVISORY  READ -1 fe:01:1234 0 EOF\n"
       "3: POSIX  ADVISORY  WRITE 114 fe:01:1234 20 29\n"
       "4: OFDLCK ADVISORY  READ -1 fe:01:1234 0 EOF\n"
       "5: FLOCK  ADVISORY  WRITE 114 fe:01:1234 0 EOF\n",
       {{hk::posixLock, 114}, {hk::ofdLock, -1}, {hk::flock, 114}}},
      {"malformed lines",
       "FLOCK  ADVISORY  WRITE 120 fe:01:1234 0 EOF\n"       // no number
       "x: FLOCK  ADVISORY  WRITE 121 fe:01:1234 0 EOF\n"    // number not decimal
       "1: FLOCK  ADVISORY  WRITE 12z fe:01:1234 0 EOF\n"    // pid not a number
       "1: FLOCK  ADVISORY  WRITE +122 fe:01:1234 0 EOF\n"   // signed pid
       "1: FLOCK  ADVISORY  WRITE 123 fe:01:1234x 0 EOF\n"   // inode not a number
       "1: FLOCK  ADVISORY  WRITE 124 fe:011234 0 EOF\n"     // one colon
       "1: FLOCK  ADVISORY  WRITE 125 <none> 0 EOF\n"        // no inode
       "1: FLOCK  ADVISORY  WRITE 126 fe:01:1234 0\n"        // no end
       "1: FLOCK  ADVISORY  WRITE 127 fe:01:1234 0 EOF 9\n"  // a word too many
       "1: FLOCK  ADVISORY  WRITE 128\n"                     // cut short
       "1: FLOCKS ADVISORY  WRITE 129 fe:01:1234 0 EOF\n"    // no such kind
       "2: POSIX  ADVISORY  WRITE 130 fe:01:1234 0 EOF\n",   // the one good line
       {{hk::posixLock, 130}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLockTable(c.table, 0xfe, 0x01, 1234), c.want) << c.what;
  }
  // Device numbers are hexadecimal, inode numbers decimal and 64-bit.
  EXPECT_EQ(parseLockTable("7: POSIX  ADVISORY  WRITE 131 103:1a:5000000000 0 EOF\n", 0x103, 0x1a,
                           5000000000ULL),
            (std::vector<holder>{{hk::posixLock, 131}}));
}

// The lease table is what tells an inspector, without opening a file, that
// a repair holds it: every lease of the file counts, active or being
// broken, and nothing else does.
TEST(ParseLeaseTable, LeaseHoldersOfTheFileOnly) {
  const std::string table =
      "1: LEASE  ACTIVE    WRITE 201 fe:01:1234 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 202 fe:01:1234 0 EOF\n"    // a lock, not a lease
      "3: LEASE  BREAKING  READ 203 fe:01:1234 0 EOF\n"     // being broken: still held
      "4: LEASE  ACTIVE    WRITE 204 fe:01:1235 0 EOF\n"    // another file
      "5: DELEG  ACTIVE    READ 205 fe:01:1234 0 EOF\n"     // a delegation is no lease
      "5: -> LEASE  BREAKER   READ 206 fe:01:1234 0 EOF\n"  // a waiter holds nothing
      "6: LEASE  ACTIVE    WRITE 201 fe:01:1234 0 EOF\n"    // the same holder once
      "7: LEASE  ACTIVE    WRITE 2x7 fe:01:1234 0 EOF\n";   // malformed
  EXPECT_EQ(parseLeaseTable(table, 0xfe, 0x01, 1234), (std::vector<long>{201, 203}));
  EXPECT_EQ(parseLeaseTable(table, 0xfe, 0x02, 1234), std::vector<long>{});
}

// A descriptor is matched by its inode and by the device that its mount
// id stands for in its own process's mountinfo: the same mount id means
// another mount elsewhere, and the same inode number another file.
TEST(MatchDescriptor, Table) {
  const uint64_t dev = ::makedev(254, 1);
  const std::string mounts =
      "21 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "35 21 0:42 / /mnt rw shared:2 - fuse.x x rw\n";
  struct Case {
    const char* what;
    std::string fdinfo;
    std::string mountinfo;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"writer", "pos:\t0\nflags:\t0100001\nmnt_id:\t21\nino:\t1234\n", mounts, O_WRONLY},
      {"reader and writer", "pos:\t0\nflags:\t02\nmnt_id:\t21\nino:\t1234\n", mounts, O_RDWR},
      {"reader", "pos:\t0\nflags:\t0100000\nmnt_id:\t21\nino:\t1234\n", mounts, O_RDONLY},
      {"same inode on another device", "flags:\t02\nmnt_id:\t35\nino:\t1234\n", mounts,
       std::nullopt},
      {"another inode", "flags:\t02\nmnt_id:\t21\nino:\t1235\n", mounts, std::nullopt},
      {"mount id not in that process's table", "flags:\t02\nmnt_id:\t99\nino:\t1234\n", mounts,
       std::nullopt},
      {"the same id means another mount in another namespace",
       "flags:\t02\nmnt_id:\t21\nino:\t1234\n", "21 1 0:42 / / rw - fuse.x x rw\n", std::nullopt},
      {"O_PATH neither reads nor writes", "flags:\t012000000\nmnt_id:\t21\nino:\t1234\n", mounts,
       std::nullopt},
      {"no inode given", "flags:\t02\nmnt_id:\t21\n", mounts, std::nullopt},
      {"no mount id given", "flags:\t02\nino:\t1234\n", mounts, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchDescriptor(c.fdinfo, c.mountinfo, dev, 1234), c.want) << c.what;
  }
}
}  // namespace
}  // namespace platform
