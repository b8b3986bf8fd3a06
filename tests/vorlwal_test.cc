// End-to-end tests of the vorlwal binary: on each directory its verdict is
// checked against what vorlrepair then does, its JSON is parsed, and the
// directory must be exactly as it was after every vorlwal command.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkg/crc/crc.h"
#include "tests/common.h"
#include "tests/run_tool.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"

namespace {

using namespace vorltest::e2e;

using nlohmann::json;

// Why `doc` breaks the documented schema of check --json; empty when it does
// not.
std::string CheckSchemaViolation(const std::string& doc) {
  return vorltest::SchemaViolation(VORLWAL_CHECK_SCHEMA, doc);
}

// Everything that a write, a create, a rename or a truncate would change:
// for the directory and each entry, its kind, size, inode, modification
// and status-change times to the nanosecond, and a hash of its bytes.
// Access times are left out: reading a file may set them.
std::string Snapshot(const std::string& dir) {
  std::vector<std::string> names{"."};
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    const std::string p = fmt::format("{}/{}", dir, n);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      out += n + " missing\n";
      continue;
    }
    size_t hash = 0;
    if (S_ISREG(st.st_mode)) {
      Bytes b = ReadFile(p);
      hash = std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    out += fmt::format("{} mode {:o} size {} ino {} mtime {}.{:09} ctime {}.{:09} hash {:x}\n", n,
                       st.st_mode, st.st_size, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec, st.st_ctim.tv_nsec, hash);
  }
  return out;
}

std::string Fill(std::string s, const std::string& dir, const std::string& last) {
  for (size_t p; (p = s.find("{dir}")) != std::string::npos;) s.replace(p, 5, dir);
  for (size_t p; (p = s.find("{last}")) != std::string::npos;) s.replace(p, 6, last);
  return s;
}

