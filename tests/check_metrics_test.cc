// End-to-end tests of `vorlwal check --metrics FILE`: the file is checked
// with promtool and read back with the Python client's parser for every
// outcome, against what `check --json` says of the same directory.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "tests/common.h"
#include "tests/run_tool.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"

namespace {

using namespace vorltest::e2e;

using nlohmann::json;

// The entries of a directory with their sizes, change times and bytes:
// what any write, create or rename there would change. With `self`, the
// directory's own change time too, which a name made and removed again
// moves.
std::string Listing(const std::string& dir, bool self = false) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == ".." || (n == "." && !self)) continue;
      names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    struct stat st {};
    const std::string p = fmt::format("{}/{}", dir, n);
    if (::lstat(p.c_str(), &st) != 0) continue;
    out += fmt::format("{} {:o} {} {}.{:09}", n, st.st_mode, st.st_size, st.st_ctim.tv_sec,
                       st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      const Bytes b = ReadFile(p);
      out += fmt::format(" {:x}", std::hash<std::string_view>{}(std::string_view(
                                      reinterpret_cast<const char*>(b.data()), b.size())));
    }
    out += '\n';
  }
  return out;
}

// The families of an exposition file as the Python client's parser reads
// them: [{name, type, help, samples: [{name, labels, value}]}].
json Parsed(const std::string& file) {
  auto r = vorltest::Run(
      "/usr/bin/python3",
      {"-c",
       "import json, sys\n"
       "from prometheus_client.parser import text_string_to_metric_families\n"
       "out = []\n"
       "for f in text_string_to_metric_families(open(sys.argv[1], encoding='utf-8').read()):\n"
       "    out.append({'name': f.name, 'type': f.type, 'help': f.documentation,\n"
       "                'samples': [{'name': s.name, 'labels': s.labels, 'value': s.value}\n"
       "                            for s in f.samples]})\n"
       "print(json.dumps(out))\n",
       file});
  if (r.status != 0) {
    ADD_FAILURE() << "the parser failed: " << r.err;
    return json::array();
  }
  return json::parse(r.out);
}

// promtool's verdict on the file: exit status and what it printed.
vorltest::RunResult Promtool(const std::string& file) {
  return vorltest::Run("/bin/sh", {"-c", "exec promtool check metrics < \"$1\"", "sh", file});
}

