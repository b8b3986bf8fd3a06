#include "vorlrepair/app.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/escape.h"
#include "platform/panic.h"
#include "platform/progress.h"
#include "recovery/outcome.h"
#include "recovery/repair.h"
#include "recovery/undo.h"
#include "scriv/pkg_logger.h"
#include "vorlrepair/stderr_formatter.h"
#include "wal/util.h"
#include "wal/wal.h"

namespace vorlrepair {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* versionLine =
    "vorlrepair " VORLREPAIR_VERSION "\nLicensed under the Apache License, Version 2.0.\n";

constexpr const char* helpText =
    "Usage: vorlrepair [-n | --dry-run] [--json] [--backup-dir DIR] [--] WALDIR\n"
    "       vorlrepair --undo [--json] [--backup-dir DIR] [--] WALDIR\n"
    "       vorlrepair -h | --help | --version\n"
    "\n"
    "Cuts the torn tail off the last segment of the write-ahead log in WALDIR, the\n"
    "incomplete frame that a crash in the middle of a write leaves, after saving\n"
    "a complete copy of the segment as <segment>.broken. Any other damage (a\n"
    "checksum mismatch, a malformed record) is reported and nothing is changed.\n"
    "\n"
    "Stop the store first, and run as the user that owns WALDIR. Look before you\n"
    "repair: 'vorlwal check WALDIR' tells what vorlrepair would do, without changing\n"
    "anything, and exits 1 when a cut of the last segment is all it takes.\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run     say what the repair would do and change nothing\n"
    "  --json            one JSON object on standard output (see vorlrepair(1));\n"
    "                    the text lines still go to standard error\n"
    "  --backup-dir DIR  write the backup into DIR instead of beside the segment\n"
    "                    (for --undo: take it from there)\n"
    "  --undo            write the bytes a repair cut back at the segment's end, if\n"
    "                    the segment is still exactly the first bytes of the newest\n"
    "                    backup and nobody else could have written that backup\n"
    "  -q, --quiet       no progress line on a terminal during long work\n"
    "  --                end of options: WALDIR may then start with '-'\n"
    "\n"
    "Exit status:\n"
    "  0  the last segment ended cleanly, or its torn tail has been cut;\n"
    "     --undo: the backup is back\n"
    "  1  not repaired or not undone (a message on standard error says why), or\n"
    "     wrong usage\n"
    "  2  internal error, or standard output could not be written\n"
    "With -n, the statuses of 'vorlwal check': 0 nothing to repair, 1 a torn\n"
    "tail that the repair would cut, 2 the log's bytes are damaged, 3 something\n"
    "outside the bytes blocks the repair; 70 internal error, 74 standard output\n"
    "could not be written (wrong usage is still 1).\n"
    "\n"
    "See vorlrepair(1) and vorlwal(1).\n";

constexpr int exitDryRunSoftware = 70;
constexpr int exitDryRunIOErr = 74;

// Writes `text` to standard output; false when it could not be written.
bool writeOut(const std::string& text) {
  errno = 0;
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (errno != 0) {
      std::fprintf(stderr, "vorlrepair: error writing standard output: %s\n", std::strerror(errno));
    } else {
      std::fputs("vorlrepair: error writing standard output\n", stderr);
    }
    return false;
  }
  return true;
}

struct options {
  bool help = false;
  bool version = false;
  bool dryRun = false;
  bool json = false;
  bool undo = false;
  bool quiet = false;
  int64_t progressAfterMs = 2000;
  std::optional<std::string> backupDir;
  std::vector<std::string> dirs;
};

// A usage error, with the line that names it; empty for a wrong count of
// directories, which has the usage line of its own.
struct usageError {
  std::string line;
};

// The command line, in the order given: options up to "--" or the end,
// every other word a directory. "-" alone is a word, not an option.
std::optional<usageError> parse(int argc, const char* const* argv, options& o) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      o.dirs.emplace_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "-n" || a == "--dry-run") {
      o.dryRun = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--undo") {
      o.undo = true;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a.starts_with("--progress-after=")) {
      // For the tests only, and so not in the help: how long the work runs
      // before the progress line shows, in milliseconds.
      const std::string_view v = a.substr(a.find('=') + 1);
      int64_t ms = -1;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || ms < 0) {
        return usageError{"--progress-after needs a number of milliseconds"};
      }
      o.progressAfterMs = ms;
    } else if (a == "--backup-dir" || a.starts_with("--backup-dir=")) {
      std::string value;
      if (a == "--backup-dir") {
        if (i + 1 == argc) return usageError{"--backup-dir needs a directory"};
        value = argv[++i];
      } else {
        value = std::string(a.substr(a.find('=') + 1));
      }
      if (o.backupDir) return usageError{"--backup-dir is given twice"};
      if (value.empty()) return usageError{"--backup-dir needs a directory, not the empty string"};
      o.backupDir = std::move(value);
    } else {
      const std::string word = platform::escapeForTerminal(a);
      return usageError{fmt::format(
          "unknown option \"{}\" (a directory of that name is given as ./{} or after --)", word,
          word)};
    }
  }
  if (o.undo && o.dryRun) return usageError{"--undo and --dry-run cannot be combined"};
  return std::nullopt;
}

