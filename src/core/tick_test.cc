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

TEST(FailureLine, AnOutagePrintsOneLineThenOneAnHour) {
  using namespace std::chrono_literals;
  const Fallible<void> busy = failWith(FailureKind::kService, "HTTP 503: busy", 503),
                       down = failWith(FailureKind::kService, "HTTP 503: down", 503), good{};
  struct Step {
    std::chrono::milliseconds at;  // since the first tick
    Fallible<void> outcome;
    bool prints;
  } steps[] = {
      {0ms, busy, true},       {30s, busy, false},      {3599999ms, busy, false},
      {1h, busy, true},        {1h + 30s, busy, false}, {2h, busy, true},
      {2h + 30s, down, true},  {2h + 1min, busy, true}, {2h + 90s, good, false},
      {2h + 2min, busy, true},  // a good tick in between: printed again at once
  };
  std::optional<PrintedFailure> printed;
  const std::chrono::steady_clock::time_point start{};
  for (const Step& step : steps) {
    EXPECT_EQ(printsTick(printed, step.outcome, start + step.at, kFailureRepeat), step.prints)
        << step.at.count() << " ms";
  }
}

// Two failures are one for the log by their kind and status; their lines count only for the
// failures whose texts carry no elapsed time.
TEST(FailureLine, AFailureIsTheSameByItsKindAndStatusAndElapsedTimesDoNotCount) {
  auto printed = [](FailureKind kind, std::string line, std::optional<int> status = {}) {
    return PrintedFailure{.Line = std::move(line), .Kind = kind, .HttpStatus = status};
  };
  const FailureKind timeout = FailureKind::kTimeout, connect = FailureKind::kConnect,
                    service = FailureKind::kService, local = FailureKind::kLocal;
  struct Case {
    PrintedFailure a, b;
    bool same;
  } cases[] = {
      {printed(timeout,
               "Failed to connect to api.example port 443 after 3012 ms: Timeout was "
               "reached"),
       printed(timeout,
               "Failed to connect to api.example port 443 after 21 ms: Timeout was reached"),
       true},
      {printed(timeout, "Operation timed out after 20001 milliseconds with 0 bytes received"),
       printed(timeout, "Operation timed out after 20000 milliseconds with 12 bytes received"),
       true},
      {printed(connect, "Failed to connect to api.example port 443 after 5 ms: Couldn't connect"),
       printed(connect, "Failed to connect to api.example port 443 after 9 ms: Couldn't connect"),
       true},
      {printed(timeout, "Failed to connect to api.example port 443 after 5 ms: x"),
       printed(connect, "Failed to connect to api.example port 443 after 5 ms: x"), false},
      {printed(service, "HTTP 503: busy", 503), printed(service, "HTTP 502: busy", 502), false},
      {printed(service, "HTTP 503: busy", 503), printed(service, "HTTP 503: busy ", 503), false},
      {printed(service, "HTTP 503: busy", 503), printed(service, "HTTP 503: busy", 503), true},
      {printed(service, "HTTP 503: busy", 503), printed(local, "HTTP 503: busy"), false},
      {printed(local, "mkdir /x: Not a directory"), printed(local, "volume invalide: nope"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameFailure(c.a, c.b), c.same) << c.a.Line << " / " << c.b.Line;
  }
}

TEST(FailureLine, TwoTimeOutsPrintOnceAndTwoStatusesTwice) {
  using namespace std::chrono_literals;
  std::optional<PrintedFailure> printed;
  const std::chrono::steady_clock::time_point start{};
  auto prints = [&](const Fallible<void>& outcome, std::chrono::milliseconds at) {
    return printsTick(printed, outcome, start + at, kFailureRepeat);
  };
  const FailureKind timeout = FailureKind::kTimeout, service = FailureKind::kService;
  EXPECT_TRUE(prints(failWith(timeout, "Operation timed out after 20001 milliseconds"), 0s));
  EXPECT_FALSE(prints(failWith(timeout, "Operation timed out after 20004 milliseconds"), 50s));
  EXPECT_TRUE(prints(failWith(service, "HTTP 503: busy", 503), 100s));
  EXPECT_TRUE(prints(failWith(service, "HTTP 502: busy", 502), 150s));
}

}  // namespace
}  // namespace korvane
