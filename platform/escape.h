// The one escaping rule for every line either tool writes to a terminal
// or a log. Names come from a directory that anyone who may write it fills,
// and error texts carry them: escaped, no name can end a line, start a
// forged one or send the terminal a control sequence.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` with each byte that could act on a terminal or disguise the text
// written as an escape: "\n", "\t", "\r" for those controls, "\\" for a
// backslash, and "\xHH" (lower-case hex) for every other byte below 0x20,
// 0x7f, each byte of a C1 control (U+0080 to U+009F) and each byte that is
// not part of a valid UTF-8 sequence (overlong forms, surrogates, values
// above U+10FFFF, cut-off sequences). Other valid UTF-8 is kept as it is.
std::string escapeForTerminal(std::string_view text);

}  // namespace platform