// Every usage error begins with the usage line, which scripts look for,
// then names what was wrong.
int usage(const usageError& e) {
  std::fputs(usageLine, stderr);
  std::fprintf(stderr, "vorlrepair: %s. Try 'vorlrepair --help'.\n", e.line.c_str());
  return 1;
}

int wrongCount(size_t n) {
  std::fputs(usageLine, stderr);
  std::fprintf(stderr, "vorlrepair: %s. Try 'vorlrepair --help'.\n",
               n == 0 ? "no directory given" : "more than one directory given");
  return 1;
}

// One log record as the text line shows it.
struct textLine {
  std::string level;
  std::string package;
  std::string message;
};

// Writes every record to standard error as the front end always does, and
// keeps a copy of each line for the JSON outcome.
class collectingFormatter final : public scriv::Formatter {
 public:
  explicit collectingFormatter(std::vector<textLine>& lines) : lines_(lines) {}
  void Flush() override { err_.Flush(); }
  void Format(std::string_view pkg, scriv::LogLevel level, int depth,
              const scriv::Entries& entries) override {
    platform::progress::interrupt();
    err_.Format(pkg, level, depth, entries);
    lines_.push_back(textLine{std::string(level.String()), std::string(pkg),
                              platform::escapeForTerminal(scriv::JoinedText(entries))});
  }

 private:
  stderrFormatter err_;
  std::vector<textLine>& lines_;
};

// The formatter is removed before the lines it writes to go.
struct formatterScope {
  explicit formatterScope(std::vector<textLine>& lines) {
    scriv::SetFormatter(std::make_unique<collectingFormatter>(lines));
  }
  ~formatterScope() { scriv::SetFormatter(nullptr); }
  formatterScope(const formatterScope&) = delete;
  formatterScope& operator=(const formatterScope&) = delete;
};

json orNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// Every WARNING line's message: the plan's own and those of the listing.
json warningsJson(const std::vector<textLine>& lines) {
  json out = json::array();
  for (const auto& l : lines) {
    if (l.level == "WARNING") out.push_back(l.message);
  }
  return out;
}

json linesJson(const std::vector<textLine>& lines) {
  json out = json::array();
  for (const auto& l : lines) {
    out.push_back({{"level", l.level}, {"package", l.package}, {"message", l.message}});
  }
  return out;
}

// The fields that every outcome object has, in the documented order.
json head(std::string_view command, bool dryRun, std::string_view outcome, std::string_view reason,
          int status, const std::string& dir, const std::optional<std::string>& backupDir) {
  json j;
  j["schema"] = 2;
  j["command"] = command;
  j["dry_run"] = dryRun;
  j["outcome"] = outcome;
  j["reason_code"] = reason;
  j["status"] = status;
  j["directory"] = dir;
  j["backup_dir"] = backupDir ? json(*backupDir) : json(nullptr);
  return j;
}

std::string repairOutcome(const wal::repairReport& r) {
  const wal::repairPlan& p = r.plan;
  if (r.dryRun) return std::string(wal::outcomeName(wal::outcomeOf(p, r.earlierDamage)));
  if (p.action == wal::verdict::refuse) return std::string(wal::outcomeName(wal::outcomeOf(p)));
  if (p.action == wal::verdict::clean) return "clean";
  return r.repaired ? "repaired" : "failed";
}

json repairJson(const wal::repairReport& r, int status, const options& o,
                const std::vector<textLine>& lines) {
  const wal::repairPlan& p = r.plan;
  // A dry run answers as the check does, so damage before the last
  // segment's end is its outcome; a repair reports what it did to the last
  // segment, and the WARNING lines tell of the rest.
  const std::string_view reason =
      r.dryRun ? wal::reasonCode(p, r.earlierDamage) : wal::reasonCode(p);
  json j = head(r.dryRun ? "dry-run" : "repair", r.dryRun, repairOutcome(r), reason, status, p.dir,
                o.backupDir);
  j["segment"] = orNull(p.segment);
  const bool scanned = p.action != wal::verdict::refuse;
  j["size"] = scanned ? json(p.size) : json(nullptr);
  j["records"] = scanned ? json(p.records) : json(nullptr);
  j["kept"] = scanned ? json(p.keep) : json(nullptr);
  j["cut"] = scanned ? json(p.size - p.keep) : json(nullptr);
  j["stop_offset"] = p.stopOffset ? json(*p.stopOffset) : json(nullptr);
  j["cut_made"] = r.cutMade;
  const bool cut = p.action == wal::verdict::cut;
  j["backup"] = cut ? orNull(p.backup) : json(nullptr);
  j["earlier_backup"] = !cut       ? json(nullptr)
                        : r.dryRun ? orNull(p.earlierBackup)
                                   : orNull(r.earlierMovedTo);
  j["holder_pid"] = p.holder ? json(*p.holder) : json(nullptr);
  j["warnings"] = warningsJson(lines);
  j["lines"] = linesJson(lines);
  return j;
}

