#include "vorlwal/app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/panic.h"
#include "platform/progress.h"
#include "recovery/outcome.h"
#include "recovery/undo.h"
#include "vorlwal/dump.h"
#include "vorlwal/inspect.h"
#include "vorlwal/metrics_file.h"
#include "vorlwal/report.h"
#include "vorlwal/status.h"
#include "wal/util.h"
#include "wal/wal.h"

namespace vorlwal {
namespace {

// A byte offset or a count: decimal, or hexadecimal after "0x". Leading
// zeros are plain decimal (the parser's own integers would read them as
// octal).
std::optional<int64_t> parseNumber(const std::string& s) {
  int base = 10;
  std::string_view digits = s;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size() || v < 0) {
    return std::nullopt;
  }
  return v;
}

const CLI::Validator number(
    [](std::string& s) {
      return parseNumber(s) ? std::string{} : "not a non-negative number: \"" + s + "\"";
    },
    "");

// Why FILE cannot take the metrics of a check of DIR, if it cannot: a
// name that is no file, or a file in DIR itself, which vorlwal never
// writes to (directories compared by identity, not by name).
std::optional<std::string> metricsPathProblem(const std::string& file, const std::string& dir) {
  const splitPath where = splitFilePath(file);
  if (where.entry.empty()) {
    return fmt::format("--metrics {}: not a file name", printable(file));
  }
  platform::FileSystem& fs = platform::PosixFileSystem();
  auto fileDir = fs.OpenReadOnlyDir(where.dir);
  auto walDir = fs.OpenReadOnlyDir(dir);
  if (!fileDir || !walDir) return std::nullopt;  // the check and the write say why
  auto a = (*fileDir)->Stat();
  auto b = (*walDir)->Stat();
  if (a && b && a->sameFile(*b)) {
    return fmt::format(
        "--metrics {}: the file would be in the WAL directory {}; give a path "
        "outside it",
        printable(file), printable(dir));
  }
  return std::nullopt;
}

int runCommands(int argc, const char* const* argv) {
  CLI::App app{
      "Looks at a WAL directory, and at what vorlrepair would do to it, without "
      "changing anything.",
      "vorlwal"};
  app.set_version_flag(
      "--version", "vorlwal " VORLWAL_VERSION "\nLicensed under the Apache License, Version 2.0.");
  app.require_subcommand(1);
  app.footer(
      "Exit status of check:\n"
      "  0   nothing to repair, or the store is running (not with --stopped)\n"
      "  1   a torn tail that 'vorlrepair DIR' will cut\n"
      "  2   the log's bytes are damaged: restore from a replica or a snapshot\n"
      "  3   something outside the log's bytes blocks the repair: fix it, run again\n"
      "  73  with --metrics: the metrics file could not be written\n"
      "Exit status of dump: 0 the file ends cleanly, 1 torn, 2 damaged.\n"
      "Both: 64 wrong usage, 70 internal error, 74 standard output could not be\n"
      "written. See vorlwal(1).");

  // Every word after "--" is an argument, never an option: the parser is
  // given the words before it, and the first one after fills DIR or FILE.
  std::vector<const char*> words(argv, argv + argc);
  std::vector<std::string> afterDashes;
  if (auto dd = std::find_if(words.begin() + std::min<ptrdiff_t>(argc, 2), words.end(),
                             [](const char* w) { return std::string_view(w) == "--"; });
      dd != words.end()) {
    afterDashes.assign(dd + 1, words.end());
    words.erase(dd, words.end());
  }

  CLI::App* check = app.add_subcommand(
      "check", "Reads every segment of DIR and tells what vorlrepair DIR would do.");
  std::string dir;
  bool checkJsonOut = false;
  std::string metricsPath;
  check->add_option("DIR", dir, "the WAL directory")->required(afterDashes.empty());
  check->add_flag("--json", checkJsonOut, "one JSON document instead of lines");
  std::string backupDir;
  check
      ->add_option("--backup-dir", backupDir,
                   "the --backup-dir the repair is or was given: check the backup's place "
                   "there, and look there for a backup to undo")
      ->check(CLI::Validator(
          [](std::string& s) {
            return s.empty() ? std::string("--backup-dir needs a directory, not the empty string")
                             : std::string{};
          },
          ""))
      ->type_name("DIR");
  check
      ->add_option("--metrics", metricsPath,
                   "also write the outcome to FILE for a node exporter's textfile collector")
      ->type_name("FILE");
  bool stopped = false;
  check->add_flag("--stopped", stopped,
                  "the store must be stopped: a running store blocks (exit 3) instead of "
                  "being healthy");
  bool quiet = false;
  check->add_flag("-q,--quiet", quiet, "no progress line on a terminal");
  // For the tests only, and so not in the help: how long the work runs
  // before the progress line shows, in milliseconds.
  std::string progressAfter = "2000";
  check->add_option("--progress-after", progressAfter)->check(number)->group("");

  CLI::App* dumpCmd =
      app.add_subcommand("dump", "Prints every frame of one segment file and how the file ends.");
  std::string file, from = "0", limit;
  bool dumpJsonOut = false, salvage = false;
  dumpCmd->add_option("FILE", file, "the segment file (with --salvage: the WAL directory)")
      ->required(afterDashes.empty());
  dumpCmd->add_option("--from", from, "print from the frame at this byte offset")
      ->check(number)
      ->type_name("OFFSET");
  dumpCmd->add_option("--limit", limit, "print at most N frames")->check(number)->type_name("N");
  dumpCmd->add_flag("--json", dumpJsonOut, "one JSON document instead of lines");
  dumpCmd->add_flag("--salvage", salvage,
                    "read every segment of the directory FILE on past damage, and show the "
                    "frames that still chain among themselves");

  // Unknown words are collected rather than thrown, so that the message
  // can name the first of them even when a required argument is missing too.
  check->allow_extras();
  dumpCmd->allow_extras();
  auto usage = [&](const std::string& what) {
    std::string help = "vorlwal --help";
    if (check->parsed()) help = "vorlwal check --help";
    if (dumpCmd->parsed()) help = "vorlwal dump --help";
    std::fputs(fmt::format("vorlwal: {}\nTry '{}' for more information.\n", what, help).c_str(),
               stderr);
    return exitUsage;
  };
  // The parser reports any first word that is not a subcommand as a missing
  // subcommand.
  if (argc < 2) return usage("a subcommand is required: check or dump");
  const std::string_view first = argv[1];
  if (first != "check" && first != "dump" && first != "-h" && first != "--help" &&
      first != "--version") {
    if (first.starts_with('-'))
      return usage(fmt::format("unknown option \"{}\"", printable(first)));
    return usage(fmt::format("unknown subcommand \"{}\": the subcommands are check and dump",
                             printable(first)));
  }
  // The first word that the subcommand did not take, if any.
  auto unexpected = [&]() -> std::optional<std::string> {
    for (const CLI::App* sub : {check, dumpCmd}) {
      if (!sub->parsed() || sub->remaining().empty()) continue;
      const std::string word = sub->remaining().front();
      if (word.starts_with('-')) {
        return fmt::format("{}: unknown option \"{}\"", sub->get_name(), printable(word));
      }
      return fmt::format("{}: unexpected argument \"{}\": {} takes one {}", sub->get_name(),
                         printable(word), sub->get_name(), sub == check ? "directory" : "file");
    }
    return std::nullopt;
  };

  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::ParseError& e) {
    // --help and --version print on standard output and succeed.
    if (e.get_exit_code() == 0) return app.exit(e);
    return usage(unexpected().value_or(e.what()));
  }
  if (auto what = unexpected()) return usage(*what);
  if (!afterDashes.empty()) {
    CLI::App* sub = check->parsed() ? check : dumpCmd;
    std::string& arg = check->parsed() ? dir : file;
    const std::string_view kind = check->parsed() ? "directory" : "file";
    if (!arg.empty() || afterDashes.size() > 1) {
      const std::string& extra = arg.empty() ? afterDashes[1] : afterDashes[0];
      return usage(fmt::format("{}: unexpected argument \"{}\": {} takes one {}", sub->get_name(),
                               printable(extra), sub->get_name(), kind));
    }
    arg = afterDashes.front();
  }

