#include "vorlwal/report.h"

#include <fmt/format.h>

#include <algorithm>

#include "vorlwal/status.h"
#include "wal/tail.h"

namespace vorlwal {

using json = nlohmann::ordered_json;

namespace {

template <typename T>
json orNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json errJson(const platform::Error& e) {
  return e ? json(std::string(e.message())) : json(nullptr);
}

std::string verdictText(const repairVerdict& v) {
  switch (v.action) {
    case repairAction::none:
      return fmt::format("vorlrepair would do nothing: {} ends cleanly", printable(v.segment));
    case repairAction::cut:
      return fmt::format(
          "vorlrepair would cut {} to {} bytes ({} fewer), with a backup in {}{}{}",
          printable(v.segment), v.keep, v.size - v.keep, printable(v.backup),
          v.earlierBackup.empty()
              ? ""
              : fmt::format(" (the file there moves to {})", printable(v.earlierBackup)),
          v.zeroTail ? fmt::format("; the cut bytes are {}", wal::zeroTailText(*v.zeroTail)) : "");
    case repairAction::refuse: break;
  }
  std::string s = fmt::format("vorlrepair would refuse: {}", printable(v.reason));
  for (size_t i = 1; i < v.lines.size(); ++i) s += "\n  " + printable(v.lines[i]);
  return s;
}

constexpr const char* chainBreakCause = "a segment missing in between, or one of the two replaced";

// On exit 2 for what the segments hold, the closing line: where, in name
// order, the log first goes wrong, and that cutting the last segment is no
// cure. Empty when the log reads whole, or only the repair of the last
// segment is refused (the verdict says why).
std::string damageText(const dirReport& r) {
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const segmentReport& seg = r.segments[i];
    const segmentScan& s = seg.scan;
    const bool last = i + 1 == r.segments.size();
    std::string where, what;
    if (seg.link && !seg.link->ok()) {
      where = fmt::format("{}, offset 0", printable(seg.path));
      what = fmt::format("its checksum record does not continue the segment before it ({})",
                         chainBreakCause);
    } else if (s.state == segState::damaged) {
      where = fmt::format("{}, offset {}", printable(seg.path), s.end);
      what = s.checksumBreak ? fmt::format("checksum record does not match the chain ({})", s.err)
                             : fmt::format("{}", s.err);
    } else if (s.state == segState::torn && !last) {
      where = fmt::format("{}, offset {}", printable(seg.path), s.end);
      what = "a torn frame, and later segments follow it";
    } else if (s.state == segState::unreadable) {
      where =
          s.size ? fmt::format("{}, offset {}", printable(seg.path), s.end) : printable(seg.path);
      return fmt::format(
          "the log cannot be read whole: first at {}: {}; check again once it can be read", where,
          s.err);
    } else {
      continue;
    }
    return fmt::format(
        "the log is damaged: first at {}: {}; a repair would not make it whole: restore the node "
        "from a replica or a snapshot",
        where, what);
  }
  return "";
}

}  // namespace

std::string describeEnd(const segmentScan& s) {
  const int64_t size = s.size.value_or(0);
  switch (s.state) {
    case segState::clean: return "clean";
    case segState::torn:
      if (!s.lastFrame) {
        return fmt::format("torn: no complete frame, keep 0 bytes, cut {}{}", size,
                           s.zeroTail ? " zero bytes" : "");
      }
      return fmt::format("torn: last complete frame at {}, keep {} bytes, cut {}{}", *s.lastFrame,
                         s.end, size - s.end, s.zeroTail ? " zero bytes" : "");
    case segState::damaged: {
      std::string values;
      if (s.crcMismatch) {
        values = fmt::format(" (stored {:08x}, chain {:08x})", s.crcMismatch->stored,
                             s.crcMismatch->expected);
      }
      if (s.checksumBreak) {
        return fmt::format("damaged at {}: checksum record does not match the chain ({}){}", s.end,
                           s.err, values);
      }
      return fmt::format("damaged at {}: {}{}", s.end, s.err, values);
    }
    case segState::unreadable:
      if (s.size) return fmt::format("unreadable at {}: {}", s.end, s.err);
      return fmt::format("unreadable: {}", s.err);
  }
  return "?";
}

