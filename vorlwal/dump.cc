/*
 * Lists the frames of a log, either one segment file or, for a salvage, a whole directory read
 * past its damage, as text lines or as one JSON document. The reading is done by `wal::scanFile`
 * and `wal::salvageLog`, which call back for the frames; the callbacks write to `out` while the
 * read is still going on. The JSON document is therefore put together by hand: an opening with an
 * unclosed array, the frames, then the closing members from the result that the read returns. A
 * running count of printed frames decides the commas and where the array's bracket goes.
 * Diagnostics go to `err`, and the returned value is the exit status.
 */
#include "vorlwal/dump.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/fileutil/fileutil.h"
#include "recovery/salvage.h"
#include "vorlwal/inspect.h"
#include "vorlwal/report.h"
#include "vorlwal/status.h"
#include "wal/decoder.h"
#include "wal/util.h"

namespace vorlwal {

using json = nlohmann::ordered_json;

namespace {

// fmt::print throws on a failed write; a failure on `out` is left in its
// error flag, for the caller to report.
template <typename... Args>
void put(std::FILE* f, fmt::format_string<Args...> format, Args&&... args) {
  const std::string s = fmt::format(format, std::forward<Args>(args)...);
  std::fwrite(s.data(), 1, s.size(), f);
}

// The default branch takes in every state that is neither clean nor torn, so a state added later
// counts as damage until it gets a case here.
int statusOf(wal::segmentState s) {
  switch (s) {
    case wal::segmentState::clean: return exitClean;
    case wal::segmentState::torn: return exitTorn;
    default: return exitDamaged;
  }
}

// One frame as the listing shows it, without the line's end.
std::string frameLine(const wal::frameInfo& fi) {
  const auto& rec = fi.rec;
  std::span<const std::byte> data;
  if (rec.Data) data = *rec.Data;
  // The widths must stay in step with kHeader. They are minimums: a longer number is printed whole
  // and pushes the rest of its line right. A record without data shows "-", one with empty data
  // shows 0. Trailing blanks are then stripped, since an empty last column would leave its
  // separator behind.
  std::string line = fmt::format(
      "{:>10}  {:>8}  {:>4}  {:08x}  {:>8}  {:08x}  {}", fi.offset, fi.length, rec.Type, rec.Crc,
      rec.Data ? fmt::format("{}", rec.Data->size()) : "-", fi.chain, hexHead(data, dumpHeadBytes));
  while (line.ends_with(' ')) line.pop_back();
  return line;
}

json frameJson(const wal::frameInfo& fi) {
  const auto& rec = fi.rec;
  std::span<const std::byte> data;
  if (rec.Data) data = *rec.Data;
  // `data_length` is the full size, while `data_head` is cut to dumpHeadBytes. Both are null when
  // the record has no data, which keeps that case apart from a length of 0.
  return json{{"offset", fi.offset},
              {"length", fi.length},
              {"type", rec.Type},
              {"crc", crcText(rec.Crc)},
              {"data_length", rec.Data ? json(rec.Data->size()) : json(nullptr)},
              {"chain", crcText(fi.chain)},
              {"data_head", rec.Data ? json(hexHead(data, dumpHeadBytes)) : json(nullptr)}};
}

// A plain pointer is no compile-time format string, hence the fmt::runtime where it is used.
const char* kHeader = "{:>10}  {:>8}  {:>4}  {:>8}  {:>8}  {:>8}  {}\n";

}  // namespace

int dump(const std::string& path, const dumpOptions& opt, std::FILE* out, std::FILE* err,
         platform::FileSystem& fs) {
  // Nothing is written to `out` before the first frame to print, so a
  // --from that turns out not to be a frame boundary leaves it empty.
  bool begun = false;
  // Safe to call repeatedly: the callback calls it before each frame it prints, and the code after
  // the scan calls it once more for a listing without frames.
  auto begin = [&] {
    if (begun) return;
    begun = true;
    if (opt.json) {
      put(out, "{{\n  \"schema\": {},\n  \"file\": {},\n  \"frames\": [", jsonSchemaVersion,
          jsonText(json(path)));
    } else {
      put(out, fmt::runtime(kHeader), "OFFSET", "LENGTH", "TYPE", "CRC", "DATA", "CHAIN",
          "PAYLOAD");
    }
  };

  bool reached = false;             // a frame started at opt.from
  std::optional<int64_t> straddle;  // the frame that runs across opt.from
  int64_t printed = 0;
  wal::segmentScan s = wal::scanFile(path, fs, [&](const wal::frameInfo& fi) {
    // With --from 50, a frame at 40 that ends at 72 sets `straddle` to 40. The next frame, at 72,
    // is already past 50, so `reached` stays false and the message below can name 40.
    const int64_t frameEnd = fi.offset + wal::frameHeaderSize + fi.length;
    if (!reached) {
      if (fi.offset < opt.from) {
        if (frameEnd > opt.from) straddle = fi.offset;
        return;
      }
      if (fi.offset > opt.from) return;
      reached = true;
    }
    // The limit stops the printing, not the scan, so the end line and the status still describe
    // the whole file. A limit of 0 gives the header and the end alone.
    if (opt.limit && printed >= *opt.limit) return;
    begin();
    if (opt.json) {
      put(out, "{}\n    {}", printed == 0 ? "" : ",", jsonText(frameJson(fi)));
    } else {
      std::fputs((frameLine(fi) + '\n').c_str(), out);
    }
    ++printed;
  });

  if (!s.opened) {
    // A system call's error names the path itself; the regular-file check's does not.
    if (s.err.sys_errno() == 0) {
      // A directory is most likely the WAL directory itself.
      const bool isDir = static_cast<bool>(fs.OpenReadOnlyDir(path));
      put(err, "{}\n",
          printable(fmt::format(
              "vorlwal: {}: {}{}", path, s.err,
              isDir ? fmt::format(
                          " but a directory; to inspect a WAL directory, run 'vorlwal check {}'",
                          path)
                    : "")));
    } else {
      put(err, "{}\n", printable(fmt::format("vorlwal: {}", s.err)));
    }
    return exitDamaged;
  }
  // An offset equal to the end is accepted and lists nothing: if the complete frames end at 120,
  // --from 120 prints only the header and the end. This also lets the default of 0 through when
  // there is no complete frame and the end is 0.
  if (!reached && opt.from != s.end) {
    if (straddle) {
      put(err, "vorlwal: dump: --from {}: no frame starts there; the frame at {} runs across it\n",
          opt.from, *straddle);
    } else {
      put(err, "vorlwal: dump: --from {}: no frame starts there; the complete frames end at {}\n",
          opt.from, s.end);
    }
    return exitUsage;
  }

  begin();
  const int status = statusOf(s.state);
  if (opt.json) {
    json end = scanJson(s);
    // After at least one frame the bracket closes on a line of its own; without frames the array
    // reads "[]".
    put(out, "{}],\n  \"end\": {},\n  \"status\": {}\n}}\n", printed == 0 ? "" : "\n  ",
        jsonText(end), status);
  } else {
    // The count is the scan's, not `printed`, so --from and --limit do not change it. An unknown
    // size shows as 0.
    put(out, "end: {} complete frame{} in {} bytes; {}\n", s.records, s.records == 1 ? "" : "s",
        s.size.value_or(0), describeEnd(s));
  }
  return status;
}

}  // namespace vorlwal