void Gen(const TempDir& t, std::vector<std::string> args) {
  args.push_back(t.path());
  auto r = vorltest::Run(kGen, args);
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(Vorlwal, VerdictAgreesWithVorlrepairAndNothingChanges) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;  // fills the temporary directory
    int status;
    std::vector<std::string> states;  // one per segment, in name order
    std::vector<std::string> ignored;
    int breakAt;            // the segment whose checksum record breaks the chain, or -1
    std::string action;     // what vorlrepair does
    std::string reason;     // refuse: its message; {dir} and {last} are filled in
    long keep = -1;         // cut: the length it cuts to, if known here
    std::string sub = {};   // the WAL directory below the temporary one
    std::string lock = {};  // a segment on which the test holds a flock meanwhile
    bool earlier = false;   // cut: a file at the backup path moves to "<backup>.1"
    std::vector<std::string> nonCanonical = {};
    std::string says = {};    // what both the verdict and vorlrepair's output say
    std::string writer = {};  // a segment that the test holds open for writing meanwhile
  };
  auto mkdir = [](const std::string& name) {
    return [name](const TempDir& t) { ASSERT_EQ(::mkdir((t / name).c_str(), 0755), 0); };
  };
  const Bytes ab = Cat({FrameA(), FrameB()});
  const Bytes tornAB = Cat({FrameA(), Cut(FrameB(), 10)});
  // One flipped bit makes a middle frame's length run past the end.
  const wal::testing::Built twenty = wal::testing::Records(20);
  Bytes flipped = twenty.bytes;
  const size_t at10 = twenty.starts[10];
  wal::testing::XorLength(flipped, at10, uint64_t{1} << 40);
  const std::string flippedReason = fmt::format(
      "could not repair {{last}}, the frame at offset {} announces {} bytes, of which {} are "
      "there, but a complete record that continues the checksum chain begins behind its length, "
      "at offset {}; its length is wrong",
      at10, (twenty.starts[11] - at10 - 8) ^ (uint64_t{1} << 40), flipped.size() - at10 - 8,
      at10 + 8);
  // The checksum record that begins a segment, its length too long.
  Bytes restarted = Cat({Chk(0), ab});
  wal::testing::XorLength(restarted, 0, uint64_t{1} << 56);
  const std::string restartedReason = fmt::format(
      "could not repair {{last}}, the frame at offset 0 announces {} bytes, of which {} are there, "
      "but a complete record that continues the checksum chain begins behind its length, at "
      "offset 8; its length is wrong",
      (uint64_t{1} << 56) + 4, restarted.size() - 8);
  // A torn frame whose stored value holds two frames that chain among
  // themselves: they may be that value, or committed frames behind a
  // garbled length.
  const Bytes poison = Poison();
  const Bytes value = Cat({poison, Bytes(30, std::byte{0x61})});
  const Bytes tornValue = Next(kChainA, value);
  const Bytes chained = Cat({FrameA(), Cut(tornValue, tornValue.size() - 10)});
  const std::string chainedReason = fmt::format(
      "could not repair {{last}}, the frame at offset 19 announces {} bytes, of which {} are "
      "there, and inside them the frame at offset {} and the one after it are complete and their "
      "checksums chain: either a value stored in that frame holds such bytes, or a garbled frame "
      "hides committed ones",
      tornValue.size() - 8, tornValue.size() - 18, 19 + tornValue.size() - value.size());
  // A garbled frame (its length runs past the end, a payload bit flipped)
  // and one intact frame behind it, which ends exactly at the end.
  Bytes garbled = Cat({ab, Next(kChainAB, Hex("63"))});
  wal::testing::XorLength(garbled, 19, uint64_t{1} << 40);
  garbled[37] ^= std::byte{0x01};
  const std::string garbledReason = fmt::format(
      "could not repair {{last}}, the frame at offset 19 announces {} bytes, of which {} are "
      "there, but committed frames lie behind it: the frame at offset 38 is complete and ends "
      "exactly at the end of the segment, where no torn write ends; its length is wrong",
      11 ^ (uint64_t{1} << 40), garbled.size() - 27);
  // A last frame whose sectors from offset 512 on never reached the disk.
  const Bytes lost = wal::testing::LostSectors();
  // clang-format off
  const std::vector<Case> cases = {
      {"clean, generated", [](const TempDir& t) { Gen(t, {"--segments", "3", "--records", "40"}); },
       0, {"clean", "clean", "clean"}, {}, -1, "clean", ""},
      {"torn last segment, generated",
       [](const TempDir& t) { Gen(t, {"--segments", "2", "--records", "40", "--torn", "37"}); },
       1, {"clean", "torn"}, {}, -1, "cut", ""},
      {"three stray bytes", Seg(kSeg, Cat({ab, Hex("41 42 43")})),
       1, {"torn"}, {}, -1, "cut", "", 38},
      {"torn middle segment is not repaired",
       Both(Seg(kSeg, tornAB), Seg(kSeg1, Cat({Chk(kChainA), Next(kChainA, Hex("63"))}))),
       2, {"torn", "clean"}, {}, -1, "clean", ""},
      {"checksum break between segments",
       Both(Seg(kSeg, ab), Seg(kSeg1, Cat({Chk(0x12345678), Next(0x12345678, Hex("63"))}))),
       2, {"clean", "clean"}, {}, 1, "clean", ""},
      {"damaged frame in the last segment",
       Both(Seg(kSeg, ab), Seg(kSeg1, Cat({Chk(kChainAB), FrameB(), Hex("01")}))),
       2, {"clean", "damaged"}, {}, -1, "refuse",
       "could not repair error (walpb: crc mismatch) in {last} at offset 16"},
      {"checksum record against the chain", Seg(kSeg, Cat({FrameA(), Chk(0xdeadbeef)})),
       2, {"damaged"}, {}, -1, "refuse",
       "could not repair {last}, checksum record does not match (walpb: crc mismatch) at offset "
       "19"},
      {"damaged middle segment, torn last one",
       Both(Seg(kSeg, FrameB()), Seg(kSeg1, Cat({Chk(kChainAB), Hex("01 02")}))),
       2, {"damaged", "torn"}, {}, -1, "cut", "", 16},
      {"non-segment entries are listed",
       Both(Both(Seg(kSeg, ab), Seg("notes.txt", Hex("41"))),
            Both(mkdir("old"), Seg("x.wal.broken", Hex("00")))),
       0, {"clean"}, {"notes.txt", "old", "x.wal.broken"}, -1, "clean", ""},
      {"no segment", Seg("notes.txt", Hex("41")),
       3, {}, {"notes.txt"}, -1, "refuse", "could not repair {dir} (wal: file not found)"},
      {"the parent of the WAL directory",
       Both(mkdir("wal"), Seg("wal/" + kSeg, ab)),
       3, {}, {"wal"}, -1, "refuse", "could not repair {dir} (wal: file not found)"},
      {"missing directory", [](const TempDir&) {},
       3, {}, {}, -1, "refuse",
       "could not repair {dir} (open {dir}: No such file or directory); nothing was changed", -1,
       "missing"},
      {"empty last segment", Both(Seg(kSeg, ab), Seg(kSeg1, {})),
       0, {"clean", "clean"}, {}, -1, "clean", ""},
      {"last segment name is a directory", Both(Seg(kSeg, ab), mkdir(kSeg1)),
       3, {"clean", "unreadable"}, {}, -1, "refuse",
       "could not repair {dir} (open {last}: Is a directory); nothing was changed"},
      // The store holds its segment: a running node is healthy to the
      // check, whatever the tail being written looks like, and the repair
      // still refuses.
      {"last segment locked by another process", Seg(kSeg, tornAB),
       0, {"torn"}, {}, -1, "refuse",
       "could not repair {last}, file already locked (flock held by {holder}); nothing was "
       "changed",
       -1, "", kSeg},
      {"backup path is a directory", Both(Seg(kSeg, tornAB), mkdir(kSeg + ".broken")),
       3, {"torn"}, {kSeg + ".broken"}, -1, "refuse",
       "could not repair {last}, failed to create backup file ({last}.broken is a directory); "
       "nothing was changed"},
      {"backup path has another name: it is moved aside",
       Both(Both(Seg(kSeg, tornAB), Seg("keep", Hex("99"))), [](const TempDir& t) {
         ASSERT_EQ(::link((t / "keep").c_str(), (t / (kSeg + ".broken")).c_str()), 0);
       }),
       1, {"torn"}, {kSeg + ".broken", "keep"}, -1, "cut", "", 19, "", "", true},
      {"an old backup is moved aside", Both(Seg(kSeg, tornAB), Seg(kSeg + ".broken", Hex("99"))),
       1, {"torn"}, {kSeg + ".broken"}, -1, "cut", "", 19, "", "", true},
      {"a stray name sorts last", Both(Seg(kSeg, tornAB), Seg("1-0.wal", tornAB)),
       3, {"torn", "torn"}, {}, -1, "refuse",
       "could not repair {dir}, the entry 1-0.wal sorts last but is not a segment name of the form "
       "%016x-%016x.wal; nothing was changed",
       -1, "", "", false, {"1-0.wal"}},
      {"a '..' behind a symbolic link: the directory the kernel resolves",
       [&](const TempDir& t) {
         std::filesystem::create_directories(t / "b/x");
         std::filesystem::create_directories(t / "b/wal");
         std::filesystem::create_directories(t / "wal");
         ASSERT_EQ(::symlink((t / "b/x").c_str(), (t / "L").c_str()), 0);
         WriteFile(t / ("b/wal/" + kSeg), ab);
         WriteFile(t / ("b/wal/" + kSeg1), tornAB);
         WriteFile(t / ("wal/" + kSeg1), ab);
       },
       1, {"clean", "torn"}, {}, -1, "cut", "", 19, "L/../wal"},
      {"a tail of zero bytes is cut", Seg(kSeg, Cat({ab, Bytes(4096)})),
       1, {"torn"}, {}, -1, "cut", "", 38, "", "", false, {},
       "4096 zero bytes after the last complete frame"},
      {"a segment of zero bytes holds no record", Seg(kSeg, Bytes(64)),
       1, {"torn"}, {}, -1, "cut", "", 0, "", "", false, {},
       "64 zero bytes after the last complete frame"},
      {"zero bytes, then one other byte", Seg(kSeg, Cat({ab, Bytes(40), Hex("01")})),
       2, {"damaged"}, {}, -1, "refuse",
       "could not repair error (walpb: crc mismatch) in {last} at offset 38"},
      {"a last frame that ends in zero sectors", Seg(kSeg, lost),
       1, {"torn"}, {}, -1, "cut", "", 19, "", "", false, {},
       fmt::format("the last frame ends in {} zero bytes from offset 512", lost.size() - 512)},
      {"frames that chain among themselves in a torn frame", Seg(kSeg, chained),
       2, {"damaged"}, {}, -1, "refuse", chainedReason},
      {"a garbled frame with one intact frame behind it", Seg(kSeg, garbled),
       2, {"damaged"}, {}, -1, "refuse", garbledReason},
      {"a length that runs over committed frames", Seg(kSeg, flipped),
       2, {"damaged"}, {}, -1, "refuse", flippedReason},
      {"a first checksum record's length runs over committed frames", Seg(kSeg, restarted),
       2, {"damaged"}, {}, -1, "refuse", restartedReason},
      {"a running store: the last segment open for writing",
       Both(Seg(kSeg, ab), Seg(kSeg1, Cat({Chk(kChainAB), Next(kChainAB, Hex("63"))}))),
       0, {"clean", "clean"}, {}, -1, "refuse",
       "could not repair {last}, file is open for writing by {holder}; nothing was changed",
       -1, "", "", false, {}, "", kSeg1},
      // Every earlier segment and the chain are still checked.
      {"a running store on a log with a chain break",
       Both(Seg(kSeg, ab), Seg(kSeg1, Cat({Chk(0x12345678), Next(0x12345678, Hex("63"))}))),
       2, {"clean", "clean"}, {}, 1, "refuse",
       "could not repair {last}, file is open for writing by {holder}; nothing was changed",
       -1, "", "", false, {}, "", kSeg1},
  };
  // clang-format on

  // Damage before the last segment's end: where it begins ({dir} is filled
  // in). After the verdict, vorlwal's closing line says so, and vorlrepair
  // warns of it after its repair.
  const std::map<std::string, std::string> damageOf = {
      {"torn middle segment is not repaired",
       "{dir}/" + kSeg + ", offset 19: a torn frame, and later segments follow it"},
      {"checksum break between segments",
       "{dir}/" + kSeg1 +
           ", offset 0: its checksum record 12345678 does not continue the segment before it, "
           "which ends at e2a22936 (a segment missing in between, or one of the two replaced)"},
      {"a running store on a log with a chain break",
       "{dir}/" + kSeg1 +
           ", offset 0: its checksum record 12345678 does not continue the segment before it, "
           "which ends at e2a22936 (a segment missing in between, or one of the two replaced)"},
      {"damaged middle segment, torn last one",
       "{dir}/" + kSeg + ", offset 0: walpb: crc mismatch"},
  };
  // The reason code of each row that is not a plain clean or torn one, and
  // the closing line of each refusal ({dir} and {last} filled in).
  const std::map<std::string, std::pair<std::string, std::string>> refusalOf = {
      {"torn middle segment is not repaired", {"earlier-damaged", ""}},
      {"checksum break between segments", {"chain-break", ""}},
      {"damaged middle segment, torn last one", {"earlier-damaged", ""}},
      {"damaged frame in the last segment",
       {"damaged",
        "{last} is damaged: this is not a torn tail, and nothing was changed; restore "
        "this node from a replica or a snapshot"}},
      {"checksum record against the chain",
       {"damaged",
        "{last} is damaged: this is not a torn tail, and nothing was changed; restore "
        "this node from a replica or a snapshot"}},
      {"zero bytes, then one other byte",
       {"damaged",
        "{last} is damaged: this is not a torn tail, and nothing was changed; restore "
        "this node from a replica or a snapshot"}},
      {"a length that runs over committed frames",
       {"damaged",
        "{last} is damaged: this is not a torn tail, and nothing was changed; restore "
        "this node from a replica or a snapshot"}},
      {"a first checksum record's length runs over committed frames",
       {"damaged",
        "{last} is damaged: this is not a torn tail, and nothing was changed; restore "
        "this node from a replica or a snapshot"}},
      {"frames that chain among themselves in a torn frame",
       {"frames-in-torn-frame",
        "{last} may hide committed frames behind a garbled one, which a cut would lose, and "
        "nothing was changed; restore this node from a replica or a snapshot"}},
      {"a garbled frame with one intact frame behind it",
       {"damaged",
        "{last} is damaged: this is not a torn tail, and nothing was changed; restore "
        "this node from a replica or a snapshot"}},
      {"no segment", {"no-segment", kBlocked + "{dir} holds no segment: " + kPathAdvice + kAgain}},
      {"the parent of the WAL directory",
       {"no-segment",
        kBlocked + "{dir} holds no segment, did you mean {dir}/wal? Give that path" + kAgain}},
      {"missing directory", {"no-directory", kBlocked + kPathAdvice + kAgain}},
      {"last segment name is a directory",
       {"cannot-open", kBlocked + "{last} is not a regular file: move " + kSeg1 +
                           " out of {dir} if it is not a segment" + kAgain}},
      {"last segment locked by another process",
       {"in-use-running", kBlocked + "stop {holder}, the process that uses the WAL" + kAgain}},
      {"a running store: the last segment open for writing",
       {"in-use-running", kBlocked + "stop {holder}, the process that uses the WAL" + kAgain}},
      {"a running store on a log with a chain break",
       {"chain-break", kBlocked + "stop {holder}, the process that uses the WAL" + kAgain}},
      {"backup path is a directory",
       {"backup-blocked", kBlocked + "move {last}.broken out of {dir}" + kAgain}},
      {"a stray name sorts last",
       {"stray-name", kBlocked + "move 1-0.wal out of {dir} if it is not a segment" + kAgain}},
  };
  std::string comm;
  {
    std::ifstream in("/proc/self/comm");
    std::getline(in, comm);
  }
  const std::string holder = fmt::format("pid {} ({})", ::getpid(), comm);
  // One row, run on its own: a row whose outcome differs from what it
  // expects fails, and the rows after it still run.
  auto row = [&](const Case& c) {
    TempDir t;
    c.setup(t);
    const std::string dir = c.sub.empty() ? t.path() : t / c.sub;
    const std::string before = Snapshot(t.path());
    int lockFd = -1;
    if (!c.lock.empty()) {
      lockFd = ::open((t / c.lock).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    }
    int writeFd = -1;
    if (!c.writer.empty()) {
      writeFd = ::open((t / c.writer).c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(writeFd, 0);
    }
    const bool running = lockFd >= 0 || writeFd >= 0;

    auto jr = vorltest::Run(kVorlwal, {"check", "--json", dir});
    EXPECT_EQ(jr.status, c.status) << jr.out << jr.err;
    // Diagnostics go to standard error, the report to standard output.
    std::string wantErr;
    if (c.reason.ends_with("(wal: file not found)")) {
      wantErr = "vorlwal: no segment in " + dir + "\n";
    } else if (c.what == std::string("missing directory")) {
      wantErr = fmt::format("vorlwal: cannot list {0}: open {0}: No such file or directory\n", dir);
    }
    EXPECT_EQ(jr.err, wantErr);
    EXPECT_EQ(CheckSchemaViolation(jr.out), "") << jr.out;
    const json j = json::parse(jr.out);
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["status"], c.status);
    // Checksums as the text shows them, never as decimal numbers.
    for (const auto& seg : j["segments"]) {
      EXPECT_TRUE(seg["chain"].is_string() && seg["chain"].get<std::string>().size() == 8)
          << seg["chain"];
      if (!seg["link"].is_null()) {
        EXPECT_TRUE(seg["link"]["stored"].is_string());
      }
    }
    const auto refusal = refusalOf.find(c.what);
    const std::string code = refusal != refusalOf.end() ? refusal->second.first
                             : c.status == 0            ? "clean"
                                                        : "torn-tail";
    EXPECT_EQ(j["reason_code"], code);
    EXPECT_EQ(j["outcome"], (std::vector<std::string>{"clean", "torn", "damaged", "blocked"}.at(
                                static_cast<size_t>(c.status))));
    std::vector<std::string> states, ignored = j["ignored"];
    int breakAt = -1;
    for (size_t i = 0; i < j["segments"].size(); ++i) {
      const json& s = j["segments"][i];
      states.push_back(s["state"]);
      if (!s["link"].is_null() && !s["link"]["ok"].get<bool>()) breakAt = static_cast<int>(i);
    }
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(ignored, c.ignored);
    EXPECT_EQ(breakAt, c.breakAt);
    const json& v = j["repair"];
    EXPECT_EQ(v["action"], c.action);
    const std::string last = states.empty() ? "" : j["segments"].back()["path"].get<std::string>();
    if (!states.empty()) {
      EXPECT_EQ(v["segment"], last);
    }
    auto fill = [&](const std::string& text) {
      std::string out = Fill(text, dir, last);
      if (auto at = out.find("{holder}"); at != std::string::npos) out.replace(at, 8, holder);
      return out;
    };
    const std::string reason = fill(c.reason);
    const std::string closing =
        refusal != refusalOf.end() ? fill(refusal->second.second) : std::string();
    if (c.action == "refuse") {
      EXPECT_FALSE(v["messages"].empty());
      if (!v["messages"].empty()) {
        EXPECT_EQ(v["messages"].back(), closing);
      }
    }
    EXPECT_EQ(j["non_canonical"], json(c.nonCanonical));
    if (c.action == "refuse") {
      EXPECT_EQ(v["reason"], reason);
    }
    if (c.keep >= 0) {
      EXPECT_EQ(v["keep"], c.keep);
    }
    if (c.earlier) {
      EXPECT_EQ(v["earlier_backup"], last + ".broken.1");
    } else {
      EXPECT_TRUE(v["earlier_backup"].is_null());
    }

    if (running) {
      EXPECT_EQ(v["locked_by"], ::getpid());
      EXPECT_EQ(v["holder"], holder);
      // Asked for the stopped state (as before a start), the store that
      // runs blocks, as it blocks the repair.
      auto sr = vorltest::Run(kVorlwal, {"check", "--stopped", "--json", dir});
      const int stoppedStatus = c.status == 0 ? 3 : c.status;
      EXPECT_EQ(sr.status, stoppedStatus) << sr.out;
      EXPECT_EQ(json::parse(sr.out)["reason_code"], c.status == 0 ? "in-use" : code);
      EXPECT_TRUE(json::parse(sr.out)["notice"].is_null());
    } else {
      EXPECT_TRUE(v["locked_by"].is_null());
    }
    const std::string notice = fmt::format(
        "in use by {}: the store is running; a tail being written is not judged", holder);
    EXPECT_EQ(j["notice"], running && c.status == 0 ? json(notice) : json(nullptr));

    // The lines say the same: the verdict, then on damage where it begins
    // and that a repair does not mend it.
    auto tr = vorltest::Run(kVorlwal, {"check", dir});
    EXPECT_EQ(tr.status, c.status);
    // The verdict's first line; a refusal's further lines follow it, indented.
    const auto at = tr.out.rfind("vorlrepair would ");
    const std::string verdict =
        at == std::string::npos ? "" : tr.out.substr(at, tr.out.find('\n', at) - at);
    // Exit 2 for what the segments hold: after the verdict, a closing line
    // says where the log first goes wrong and that a repair does not mend it.
    const auto damage = damageOf.find(c.what);
    if (running && c.status == 0) {
      // The verdict, then the notice, which closes the output.
      EXPECT_TRUE(tr.out.ends_with(notice + "\n")) << tr.out;
    } else if (damage != damageOf.end()) {
      EXPECT_TRUE(tr.out.ends_with("the log is damaged: first at " +
                                   Fill(damage->second, dir, last) +
                                   "\na repair would not make it whole: restore the node from a "
                                   "replica or a snapshot\n"))
          << tr.out;
    } else {
      EXPECT_TRUE(j["damage"].is_null());
    }
    if (c.action == "clean") {
      EXPECT_EQ(verdict, "vorlrepair would do nothing: " + last + " ends cleanly");
    } else if (c.action == "cut") {
      EXPECT_TRUE(verdict.starts_with(fmt::format("vorlrepair would cut {} to {} bytes", last,
                                                  v["keep"].is_number() ? v["keep"].dump() : "?")))
          << verdict;
    } else {
      EXPECT_TRUE(verdict.starts_with("vorlrepair would refuse: " + reason)) << verdict;
    }
    if (!c.says.empty()) {
      EXPECT_NE(verdict.find(c.says), std::string::npos) << verdict;
    }
    for (const auto& s : j["segments"]) {
      if (s["size"].is_null()) continue;
      auto dr = vorltest::Run(kVorlwal, {"dump", "--json", s["path"]});
      EXPECT_EQ(json::parse(dr.out)["end"]["state"], s["state"]);
    }
    EXPECT_EQ(Snapshot(t.path()), before) << "vorlwal changed the directory";

    // What vorlrepair then does.
    const Bytes lastBefore =
        last.empty() || states.back() == "unreadable" ? Bytes{} : ReadFile(last);
    const Bytes earlierBefore = c.earlier ? ReadFile(last + ".broken") : Bytes{};
    auto rr = vorltest::Run(kRepair, {dir});
    if (lockFd >= 0) ::close(lockFd);
    if (writeFd >= 0) ::close(writeFd);
    // Both tools say the same of a refusal, line by line.
    std::vector<std::string> repairErrors, checkRefusal;
    std::istringstream errs(rr.err), outs(tr.out);
    for (std::string l; std::getline(errs, l);) {
      if (l.starts_with("ERROR wal: ")) repairErrors.push_back(l.substr(11));
    }
    for (std::string l; std::getline(outs, l);) {
      if (l.starts_with("vorlrepair would refuse: ")) {
        checkRefusal.push_back(l.substr(25));
      } else if (!checkRefusal.empty() && l.starts_with("  ")) {
        checkRefusal.push_back(l.substr(2));
      }
    }
    EXPECT_EQ(repairErrors, checkRefusal);
    // Damage before the end of the last segment is named after a repair
    // that succeeds, as vorlwal names it.
    std::string warning;
    if (damage != damageOf.end() && c.action != "refuse") {
      std::string where = Fill(damage->second, dir, last);
      where.replace(where.find(", offset"), 8, " at offset");
      warning = fmt::format(
          "WARNING wal: the log is still not whole: {}\nWARNING wal: the store may still not "
          "start; 'vorlwal check {}' shows the whole picture\n",
          where, dir);
    }
    if (!warning.empty()) {
      EXPECT_TRUE(rr.err.ends_with(warning)) << rr.err;
    } else {
      EXPECT_EQ(rr.err.find("WARNING wal: the log is still not whole"), std::string::npos);
    }
    if (c.action == "refuse") {
      EXPECT_EQ(rr.status, 1);
      EXPECT_NE(rr.err.find("ERROR wal: " + reason + "\n"), std::string::npos) << rr.err;
      EXPECT_TRUE(rr.err.ends_with("ERROR wal: " + closing + "\n")) << rr.err;
      EXPECT_EQ(Snapshot(t.path()), before);
    } else if (c.action == "clean") {
      EXPECT_EQ(rr.status, 0) << rr.err;
      EXPECT_NE(rr.err.find("NOTICE wal: nothing to repair in " + last + ": "), std::string::npos)
          << rr.err;
      EXPECT_EQ(rr.err.find("NOTICE wal: repairing"), std::string::npos) << rr.err;
      EXPECT_EQ(Snapshot(t.path()), before);
    } else {
      EXPECT_EQ(rr.status, 0) << rr.err;
      ASSERT_TRUE(v["keep"].is_number() && v["cut"].is_number() && v["backup"].is_string()) << v;
      EXPECT_EQ(ReadFile(last), Cut(lastBefore, v["keep"].get<size_t>()));
      EXPECT_EQ(ReadFile(v["backup"].get<std::string>()), lastBefore);
      EXPECT_EQ(v["cut"].get<size_t>(), lastBefore.size() - v["keep"].get<size_t>());
      if (!c.says.empty()) {
        EXPECT_NE(rr.err.find(c.says), std::string::npos) << rr.err;
      }
      if (c.earlier && v["earlier_backup"].is_string()) {
        EXPECT_EQ(ReadFile(v["earlier_backup"].get<std::string>()), earlierBefore);
      }
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      row(c);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the row ended early: " << e.what();
    }
  }
}

