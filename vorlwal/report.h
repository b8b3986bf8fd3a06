// Renderings of the inspector's findings: lines for people and JSON for
// scripts, with the same facts in both. Everything here only reads the
// reports it is given.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "vorlwal/inspect.h"

namespace vorlwal {

// `check` as lines: one per segment in name order, one per entry that is
// not a segment, the repair verdict, and, when the log is damaged, last a
// line that says where it first goes wrong.
std::string checkText(const dirReport& r);
nlohmann::ordered_json checkJson(const dirReport& r);

// How a scan ended, in words: "clean", "torn: last complete frame at ...".
std::string describeEnd(const segmentScan& s);
// The same facts as JSON fields (no file name).
nlohmann::ordered_json scanJson(const segmentScan& s);

// The first `max` bytes in lower-case hex, "..." appended when there were
// more.
std::string hexHead(std::span<const std::byte> b, size_t max);
// A name as it can be printed on one line: control bytes and backslashes
// written as \xNN, everything else as it is.
std::string printable(std::string_view s);
// JSON text that never fails: bytes that are not UTF-8 become U+FFFD.
std::string jsonText(const nlohmann::ordered_json& j, int indent = -1);

}  // namespace vorlwal