namespace vorlwal {

int dumpSalvage(const std::string& dir, bool asJson, std::FILE* out, std::FILE* err,
                platform::FileSystem& fs) {
  auto d = fs.OpenReadOnlyDir(dir);
  if (!d) {
    put(err, "{}\n", printable(fmt::format("vorlwal: dump --salvage: {}", d.error())));
    return exitDamaged;
  }
  // The places and callbacks below refer to segments by their index in this list, so it must keep
  // its order and outlive the read.
  std::vector<std::string> names;
  if (auto all = fileutil::ReadDir(**d)) {
    names = wal::checkWalNames(*all);
  } else {
    put(err, "{}\n", printable(fmt::format("vorlwal: cannot list {}: {}", dir, all.error())));
    return exitDamaged;
  }
  if (names.empty()) {
    put(err, "{}\n", printable(fmt::format("vorlwal: no segment in {}", dir)));
    return exitDamaged;
  }
  auto place = [&](const wal::logPlace& p) {
    return json{{"segment", names[p.segment]}, {"offset", p.offset}};
  };
  int64_t frames = 0;
  if (asJson) {
    put(out, "{{\n  \"schema\": {},\n  \"dir\": {},\n  \"salvage\": true,\n  \"frames\": [",
        jsonSchemaVersion, jsonText(json(dir)));
  }
  wal::salvageVisitor v;
  v.segment = [&](size_t, const wal::salvageSegment& seg) {
    if (asJson) return;
    put(out, "{}\n",
        printable(seg.size ? fmt::format("segment {} ({} bytes)", seg.name, *seg.size)
                           : fmt::format("segment {}", seg.name)));
    put(out, fmt::runtime(kHeader), "OFFSET", "LENGTH", "TYPE", "CRC", "DATA", "CHAIN", "PAYLOAD");
  };
  v.frame = [&](size_t seg, const wal::frameInfo& fi, const std::optional<wal::salvageMark>& m) {
    if (asJson) {
      json j{{"segment", names[seg]}};
      // The ordered object keeps insertion order, so `segment` comes first, then the members
      // `dump` prints, then `salvaged`.
      j.update(frameJson(fi));
      j["salvaged"] = m ? json{{"damage", place(m->damage)},
                               {"chain_start", place(m->chainStart)},
                               {"chain_start_verified", false}}
                        : json(nullptr);
      put(out, "{}\n    {}", frames == 0 ? "" : ",", jsonText(j));
    } else {
      std::string line = frameLine(fi);
      if (m) {
        // Places in the frame's own segment by offset alone.
        auto where = [&](const wal::logPlace& p) {
          // Damage at 512 in this frame's own segment reads "offset 512"; in another segment, that
          // segment's name comes first.
          return p.segment == seg ? fmt::format("offset {}", p.offset)
                                  : fmt::format("{} offset {}", names[p.segment], p.offset);
        };
        line += printable(fmt::format("  salvaged: damage at {}, chain from {} unverified",
                                      where(m->damage), where(m->chainStart)));
      }
      put(out, "{}\n", line);
    }
    ++frames;
  };
  v.damage = [&](const wal::salvageDamage& dmg) {
    // The JSON form takes the damage from the report after the read, because the frames array is
    // still open here.
    if (asJson) return;
    std::string line =
        fmt::format("damage at {} offset {}: {}; ", names[dmg.at.segment], dmg.at.offset, dmg.what);
    if (dmg.resumedAt) {
      line += fmt::format("skipped {} bytes: frames that chain among themselves begin at offset {}",
                          dmg.skipped, *dmg.resumedAt);
    } else {
      line += fmt::format("skipped {} bytes to the end of the segment: no frames there chain",
                          dmg.skipped);
    }
    put(out, "{}\n", printable(line));
  };
  const wal::salvageReport r = wal::salvageLog(**d, dir, names, v);
  // Damage outranks a torn tail: a log with both gets the damaged status.
  const int status = !r.damage.empty() ? exitDamaged : r.torn ? exitTorn : exitClean;
  if (asJson) {
    json segments = json::array();
    for (const auto& seg : r.segments) {
      segments.push_back(json{{"name", seg.name},
                              {"path", seg.path},
                              {"size", seg.size ? json(*seg.size) : json(nullptr)}});
    }
    json damage = json::array();
    for (const auto& dmg : r.damage) {
      json j = place(dmg.at);
      j["what"] = dmg.what;
      j["skipped"] = dmg.skipped;
      j["resumed_at"] = dmg.resumedAt ? json(*dmg.resumedAt) : json(nullptr);
      damage.push_back(std::move(j));
    }
    json summary{{"records_before_damage", r.before},
                 {"records_after_damage", r.after},
                 {"bytes_skipped", r.skipped},
                 {"torn_tail", r.torn}};
    put(out,
        "{}],\n  \"segments\": {},\n  \"damage\": {},\n  \"summary\": {},\n  \"status\": "
        "{}\n}}\n",
        frames == 0 ? "" : "\n  ", jsonText(segments), jsonText(damage), jsonText(summary), status);
    return status;
  }
  put(out, "salvage: {} record{} before the damage, {} found after it, {} byte{} skipped\n",
      r.before, r.before == 1 ? "" : "s", r.after, r.skipped, r.skipped == 1 ? "" : "s");
  if (r.damage.empty()) {
    put(out, "{}\n",
        r.torn ? "no damage: the log ends in a torn tail, which vorlrepair cuts"
               : "no damage: the log reads whole");
  } else {
    put(out,
        "the records found after the damage chain among themselves from a start that nothing "
        "verifies; nothing was written: restore the node from a replica or a snapshot\n");
  }
  return status;
}

}  // namespace vorlwal