json scanJson(const segmentScan& s) {
  const bool torn = s.state == segState::torn;
  const bool failed = s.state == segState::damaged || (s.state == segState::unreadable && s.size);
  return json{
      {"size", orNull(s.size)},
      {"state", stateName(s.state)},
      {"records", s.records},
      {"end", s.end},
      {"last_frame", orNull(s.lastFrame)},
      {"chain", s.chain},
      {"first_checksum", orNull(s.firstChecksum)},
      {"keep", torn ? json(s.end) : json(nullptr)},
      {"cut", torn ? json(s.size.value_or(0) - s.end) : json(nullptr)},
      {"zero_tail", orNull(s.zeroTail)},
      {"offset", failed ? json(s.end) : json(nullptr)},
      {"error", errJson(s.err)},
      {"checksum_record_mismatch", s.checksumBreak},
      {"mismatch", s.crcMismatch ? json{{"stored", s.crcMismatch->stored},
                                        {"expected", s.crcMismatch->expected}}
                                 : json(nullptr)},
  };
}

std::string checkText(const dirReport& r) {
  std::string out;
  if (r.listErr) {
    out += fmt::format("cannot list {}: {}\n", printable(r.dir), r.listErr);
  } else if (r.segments.empty()) {
    out += fmt::format("no segment in {}\n", printable(r.dir));
  }
  size_t wName = 0, wSize = 1, wRecords = 1;
  for (const auto& s : r.segments) {
    wName = std::max(wName, printable(s.name).size());
    wSize = std::max(wSize, s.scan.size ? fmt::formatted_size("{}", *s.scan.size) : 1);
    wRecords = std::max(wRecords, fmt::formatted_size("{}", s.scan.records));
  }
  for (const auto& s : r.segments) {
    std::string size = s.scan.size ? fmt::format("{}", *s.scan.size) : "-";
    out += fmt::format("{:<{}}  {:>{}} bytes  {:>{}} records  {}", printable(s.name), wName, size,
                       wSize, s.scan.records, wRecords, describeEnd(s.scan));
    if (s.link && !s.link->ok()) {
      out += fmt::format(
          "; chain break: begins with checksum {:08x}, previous segment ends at {:08x} ({})",
          s.link->stored, s.link->previous, chainBreakCause);
    }
    out += '\n';
  }
  for (const auto& name : r.ignored) out += fmt::format("not a segment: {}\n", printable(name));
  for (const auto& name : r.nonCanonical) {
    out += fmt::format("not a canonical segment name: {}\n", printable(name));
  }
  out += verdictText(r.repair) + '\n';
  if (r.status() == exitDamaged) {
    if (std::string d = damageText(r); !d.empty()) out += d + '\n';
  }
  return out;
}

json checkJson(const dirReport& r) {
  json segments = json::array();
  for (const auto& s : r.segments) {
    json j{{"name", s.name}, {"path", s.path}};
    j.update(scanJson(s.scan));
    j["link"] = s.link ? json{{"previous_chain", s.link->previous},
                              {"stored", s.link->stored},
                              {"ok", s.link->ok()}}
                       : json(nullptr);
    segments.push_back(std::move(j));
  }
  const repairVerdict& v = r.repair;
  const bool cut = v.action == repairAction::cut;
  json repair{
      {"action", actionName(v.action)},
      {"segment", v.segment.empty() ? json(nullptr) : json(v.segment)},
      {"keep", cut ? json(v.keep) : json(nullptr)},
      {"cut", cut ? json(v.size - v.keep) : json(nullptr)},
      {"backup", cut ? json(v.backup) : json(nullptr)},
      {"earlier_backup", cut && !v.earlierBackup.empty() ? json(v.earlierBackup) : json(nullptr)},
      {"reason", v.reason.empty() ? json(nullptr) : json(v.reason)},
      {"messages", v.lines},
      {"locked_by", orNull(v.lockedBy)},
      {"warnings", r.warnings},
  };
  return json{
      {"dir", r.dir},         {"error", errJson(r.listErr)},     {"segments", std::move(segments)},
      {"ignored", r.ignored}, {"non_canonical", r.nonCanonical}, {"repair", std::move(repair)},
      {"status", r.status()},
  };
}

std::string hexHead(std::span<const std::byte> b, size_t max) {
  std::string out;
  const size_t n = std::min(b.size(), max);
  out.reserve(2 * n + 3);
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(b[i]));
  if (b.size() > max) out += "...";
  return out;
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string jsonText(const json& j, int indent) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace vorlwal
