/*
 * Converts severity levels to and from text and keeps the process-wide map of repositories and
 * their package loggers. Loggers are made on first request under the state's mutex; later calls
 * find them again or store a new level in them. A level configuration is handled in two steps,
 * parsed into a map without touching a logger and then applied. The mutex is not recursive, so
 * functions that take it call only helpers that do not.
 */
#include "scriv/logmap.h"

#include <fmt/format.h>

#include <array>

#include "platform/panic.h"
#include "scriv/pkg_logger.h"

namespace scriv {
namespace {

struct LevelText {
  std::string_view name;
  std::string_view letter;
};

// Indexed by value + 1.
constexpr std::array<LevelText, 7> kLevelTexts{{
    {"CRITICAL", "C"},
    {"ERROR", "E"},
    {"WARNING", "W"},
    {"NOTICE", "N"},
    {"INFO", "I"},
    {"DEBUG", "D"},
    {"TRACE", "T"},
}};

// Shifts the value by one so that CRITICAL (-1) uses slot 0 and TRACE (5) slot 6. The range test
// is done on the signed int: -2 becomes -1 and is caught before the cast could turn it into a huge
// index.
const LevelText& levelText(LogLevel l) {
  int i = l.value() + 1;
  if (i < 0 || i >= static_cast<int>(kLevelTexts.size())) {
    throw platform::Panic("Unhandled loglevel");
  }
  return kLevelTexts[static_cast<size_t>(i)];
}

// Splits s at every sep, keeping empty parts: "" is one empty part.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    // Pushing before the end test keeps the last part: "a," gives "a" and then "". The parts are
    // views into the caller's text.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string_view LogLevel::String() const { return levelText(*this).name; }

std::string_view LogLevel::Char() const { return levelText(*this).letter; }

platform::Error LogLevel::Set(std::string_view s) {
  auto [l, err] = ParseLevel(s);
  // ParseLevel returns CRITICAL with its error, so storing the level before this test would
  // silence nearly everything after a typo.
  if (err) return err;
  *this = l;
  return {};
}

std::pair<LogLevel, platform::Error> ParseLevel(std::string_view s) {
  // CRITICAL has no digit: its value, -1, is not accepted as a name.
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"CRITICAL", CRITICAL}, {"C", CRITICAL},                  //
      {"ERROR", ERROR},       {"E", ERROR},    {"0", ERROR},    //
      {"WARNING", WARNING},   {"W", WARNING},  {"1", WARNING},  //
      {"NOTICE", NOTICE},     {"N", NOTICE},   {"2", NOTICE},   //
      {"INFO", INFO},         {"I", INFO},     {"3", INFO},     //
      {"DEBUG", DEBUG},       {"D", DEBUG},    {"4", DEBUG},    //
      {"TRACE", TRACE},       {"T", TRACE},    {"5", TRACE},
  };
  for (const auto& [name, level] : kNames) {
    if (name == s) return {level, platform::Error{}};
  }
  return {CRITICAL, platform::Error::New(fmt::format("couldn't parse log level {}", s))};
}

// Defined here because destroying the map's unique_ptrs needs the complete PackageLogger, which
// the header only forward-declares.
RepoLogger::~RepoLogger() = default;

void RepoLogger::SetRepoLogLevel(LogLevel l) {
  std::lock_guard lock(logger().mu);
  setRepoLogLevelInternal(l);
}

void RepoLogger::setRepoLogLevelInternal(LogLevel l) {
  for (auto& [name, pl] : loggers_) pl->level.store(l.value(), std::memory_order_relaxed);
}

platform::Result<LevelConfig> RepoLogger::ParseLogLevelConfig(std::string_view conf) const {
  LevelConfig cfg;
  for (std::string_view item : splitAll(conf, ',')) {
    std::vector<std::string_view> parts = splitAll(item, '=');
    // An empty conf is one empty item with one part, so it fails here; "a=b=c" fails with three
    // parts.
    if (parts.size() != 2) {
      return platform::Fail(
          platform::Error::New(fmt::format("oddly structured `pkg=level` option: {}", item)));
    }
    auto [l, err] = ParseLevel(parts[1]);
    if (err) return platform::Fail(err);
    cfg.insert_or_assign(std::string(parts[0]), l);
  }
  return cfg;
}

void RepoLogger::SetLogLevel(const LevelConfig& m) {
  std::lock_guard lock(logger().mu);
  // "*" goes first so that a named entry wins over it whatever the map order.
  if (auto all = m.find("*"); all != m.end()) setRepoLogLevelInternal(all->second);
  for (const auto& [name, l] : m) {
    // Uses find, not operator[], which would insert a null logger for an unknown name.
    auto it = loggers_.find(name);
    if (it != loggers_.end()) it->second->level.store(l.value(), std::memory_order_relaxed);
  }
}

PackageLogger* RepoLogger::Find(std::string_view pkg) const {
  std::lock_guard lock(logger().mu);
  auto it = loggers_.find(std::string(pkg));
  return it == loggers_.end() ? nullptr : it->second.get();
}

size_t RepoLogger::Size() const {
  std::lock_guard lock(logger().mu);
  return loggers_.size();
}

PackageLogger* RepoLogger::getOrCreate(std::string_view pkg) {
  auto [it, inserted] = loggers_.try_emplace(std::string(pkg));
  if (inserted) it->second = std::make_unique<PackageLogger>(std::string(pkg), INFO);
  return it->second.get();
}

loggerStruct& logger() {
  static loggerStruct* const state = new loggerStruct();  // never freed: process-wide
  return *state;
}

void SetFormatter(std::unique_ptr<Formatter> f) {
  loggerStruct& st = logger();
  {
    std::lock_guard lock(st.mu);
    // Swapping keeps the old formatter's destructor from running under the lock, where one that
    // logs would deadlock.
    st.formatter.swap(f);
  }
  // f now holds the old formatter; it goes away outside the lock.
}

PackageLogger* NewPackageLogger(std::string_view repo, std::string_view pkg) {
  loggerStruct& st = logger();
  std::lock_guard lock(st.mu);
  if (!st.repoMap) st.repoMap.emplace();
  // Map nodes do not move on rehash, so a RepoLogger pointer given out earlier survives later
  // insertions.
  auto [it, inserted] = st.repoMap->try_emplace(std::string(repo));
  return it->second.getOrCreate(pkg);
}

RepoLogger* GetRepoLogger(std::string_view repo) {
  loggerStruct& st = logger();
  std::lock_guard lock(st.mu);
  if (!st.repoMap) return nullptr;
  auto it = st.repoMap->find(std::string(repo));
  return it == st.repoMap->end() ? nullptr : &it->second;
}

}  // namespace scriv
