/*
 * Checks the /proc parsers on literal texts, without reading a real /proc. Most tests walk an
 * array of cases, hand a text to a parser and compare the result with the expected value; a
 * failure prints the case's label or input. Expected device numbers go through makedev and access
 * modes through the O_ constants, so they have the form the parsers return. The tests share no
 * state and can run in any order. Many rows differ from an accepted one in a single detail, so
 * that a failure points at one rule.
 */
#include "platform/proc_parse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace platform {

// Lets gtest show a holder in readable form instead of as raw bytes. It has to stand in the
// namespace of holder and not in the unnamed one below, because gtest finds it by
// argument-dependent lookup.
void PrintTo(const holder& h, std::ostream* os) {
  *os << "{" << holdKindName(h.kind) << ", " << h.pid << "}";
}

namespace {

using hk = holdKind;

// The table views point at string literals, which last for the whole run, so a row needs no copy
// of its text. An empty want means that nothing in the table may be taken for a holder.
struct TableCase {
  const char* what;
  std::string_view table;
  std::vector<holder> want;
};

// The rows go through the whole chain of ParseLockLine, LocksOn and the removal of duplicates. In
// the row "other files", the four entries miss the target by inode, by minor, by major and by a
// longer inode with the same beginning, so a comparison of prefixes would show. The malformed
// lines end in a good one to prove that a refused line doesn't stop the scan.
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
      {"odd spacing: tabs, runs of blanks, a blank before the number",
       "1:\tFLOCK\tADVISORY\tWRITE\t140\tfe:01:1234\t0\tEOF\n"
       "  2:   POSIX    ADVISORY   READ   141   fe:01:1234   0   EOF   \n",
       {{hk::flock, 140}, {hk::posixLock, 141}}},
      {"a negative pid other than -1 says as little",
       "1: POSIX  ADVISORY  WRITE -7 fe:01:1234 0 EOF\n",
       {{hk::posixLock, -1}}},
      {"numbers too big for their fields",
       "1: FLOCK  ADVISORY  WRITE 99999999999999999999 fe:01:1234 0 EOF\n"   // pid
       "2: FLOCK  ADVISORY  WRITE 142 100000000fe:01:1234 0 EOF\n"           // major
       "3: FLOCK  ADVISORY  WRITE 143 fe:01:18446744073709551617 0 EOF\n"    // inode
       "4: FLOCK  ADVISORY  WRITE 144 fe:01:1234 0 99999999999999999999\n",  // a range is text
       {{hk::flock, 144}}},
      {"missing fields",
       "1: FLOCK\n"
       "2: FLOCK  ADVISORY\n"
       "3:\n"
       ":  FLOCK  ADVISORY  WRITE 145 fe:01:1234 0 EOF\n"
       "\n",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLockTable(c.table, 0xfe, 0x01, 1234), c.want) << c.what;
  }
  // Device numbers are hexadecimal, inode numbers decimal and 64-bit.
  EXPECT_EQ(parseLockTable("7: POSIX  ADVISORY  WRITE 131 103:1a:5000000000 0 EOF\n", 0x103, 0x1a,
                           5000000000ULL),
            (std::vector<holder>{{hk::posixLock, 131}}));
  // This is the largest inode that fits in 64 bits. The table above has 18446744073709551617
  // refused, which would wrap round to 1 if overflow went unnoticed.
  EXPECT_EQ(parseLockTable("7: POSIX  ADVISORY  WRITE 132 fe:01:18446744073709551615 0 EOF\n", 0xfe,
                           0x01, UINT64_MAX),
            (std::vector<holder>{{hk::posixLock, 132}}));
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

