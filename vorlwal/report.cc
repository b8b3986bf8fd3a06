/*
 * Renders one directory report three ways: lines for standard output, diagnostics for standard
 * error, and a JSON document. checkText and checkJson walk the same segments and the same repair
 * plan, with describeEnd and scanJson as the per-scan halves that must agree on what a state
 * means. Text is collected raw and escaped once through printable just before its newline is
 * added. JSON values are stored unescaped, so jsonText has to be the step that turns the document
 * into output. No state is kept between calls.
 */
#include "vorlwal/report.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/escape.h"
#include "recovery/tail.h"
#include "vorlwal/status.h"

namespace vorlwal {

using json = nlohmann::ordered_json;
using wal::segmentState;

namespace {

// Keeps "absent" apart from zero or false: a last frame at offset 0 is written as 0, and null
// appears only when the optional is empty.
template <typename T>
json orNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json errJson(const platform::Error& e) {
  return e ? json(std::string(e.message())) : json(nullptr);
}

// The directory could not be opened or listed: the plan stopped before it
// knew of any segment.
bool listFailed(const wal::repairPlan& p) {
  // The reason is tested as well because a directory that lists fine but holds no segment also
  // gives a refusal with an empty segment list.
  return p.action == wal::verdict::refuse && p.segments.empty() && p.why != wal::refusal::noSegment;
}

// What vorlrepair would do, as lines: the first says it, the others are the
// repair's further messages.
std::vector<std::string> verdictLines(const wal::repairPlan& p) {
  switch (p.action) {
    case wal::verdict::clean:
      return {fmt::format("vorlrepair would do nothing: {} ends cleanly", p.segment)};
    case wal::verdict::cut:
      // With a size of 1000 and a keep of 960 this reads "to 960 bytes (40 fewer)". The last three
      // arguments are optional clauses, each an empty string when it does not apply, so the
      // sentence stays whole without them.
      return {fmt::format(
          "vorlrepair would cut {} to {} bytes ({} fewer), with a backup in {}{}{}{}", p.segment,
          p.keep, p.size - p.keep, p.backup,
          p.earlierBackup.empty() ? ""
                                  : fmt::format(" (the file there moves to {})", p.earlierBackup),
          p.zeroTail ? fmt::format("; the cut bytes are {}", wal::zeroTailText(*p.zeroTail)) : "",
          p.scan && !wal::tornDetail(*p.scan).empty() ? "; " + wal::tornDetail(*p.scan) : "")};
    case wal::verdict::refuse: break;
  }
  std::vector<std::string> lines;
  // The plan's first error gets the prefix and later ones are indented beneath it. A refusal
  // without errors yields no line at all.
  for (const auto& l : p.errors) {
    lines.push_back(lines.empty() ? "vorlrepair would refuse: " + l : "  " + l);
  }
  return lines;
}

// The closing lines when the segments are not one whole log before the
// last one's end: where, in name order, it first goes wrong, then on a
// line of its own that cutting the last segment is no cure.
std::vector<std::string> damageLines(const dirReport& r) {
  // Dereferenced without a test, so callers must check r.damage first, as checkText does. The
  // index must lie within r.segments.
  const wal::damageAt& d = *r.damage;
  const wal::segmentCheck& seg = r.segments[d.index];
  // An unreadable segment is worded apart from damage: the advice is to check again, not to
  // restore. The offset is named only if the segment's size is known.
  if (d.unreadable) {
    const std::string where =
        seg.scan.size ? fmt::format("{}, offset {}", seg.path, d.offset) : seg.path;
    return {fmt::format("the log cannot be read whole: first at {}: {}", where, d.what),
            "check again once it can be read"};
  }
  return {fmt::format("the log is damaged: first at {}, offset {}: {}", seg.path, d.offset, d.what),
          "a repair would not make it whole: restore the node from a replica or a snapshot"};
}

}  // namespace

std::string runningNotice(const wal::repairPlan& p) {
  return fmt::format("in use by {}: the store is running; a tail being written is not judged",
                     p.holderName);
}

std::string describeEnd(const wal::segmentScan& s) {
  const int64_t size = s.size.value_or(0);
  switch (s.state) {
    case segmentState::clean: return "clean";
    case segmentState::torn:
      // Without a complete frame nothing can be kept, so the whole size is the cut. Otherwise the
      // cut is what lies past s.end: size 1000 and end 960 give "keep 960 bytes, cut 40".
      if (!s.lastFrame) {
        return fmt::format("torn: no complete frame, keep 0 bytes, cut {}{}", size,
                           s.zeroTail ? " zero bytes" : "");
      }
      return fmt::format("torn: last complete frame at {}, keep {} bytes, cut {}{}", *s.lastFrame,
                         s.end, size - s.end, s.zeroTail ? " zero bytes" : "");
    case segmentState::damaged: {
      std::string values;
      // The two checksums are shown only if the scan recorded a mismatch; other damage leaves this
      // part empty.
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
    case segmentState::unreadable:
      // A known size is what makes s.end worth reporting here; scanJson applies the same test
      // before it fills "offset".
      if (s.size) return fmt::format("unreadable at {}: {}", s.end, s.err);
      return fmt::format("unreadable: {}", s.err);
    case segmentState::busy: return "busy: not read while a repair holds it";
  }
  // Reached only by a state without a case above, so the function returns text for any value.
  return "?";
}

json scanJson(const wal::segmentScan& s) {
  const bool torn = s.state == segmentState::torn;
  const bool failed =
      s.state == segmentState::damaged || (s.state == segmentState::unreadable && s.size);
  // Every key is present whatever the state, with null where it does not apply. "keep" and
  // "offset" both repeat s.end, but for different states: a torn scan of size 1000 with end 960
  // has keep 960, cut 40 and a null offset.
  return json{
      {"size", orNull(s.size)},
      {"state", wal::stateName(s.state)},
      {"records", s.records},
      {"end", s.end},
      {"last_frame", orNull(s.lastFrame)},
      {"chain", crcText(s.chain)},
      {"first_checksum", s.firstChecksum ? json(crcText(*s.firstChecksum)) : json(nullptr)},
      {"keep", torn ? json(s.end) : json(nullptr)},
      {"cut", torn ? json(s.size.value_or(0) - s.end) : json(nullptr)},
      {"zero_tail", orNull(s.zeroTail)},
      {"offset", failed ? json(s.end) : json(nullptr)},
      {"error", errJson(s.err)},
      {"checksum_record_mismatch", s.checksumBreak},
      {"mismatch", s.crcMismatch ? json{{"stored", crcText(s.crcMismatch->stored)},
                                        {"expected", crcText(s.crcMismatch->expected)}}
                                 : json(nullptr)},
  };
}

std::string checkText(const dirReport& r) {
  std::vector<std::string> lines;
  // A first pass finds the column widths before any line is built. The number columns start at 1,
  // the width of the "-" that stands for an unknown size; sizes 5 and 1200 make that column 4
  // wide.
  size_t wName = 0, wSize = 1, wRecords = 1;
  for (const auto& s : r.segments) {
    wName = std::max(wName, printable(s.name).size());
    wSize = std::max(wSize, s.scan.size ? fmt::formatted_size("{}", *s.scan.size) : 1);
    wRecords = std::max(wRecords, fmt::formatted_size("{}", s.scan.records));
  }
  std::string out;
  for (const auto& s : r.segments) {
    std::string size = s.scan.size ? fmt::format("{}", *s.scan.size) : "-";
    // The name is escaped before it is padded, so the columns line up.
    std::string line = fmt::format("{:<{}}  {:>{}} bytes  {:>{}} records  ", printable(s.name),
                                   wName, size, wSize, s.scan.records, wRecords);
    std::string rest = describeEnd(s.scan);
    // No link means there was no comparison to report, which is different from a link that failed.
    if (s.link && !s.link->ok()) {
      rest += fmt::format(
          "; chain break: begins with checksum {:08x}, previous segment ends at {:08x} (a "
          "segment missing in between, or one of the two replaced)",
          s.link->stored, s.link->previous);
    }
    // Only the rest is escaped here, since the name in `line` already was; escaping the joined
    // line would treat the name twice.
    out += line + printable(rest) + '\n';
  }
  // From here on lines are gathered raw and escaped together in the last loop, so anything added
  // to `lines` must not be passed through printable first.
  for (const auto& name : r.ignored) lines.push_back("not a segment: " + name);
  for (const auto& name : r.plan.nonCanonical) {
    lines.push_back("not a canonical segment name: " + name);
  }
  for (auto& l : verdictLines(r.plan)) lines.push_back(std::move(l));
  if (r.damage) {
    for (auto& l : damageLines(r)) lines.push_back(std::move(l));
  }
  if (r.running()) lines.push_back(runningNotice(r.plan));
  for (const auto& l : lines) out += printable(l) + '\n';
  return out;
}

std::string checkDiagnostics(const dirReport& r) {
  std::string out;
  for (const auto& w : r.plan.warnings) out += printable("WARNING wal: " + w) + '\n';
  // At most one of these two messages appears, because listFailed is false when the reason is
  // noSegment.
  if (listFailed(r.plan)) {
    out += printable(fmt::format("vorlwal: cannot list {}: {}", r.dir, r.plan.err)) + '\n';
  } else if (r.plan.why == wal::refusal::noSegment) {
    out += printable(fmt::format("vorlwal: no segment in {}", r.dir)) + '\n';
  }
  return out;
}

json checkJson(const dirReport& r) {
  json segments = json::array();
  for (const auto& s : r.segments) {
    json j{{"name", s.name}, {"path", s.path}};
    // The scan's fields are merged in after name and path, and the ordered JSON type keeps that
    // order in the output.
    j.update(scanJson(s.scan));
    j["link"] = s.link ? json{{"previous_chain", crcText(s.link->previous)},
                              {"stored", crcText(s.link->stored)},
                              {"ok", s.link->ok()}}
                       : json(nullptr);
    segments.push_back(std::move(j));
  }
  const wal::repairPlan& p = r.plan;
  // The cut's numbers and backup paths are shown only for this action; for any other they are
  // null, whatever the plan's fields hold.
  const bool cut = p.action == wal::verdict::cut;
  const bool refused = p.action == wal::verdict::refuse;
  json repair{
      {"action", wal::verdictName(p.action)},
      {"segment", p.segment.empty() ? json(nullptr) : json(p.segment)},
      {"keep", cut ? json(p.keep) : json(nullptr)},
      {"cut", cut ? json(p.size - p.keep) : json(nullptr)},
      {"backup", cut ? json(p.backup) : json(nullptr)},
      {"earlier_backup", cut && !p.earlierBackup.empty() ? json(p.earlierBackup) : json(nullptr)},
      {"reason", refused && !p.errors.empty() ? json(p.errors.front()) : json(nullptr)},
      {"messages", p.errors},
      {"locked_by", orNull(p.holder)},
      {"holder", p.holderName.empty() ? json(nullptr) : json(p.holderName)},
  };
  json damage = nullptr;
  if (r.damage) {
    damage = json{{"segment", r.segments[r.damage->index].path},
                  {"offset", r.damage->offset},
                  {"what", r.damage->what}};
  }
  // The top-level "error" is set only when the listing failed. Any other refusal shows up under
  // "repair", where "reason" is the first entry of "messages".
  return json{
      {"schema", jsonSchemaVersion},
      {"dir", r.dir},
      {"error", listFailed(p) ? errJson(p.err) : json(nullptr)},
      {"segments", std::move(segments)},
      {"ignored", r.ignored},
      {"non_canonical", p.nonCanonical},
      {"repair", std::move(repair)},
      {"damage", std::move(damage)},
      {"warnings", p.warnings},
      {"notice", r.running() ? json(runningNotice(p)) : json(nullptr)},
      {"outcome", wal::outcomeName(r.outcome())},
      {"reason_code", r.reason()},
      {"status", r.status()},
  };
}

std::string crcText(uint32_t v) { return fmt::format("{:08x}", v); }

// For five bytes and a max of 4 this gives eight digits and "...". The 3 in the reservation is
// room for those dots.
std::string hexHead(std::span<const std::byte> b, size_t max) {
  std::string out;
  const size_t n = std::min(b.size(), max);
  out.reserve(2 * n + 3);
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(b[i]));
  if (b.size() > max) out += "...";
  return out;
}

std::string printable(std::string_view s) { return platform::escapeForTerminal(s); }

std::string jsonText(const json& j, int indent) {
  // By default dump throws on bytes that are not UTF-8, which file names may contain; the replace
  // handler prevents that. The false leaves other non-ASCII text as it is instead of escaping it.
  std::string s = j.dump(indent, ' ', false, json::error_handler_t::replace);
  // The dump is valid UTF-8 by now, and DEL and C2 80..9F (U+0080 to
  // U+009F) can only stand inside a string, where \u007f and \u0080 mean
  // the same.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0x7f) {
      // Six characters replace one byte here, so the result can outgrow the reserved size.
      out += "\\u007f";
    } else if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
      // Skips the second byte, which would otherwise be copied alone and leave invalid UTF-8.
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace vorlwal
