#include "vorlwal/dump.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vorlwal/inspect.h"
#include "vorlwal/report.h"
#include "vorlwal/status.h"
#include "wal/decoder.h"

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

int statusOf(wal::segmentState s) {
  switch (s) {
    case wal::segmentState::clean: return exitClean;
    case wal::segmentState::torn: return exitTorn;
    default: return exitDamaged;
  }
}

}  // namespace

int dump(const std::string& path, const dumpOptions& opt, std::FILE* out, std::FILE* err,
         platform::FileSystem& fs) {
  // Nothing is written to `out` before the first frame to print, so a
  // --from that turns out not to be a frame boundary leaves it empty.
  bool begun = false;
  auto begin = [&] {
    if (begun) return;
    begun = true;
    if (opt.json) {
      put(out, "{{\n  \"schema\": {},\n  \"file\": {},\n  \"frames\": [", jsonSchemaVersion,
          jsonText(json(path)));
    } else {
      put(out, "{:>10}  {:>8}  {:>4}  {:>8}  {:>8}  {:>8}  {}\n", "OFFSET", "LENGTH", "TYPE", "CRC",
          "DATA", "CHAIN", "PAYLOAD");
    }
  };

  bool reached = false;             // a frame started at opt.from
  std::optional<int64_t> straddle;  // the frame that runs across opt.from
  int64_t printed = 0;
  wal::segmentScan s = wal::scanFile(path, fs, [&](const wal::frameInfo& fi) {
    const int64_t frameEnd = fi.offset + wal::frameHeaderSize + fi.length;
    if (!reached) {
      if (fi.offset < opt.from) {
        if (frameEnd > opt.from) straddle = fi.offset;
        return;
      }
      if (fi.offset > opt.from) return;
      reached = true;
    }
    if (opt.limit && printed >= *opt.limit) return;
    begin();
    const auto& rec = fi.rec;
    std::span<const std::byte> data;
    if (rec.Data) data = *rec.Data;
    if (opt.json) {
      json j{{"offset", fi.offset},
             {"length", fi.length},
             {"type", rec.Type},
             {"crc", crcText(rec.Crc)},
             {"data_length", rec.Data ? json(rec.Data->size()) : json(nullptr)},
             {"chain", crcText(fi.chain)},
             {"data_head", rec.Data ? json(hexHead(data, dumpHeadBytes)) : json(nullptr)}};
      put(out, "{}\n    {}", printed == 0 ? "" : ",", jsonText(j));
    } else {
      std::string line =
          fmt::format("{:>10}  {:>8}  {:>4}  {:08x}  {:>8}  {:08x}  {}", fi.offset, fi.length,
                      rec.Type, rec.Crc, rec.Data ? fmt::format("{}", rec.Data->size()) : "-",
                      fi.chain, hexHead(data, dumpHeadBytes));
      while (line.ends_with(' ')) line.pop_back();
      line += '\n';
      std::fputs(line.c_str(), out);
    }
    ++printed;
  });

  if (!s.opened) {
    // A system call's error names the path itself; the regular-file check's does not.
    if (s.err.sys_errno() == 0) {
      // A directory is most likely the WAL directory itself.
      const bool isDir = static_cast<bool>(fs.OpenDir(path));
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
    put(out, "{}],\n  \"end\": {},\n  \"status\": {}\n}}\n", printed == 0 ? "" : "\n  ",
        jsonText(end), status);
  } else {
    put(out, "end: {} complete frame{} in {} bytes; {}\n", s.records, s.records == 1 ? "" : "s",
        s.size.value_or(0), describeEnd(s));
  }
  return status;
}

}  // namespace vorlwal