// One entry of the table, and when two entries are the same lock: the
// walk names a lock it saw through a descriptor once, not again from the
// table.
TEST(ParseLockLine, FieldsAndIdentity) {
  // The views in l point into this literal, which outlives the test; a temporary std::string here
  // would leave them dangling.
  const auto l = ParseLockLine("3: OFDLCK ADVISORY  READ -1 fe:01:1234 10 19");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->kind, hk::ofdLock);
  EXPECT_EQ(l->pid, -1);
  EXPECT_EQ(std::tie(l->major, l->minor, l->ino), std::make_tuple(0xfeU, 0x01U, uint64_t{1234}));
  // make_tuple turns the literals into char pointers, but they are compared with string_views, so
  // the characters count and not the addresses. The range stays text because "EOF" may stand in
  // it.
  EXPECT_EQ(std::tie(l->access, l->start, l->end), std::make_tuple("READ", "10", "19"));
  EXPECT_FALSE(l->lease);
  EXPECT_TRUE(l->On(0xfe, 0x01, 1234));
  EXPECT_FALSE(l->On(0xfe, 0x01, 1235));

  const auto lease = ParseLockLine("1: LEASE  BREAKING  READ 55 fe:01:1234 0 EOF");
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->lease);
  EXPECT_EQ(lease->pid, 55);
  EXPECT_FALSE(ParseLockLine("1: -> FLOCK  ADVISORY  WRITE 5 fe:01:1234 0 EOF"));

  struct Case {
    const char* what;
    std::string_view other;
    bool same;
  };
  // Apart from the first, each row changes one of the five values that SameLock compares. The
  // first changes just the leading number and the blanks, which ParseLockLine reads past without
  // keeping.
  const Case cases[] = {
      {"the same lock with another number and spacing",
       "9:  OFDLCK  ADVISORY  READ  -1  fe:01:1234  10  19", true},
      {"another kind", "3: POSIX  ADVISORY  READ -1 fe:01:1234 10 19", false},
      {"another pid", "3: OFDLCK ADVISORY  READ 7 fe:01:1234 10 19", false},
      {"another access", "3: OFDLCK ADVISORY  WRITE -1 fe:01:1234 10 19", false},
      {"another start", "3: OFDLCK ADVISORY  READ -1 fe:01:1234 11 19", false},
      {"another end", "3: OFDLCK ADVISORY  READ -1 fe:01:1234 10 EOF", false},
  };
  for (const auto& c : cases) {
    const auto o = ParseLockLine(c.other);
    // Stops the test before *o would read an empty optional, and makes sure that the rows expected
    // to be unequal were parsed at all.
    ASSERT_TRUE(o) << c.what;
    EXPECT_EQ(l->SameLock(*o), c.same) << c.what;
  }
}

// The table's entries on one file, duplicates kept (the walk compares each
// with the locks it saw), leases left out.
TEST(LocksOn, EveryLockOfTheFileInOrder) {
  // This is a named string because LocksOn returns views into it that the loop below still reads.
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 10 fe:01:1234 0 9\n"
      "2: LEASE  ACTIVE    READ 11 fe:01:1234 0 EOF\n"
      "3: POSIX  ADVISORY  WRITE 10 fe:01:1234 20 29\n"
      "4: FLOCK  ADVISORY  WRITE 12 fe:01:9999 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE 13 fe:01:1234 0 EOF\n";
  std::vector<std::string> got;
  for (const LockLine& l : LocksOn(table, 0xfe, 0x01, 1234)) {
    got.push_back(std::to_string(l.pid) + " " + std::string(l.start));
  }
  // Pid 10 comes twice, with starts 0 and 20, where parseLockTable would fold the two into one
  // holder. The lease of 11 and the lock on inode 9999 are gone.
  EXPECT_EQ(got, (std::vector<std::string>{"10 0", "10 20", "13 0"}));
}

// fdinfo, as the kernel prints it: "pos:\t0\nflags:\t0100002\nmnt_id:\t21\n
// ino:\t1234\n", then a line per lock held through the descriptor.
TEST(FdinfoField, Table) {
  struct Case {
    const char* what;
    std::string_view fdinfo;
    std::string_view key;
    std::optional<uint64_t> want;
  };
  // UINT64_MAX is accepted and one more is refused, which pins the overflow check at its edge. In
  // the inotify row, "ino:" with a number stands inside the lines, but just the first word of a
  // line is compared with the key.
  const Case cases[] = {
      {"mount id", "pos:\t0\nflags:\t02\nmnt_id:\t21\nino:\t1234\n", "mnt_id:", 21},
      {"inode", "pos:\t0\nflags:\t02\nmnt_id:\t21\nino:\t1234\n", "ino:", 1234},
      {"spaces instead of a tab, no final newline", "ino:   77", "ino:", 77},
      {"a 64-bit inode", "ino:\t18446744073709551615\n", "ino:", UINT64_MAX},
      {"too big", "ino:\t18446744073709551616\n", "ino:", std::nullopt},
      {"absent", "pos:\t0\nflags:\t02\n", "ino:", std::nullopt},
      {"no value", "ino:\n", "ino:", std::nullopt},
      {"not a number", "ino:\t12x\n", "ino:", std::nullopt},
      {"signed", "ino:\t+12\n", "ino:", std::nullopt},
      {"only a word that begins a line counts", "inotify wd:1 ino:99 sdev:800001\ntfd: 5 ino:98\n",
       "ino:", std::nullopt},
      {"the key is a whole word", "xino:\t5\nino_x:\t6\n", "ino:", std::nullopt},
      {"the last line with it", "ino:\t1\nino:\t2\n", "ino:", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FdinfoField(c.fdinfo, c.key), c.want) << c.what;
  }
}

