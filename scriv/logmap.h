// Severity levels and the process-wide repository of package loggers.
//
// The process-wide state (logger()) owns every RepoLogger and every
// PackageLogger and is never destroyed, so a PackageLogger* handed out by
// NewPackageLogger stays valid until the process ends; callers only borrow
// it. The state's one mutex guards the repository map, every RepoLogger,
// the formatter slot and every change of a logger's level. Level tests read
// the atomic level without it.
//
// No formatter is installed by this package; until someone calls
// SetFormatter, records that pass their level test are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/linelog.h"

namespace scriv {

class PackageLogger;

// One argument of a log record, and a record's list of them. The default
// text forms are those of platform::ValueText; JoinedText and LineText
// build the joined and the line text of a list.
using Value = platform::Value;
using Entries = std::vector<Value>;
using platform::JoinedText;
using platform::LineText;

// A severity threshold or a record's severity. Lower is more severe;
// CRITICAL is -1, below ERROR.
class LogLevel {
 public:
  constexpr LogLevel() = default;
  constexpr explicit LogLevel(int8_t v) : v_(v) {}

  constexpr int8_t value() const { return v_; }

  // "CRITICAL", "ERROR", ... and "C", "E", ...; panic with
  // "Unhandled loglevel" outside CRITICAL..TRACE.
  std::string_view String() const;
  std::string_view Char() const;

  // Parses s with ParseLevel and stores the level; on failure returns the
  // error and keeps the old value.
  platform::Error Set(std::string_view s);

  // NOLINTNEXTLINE(modernize-use-nullptr): false positive on a defaulted <=>.
  friend constexpr auto operator<=>(LogLevel, LogLevel) = default;

 private:
  int8_t v_ = 0;
};

inline constexpr LogLevel CRITICAL{-1};
inline constexpr LogLevel ERROR{0};
inline constexpr LogLevel WARNING{1};
inline constexpr LogLevel NOTICE{2};
inline constexpr LogLevel INFO{3};
inline constexpr LogLevel DEBUG{4};
inline constexpr LogLevel TRACE{5};

// Accepts exactly the level names ("INFO"), their letters ("I") and the
// digits "0".."5"; anything else gives CRITICAL and
// "couldn't parse log level <s>".
[[nodiscard]] std::pair<LogLevel, platform::Error> ParseLevel(std::string_view s);

// Renders records. Both operations run with the facility's lock held and
// must not call back into the facility.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void Flush() = 0;
  virtual void Format(std::string_view pkg, LogLevel level, int depth, const Entries& entries) = 0;
};

// Package name to threshold; the key "*" stands for every package.
using LevelConfig = std::unordered_map<std::string, LogLevel>;

// The package loggers of one repository, owned here and never removed.
class RepoLogger {
 public:
  RepoLogger() = default;
  RepoLogger(const RepoLogger&) = delete;
  RepoLogger& operator=(const RepoLogger&) = delete;
  ~RepoLogger();

  // Sets every package logger of the repository to l, under the lock.
  void SetRepoLogLevel(LogLevel l);
  // The same for a caller that already holds the facility's lock.
  void setRepoLogLevelInternal(LogLevel l);
  // Parses "pkg=level,pkg=level"; blanks are part of the names. Consults
  // nothing and changes nothing.
  [[nodiscard]] platform::Result<LevelConfig> ParseLogLevelConfig(std::string_view conf) const;
  // Applies "*" first, then every named entry whose package logger exists;
  // creates no package logger.
  void SetLogLevel(const LevelConfig& m);

  // The package logger filed under pkg, or nullptr. Takes the lock.
  PackageLogger* Find(std::string_view pkg) const;
  // The number of package loggers. Takes the lock.
  size_t Size() const;

  // Finds or creates pkg's logger; the caller holds the facility's lock.
  PackageLogger* getOrCreate(std::string_view pkg);

 private:
  std::unordered_map<std::string, std::unique_ptr<PackageLogger>> loggers_;
};

struct loggerStruct {
  // The facility's only lock.
  std::mutex mu;
  // Absent until first use.
  std::optional<std::unordered_map<std::string, RepoLogger>> repoMap;
  std::unique_ptr<Formatter> formatter;
};

// The process-wide state: created empty by the first call (init() makes
// that call before any package logger exists) and never destroyed.
loggerStruct& logger();

// Installs f in the formatter slot, under the lock; nullptr empties it.
void SetFormatter(std::unique_ptr<Formatter> f);

// The logger of (repo, pkg), created at INFO on first request. The same
// pair always gives the same object.
PackageLogger* NewPackageLogger(std::string_view repo, std::string_view pkg);

// How callers reach a repository to change its levels: its RepoLogger, or
// nullptr if no package logger was ever made under repo.
RepoLogger* GetRepoLogger(std::string_view repo);

}  // namespace scriv
