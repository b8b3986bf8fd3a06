#include "vorlrepair/app.h"

#include <gtest/gtest.h>

#include "platform/metrics.h"
#include "platform/startup.h"
#include "scriv/logmap.h"
#include "wal/metrics.h"

namespace vorlrepair {
namespace {

// Start-up runs in full, registrations included, although the arguments
// are wrong and only the usage line is printed.
TEST(App, WrongArgumentCountAfterFullStartUp) {
  const char* argv[] = {"vorlrepair"};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(1, argv), 1);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(usageLine));
  EXPECT_EQ(platform::startup::CompletedSteps(),
            (std::vector<std::string>{"scriv", "raftpb", "raft", "fileutil", "metrics", "walpb",
                                      "pbutil", "crc", "wal"}));

  std::vector<std::string> walMetrics;
  for (const auto& c : platform::metrics::DefaultRegistry().Collectors()) {
    const auto& d = c->desc();
    if (d.namespace_name == "vorl" && d.subsystem == "wal") {
      walMetrics.push_back(fmt::format("{} {}", platform::metrics::KindName(d.kind), d.name));
    }
  }
  EXPECT_EQ(walMetrics, (std::vector<std::string>{"summary fsync_durations_microseconds",
                                                  "gauge last_index_saved"}));
  EXPECT_EQ(wal::syncDurations->Count(), 0u);
  EXPECT_EQ(wal::lastIndexSaved->Value(), 0.0);

  // The logging facility's repository holds the WAL side's loggers; there
  // is no package "pbutil".
  ASSERT_NE(scriv::GetRepoLogger("vorl"), nullptr);
  EXPECT_NE(scriv::GetRepoLogger("vorl")->Find("wal"), nullptr);
  ASSERT_NE(scriv::GetRepoLogger("vorl/pkg"), nullptr);
  EXPECT_NE(scriv::GetRepoLogger("vorl/pkg")->Find("fileutil"), nullptr);
  EXPECT_NE(scriv::GetRepoLogger("vorl/pkg")->Find("flags"), nullptr);
  EXPECT_EQ(scriv::GetRepoLogger("vorl/pkg")->Find("pbutil"), nullptr);
}

}  // namespace
}  // namespace vorlrepair
