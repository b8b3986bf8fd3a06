// End-to-end tests of `vorlwal dump --salvage DIR`: the lines and the JSON
// say the same, the JSON follows the documented schema, and nothing in
// the directory changes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/common.h"
#include "tests/run_tool.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"

namespace {

using namespace vorltest::e2e;

using nlohmann::json;

// Runs walgen and vorlwal as separate processes on temporary directories and checks what `dump
// --salvage` prints, how it exits and what it leaves on disk. The first test builds a
// three-segment log per case, may damage the middle segment, then reads the directory once as
// lines and once as JSON. It compares the two outputs with each other, with the schema and with
// frame positions noted before the damage. A snapshot taken before the two salvage runs must equal
// one taken after them. The second test covers argument and directory errors, where stdout has to
// stay empty. An empty string from the schema helper means the document conforms.
std::string DumpSchemaViolation(const std::string& doc) {
  return vorltest::SchemaViolation(VORLWAL_DUMP_SCHEMA, doc);
}

// The directory's own change time and every entry's bytes: what a write,
// a create or a rename there would change.
std::string State(const std::string& dir) {
  struct stat st {};
  ::stat(dir.c_str(), &st);
  std::string out = fmt::format("{}.{}\n", st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  // The directory's change time moves when an entry is created, renamed or removed, but not when a
  // file is overwritten in place, so each file's size and content hash are added to catch that.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const Bytes b = ReadFile(e.path());
    out += fmt::format("{} {} {:x}\n", e.path().filename().string(), b.size(),
                       std::hash<std::string_view>{}(
                           std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  }
  return out;
}

TEST(DumpSalvage, LinesAndJsonAgreeAndNothingChanges) {
  struct Case {
    const char* what;
    std::vector<std::string> gen;  // walgen's arguments
    // Changes the log: given the frames of the middle segment as dump
    // --json lists them.
    std::function<void(const std::string& seg, const json& frames)> damage;
    // Expected both as the process exit status and as the JSON's "status": 0 for a whole log, 1
    // for a torn tail, 2 for damage.
    int status;
    std::string closing;  // the last line
  };
  const std::string damagedLine =
      "the records found after the damage chain among themselves from a start that nothing "
      "verifies; nothing was written: restore the node from a replica or a snapshot";
  auto flip = [](size_t k) {
    // `k` is captured by value because the returned function runs long after flip has returned.
    return [k](const std::string& seg, const json& frames) {
      Bytes b = ReadFile(seg);
      const json& f = frames.at(k);
      // A frame takes 8 bytes plus its "length", so this is its last byte: offset 100 with length
      // 20 gives byte 127. One bit flips and the file keeps its size, so the offsets of all frames
      // stay valid.
      b.at(f["offset"].get<size_t>() + 8 + f["length"].get<size_t>() - 1) ^= std::byte{4};
      WriteFile(seg, b);
    };
  };
  const std::vector<Case> cases = {
      {"a whole log",
       {"--segments", "3", "--records", "20"},
       {},
       0,
       "no damage: the log reads whole"},
      {"a torn tail",
       {"--segments", "3", "--records", "20", "--torn", "9"},
       {},
       1,
       "no damage: the log ends in a torn tail, which vorlrepair cuts"},
      {"a frame in the middle", {"--segments", "3", "--records", "20"}, flip(10), 2, damagedLine},
      {"the first frame of a segment",
       {"--segments", "3", "--records", "20"},
       flip(0),
       2,
       damagedLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    auto args = c.gen;
    args.push_back(t.path());
    ASSERT_EQ(vorltest::Run(kGen, args).status, 0);
    std::vector<std::string> segs;
    for (const auto& e : std::filesystem::directory_iterator(t.path())) segs.push_back(e.path());
    // Directory iteration has no defined order. Sorting by name makes segs[1] the middle segment,
    // which the damage and the later checks rely on.
    std::sort(segs.begin(), segs.end());
    ASSERT_EQ(segs.size(), 3u);
    // The plain dump of every segment follows the schema too.
    for (const auto& seg : segs) {
      const std::string doc = vorltest::Run(kVorlwal, {"dump", "--json", seg}).out;
      EXPECT_EQ(DumpSchemaViolation(doc), "") << doc;
    }
    // Must be read before the damage: these offsets and lengths tell flip where to write, and
    // later give the expected number of skipped bytes.
    const json middle = json::parse(vorltest::Run(kVorlwal, {"dump", "--json", segs[1]}).out);
    // An empty function tests false, so the whole log and the torn tail, which walgen makes
    // itself, go on untouched.
    if (c.damage) c.damage(segs[1], middle["frames"]);
    // Taken after the test's own damage, so any difference found later comes from the two salvage
    // runs.
    const std::string before = State(t.path());

    auto tr = vorltest::Run(kVorlwal, {"dump", "--salvage", t.path()});
    auto jr = vorltest::Run(kVorlwal, {"dump", "--salvage", "--json", t.path()});
    EXPECT_EQ(tr.status, c.status) << tr.err;
    EXPECT_EQ(jr.status, c.status) << jr.err;
    EXPECT_EQ(tr.err + jr.err, "");
    EXPECT_EQ(State(t.path()), before) << "dump --salvage changed the directory";
    EXPECT_EQ(DumpSchemaViolation(jr.out), "") << jr.out;
    const json j = json::parse(jr.out);
    EXPECT_EQ(j["status"], c.status);

    // Line by line: a frame line for each frame of the JSON, marked exactly
    // when the JSON marks it, with the same places.
    std::vector<std::string> frameLines, lines;
    std::istringstream in(tr.out);
    for (std::string l; std::getline(in, l);) {
      lines.push_back(l);
      // The whole line has to match: three number columns, the third possibly negative, then eight
      // hex digits. The summary and closing lines therefore stay out of frameLines.
      if (std::regex_match(l, std::regex(R"( *\d+ +\d+ +-?\d+ +[0-9a-f]{8} .*)"))) {
        frameLines.push_back(l);
      }
    }
    // Fatal on a mismatch, since the loop below pairs line i with JSON frame i.
    ASSERT_EQ(frameLines.size(), j["frames"].size());
    int64_t marked = 0;
    for (size_t i = 0; i < frameLines.size(); ++i) {
      const json& f = j["frames"][i];
      // The offset is right-aligned in ten columns: 19 is printed as eight spaces and "19".
      EXPECT_TRUE(frameLines[i].starts_with(fmt::format("{:>10}", f["offset"].get<int64_t>())))
          << frameLines[i];
      const auto at = frameLines[i].find("  salvaged: damage at ");
      EXPECT_EQ(at != std::string::npos, !f["salvaged"].is_null()) << frameLines[i];
      // An unmarked line leaves `at` at npos, and substr would throw on it.
      if (f["salvaged"].is_null()) continue;
      ++marked;
      EXPECT_EQ(f["salvaged"]["chain_start_verified"], false);
      // A place in the frame's own segment is given as "offset N" alone; one in another segment
      // has that segment's name in front.
      auto where = [&](const json& p) {
        return p["segment"] == f["segment"]
                   ? fmt::format("offset {}", p["offset"].get<int64_t>())
                   : fmt::format("{} offset {}", p["segment"].get<std::string>(),
                                 p["offset"].get<int64_t>());
      };
      // Compares through to the end of the line, so nothing may follow the mark.
      EXPECT_EQ(frameLines[i].substr(at),
                fmt::format("  salvaged: damage at {}, chain from {} unverified",
                            where(f["salvaged"]["damage"]), where(f["salvaged"]["chain_start"])));
    }
    const json& sum = j["summary"];
    EXPECT_EQ(sum["records_after_damage"], marked);
    EXPECT_EQ(sum["records_before_damage"].get<int64_t>() + marked,
              static_cast<int64_t>(frameLines.size()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(
        lines[lines.size() - 2],
        fmt::format("salvage: {} record{} before the damage, {} found after it, {} byte{} "
                    "skipped",
                    sum["records_before_damage"].get<int64_t>(),
                    sum["records_before_damage"] == 1 ? "" : "s",
                    sum["records_after_damage"].get<int64_t>(), sum["bytes_skipped"].get<int64_t>(),
                    sum["bytes_skipped"] == 1 ? "" : "s"));
    EXPECT_EQ(lines.back(), c.closing);
    // A torn tail exits with 1 and still lists no damage; only status 2 comes with entries.
    EXPECT_EQ(j["damage"].empty(), c.status != 2);
    for (const auto& d : j["damage"]) {
      // In the damaged segment, and reading goes on behind what it skips.
      EXPECT_EQ(d["segment"], std::filesystem::path(segs[1]).filename().string());
      EXPECT_EQ(d["resumed_at"].get<int64_t>(),
                d["offset"].get<int64_t>() + d["skipped"].get<int64_t>());
    }
    if (c.status == 2) {
      // One frame damaged, all the others read: 20 records in each segment
      // and a checksum record in each but the first; the damaged frame's
      // bytes skipped.
      EXPECT_EQ(static_cast<int64_t>(frameLines.size()), 3 * 20 + 2 - 1);
      // Offset 0 means the case that hit frame 0; any other offset means the one that hit frame
      // 10.
      const json& f = middle["frames"][j["damage"][0]["offset"] == 0 ? 0 : 10];
      EXPECT_EQ(sum["bytes_skipped"], f["length"].get<int64_t>() + 8);
    }

    // The schema holds the marks to what they say.
    if (marked > 0) {
      // Works on a copy with the one field turned to true, which the schema must reject.
      json forged = j;
      for (auto& f : forged["frames"]) {
        if (!f["salvaged"].is_null()) f["salvaged"]["chain_start_verified"] = true;
      }
      EXPECT_NE(DumpSchemaViolation(forged.dump()), "");
    }
  }
}

TEST(DumpSalvage, WhatItRefuses) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "wal").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t / "empty").c_str(), 0755), 0);
  ASSERT_EQ(vorltest::Run(kGen, {"--records", "3", t / "wal"}).status, 0);
  const std::string seg = t / "wal/0000000000000000-0000000000000000.wal";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Conflicting options exit with 64, an unusable directory with 2. Damage also exits with 2 in
  // the test above, so the exact message and the empty stdout are what tell a refusal apart.
  const std::vector<Case> cases = {
      {{"dump", "--salvage", "--from", "0", t / "wal"},
       64,
       "vorlwal: dump: --salvage reads the whole directory: it takes no --from or --limit\n"
       "Try 'vorlwal dump --help' for more information.\n"},
      {{"dump", "--salvage", "--limit", "1", t / "wal"},
       64,
       "vorlwal: dump: --salvage reads the whole directory: it takes no --from or --limit\n"
       "Try 'vorlwal dump --help' for more information.\n"},
      {{"dump", "--salvage", t / "empty"}, 2, "vorlwal: no segment in " + t / "empty" + "\n"},
      {{"dump", "--salvage", seg},
       2,
       "vorlwal: dump --salvage: open " + seg + ": Not a directory\n"},
  };
  for (const auto& c : cases) {
    auto r = vorltest::Run(kVorlwal, c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
