// The vocabulary of the end-to-end tests: the programs under test, the
// name of a log's first segment and the byte and file helpers of
// wal/testing. A test file says `using namespace vorltest::e2e;` inside its
// anonymous namespace; a name it declares itself there hides the one here.
#pragma once

#include <string>

#include "wal/testing/segments.h"
#include "wal/testing/tempdir.h"

namespace vorltest::e2e {

using wal::testing::Bytes;
using wal::testing::Cat;
using wal::testing::Cut;
using wal::testing::Exists;
using wal::testing::FrameA;
using wal::testing::FrameB;
using wal::testing::Hex;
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
inline const std::string kSeg = "0000000000000000-0000000000000000.wal";

}  // namespace vorltest::e2e
