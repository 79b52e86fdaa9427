#include "core/tick.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "tests/support.h"

namespace korvane {
namespace {

using testing_support::ScratchDir;
using testing_support::writeText;

// A tick's two reports of one outcome: the line on standard error and the state the page reads.
struct TickTest : testing::Test {
  // Runs one tick and returns what it wrote on standard output and standard error.
  std::pair<std::string, std::string> tick(const TickMode& mode) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    outcome = heartbeatTick(settings, mode, latest);
    std::string out = testing::internal::GetCapturedStdout();
    return {out, testing::internal::GetCapturedStderr()};
  }

  ScratchDir scratch;
  Settings settings{.StateDir = scratch / "state", .Volumes = "data=" + scratch.path};
  LatestHeartbeat latest;
  Result<void> outcome;
};

TEST_F(TickTest, AGoodDryRunPrintsTheRecordAloneAndRecordsSuccess) {
  auto [out, err] = tick({.DryRun = true});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(out.starts_with("{\n  \"request_id\": \"")) << out;
  EXPECT_NE(out.find("\n  \"sequence\": 0,\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("}\n")) << out;
  EXPECT_EQ(err, "");
  EXPECT_EQ(getHeartbeatOutcome(latest).State, heartbeatState::kOk);
}

TEST_F(TickTest, AFailurePrintsOneLineAndIsRecordedWithTheSameText) {
  // A file where the state directory should be: the record cannot take its number.
  writeText(scratch / "state", "");
  auto [out, err] = tick({.DryRun = true});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, outcome.error() + "\n");
  EXPECT_TRUE(outcome.error().starts_with("mkdir " + scratch / "state")) << outcome.error();
  heartbeatOutcome recorded = getHeartbeatOutcome(latest);
  EXPECT_EQ(recorded.State, heartbeatState::kFailing);
  EXPECT_EQ(recorded.Error, outcome.error());
}

TEST_F(TickTest, TheCpuHookPrintsTheTicksCpuTimeBeforeAnyError) {
  writeText(scratch / "state", "");
  auto [out, err] = tick({.DryRun = true, .PrintCpu = true});
  ASSERT_FALSE(outcome);
  ASSERT_TRUE(err.starts_with("tick cpu_ns=")) << err;
  EXPECT_TRUE(err.ends_with("\n" + outcome.error() + "\n")) << err;
}

}  // namespace
}  // namespace korvane