std::string_view undoOutcome(const wal::undoReport& u) {
  if (u.done) return u.reason == wal::reasonNothingToUndo ? "clean" : "undone";
  return u.reason == wal::reasonUndoFailed ? "failed" : "refused";
}

json undoJson(const wal::undoReport& u, int status, const options& o,
              const std::vector<textLine>& lines) {
  json j = head("undo", false, undoOutcome(u), u.reason, status, u.dir, o.backupDir);
  j["segment"] = orNull(u.segment);
  j["size"] = u.segmentSize ? json(*u.segmentSize) : json(nullptr);
  j["backup"] = orNull(u.backup);
  j["backup_size"] = u.backupSize ? json(*u.backupSize) : json(nullptr);
  j["holder_pid"] = u.holder ? json(*u.holder) : json(nullptr);
  j["warnings"] = warningsJson(lines);
  j["lines"] = linesJson(lines);
  return j;
}

std::string jsonText(const json& j) {
  // Names come from the directory and need not be UTF-8; such bytes become
  // U+FFFD here, and the lines show them escaped.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The progress line of long work, on a terminal only, and never with a
// document meant for a program on standard output.
std::unique_ptr<platform::progress::meter> progressMeter(const options& o, int64_t total) {
  if (o.json || o.quiet || ::isatty(STDERR_FILENO) != 1) return nullptr;
  return std::make_unique<platform::progress::meter>(platform::progress::meterOptions{
      .total = total, .after = std::chrono::milliseconds(o.progressAfterMs)});
}

int runRepair(const options& o) {
  std::vector<textLine> lines;
  wal::repairOptions ro;
  ro.dryRun = o.dryRun;
  if (o.backupDir) ro.backupDir = *o.backupDir;
  wal::repairReport r;
  {
    formatterScope scope(lines);
    // Every segment is read once; the last one is also copied.
    const wal::segmentSizes sizes = wal::measureSegments(o.dirs.front());
    auto meter = progressMeter(o, sizes.all + (o.dryRun ? 0 : sizes.last));
    r = wal::Repair(o.dirs.front(), platform::PosixFileSystem(), ro);
  }
  const int status = o.dryRun ? static_cast<int>(wal::outcomeOf(r.plan, r.earlierDamage))
                     : r.ok() ? 0
                              : 1;
  if (o.json && !writeOut(jsonText(repairJson(r, status, o, lines)))) {
    return o.dryRun ? exitDryRunIOErr : 2;
  }
  return status;
}

int runUndo(const options& o) {
  std::vector<textLine> lines;
  wal::undoReport u;
  {
    formatterScope scope(lines);
    const wal::segmentSizes sizes = wal::measureSegments(o.dirs.front());
    int64_t backup = 0;
    if (!sizes.lastName.empty()) {
      struct stat st {};
      const std::string at =
          wal::segmentPath(o.backupDir.value_or(o.dirs.front()), sizes.lastName + ".broken");
      if (::lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode)) backup = st.st_size;
    }
    auto meter = progressMeter(o, backup);
    u = wal::Undo(o.dirs.front(), platform::PosixFileSystem(), o.backupDir.value_or(""));
  }
  const int status = u.done ? 0 : 1;
  if (o.json && !writeOut(jsonText(undoJson(u, status, o, lines)))) return 2;
  return status;
}

}  // namespace

int run(int argc, const char* const* argv) {
  bool dryRun = false;
  try {
    // Start-up runs in full before the arguments are looked at.
    wal::init();

    options o;
    if (auto err = parse(argc, argv, o)) return usage(*err);
    if (o.help) return writeOut(helpText) ? 0 : 1;
    if (o.version) return writeOut(versionLine) ? 0 : 1;
    if (o.dirs.size() != 1) return wrongCount(o.dirs.size());
    dryRun = o.dryRun;
    return o.undo ? runUndo(o) : runRepair(o);
  } catch (const platform::Panic& p) {
    std::fprintf(stderr, "panic: %s\n", p.value());
    return dryRun ? exitDryRunSoftware : 2;
  } catch (const std::bad_alloc&) {
    // Every change on disk is one system call made after its checks, so the
    // files are consistent wherever this ends the run.
    std::fputs("vorlrepair: out of memory\n", stderr);
    return dryRun ? exitDryRunSoftware : 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorlrepair: internal error: %s\n", e.what());
    return dryRun ? exitDryRunSoftware : 2;
  }
}

}  // namespace vorlrepair