TEST(Vorlwal, CheckLinesPerSegment) {
  TempDir t;
  const std::string seg2 = "0000000000000002-0000000000000004.wal";
  WriteFile(t / kSeg, Cat({FrameA(), FrameB()}));
  WriteFile(t / kSeg1, Cat({Chk(0), FrameB(), Hex("01")}));
  WriteFile(t / seg2, Cat({Chk(0), FrameA(), Hex("41 42 43")}));
  WriteFile(t / "a\nb", {});
  // B's payload chained from 0, what the chain gives where B stores e2a22936.
  const uint32_t chainB = crc::Update(0, crc::MakeTable(crc::Castagnoli), Hex("62"));
  auto r = vorltest::Run(kVorlwal, {"check", t.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            kSeg + "  38 bytes  2 records  clean\n" + kSeg1 +
                fmt::format("  32 bytes  1 records  damaged at 12: walpb: crc mismatch (stored "
                            "e2a22936, chain {:08x}); chain break: begins with checksum "
                            "00000000, previous segment ends at e2a22936 (a segment missing in "
                            "between, or one of the two replaced)\n",
                            chainB) +
                seg2 +
                "  34 bytes  2 records  torn: last complete frame at 12, keep 31 bytes, cut 3\n"
                "not a segment: a\\nb\n"
                "vorlrepair would cut " +
                t / seg2 + " to 31 bytes (3 fewer), with a backup in " + t / seg2 +
                ".broken\n"
                "the log is damaged: first at " +
                t / kSeg1 +
                ", offset 0: its checksum record 00000000 does not continue the segment before it, "
                "which ends at e2a22936 (a segment missing in between, or one of the two "
                "replaced)\na repair would not make it whole: restore the node from a replica or "
                "a snapshot\n");
}

TEST(Vorlwal, DumpFramesAndEnd) {
  TempDir t;
  const std::string file = t / kSeg;
  WriteFile(file, Cat({Chk(0x12345678), Next(0x12345678, Hex("61 62")), Cut(FrameA(), 12)}));
  const std::string before = Snapshot(t.path());

  // The chain after the data record, computed here on its own.
  const uint32_t c1 = crc::Update(0x12345678, crc::MakeTable(crc::Castagnoli), Hex("61 62"));
  const size_t len1 = Next(0x12345678, Hex("61 62")).size() - 8;
  const size_t keep = 16 + 8 + len1;

  auto r = vorltest::Run(kVorlwal, {"dump", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, fmt::format("    OFFSET    LENGTH  TYPE       CRC      DATA     CHAIN  PAYLOAD\n"
                               "         0         8     4  12345678         -  12345678\n"
                               "        16  {1:>8}     1  {0:08x}         2  {0:08x}  6162\n"
                               "end: 2 complete frames in {3} bytes; torn: last complete frame at "
                               "16, keep {2} bytes, cut 12\n",
                               c1, len1, keep, keep + 12));
  const json full = json::parse(vorltest::Run(kVorlwal, {"dump", "--json", file}).out);
  EXPECT_EQ(full["file"], file);
  ASSERT_EQ(full["frames"].size(), 2u);
  EXPECT_EQ(full["schema"], 1);
  EXPECT_EQ(full["frames"][0], json::parse(R"({"offset":0,"length":8,"type":4,"crc":"12345678",
      "data_length":null,"chain":"12345678","data_head":null})"));
  EXPECT_EQ(full["frames"][1], json({{"offset", 16},
                                     {"length", len1},
                                     {"type", 1},
                                     {"crc", fmt::format("{:08x}", c1)},
                                     {"data_length", 2},
                                     {"chain", fmt::format("{:08x}", c1)},
                                     {"data_head", "6162"}}));
  EXPECT_EQ(full["end"]["state"], "torn");
  EXPECT_EQ(full["end"]["keep"], keep);
  EXPECT_EQ(full["status"], 1);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<int> offsets;  // frames printed
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--from", "16"}, 1, {16}, ""},
      {{"--from", "0x10"}, 1, {16}, ""},
      {{"--limit", "1"}, 1, {0}, ""},
      {{"--limit", "0"}, 1, {}, ""},
      {{"--from", std::to_string(keep)}, 1, {}, ""},
      {{"--from", "020"},
       64,
       {},
       "vorlwal: dump: --from 20: no frame starts there; the frame at 16 runs across it\n"},
      {{"--from", std::to_string(keep + 1)},
       64,
       {},
       fmt::format(
           "vorlwal: dump: --from {}: no frame starts there; the complete frames end at {}\n",
           keep + 1, keep)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args{"dump", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(file);
    auto d = vorltest::Run(kVorlwal, args);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.err, c.err);
    if (c.status == 64) {
      EXPECT_EQ(d.out, "");
      continue;
    }
    const json j = json::parse(d.out);
    std::vector<int> offsets;
    for (const auto& f : j["frames"]) offsets.push_back(f["offset"]);
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(j["end"], full["end"]);
  }
  EXPECT_EQ(Snapshot(t.path()), before);

  auto missing = vorltest::Run(kVorlwal, {"dump", t / "nothing.wal"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "vorlwal: open " + t / "nothing.wal" + ": No such file or directory\n");
  auto notFile = vorltest::Run(kVorlwal, {"dump", t.path()});
  EXPECT_EQ(notFile.status, 2);
  EXPECT_EQ(notFile.err, "vorlwal: " + t.path() +
                             ": not a regular file but a directory; to inspect a WAL directory, "
                             "run 'vorlwal check " +
                             t.path() + "'\n");
}

TEST(Vorlwal, CommandLine) {
  TempDir t;
  WriteFile(t / kSeg, FrameA());
  const std::string seg = t / kSeg;
  auto usage = [](const std::string& what, const std::string& cmd) {
    return fmt::format("vorlwal: {}\nTry 'vorlwal {}--help' for more information.\n", what, cmd);
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // standard error, exactly
  };
  const std::vector<Case> cases = {
      {{}, 64, "", usage("a subcommand is required: check or dump", "")},
      {{"wal"},
       64,
       "",
       usage("unknown subcommand \"wal\": the subcommands are check and dump", "")},
      {{"wal", t.path()},
       64,
       "",
       usage("unknown subcommand \"wal\": the subcommands are check and dump", "")},
      {{"-V"}, 64, "", usage("unknown option \"-V\"", "")},
      {{"--json", "check", t.path()}, 64, "", usage("unknown option \"--json\"", "")},
      {{"check"}, 64, "", usage("DIR is required", "check ")},
      {{"check", t.path(), seg},
       64,
       "",
       usage("check: unexpected argument \"" + seg + "\": check takes one directory", "check ")},
      {{"check", "--bogus", t.path()},
       64,
       "",
       usage("check: unknown option \"--bogus\"", "check ")},
      // The wrong word is named before the missing one.
      {{"check", "--bogus"}, 64, "", usage("check: unknown option \"--bogus\"", "check ")},
      {{"check", "-V", t.path()}, 64, "", usage("check: unknown option \"-V\"", "check ")},
      {{"dump"}, 64, "", usage("FILE is required", "dump ")},
      {{"dump", seg, seg},
       64,
       "",
       usage("dump: unexpected argument \"" + seg + "\": dump takes one file", "dump ")},
      {{"dump", "--form", "16", seg}, 64, "", usage("dump: unknown option \"--form\"", "dump ")},
      {{"dump", "--from", "-1", seg},
       64,
       "",
       usage("--from: not a non-negative number: \"-1\"", "dump ")},
      {{"dump", "--limit", "ten", seg},
       64,
       "",
       usage("--limit: not a non-negative number: \"ten\"", "dump ")},
      {{"--help"}, 0, "check", ""},
      {{"-h"}, 0, "dump", ""},
      {{"check", "--help"}, 0, "--json", ""},
      {{"dump", "--help"}, 0, "--from", ""},
      {{"--version"},
       0,
       "vorlwal " VORLWAL_VERSION "\nLicensed under the Apache License, Version 2.0.\n",
       ""},
      {{"check", t.path()}, 0, "vorlrepair would do nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = vorltest::Run(kVorlwal, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
    if (!c.err.empty()) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// Every output form, on a standard output that cannot be written: 74 and
// a message, whether the failure shows while writing or only at the end.
TEST(Vorlwal, FullOutputExits74) {
  TempDir t;
  Gen(t, {"--records", "300", "--torn", "5"});  // a dump of it outgrows any stdio buffer
  const std::string seg = t / kSeg;
  const std::vector<std::vector<std::string>> cases = {
      {"check", t.path()},
      {"check", "--json", t.path()},
      {"dump", seg},
      {"dump", "--json", seg},
      {"dump", "--limit", "1", seg},
      {"dump", "--json", "--limit", "0", seg},
      {"--help"},
      {"--version"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto r = vorltest::Run(kVorlwal, args, {.stdout_file = "/dev/full"});
    EXPECT_EQ(r.status, 74);
    EXPECT_TRUE(r.err.starts_with("vorlwal: error writing standard output")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// A FIFO named as DIR: refused at once, as vorlrepair refuses it.
TEST(Vorlwal, FifoAsDirectoryFailsFast) {
  TempDir t;
  const std::string fifo = t / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = vorltest::Run(kVorlwal, {"check", "--json", fifo}, {.time_limit_seconds = 20});
  EXPECT_EQ(r.status, 3);
  const json j = json::parse(r.out);
  EXPECT_EQ(j["repair"]["reason"], "could not repair " + fifo + " (open " + fifo +
                                       ": Not a directory); nothing was changed");
}

}  // namespace

namespace {

// Both tools write every name through the one escaping rule: no control
// character, C1 control or invalid byte reaches the terminal, and a name
// reads the same in either tool. JSON escapes as JSON.
TEST(Vorlwal, BothToolsEscapeNamesAlike) {
  struct Case {
    std::string name;
    std::string shown;  // in the lines of both tools
    std::string json;   // the name as the JSON carries it, decoded
  };
  const std::vector<Case> cases = {
      {"a\nb", "a\\nb", "a\nb"},
      {"tab\there", "tab\\there", "tab\there"},
      {"back\\slash", "back\\\\slash", "back\\slash"},
      {"bell\x07", "bell\\x07", "bell\x07"},
      {"del\x7f", "del\\x7f", "del\x7f"},
      {"csi\xc2\x9b", "csi\\xc2\\x9b", "csi\xc2\x9b"},
      {"raw\x9b", "raw\\x9b", "raw\xef\xbf\xbd"},
      {"bad\xff", "bad\\xff", "bad\xef\xbf\xbd"},
      {"esc\x1b[2J", "esc\\x1b[2J", "esc\x1b[2J"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  TempDir t;
  WriteFile(t / kSeg, FrameA());
  for (const auto& c : cases) WriteFile(t / c.name, {});
  // What a terminal must never be sent: C0 but the newline, DEL, C1 in
  // UTF-8 and bytes that begin no valid sequence.
  auto raw = [](const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if ((b < 0x20 && b != '\n') || b == 0x7f || b == 0x9b || b == 0xff) return true;
      if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
        return true;
      }
    }
    return false;
  };
  auto repair = vorltest::Run(kRepair, {t.path()});
  auto check = vorltest::Run(kVorlwal, {"check", t.path()});
  auto checkJson = vorltest::Run(kVorlwal, {"check", "--json", t.path()});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_FALSE(raw(repair.err)) << repair.err;
  EXPECT_FALSE(raw(check.out)) << check.out;
  EXPECT_FALSE(raw(checkJson.out)) << checkJson.out;
  const json j = json::parse(checkJson.out);
  const std::vector<std::string> ignored = j["ignored"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_NE(repair.err.find("WARNING wal: ignored file " + c.shown + " in wal\n"),
              std::string::npos)
        << repair.err;
    EXPECT_NE(check.out.find("not a segment: " + c.shown + "\n"), std::string::npos) << check.out;
    EXPECT_NE(std::find(ignored.begin(), ignored.end(), c.json), ignored.end());
  }

  // A directory name that would clear the screen, in a refusal: escaped in
  // the repair's lines, the inspection's report and its diagnostics alike.
  const std::string bad = t / "x\x1b[2J\n";
  const std::string shown = t / "x\\x1b[2J\\n";
  const std::string line = "could not repair " + shown + " (open " + shown +
                           ": No such file or directory); nothing was changed\n";
  repair = vorltest::Run(kRepair, {bad});
  check = vorltest::Run(kVorlwal, {"check", bad});
  EXPECT_EQ(repair.status, 1);
  EXPECT_EQ(check.status, 3);
  EXPECT_TRUE(repair.err.starts_with("ERROR wal: " + line)) << repair.err;
  EXPECT_TRUE(check.out.starts_with("vorlrepair would refuse: " + line)) << check.out;
  EXPECT_EQ(check.err,
            "vorlwal: cannot list " + shown + ": open " + shown + ": No such file or directory\n");
  EXPECT_FALSE(raw(repair.err) || raw(check.out) || raw(check.err));
}

// A copy of `program` that any user can run, in `dir` (made 0755): the
// checkout may lie in a directory that another user cannot reach.
std::string ReachableCopy(const std::string& program, const TempDir& dir) {
  std::string copy = dir / std::filesystem::path(program).filename().string();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);
  return copy;
}

// Run as an unprivileged user, both tools agree on every cause: the same
// refusal lines, vorlwal's status and vorlrepair's, and what is changed.
// A segment that another process holds a lease on (a repair or an undo at
// work) is found in the kernel's lock table and never opened: the check
// says it is busy, and the lease is still unbroken after it.
TEST(Vorlwal, ALeasedSegmentIsBusyAndTheLeaseStaysWhole) {
  TempDir t;
  WriteFile(t / kSeg, FrameA());
  WriteFile(t / kSeg1, Cat({Chk(kChainA), Next(kChainA, Hex("63"))}));
  const std::string last = t / kSeg1;
  // Taken before the lease: reading the segment would break it.
  const std::string before = Snapshot(t.path());
  const int fd = ::open(last.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A broken lease announces itself with this signal, ignored by default.
  ASSERT_EQ(::fcntl(fd, F_SETSIG, SIGURG), 0);
  ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);

  auto jr = vorltest::Run(kVorlwal, {"check", "--json", t.path()});
  auto tr = vorltest::Run(kVorlwal, {"check", t.path()});
  EXPECT_EQ(::fcntl(fd, F_GETLEASE), F_WRLCK) << "the check broke the lease";
  ::close(fd);

  EXPECT_EQ(jr.status, 3) << jr.out << jr.err;
  EXPECT_EQ(CheckSchemaViolation(jr.out), "") << jr.out;
  const json j = json::parse(jr.out);
  EXPECT_EQ(j["reason_code"], "busy");
  EXPECT_EQ(j["outcome"], "blocked");
  ASSERT_EQ(j["segments"].size(), 2u);
  EXPECT_EQ(j["segments"][0]["state"], "clean");
  EXPECT_EQ(j["segments"][1]["state"], "busy");
  EXPECT_EQ(j["repair"]["locked_by"], ::getpid());
  const std::string busy =
      fmt::format("could not repair {}, busy: a repair is running (pid {}); nothing was changed",
                  last, ::getpid());
  EXPECT_EQ(j["repair"]["messages"], json({busy, kBlocked + "let the other run finish" + kAgain}));
  EXPECT_EQ(tr.status, 3);
  EXPECT_NE(tr.out.find("vorlrepair would refuse: " + busy + "\n"), std::string::npos) << tr.out;
  EXPECT_NE(tr.out.find(kSeg1 + "  "), std::string::npos) << tr.out;
  EXPECT_NE(tr.out.find("busy: not read while a repair holds it"), std::string::npos) << tr.out;
  EXPECT_EQ(Snapshot(t.path()), before);
}

// A store that opens its segment without blocking never fails because a
// check looks at the same time: the check takes no lease that the open
// would have to break.
TEST(Vorlwal, ACheckLoopNeverFailsANonBlockingOpen) {
  TempDir t;
  WriteFile(t / kSeg, Cat({FrameA(), FrameB()}));
  const std::string seg = t / kSeg;
  constexpr int kChecks = 100;
  std::atomic<bool> done{false};
  std::atomic<int> statuses{0};
  std::thread loop([&] {
    for (int i = 0; i < kChecks; ++i) {
      auto r = vorltest::Run(kVorlwal, {"check", t.path()});
      // Clean, or a running store when the open is there as it looks.
      if (r.status == 0) statuses.fetch_add(1);
    }
    done.store(true);
  });
  long opens = 0, failed = 0;
  std::string firstError;
  while (!done.load()) {
    const int fd = ::open(seg.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ++opens;
    if (fd < 0) {
      ++failed;
      if (firstError.empty()) firstError = std::strerror(errno);
      continue;
    }
    ::close(fd);
  }
  loop.join();
  EXPECT_EQ(failed, 0) << "of " << opens << " opens; the first: " << firstError;
  EXPECT_GT(opens, kChecks);
  EXPECT_EQ(statuses.load(), kChecks);
}

TEST(Vorlwal, AgreementAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tools as another user";
  TempDir bin;
  const std::string tool = ReachableCopy(kVorlwal, bin), repairTool = ReachableCopy(kRepair, bin);
  const Bytes torn = Cat({FrameA(), Cut(FrameB(), 4)});
  struct Case {
    const char* what;
    mode_t dirMode;
    long dirOwner;
    long segOwner;
    Bytes seg;
    int checkStatus;
    std::string code;
    int repairStatus;
  };
  const std::vector<Case> cases = {
      {"the user's own torn log", 0755, kNobody, kNobody, torn, 1, "torn-tail", 0},
      {"the user's own clean log", 0755, kNobody, kNobody, FrameA(), 0, "clean", 0},
      {"another user's segment", 0755, 0, 0, torn, 3, "permission", 1},
      {"another user's clean segment", 0755, 0, 0, FrameA(), 3, "permission", 1},
      {"another user's directory", 0755, 0, kNobody, torn, 3, "permission", 1},
      {"a directory the user cannot read", 0700, 0, kNobody, torn, 3, "permission", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    const std::string dir = t / "wal", seg = t / ("wal/" + kSeg);
    ASSERT_EQ(::mkdir(dir.c_str(), c.dirMode), 0);
    WriteFile(seg, c.seg);
    ASSERT_EQ(::chown(seg.c_str(), static_cast<uid_t>(c.segOwner), static_cast<gid_t>(c.segOwner)),
              0);
    ASSERT_EQ(::chmod(seg.c_str(), 0644), 0);
    ASSERT_EQ(::chown(dir.c_str(), static_cast<uid_t>(c.dirOwner), static_cast<gid_t>(c.dirOwner)),
              0);
    const std::string before = Snapshot(dir);
    const vorltest::RunOptions as{.uid = kNobody, .gid = kNobody};
    auto jr = vorltest::Run(tool, {"check", "--json", dir}, as);
    EXPECT_EQ(jr.status, c.checkStatus) << jr.out << jr.err;
    const json j = json::parse(jr.out);
    EXPECT_EQ(j["reason_code"], c.code);
    auto tr = vorltest::Run(tool, {"check", dir}, as);
    EXPECT_EQ(tr.status, c.checkStatus);
    EXPECT_EQ(Snapshot(dir), before);
    auto rr = vorltest::Run(repairTool, {dir}, as);
    EXPECT_EQ(rr.status, c.repairStatus) << rr.err;
    std::vector<std::string> repairErrors;
    std::istringstream errs(rr.err);
    for (std::string l; std::getline(errs, l);) {
      if (l.starts_with("ERROR wal: ")) repairErrors.push_back(l.substr(11));
    }
    EXPECT_EQ(repairErrors, j["repair"]["messages"].get<std::vector<std::string>>());
    if (c.code == "permission") {
      ASSERT_EQ(repairErrors.size(), 2u);
      EXPECT_TRUE(repairErrors[1].ends_with(", user root (uid 0), or as root, then run again"))
          << repairErrors[1];
    }
    if (c.checkStatus == 1) {
      EXPECT_EQ(ReadFile(seg), FrameA());
      EXPECT_EQ(ReadFile(seg + ".broken"), c.seg);
    } else {
      EXPECT_EQ(Snapshot(dir), before);
    }
  }
}

}  // namespace

namespace {

// After a repair of a log that is still not whole, the check offers no
// undo beside the restore: putting the cut bytes back mends nothing
// before the last segment. With the log whole, it offers it.
TEST(Vorlwal, NoUndoOfferedWhereTheLogIsDamaged) {
  struct Case {
    const char* what;
    std::function<void(const std::vector<std::string>& segs)> spoil;
    int status;
  };
  const std::vector<Case> cases = {
      {"whole", [](const std::vector<std::string>&) {}, 0},
      {"an earlier segment damaged",
       [](const std::vector<std::string>& segs) {
         Bytes b = ReadFile(segs[0]);
         b[b.size() / 2] ^= std::byte{0x40};
         WriteFile(segs[0], b);
       },
       2},
      {"a segment missing",
       [](const std::vector<std::string>& segs) { ASSERT_EQ(::unlink(segs[1].c_str()), 0); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(vorltest::Run(kGen, {"--segments", "3", "--records", "20", "--torn", "5", dir.path()})
                  .status,
              0);
    std::vector<std::string> segs;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) segs.push_back(e.path());
    std::sort(segs.begin(), segs.end());
    ASSERT_EQ(segs.size(), 3u);
    const auto repaired = vorltest::Run(kRepair, {dir.path()});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    c.spoil(segs);
    const auto text = vorltest::Run(kVorlwal, {"check", dir.path()});
    EXPECT_EQ(text.status, c.status) << text.out;
    const auto j = json::parse(vorltest::Run(kVorlwal, {"check", "--json", dir.path()}).out);
    EXPECT_EQ(j["status"], c.status);
    const bool offered = text.out.find("'vorlrepair --undo ") != std::string::npos;
    EXPECT_EQ(offered, c.status == 0) << text.out;
    EXPECT_EQ(j["undo"].is_string(), c.status == 0) << j.dump();
  }
}

}  // namespace
