#include "core/tick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/files.h"
#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

// A tick's two reports of one outcome, the line on standard error and the state the page reads;
// and the record it keeps for the page.
struct TickTest : testing::Test {
  // Runs one tick and returns what it wrote on standard output and standard error.
  std::pair<std::string, std::string> tick(const TickMode& mode) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    outcome = heartbeatTick(settings, mode, latest, record);
    std::string out = testing::internal::GetCapturedStdout();
    return {out, testing::internal::GetCapturedStderr()};
  }

  ScratchDir scratch;
  Settings settings{.StateDir = scratch / "state", .Volumes = "data=" + scratch.path};
  LatestHeartbeat latest;
  LatestRecord record;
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

TEST_F(TickTest, ARecordForTheServiceIsKeptAsItWentWithWhetherItGotThrough) {
  NoProxy noProxy;
  std::atomic<int> heartbeatStatus = 202;
  FakeService service([&](const RecordedRequest& r) {
    return r.method == "POST" ? answer(heartbeatStatus, "") : answer(200, "ok");
  });
  settings.ServiceUrl = service.url();
  settings.PublicID = "home_tick";
  settings.Token = "token";
  auto bodies = [&] {
    std::vector<std::string> found;
    for (const RecordedRequest& r : service.requests()) {
      if (r.method == "POST") found.push_back(r.body);
    }
    return found;
  };

  EXPECT_EQ(getKeptRecord(record), std::nullopt);
  tick({});
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(getKeptRecord(record), (KeptRecord{.Json = bodies()[0], .Sent = true}));

  heartbeatStatus = 503;
  tick({});
  ASSERT_FALSE(outcome);
  ASSERT_EQ(bodies().size(), 2u);
  EXPECT_EQ(getKeptRecord(record), (KeptRecord{.Json = bodies()[1], .Sent = false}));

  // A dry run, and a tick whose record cannot be built, leave the last record in place.
  const KeptRecord last = getKeptRecord(record).value();
  auto [out, err] = tick({.DryRun = true});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_NE(out, "");
  EXPECT_EQ(getKeptRecord(record), last);
  settings.Volumes = "data=" + scratch / "missing";
  tick({});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(getKeptRecord(record), last);
  EXPECT_EQ(bodies().size(), 2u);
}

}  // namespace
}  // namespace korvane
