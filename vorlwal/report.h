// Renderings of the inspector's findings: lines for people and JSON for
// scripts, with the same facts in both. Everything here only reads the
// reports it is given. Every line goes through the one escaping rule
// (platform/escape.h); JSON strings are escaped as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlwal/inspect.h"

namespace vorlwal {

// `check` as lines for standard output: one per segment in name order, one
// per entry that is not a segment, what vorlrepair would do, and, when the
// segments before the last one's end are not one whole log, last a line
// that says where it first goes wrong.
std::string checkText(const dirReport& r);
// What `check` says on standard error: the plan's warnings, and why there
// is no segment to list.
std::string checkDiagnostics(const dirReport& r);
nlohmann::ordered_json checkJson(const dirReport& r);
// The closing line of a check of a running store ("in use by pid N
// (comm): ...").
std::string runningNotice(const wal::repairPlan& p);

// How a scan ended, in words: "clean", "torn: last complete frame at ...".
std::string describeEnd(const wal::segmentScan& s);
// The same facts as JSON fields (no file name).
nlohmann::ordered_json scanJson(const wal::segmentScan& s);

// The first `max` bytes in lower-case hex, "..." appended when there were
// more.
std::string hexHead(std::span<const std::byte> b, size_t max);
// A checksum or chain value as the text shows it: 8 lower-case hex digits.
std::string crcText(uint32_t v);
// The version of the JSON documents of vorlwal; raised only when a key
// changes meaning or goes away.
inline constexpr int jsonSchemaVersion = 1;
// Text for one line of output, escaped by the one rule.
std::string printable(std::string_view s);
// JSON text that never fails and never carries a control character: bytes
// that are not UTF-8 become U+FFFD, and DEL and the C1 controls are written
// as \u00XX like the C0 ones.
std::string jsonText(const nlohmann::ordered_json& j, int indent = -1);

}  // namespace vorlwal
