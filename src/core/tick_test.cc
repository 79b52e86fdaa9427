#include "core/tick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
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
    outcome = heartbeatTick({.Settings = settings, .Trust = trust}, mode, memory, latest, record);
    std::string out = testing::internal::GetCapturedStdout();
    return {out, testing::internal::GetCapturedStderr()};
  }

  ScratchDir scratch;
  Settings settings{.StateDir = scratch / "state", .Volumes = "data=" + scratch.path};
  TrustStoreCache trust;
  TickMemory memory;
  LatestHeartbeat latest;
  LatestRecord record;
  Fallible<void> outcome;
};

TEST_F(TickTest, AGoodDryRunPrintsTheRecordAloneAndRecordsSuccess) {
  auto [out, err] = tick({.DryRun = true});
  ASSERT_TRUE(outcome) << outcome.error().Text;
  EXPECT_TRUE(out.starts_with("{\n  \"request_id\": \"")) << out;
  EXPECT_NE(out.find("\n  \"sequence\": 0,\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("}\n")) << out;
  EXPECT_EQ(err, "");
  EXPECT_EQ(latest.outcome().State, heartbeatState::kOk);
}

TEST_F(TickTest, AFailurePrintsOneLineAndIsRecordedWithTheSameText) {
  // A file where the state directory should be: the record cannot take its number.
  writeText(scratch / "state", "");
  auto [out, err] = tick({.DryRun = true});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(out, "");
  const Failure& failure = outcome.error();
  EXPECT_EQ(err, failure.Text + "\n");
  EXPECT_TRUE(failure.Text.starts_with("mkdir " + scratch / "state")) << failure.Text;
  EXPECT_EQ(failure.Kind, FailureKind::kLocal) << "a record that cannot be built is the NAS's";
  heartbeatOutcome recorded = latest.outcome();
  EXPECT_EQ(recorded.State, heartbeatState::kFailing);
  EXPECT_EQ(recorded.Error, failure.Text);
  EXPECT_EQ(recorded.Kind, FailureKind::kLocal);
}

TEST_F(TickTest, TheCpuHookPrintsTheTicksCpuTimeBeforeAnyError) {
  writeText(scratch / "state", "");
  auto [out, err] = tick({.DryRun = true, .PrintCpu = true});
  ASSERT_FALSE(outcome);
  ASSERT_TRUE(err.starts_with("tick cpu_ns=")) << err;
  EXPECT_TRUE(err.ends_with("\n" + outcome.error().Text + "\n")) << err;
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

  EXPECT_EQ(record.kept(), std::nullopt);
  tick({});
  ASSERT_TRUE(outcome) << outcome.error().Text;
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(record.kept(), (KeptRecord{.Json = bodies()[0], .Sent = true}));

  heartbeatStatus = 503;
  tick({});
  ASSERT_FALSE(outcome);
  ASSERT_EQ(bodies().size(), 2u);
  EXPECT_EQ(record.kept(), (KeptRecord{.Json = bodies()[1], .Sent = false}));

  // A dry run, and a tick whose record cannot be built, leave the last record in place.
  const KeptRecord last = record.kept().value();
  auto [out, err] = tick({.DryRun = true});
  ASSERT_TRUE(outcome) << outcome.error().Text;
  EXPECT_NE(out, "");
  EXPECT_EQ(record.kept(), last);
  settings.Volumes = "data=" + scratch / "missing";
  tick({});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(record.kept(), last);
  EXPECT_EQ(bodies().size(), 2u);
}

TEST_F(TickTest, AnUnchangedFailurePrintsOnceAndAGoodTickForgetsIt) {
  // Two ways to fail: a file where the state directory should be, and a volume list that is no
  // list (the state directory is then fine).
  const std::string stateError = "mkdir " + scratch / "state" + ": Not a directory";
  const std::string volumeError = "volume invalide: nope";
  auto failInState = [&] { writeText(scratch / "state", ""); };
  auto failInVolumes = [&] {
    std::filesystem::remove_all(scratch / "state");
    settings.Volumes = "nope";
  };
  auto succeed = [&] { settings.Volumes = "data=" + scratch.path; };
  const TickMode running{.DryRun = true, .Running = true};

  struct Step {
    std::function<void()> arrange;
    std::string err;  // what the tick prints on standard error
  } steps[] = {
      {failInState, stateError + "\n"},
      {failInState, ""},
      {failInState, ""},
      {failInVolumes, volumeError + "\n"},  // a changed error prints its line
      {failInVolumes, ""},
      {succeed, ""},
      {failInVolumes, volumeError + "\n"},  // after a good tick, the same error prints again
  };
  int i = 0;
  for (const Step& step : steps) {
    step.arrange();
    EXPECT_EQ(tick(running).second, step.err) << "tick " << i;
    // Printed or held back, every outcome is what the page shows.
    EXPECT_EQ(latest.outcome().State, outcome ? heartbeatState::kOk : heartbeatState::kFailing)
        << "tick " << i;
    ++i;
  }
}

}  // namespace
}  // namespace korvane
