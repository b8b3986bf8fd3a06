// The fixed parts of the tool's messages that many tests expect: a blocked
// repair says kBlocked, its advice, then kAgain; a refusal ends in kNothing.
#pragma once

#include <string>

namespace wal::testing {

inline const std::string kBlocked = "the repair is blocked, the log's bytes are not at fault: ";
inline const std::string kAgain = ", then run again";
inline const std::string kNothing = "; nothing was changed";
// The advice when the path given is no directory or holds no segment.
inline const std::string kPathAdvice =
    "give the path of the directory that holds the WAL's .wal segments";

}  // namespace wal::testing
