#include "vorlrepair/stderr_formatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace vorlrepair {
namespace {

// The text written to a memory stream by `write`.
template <class F>
std::string Written(F&& write) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  if (out == nullptr) return "open_memstream failed";
  {
    stderrFormatter f(out);
    write(f);
  }
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(StderrFormatter, OneLinePerRecord) {
  EXPECT_EQ(Written([](stderrFormatter& f) {
              f.Format("wal", scriv::NOTICE, 4, {scriv::Value(std::string("repairing x.wal"))});
              f.Format("wal", scriv::ERROR, 4,
                       {scriv::Value(std::string("a")), scriv::Value(int64_t{1})});
              f.Format("", scriv::INFO, 6, {scriv::Value(std::string("line"))});
              // A newline of the message's own is shown, not ended on.
              f.Format("", scriv::INFO, 6, {scriv::Value(std::string("line\n"))});
            }),
            "NOTICE wal: repairing x.wal\nERROR wal: a1\nINFO: line\nINFO: line\\n\n");
}

// A name with a line break in it cannot start a line of its own.
TEST(StderrFormatter, NameCannotForgeALine) {
  const std::string name = "wal/x.wal\nNOTICE wal: repaired wal/y.wal\n";
  const std::string out = Written([&](stderrFormatter& f) {
    f.Format("wal", scriv::ERROR, 4, {scriv::Value("could not repair " + name)});
  });
  EXPECT_EQ(out, "ERROR wal: could not repair wal/x.wal\\nNOTICE wal: repaired wal/y.wal\\n\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace
}  // namespace vorlrepair
