#include "vorlwal/app.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/panic.h"
#include "vorlwal/dump.h"
#include "vorlwal/inspect.h"
#include "vorlwal/report.h"
#include "vorlwal/status.h"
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

int runCommands(int argc, const char* const* argv) {
  CLI::App app{
      "Looks at a WAL directory, and at what vorlrepair would do to it, without "
      "changing anything.",
      "vorlwal"};
  app.set_version_flag("--version", "vorlwal " VORLWAL_VERSION);
  app.require_subcommand(1);

  CLI::App* check = app.add_subcommand(
      "check", "Reads every segment of DIR and tells what vorlrepair DIR would do.");
  std::string dir;
  bool checkJsonOut = false;
  check->add_option("DIR", dir, "the WAL directory")->required();
  check->add_flag("--json", checkJsonOut, "one JSON document instead of lines");

  CLI::App* dumpCmd =
      app.add_subcommand("dump", "Prints every frame of one segment file and how the file ends.");
  std::string file, from = "0", limit;
  bool dumpJsonOut = false;
  dumpCmd->add_option("FILE", file, "the segment file")->required();
  dumpCmd->add_option("--from", from, "print from the frame at this byte offset")
      ->check(number)
      ->type_name("OFFSET");
  dumpCmd->add_option("--limit", limit, "print at most N frames")->check(number)->type_name("N");
  dumpCmd->add_flag("--json", dumpJsonOut, "one JSON document instead of lines");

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
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version print on standard output and succeed.
    if (e.get_exit_code() == 0) return app.exit(e);
    return usage(unexpected().value_or(e.what()));
  }
  if (auto what = unexpected()) return usage(*what);

  if (check->parsed()) {
    dirReport r = inspectDir(dir);
    std::fputs(checkDiagnostics(r).c_str(), stderr);
    if (checkJsonOut) {
      std::fputs((jsonText(checkJson(r), 2) + '\n').c_str(), stdout);
    } else {
      std::fputs(checkText(r).c_str(), stdout);
    }
    return r.status();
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
