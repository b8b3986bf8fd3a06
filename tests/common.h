// The vocabulary of the end-to-end tests: the programs under test, the
// names of a log's first two segments, the steps that fill a test's
// directory, and the byte, frame, file, listing and message helpers of
// wal/testing with the other user the tools are run as. A test file says
// `using namespace vorltest::e2e;` inside its anonymous namespace; a name
// it declares itself there hides the one here.
#pragma once

#include <string>

#include "wal/testing/messages.h"
#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"

namespace vorltest::e2e {

using wal::testing::Bytes;
using wal::testing::Cat;
using wal::testing::Chk;
using wal::testing::Cut;
using wal::testing::EntriesOrThrow;
using wal::testing::Exists;
using wal::testing::FrameA;
using wal::testing::FrameB;
using wal::testing::Hex;
using wal::testing::kAgain;
using wal::testing::kBlocked;
using wal::testing::kChainA;
using wal::testing::kChainAB;
using wal::testing::kNobody;
using wal::testing::kNothing;
using wal::testing::kPathAdvice;
using wal::testing::Next;
using wal::testing::Poison;
using wal::testing::ReadFile;
using wal::testing::TempDir;
using wal::testing::WriteFile;

// The built programs, where the test's target names them.
#ifdef VORLREPAIR_BIN
inline const std::string kRepair = VORLREPAIR_BIN;
#endif
#ifdef VORLWAL_BIN
inline const std::string kVorlwal = VORLWAL_BIN;
#endif
#ifdef WALGEN_BIN
inline const std::string kGen = WALGEN_BIN;
#endif

// The first segment of a log: sequence 0, index 0.
inline const std::string& kSeg = wal::testing::kSeg0At0;
// A second segment behind it: sequence 1, index 2.
inline const std::string& kSeg1 = wal::testing::kSeg1At2;

// The path of `name` in a test's directory, given as a TempDir or a path.
inline std::string PathIn(const TempDir& dir, const std::string& name) { return dir / name; }
inline std::string PathIn(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

// Steps that fill a test's directory, either kind: `Seg` writes `bytes` to
// the file `name`, `Both` takes step `a`, then step `b`.
inline auto Seg(const std::string& name, const Bytes& bytes) {
  return [name, bytes](const auto& dir) { WriteFile(PathIn(dir, name), bytes); };
}
template <class A, class B>
auto Both(A a, B b) {
  return [a, b](const auto& dir) {
    a(dir);
    b(dir);
  };
}

}  // namespace vorltest::e2e
