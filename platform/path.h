// Lexical path joining and cleaning.
//
// Pure text operations on '/'-separated paths: nothing here touches the
// file system, so symbolic links and missing entries do not matter. The
// results are new strings; the inputs are only borrowed for the call.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The shortest path equivalent to `p` by lexical rules alone:
//  - runs of '/' become one '/';
//  - "." elements are dropped;
//  - a name element followed by ".." is removed together with it;
//  - ".." elements at the start of a relative path are kept;
//  - ".." elements right after the leading '/' of an absolute path are
//    dropped ("/.." is "/");
//  - a trailing '/' is removed, except for the root "/".
// A path that cleans to nothing, the empty path included, is ".".
std::string CleanPath(std::string_view p);

// `dir` and `name` joined with one '/' and cleaned. An empty part is left
// out, so an empty `dir` gives the cleaned `name`; two empty parts give "".
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace platform