  if (check->parsed()) {
    if (!metricsPath.empty()) {
      if (auto why = metricsPathProblem(metricsPath, dir)) return usage("check: " + *why);
    }
    const auto started = std::chrono::steady_clock::now();
    dirReport r;
    {
      // Only on a terminal, and never beside a document meant for a program.
      std::optional<platform::progress::meter> meter;
      if (!checkJsonOut && !quiet && ::isatty(STDERR_FILENO) == 1) {
        meter.emplace(platform::progress::meterOptions{
            .total = wal::measureSegments(dir).all,
            .after = std::chrono::milliseconds(*parseNumber(progressAfter))});
      }
      r = inspectDir(dir, platform::PosixFileSystem(), 0, backupDir);
    }
    r.stopped = stopped;
    std::fputs(checkDiagnostics(r).c_str(), stderr);
    // After a repair, whether its backup could still be put back. Not
    // where the log is damaged: putting the cut bytes back mends nothing
    // there, and the one next step is the restore. Nor of a segment that a
    // run holds a lease on, which would be opened.
    std::optional<std::string> undo;
    if (r.outcome() != wal::outcome::damaged && r.plan.why != wal::refusal::busy) {
      undo = wal::undoPossible(dir, platform::PosixFileSystem(), backupDir);
    }
    const checkTiming timing{
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()};
    if (checkJsonOut) {
      nlohmann::ordered_json j = checkJson(r);
      j["undo"] = undo ? nlohmann::ordered_json(*undo) : nlohmann::ordered_json(nullptr);
      std::fputs((jsonText(j, 2) + '\n').c_str(), stdout);
    } else {
      std::string text = checkText(r);
      if (undo) {
        // Before the last line, which stays the verdict.
        const size_t last = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
        text.insert(last == std::string::npos ? 0 : last + 1, printable(*undo) + "\n");
      }
      std::fputs(text.c_str(), stdout);
    }
    if (!metricsPath.empty()) {
      if (platform::Error err = writeMetricsFile(metricsPath, metricsText(r, timing))) {
        std::fputs(printable(fmt::format("vorlwal: cannot write the metrics file {}: {}",
                                         metricsPath, err))
                       .c_str(),
                   stderr);
        std::fputc('\n', stderr);
        return exitCantCreate;
      }
    }
    return r.status();
  }
  if (salvage) {
    if (dumpCmd->count("--from") > 0 || dumpCmd->count("--limit") > 0) {
      return usage("dump: --salvage reads the whole directory: it takes no --from or --limit");
    }
    return dumpSalvage(file, dumpJsonOut, stdout, stderr);
  }
  dumpOptions opt;
  opt.from = *parseNumber(from);
  if (!limit.empty()) opt.limit = *parseNumber(limit);
  opt.json = dumpJsonOut;
  return dump(file, opt, stdout, stderr);
}

}  // namespace

int run(int argc, const char* const* argv) {
  try {
    // Start-up of the packages, as for vorlrepair. No log formatter is
    // installed: what the WAL side logs is dropped, and everything worth
    // saying is in the report.
    wal::init();
    int status = runCommands(argc, argv);
    // Every output goes through stdio without throwing, so that a failed
    // write, whenever it happened, shows here.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || std::ferror(stdout)) {
      if (!flushed && errno != 0) {
        std::fprintf(stderr, "vorlwal: error writing standard output: %s\n", std::strerror(errno));
      } else {
        std::fputs("vorlwal: error writing standard output\n", stderr);
      }
      return exitIOErr;
    }
    return status;
  } catch (const platform::Panic& p) {
    std::fprintf(stderr, "vorlwal: panic: %s\n", p.value());
    return exitSoftware;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorlwal: %s\n", e.what());
    return exitSoftware;
  }
}

}  // namespace vorlwal