// The one sample of family `name` (the test fails when there is not
// exactly one), or nullopt when the family is absent.
std::optional<json> Sample(const json& families, const std::string& name) {
  for (const auto& f : families) {
    if (f["name"] != name) continue;
    EXPECT_EQ(f["samples"].size(), 1u) << name;
    if (f["samples"].empty()) return std::nullopt;
    return f["samples"][0];
  }
  return std::nullopt;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(CheckMetrics, EveryOutcomeParsesBackAsCheckSaysIt) {
  struct Where {
    std::string segment;
    int64_t offset;
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> setup;  // fills the WAL directory
    int status;
    std::string reason;
    std::optional<Where> torn;    // the torn frame at the end of the log
    std::optional<Where> damage;  // where the log first goes wrong
    std::string lock = {};        // a segment the test holds a flock on meanwhile
    std::string dirName = "wal";  // the WAL directory's name
  };
  auto gen = [](const std::vector<std::string>& args) {
    return [args](const std::string& d) {
      auto all = args;
      all.push_back(d);
      auto r = vorltest::Run(kGen, all);
      ASSERT_EQ(r.status, 0) << r.err;
    };
  };
  const Bytes ab = Cat({FrameA(), FrameB()});
  const Bytes tornAB = Cat({FrameA(), Cut(FrameB(), 10)});
  // clang-format off
  const std::vector<Case> cases = {
      {"clean, three segments", gen({"--segments", "3", "--records", "40"}), 0, "clean", {}, {}},
      {"torn last segment", Both(Seg(kSeg, ab), Seg(kSeg1, Cat({Chk(kChainAB), Cut(FrameA(), 5)}))),
       1, "torn-tail", Where{kSeg1, 16}, {}},
      {"damaged last segment", Both(Seg(kSeg, ab), Seg(kSeg1, Cat({Chk(kChainAB), FrameB(), Hex("01")}))),
       2, "damaged", {}, Where{kSeg1, 16}},
      {"damaged earlier segment, torn last one",
       Both(Seg(kSeg, FrameB()), Seg(kSeg1, Cat({Chk(kChainAB), Hex("01 02")}))),
       2, "earlier-damaged", Where{kSeg1, 16}, Where{kSeg, 0}},
      {"chain break", Both(Seg(kSeg, ab), Seg(kSeg1, Cat({Chk(0x12345678), Next(0x12345678, Hex("63"))}))),
       2, "chain-break", {}, Where{kSeg1, 0}},
      {"no segment", Seg("notes.txt", Hex("41")), 3, "no-segment", {}, {}},
      {"torn, and held by the running store", Seg(kSeg, tornAB), 0, "in-use-running", Where{kSeg, 19}, {},
       kSeg},
      {"a stray name sorts last", Both(Seg(kSeg, tornAB), Seg("1-0.wal", ab)),
       3, "stray-name", Where{kSeg, 19}, {}},
      {"a directory name with every character the format escapes, and one that is not UTF-8",
       Seg(kSeg, ab), 0, "clean", {}, {}, "", "w\"a\\l\nd\tir\xff"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string dir = t / c.dirName;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((t / "textfile").c_str(), 0755), 0);
    c.setup(dir);
    int lockFd = -1;
    if (!c.lock.empty()) {
      lockFd = ::open((dir + "/" + c.lock).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    }
    const std::string file = t / "textfile/vorlwal.prom";
    const std::string walBefore = Listing(dir, true);

    auto jr = vorltest::Run(kVorlwal, {"check", "--json", dir});
    const json j = json::parse(jr.out);
    const double before = Now();
    auto mr = vorltest::Run(kVorlwal, {"check", "--metrics", file, dir});
    const double after = Now();
    EXPECT_EQ(mr.status, c.status) << mr.err;
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["reason_code"], c.reason);
    // The check says what it says without --metrics, and writes nothing in
    // the WAL directory; beside FILE nothing is left but FILE.
    EXPECT_EQ(mr.out, vorltest::Run(kVorlwal, {"check", dir}).out);
    if (lockFd >= 0) ::close(lockFd);
    EXPECT_EQ(Listing(dir, true), walBefore);
    EXPECT_EQ(EntriesOrThrow(t / "textfile"), std::vector<std::string>{"vorlwal.prom"});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    auto pr = Promtool(file);
    EXPECT_EQ(pr.status, 0) << pr.out << pr.err;
    EXPECT_EQ(pr.out + pr.err, "");

    const json families = Parsed(file);
    std::vector<std::string> names;
    for (const auto& f : families) {
      names.push_back(f["name"]);
      EXPECT_EQ(f["type"], "gauge") << f["name"];
      EXPECT_FALSE(f["help"].get<std::string>().empty()) << f["name"];
      for (const auto& s : f["samples"]) {
        // Every sample names the directory as check --json does.
        EXPECT_EQ(s["labels"]["dir"], j["dir"]) << s["name"];
      }
    }
    std::vector<std::string> want = {"vorlwal_check_status", "vorlwal_check_segments",
                                     "vorlwal_check_size_bytes", "vorlwal_check_records"};
    if (c.torn) want.emplace_back("vorlwal_check_torn_offset_bytes");
    if (c.damage) want.emplace_back("vorlwal_check_damage_offset_bytes");
    want.emplace_back("vorlwal_check_duration_seconds");
    want.emplace_back("vorlwal_check_timestamp_seconds");
    EXPECT_EQ(names, want);

    auto status = Sample(families, "vorlwal_check_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["value"], c.status);
    EXPECT_EQ((*status)["labels"]["reason"], c.reason);
    int64_t bytes = 0, records = 0;
    for (const auto& s : j["segments"]) {
      bytes += s["size"].is_null() ? 0 : s["size"].get<int64_t>();
      records += s["records"].get<int64_t>();
    }
    EXPECT_EQ((*Sample(families, "vorlwal_check_segments"))["value"], j["segments"].size());
    EXPECT_EQ((*Sample(families, "vorlwal_check_size_bytes"))["value"], bytes);
    EXPECT_EQ((*Sample(families, "vorlwal_check_records"))["value"], records);
    for (const auto& [name, where] : {std::pair{"vorlwal_check_torn_offset_bytes", c.torn},
                                      std::pair{"vorlwal_check_damage_offset_bytes", c.damage}}) {
      auto s = Sample(families, name);
      ASSERT_EQ(s.has_value(), where.has_value()) << name;
      if (!s) continue;
      EXPECT_EQ((*s)["labels"]["segment"], where->segment) << name;
      EXPECT_EQ((*s)["value"], where->offset) << name;
    }
    // The clock readings of the run, within the run.
    const double took = (*Sample(families, "vorlwal_check_duration_seconds"))["value"];
    const double at = (*Sample(families, "vorlwal_check_timestamp_seconds"))["value"];
    EXPECT_GE(took, 0);
    EXPECT_LE(took, after - before);
    EXPECT_GE(at, std::floor(before * 1000) / 1000);
    EXPECT_LE(at, after);
  }
}

TEST(CheckMetrics, TheFileIsReplacedWholeOrNotAtAll) {
  TempDir t;
  const std::string dir = t / "wal";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  WriteFile(dir + "/" + kSeg, Cat({FrameA(), FrameB()}));
  ASSERT_EQ(::mkdir((t / "out").c_str(), 0755), 0);

  // A symbolic link at FILE is replaced by the file; what it points to is
  // left alone.
  WriteFile(t / "target", Hex("41"));
  ASSERT_EQ(::symlink((t / "target").c_str(), (t / "out/m.prom").c_str()), 0);
  auto r = vorltest::Run(kVorlwal, {"check", "--metrics", t / "out/m.prom", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(t / "target"), Hex("41"));
  struct stat st {};
  ASSERT_EQ(::lstat((t / "out/m.prom").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // FILE cannot be written: exit 73, the check's lines still on standard
  // output, FILE's old content kept and nothing left beside it.
  struct Case {
    const char* what;
    std::string file;
    std::function<void()> setup;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a directory at FILE", t / "out/m.prom",
       [&] {
         ASSERT_EQ(::unlink((t / "out/m.prom").c_str()), 0);
         ASSERT_EQ(::mkdir((t / "out/m.prom").c_str(), 0755), 0);
       },
       "Is a directory"},
      {"no such directory", t / "none/m.prom", [] {}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    const std::string listing = Listing(t / "out");
    auto fr = vorltest::Run(kVorlwal, {"check", "--metrics", c.file, dir});
    EXPECT_EQ(fr.status, 73);
    EXPECT_EQ(fr.out, vorltest::Run(kVorlwal, {"check", dir}).out);
    EXPECT_TRUE(fr.err.starts_with("vorlwal: cannot write the metrics file " + c.file + ": "))
        << fr.err;
    EXPECT_NE(fr.err.find(c.says), std::string::npos) << fr.err;
    EXPECT_EQ(Listing(t / "out"), listing);
  }

  // FILE in the WAL directory itself, by any name: a usage error before
  // anything is read or written.
  ASSERT_EQ(::symlink(dir.c_str(), (t / "alias").c_str()), 0);
  for (const std::string& file :
       {dir + "/m.prom", t / "alias/m.prom", fmt::format("{}/./{}", dir, kSeg)}) {
    SCOPED_TRACE(file);
    const std::string listing = Listing(dir, true);
    auto ur = vorltest::Run(kVorlwal, {"check", "--metrics", file, dir});
    EXPECT_EQ(ur.status, 64);
    EXPECT_EQ(ur.out, "");
    EXPECT_NE(ur.err.find("the file would be in the WAL directory"), std::string::npos) << ur.err;
    EXPECT_EQ(Listing(dir, true), listing);
  }
}

// The alerting rules that README shows are valid rules, and fire as it
// says: on a status that is not 0, and on checks that stopped.
TEST(CheckMetrics, TheAlertsInTheReadmeFire) {
  std::ifstream in(VORL_README);
  ASSERT_TRUE(in) << VORL_README;
  std::string rules, line;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (!inBlock && line == "```yaml") {
      std::string first;
      std::getline(in, first);
      if (first != "groups:") continue;
      inBlock = true;
      rules = first + "\n";
    } else if (inBlock) {
      if (line == "```") break;
      rules += line + "\n";
    }
  }
  ASSERT_FALSE(rules.empty()) << "no alerting rules in README";
  TempDir t;
  WriteFile(t / "rules.yml",
            Bytes(reinterpret_cast<const std::byte*>(rules.data()),
                  reinterpret_cast<const std::byte*>(rules.data() + rules.size())));
  const std::string test = R"(rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'vorlwal_check_status{dir="/wal",reason="torn-tail",instance="a"}'
        values: '1x30'
      - series: 'vorlwal_check_status{dir="/wal",reason="clean",instance="b"}'
        values: '0x30'
      - series: 'vorlwal_check_timestamp_seconds{dir="/wal",instance="a"}'
        values: '0+60x30'
      - series: 'vorlwal_check_timestamp_seconds{dir="/wal",instance="b"}'
        values: '0x30'
    alert_rule_test:
      - eval_time: 5m
        alertname: WalNotClean
        exp_alerts: []
      - eval_time: 15m
        alertname: WalNotClean
        exp_alerts:
          - exp_labels: {severity: page, dir: /wal, reason: torn-tail, instance: a}
            exp_annotations:
              summary: "WAL /wal on a: torn-tail"
              description: "vorlwal check exits 1: 1 a torn tail that the next start repairs, 2 damaged (restore the node from a replica or a snapshot), 3 blocked (the check's last line says why)."
      - eval_time: 14m
        alertname: WalCheckStale
        exp_alerts: []
      - eval_time: 16m
        alertname: WalCheckStale
        exp_alerts:
          - exp_labels: {severity: ticket, dir: /wal, instance: b}
            exp_annotations:
              summary: "No WAL check of /wal on b for 15 minutes"
)";
  WriteFile(t / "rules_test.yml",
            Bytes(reinterpret_cast<const std::byte*>(test.data()),
                  reinterpret_cast<const std::byte*>(test.data() + test.size())));
  auto check = vorltest::Run("/usr/bin/promtool", {"check", "rules", t / "rules.yml"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  auto run = vorltest::Run(
      "/bin/sh", {"-c", "cd \"$1\" && exec promtool test rules rules_test.yml", "sh", t.path()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
