#include "vorlrepair/stderr_formatter.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vorlrepair {
namespace {

TEST(StderrFormatter, OneLinePerRecord) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  ASSERT_NE(out, nullptr);
  stderrFormatter f(out);
  f.Format("wal", scriv::NOTICE, 4, {scriv::Value(std::string("repairing x.wal"))});
  f.Format("wal", scriv::ERROR, 4, {scriv::Value(std::string("a")), scriv::Value(int64_t{1})});
  f.Format("", scriv::INFO, 6, {scriv::Value(std::string("line\n"))});
  std::fclose(out);
  EXPECT_EQ(std::string(buf, len), "NOTICE wal: repairing x.wal\nERROR wal: a1\nINFO: line\n");
  std::free(buf);
}

}  // namespace
}  // namespace vorlrepair
