#include "vorlwal/metrics_file.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>
#include <span>

#include "recovery/classify.h"

namespace vorlwal {

namespace {

struct family {
  std::string_view name;
  std::string_view help;
};

// One family: its HELP and TYPE lines, then `samples`, each a label set
// (without the braces) and a value.
void put(std::string& out, const family& f,
         const std::vector<std::pair<std::string, std::string>>& samples) {
  if (samples.empty()) return;
  out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", f.name, f.help, f.name);
  for (const auto& [labels, value] : samples) {
    out += fmt::format("{}{{{}}} {}\n", f.name, labels, value);
  }
}

std::string label(std::string_view name, std::string_view value) {
  return fmt::format("{}=\"{}\"", name, labelValue(value));
}

// Where a scan stopped on bytes it could not take: the offset of the
// frame there, when the file was measured.
std::optional<int64_t> failedAt(const wal::segmentScan& s) {
  if (s.state == wal::segmentState::damaged) return s.end;
  if (s.state == wal::segmentState::unreadable && s.size) return s.end;
  return std::nullopt;
}

}  // namespace

std::string labelValue(std::string_view v) {
  // The same replacement of bytes that are not UTF-8 as the JSON of check,
  // so that both name the directory alike.
  const std::string utf8 =
      nlohmann::json::parse(nlohmann::json(std::string(v))
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          .get<std::string>();
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string metricsText(const dirReport& r, const checkTiming& t) {
  const std::string dir = label("dir", r.dir);
  int64_t bytes = 0, records = 0;
  for (const auto& s : r.segments) {
    bytes += s.scan.size.value_or(0);
    records += s.scan.records;
  }
  // The log without a stray name that sorts last, as the damage is judged.
  size_t logSize = r.segments.size();
  if (r.plan.why == wal::refusal::nonCanonical && logSize > 0) --logSize;
  std::vector<std::pair<std::string, std::string>> torn, damage;
  if (logSize > 0) {
    const wal::segmentCheck& last = r.segments[logSize - 1];
    if (last.scan.state == wal::segmentState::torn) {
      torn.emplace_back(dir + "," + label("segment", last.name), fmt::format("{}", last.scan.end));
    }
    if (r.damage) {
      damage.emplace_back(dir + "," + label("segment", r.segments[r.damage->index].name),
                          fmt::format("{}", r.damage->offset));
    } else if (auto at = failedAt(last.scan)) {
      damage.emplace_back(dir + "," + label("segment", last.name), fmt::format("{}", *at));
    }
  }

  std::string out;
  put(out,
      {"vorlwal_check_status",
       "The outcome of the check, as vorlwal check exits: 0 nothing to repair, 1 a torn tail "
       "that vorlrepair will cut, 2 the log's bytes are damaged, 3 something outside them blocks "
       "the repair. The reason label is the stable reason code."},
      {{dir + "," + label("reason", r.reason()), fmt::format("{}", r.status())}});
  put(out, {"vorlwal_check_segments", "Files in the directory that have segment names."},
      {{dir, fmt::format("{}", r.segments.size())}});
  put(out, {"vorlwal_check_size_bytes", "Bytes of all segments, as measured by the check."},
      {{dir, fmt::format("{}", bytes)}});
  put(out,
      {"vorlwal_check_records",
       "Complete frames in all segments, up to where the reading of each one ended."},
      {{dir, fmt::format("{}", records)}});
  put(out,
      {"vorlwal_check_torn_offset_bytes",
       "Where the torn frame at the end of the last segment begins: the bytes that a cut keeps. "
       "Absent when the last segment does not end torn."},
      torn);
  put(out,
      {"vorlwal_check_damage_offset_bytes",
       "Where the log first goes wrong in a way that a cut does not mend: the segment and the "
       "offset in it. Absent when there is no such place, or it has no offset."},
      damage);
  put(out, {"vorlwal_check_duration_seconds", "How long the check took."},
      {{dir, fmt::format("{:.6f}", t.seconds)}});
  put(out,
      {"vorlwal_check_timestamp_seconds",
       "When the check ended, in seconds since the Unix epoch. A value that stops moving means "
       "that the checks stopped."},
      {{dir, fmt::format("{:.3f}", t.timestamp)}});
  return out;
}

splitPath splitFilePath(const std::string& path) {
  const size_t slash = path.rfind('/');
  splitPath p;
  if (slash == std::string::npos) {
    p.dir = ".";
    p.entry = path;
  } else {
    p.dir = slash == 0 ? "/" : path.substr(0, slash);
    p.entry = path.substr(slash + 1);
  }
  if (p.entry == "." || p.entry == "..") p.entry.clear();
  return p;
}

platform::Error writeMetricsFile(const std::string& path, std::string_view text,
                                 platform::FileSystem& fs) {
  const splitPath where = splitFilePath(path);
  if (where.entry.empty()) return platform::Error::New(path + " does not name a file");
  auto d = fs.OpenDir(where.dir);
  if (!d) return d.error();
  platform::Dir& dir = **d;
  // Without a name until it is complete: a crash before the link leaves
  // nothing behind.
  auto created = dir.CreateUnnamed(0644, path);
  if (!created) return created.error();
  platform::WriteFile& f = **created;
  for (auto rest = std::as_bytes(std::span(text.data(), text.size())); !rest.empty();) {
    auto n = f.Write(rest);
    if (!n) return n.error();
    if (*n == 0) return platform::ErrShortWrite;
    rest = rest.subspan(*n);
  }
  if (platform::Error err = f.Sync()) return err;
  // A name that nothing is at: linking never replaces, so a link or file
  // planted at a name tried is left alone and the next name is tried.
  std::random_device rd;
  std::string temp;
  platform::Error err = platform::ErrExists;
  for (int tries = 0; tries < 16 && err == platform::ErrExists; ++tries) {
    temp = fmt::format("{}{:08x}{}", metricsTempPrefix, rd(), metricsTempSuffix);
    err = dir.Link(f, temp);
  }
  if (err) return err;
  if (platform::Error renamed = dir.RenameReplace(temp, where.entry)) {
    if (platform::Error removed = dir.Unlink(temp)) {
      return platform::Error::New(
          fmt::format("{}; {}/{} could not be removed ({})", renamed, where.dir, temp, removed));
    }
    return renamed;
  }
  if (platform::Error synced = dir.Sync()) {
    return platform::Error::New(
        fmt::format("{} was replaced, but the directory could not be flushed ({})", path, synced));
  }
  return {};
}

}  // namespace vorlwal