TEST(FdinfoAccess, Table) {
  struct Case {
    const char* what;
    std::string_view fdinfo;
    std::optional<int> want;
  };
  // The values are octal, and the access mode sits in the lowest two bits: 02102001 ends in 01 and
  // so gives O_WRONLY. 010000002 would look like O_RDWR if O_PATH weren't tested first. In the
  // last row the second line alone would give nothing, so O_RDWR shows that the first one was
  // kept.
  const Case cases[] = {
      {"read only (O_LARGEFILE set)", "pos:\t0\nflags:\t0100000\n", O_RDONLY},
      {"write only, O_APPEND, O_CLOEXEC", "flags:\t02102001\n", O_WRONLY},
      {"read and write", "flags:\t02\n", O_RDWR},
      {"plain zero", "flags:\t0\n", O_RDONLY},
      {"O_PATH", "flags:\t012000000\n", std::nullopt},
      {"O_PATH with a mode's bits", "flags:\t010000002\n", std::nullopt},
      {"no flags line", "pos:\t0\nmnt_id:\t21\n", std::nullopt},
      {"not octal", "flags:\t09\n", std::nullopt},
      {"too big", "flags:\t7777777777777\n", std::nullopt},
      {"no value", "flags:\n", std::nullopt},
      {"the first flags line decides", "flags:\t02\nflags:\t010000000\n", O_RDWR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FdinfoAccess(c.fdinfo), c.want) << c.what;
  }
}

TEST(FdinfoLocks, LocksOfTheFileHeldThroughTheDescriptor) {
  // FdinfoLocks cuts off the word "lock:" and hands the rest to ParseLockLine, so these entries
  // keep the table's own form. "garbage" shows that an unreadable entry is dropped while the
  // others stay.
  const std::string fdinfo =
      "pos:\t0\nflags:\t02\nmnt_id:\t21\nino:\t1234\n"
      "lock:\t1: FLOCK  ADVISORY  WRITE 300 fe:01:1234 0 EOF\n"
      "lock:\t2: OFDLCK ADVISORY  READ -1 fe:01:1234 0 9\n"
      "lock:\t3: LEASE  ACTIVE    READ 300 fe:01:1234 0 EOF\n"      // a lease, not a lock
      "lock:\t4: POSIX  ADVISORY  WRITE 301 fe:01:4321 0 EOF\n"     // another file
      "lock:\t1: -> FLOCK  ADVISORY  WRITE 302 fe:01:1234 0 EOF\n"  // a waiter
      "lock:\tgarbage\n"
      "1: POSIX  ADVISORY  WRITE 303 fe:01:1234 0 EOF\n";  // not a lock: line
  std::vector<holder> got;
  for (const LockLine& l : FdinfoLocks(fdinfo, 0xfe, 0x01, 1234)) got.push_back({l.kind, l.pid});
  EXPECT_EQ(got, (std::vector<holder>{{hk::flock, 300}, {hk::ofdLock, -1}}));
  EXPECT_TRUE(FdinfoLocks("pos:\t0\nflags:\t02\n", 0xfe, 0x01, 1234).empty());
}

// mountinfo: "id parent major:minor root point options ... - type source
// super-options", device numbers in decimal.
TEST(MountDevice, Table) {
  // Ids 21 and 210 share a beginning, so a lookup that compared prefixes would confuse them. Id 2
  // is absent, though several lines begin with that digit. 4294967296 is 2 to the 32nd, one more
  // than a 32-bit unsigned major can hold.
  const std::string mounts =
      "21 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "210 21 0:42 / /mnt rw shared:2 - fuse.x x rw\n"
      "  35\t21\t7:3 / /loop rw - ext4 /dev/loop3 rw\n"
      "36 21 fe:1 / /hex rw - ext4 x rw\n"
      "37 21 8 / /one rw - ext4 x rw\n"
      "38 21 4294967296:1 / /big rw - ext4 x rw\n"
      "39\n"
      "40 21 9:1 / /first rw - ext4 x rw\n"
      "40 21 9:2 / /second rw - ext4 x rw\n";
  struct Case {
    uint64_t id;
    std::optional<uint64_t> want;
  };
  // For id 40 MountDevice keeps 9:1 and ignores 9:2, unlike FdinfoField, which lets a later line
  // win.
  const Case cases[] = {
      {21, ::makedev(254, 1)}, {210, ::makedev(0, 42)},  // not 21's line, though it begins so
      {35, ::makedev(7, 3)},                             // tabs and leading blanks
      {36, std::nullopt},                                // hexadecimal is not the format
      {37, std::nullopt},                                // no minor
      {38, std::nullopt},                                // too big for a major number
      {39, std::nullopt},                                // cut short
      {40, ::makedev(9, 1)},                             // the first line of an id
      {2, std::nullopt},                                 // absent
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MountDevice(mounts, c.id), c.want) << c.id;
  }
  EXPECT_EQ(MountDevice("", 21), std::nullopt);
}

