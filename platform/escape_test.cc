/*
 * Tests escapeForTerminal in two ways. A table pins the exact output for each class of input, with
 * the edges of the UTF-8 ranges among them. A sweep over some 459,000 short strings then compares
 * no fixed outputs but checks two properties, using Unescape as the inverse of the escaping.
 */
#include "platform/escape.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace platform {
namespace {

// The views let a case hold a NUL byte: written with the sv suffix, "a\0b" keeps its three bytes,
// while a plain literal would end at the NUL.
struct EscapeCase {
  const char* what;
  std::string_view in;
  std::string_view want;
};

TEST(EscapeForTerminal, Table) {
  using namespace std::literals;
  // Expected escapes are raw strings, so they read as the terminal shows them. In the cut-off case
  // the letter a is written \x61 because a hex escape takes every hex digit that follows it. There
  // E6 97 lacks its third byte, so each of the two is escaped alone and the a is kept.
  const EscapeCase cases[] = {
      {"plain", "repairing 0000000000000000-0000000000000000.wal",
       "repairing 0000000000000000-0000000000000000.wal"},
      {"empty", "", ""},
      {"printable ASCII", " !~09AZaz{}", " !~09AZaz{}"},
      {"backslash", "a\\b", R"(a\\b)"},
      {"text that looks escaped", "\\n\\x41", R"(\\n\\x41)"},
      {"line feed, tab, carriage return", "a\nb\tc\rd", R"(a\nb\tc\rd)"},
      {"NUL", "a\0b"sv, R"(a\x00b)"},
      {"other C0 controls", "\x01\x08\x0b\x0c\x1b[2J\x1f", R"(\x01\x08\x0b\x0c\x1b[2J\x1f)"},
      {"DEL", "\x7f", R"(\x7f)"},
      {"two-byte UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte UTF-8", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"edges of the valid ranges", "\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf",
       "\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", R"(\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f)"},
      {"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xe0\x9f\xbf\xf0\x80\x80\xaf\xf0\x8f\xbf\xbf",
       R"(\xc0\xaf\xc1\xbf\xe0\x80\xaf\xe0\x9f\xbf\xf0\x80\x80\xaf\xf0\x8f\xbf\xbf)"},
      {"an overlong line feed", "\xc0\x8a", R"(\xc0\x8a)"},
      {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", R"(\xed\xa0\x80\xed\xbf\xbf)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80\xf5\x80\x80\x80", R"(\xf4\x90\x80\x80\xf5\x80\x80\x80)"},
      {"never in UTF-8", "\xf8\xfe\xff", R"(\xf8\xfe\xff)"},
      {"lone continuation bytes", "a\x80\xbf", R"(a\x80\xbf)"},
      {"cut-off sequences", "\xe6\x97\x61\xf0\x9f\x98", R"(\xe6\x97a\xf0\x9f\x98)"},
      {"cut off by a control", "\xc3\n", R"(\xc3\n)"},
      {"C1 control cut off", "\xc2", R"(\xc2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeForTerminal(c.in), c.want) << c.what;
  }
}

// What escapeForTerminal writes, read back.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // at() throws when a backslash ends the string, where indexing would read past the end.
    switch (s.at(++i)) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case 'x':
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        // Stops on the second hex digit; the loop's own increment then moves past it.
        i += 2;
        break;
      default: throw std::runtime_error("bad escape");
    }
  }
  return out;
}

// Over every string of one and two bytes and many of three: the output
// reads back to the input, and holds nothing that would be escaped but
// the backslashes of its escapes.
TEST(EscapeForTerminal, UnambiguousAndClean) {
  // Reading back to the input proves that no two inputs share an output. Escaping the output again
  // may only double its backslashes: a line feed becomes \n, and that becomes \\n.
  auto check = [](const std::string& in) {
    const std::string out = escapeForTerminal(in);
    std::string doubled;
    for (char c : out) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return Unescape(out) == in && escapeForTerminal(out) == doubled;
  };
  int bad = 0;
  for (int a = 0; a < 256; ++a) {
    bad += !check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      const std::string ab{static_cast<char>(a), static_cast<char>(b)};
      bad += !check(ab);
      // As the third byte these also end a sequence begun by the second: C2 9F is a C1 control, C2
      // A0 is not.
      for (int c : {0x0a, 0x5c, 0x80, 0x9f, 0xa0, 0xbf}) bad += !check(ab + static_cast<char>(c));
    }
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace platform