// maps: "range perms offset major:minor inode path", the device in
// hexadecimal. Only a shared writable mapping writes the file back.
TEST(MapsShareForWriting, Table) {
  // 0xfe is 254, so the row with 254:1 names this device in the wrong base: read as hexadecimal,
  // 254 is 596, and the match must fail.
  const uint64_t dev = ::makedev(0xfe, 0x01);
  struct Case {
    const char* what;
    std::string_view maps;
    bool want;
  };
  // The second row differs from the first in the third flag and the missing path, neither of which
  // the function looks at. In the row "cut short", "rw" has fewer than four characters and would
  // be indexed past its end without the length check.
  const Case cases[] = {
      {"shared and writable", "7f00-7f10 rw-s 00000000 fe:01 1234   /d/seg.wal\n", true},
      {"also executable, no path (deleted)", "7f00-7f10 rwxs 00000000 fe:01 1234\n", true},
      {"private: writes stay in memory", "7f00-7f10 rw-p 00000000 fe:01 1234 /d/seg.wal\n", false},
      {"shared, read only", "7f00-7f10 r--s 00000000 fe:01 1234 /d/seg.wal\n", false},
      {"another inode", "7f00-7f10 rw-s 00000000 fe:01 1235 /d/x\n", false},
      {"another device", "7f00-7f10 rw-s 00000000 fe:02 1234 /d/x\n", false},
      {"the device in decimal is another device", "7f00-7f10 rw-s 00000000 254:1 1234 /d/x\n",
       false},
      {"anonymous", "7f00-7f10 rw-s 00000000 00:00 0\n", false},
      {"cut short", "7f00-7f10 rw-s 00000000 fe:01\n7f00-7f10 rw\n\n", false},
      {"inode too big", "7f00-7f10 rw-s 00000000 fe:01 18446744073709551617 /d/x\n", false},
      {"among others",
       "5600-5610 r-xp 00000000 fe:01 99 /bin/x\n"
       "7f00-7f10 rw-s 00000000 fe:01 1234 /d/seg.wal\n"
       "7ffd-7ffe rw-p 00000000 00:00 0 [stack]\n",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapsShareForWriting(c.maps, dev, 1234), c.want) << c.what;
  }
  // Major 0x103 needs more than two hexadecimal digits and the inode more than 32 bits, so
  // narrower types or a fixed column width would fail here.
  EXPECT_TRUE(MapsShareForWriting("7f00-7f10 rw-s 00000000 103:1a 5000000000 /x\n",
                                  ::makedev(0x103, 0x1a), 5000000000ULL));
}

TEST(ProcNumber, Table) {
  struct Case {
    std::string_view entry;
    std::optional<long> want;
  };
  // {} stands for an empty optional. "-1" is the one entry that parses as a long and is then
  // refused for its sign; the others with {} fail in wholeNumber, through a stray character, a
  // plus, no characters or overflow.
  const Case cases[] = {
      {"1", 1},     {"4194304", 4194304}, {"0", 0},
      {"self", {}}, {"thread-self", {}},  {"", {}},
      {"+1", {}},   {"-1", {}},           {"12a", {}},
      {" 1", {}},   {"1 ", {}},           {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcNumber(c.entry), c.want) << c.entry;
  }
}

TEST(ProcessName, Table) {
  struct Case {
    std::optional<std::string_view> comm;
    std::string want;
  };
  // A name may hold blanks and parentheses, and these go into the result unchanged. "\n", "" and
  // nullopt reach the same short form by different ways: the newline is cut off first, and then an
  // empty text counts as no name.
  const Case cases[] = {
      {"vorld\n", "pid 42 (vorld)"},
      {"vorld", "pid 42 (vorld)"},
      {"a b (c)\n", "pid 42 (a b (c))"},
      {"\n", "pid 42"},
      {"", "pid 42"},
      {std::nullopt, "pid 42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessName(42, c.comm), c.want) << c.comm.value_or("<none>");
  }
}

// A descriptor is matched by its inode and by the device that its mount
// id stands for in its own process's mountinfo: the same mount id means
// another mount elsewhere, and the same inode number another file.
TEST(MatchDescriptor, Table) {
  const uint64_t dev = ::makedev(254, 1);
  // Mount 21 leads to the wanted device and mount 35 to 0:42, so the same inode number can be
  // tried on both.
  const std::string mounts =
      "21 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "35 21 0:42 / /mnt rw shared:2 - fuse.x x rw\n";
  struct Case {
    const char* what;
    std::string fdinfo;
    std::string mountinfo;
    std::optional<int> want;
  };
  // First come the three access modes, then rows that break one link at a time: the device, the
  // inode, the mount id or the O_PATH rule. The result is nullopt for all of these, so a caller
  // can't tell from it why a match failed.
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
