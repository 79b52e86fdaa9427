#include "state/heartbeat_outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

using std::chrono::system_clock;

// 2026-12-16T05:00:00Z plus `seconds`, with a fraction that the written form drops.
system_clock::time_point at(int seconds) {
  return system_clock::from_time_t(1797397200) + std::chrono::seconds(seconds) +
         std::chrono::milliseconds(999);
}

std::string json(const heartbeatOutcome& outcome) {
  JsonWriter writer;
  writeJson(writer, outcome);
  return writer.Out;
}

TEST(HeartbeatOutcome, FollowsTicksThroughEveryStateWithOnlyTheMembersThatApply) {
  struct Step {
    Result<void> tick;
    int endedAt;
    std::string want;
  };
  const Step steps[] = {
      {fail("agent non associé; lancez korvane-home-agent --enroll"), 0,
       R"({"state":"failing","failing_since":"2026-12-16T05:00:00Z",)"
       R"("error":"agent non associé; lancez korvane-home-agent --enroll"})"},
      {{}, 60, R"({"state":"ok","last_success_at":"2026-12-16T05:01:00Z"})"},
      {{}, 120, R"({"state":"ok","last_success_at":"2026-12-16T05:02:00Z"})"},
      {fail("HTTP 503: busy"), 180,
       R"({"state":"failing","last_success_at":"2026-12-16T05:02:00Z",)"
       R"("failing_since":"2026-12-16T05:03:00Z","error":"HTTP 503: busy"})"},
      // A run of failures keeps its start and shows the latest error.
      {fail("HTTP 401: <b>\"refusé\"</b>"), 210,
       R"({"state":"failing","last_success_at":"2026-12-16T05:02:00Z",)"
       R"("failing_since":"2026-12-16T05:03:00Z",)"
       R"("error":"HTTP 401: \u003cb\u003e\"refusé\"\u003c/b\u003e"})"},
      {fail(""), 240,
       R"({"state":"failing","last_success_at":"2026-12-16T05:02:00Z",)"
       R"("failing_since":"2026-12-16T05:03:00Z","error":""})"},
      {{}, 270, R"({"state":"ok","last_success_at":"2026-12-16T05:04:30Z"})"},
      {fail("dial tcp: connection refused"), 300,
       R"({"state":"failing","last_success_at":"2026-12-16T05:04:30Z",)"
       R"("failing_since":"2026-12-16T05:05:00Z","error":"dial tcp: connection refused"})"},
  };
  heartbeatOutcome outcome;
  EXPECT_EQ(json(outcome), R"({"state":"waiting"})");
  for (const Step& step : steps) {
    outcome = afterTick(outcome, step.tick, at(step.endedAt));
    EXPECT_EQ(json(outcome), step.want) << "tick ending at +" << step.endedAt << " s";
  }
}

TEST(HeartbeatOutcome, KeepsAtMost200BytesOfTheErrorWithoutSplittingACharacter) {
  const std::string body(190, 'x');
  struct Case {
    std::string error, kept;
  } cases[] = {
      {"HTTP 503: " + body, "HTTP 503: " + body},        // 200 bytes: whole
      {"HTTP 503: " + body + "y", "HTTP 503: " + body},  // 201: the last byte goes
      {"HTTP 503: " + body.substr(1) + "é", "HTTP 503: " + body.substr(1)},  // é's 2nd byte: 201
      {"HTTP 503: " + body.substr(2) + "é", "HTTP 503: " + body.substr(2) + "é"},
  };
  for (const Case& c : cases) {
    heartbeatOutcome outcome = afterTick({}, fail(c.error), at(0));
    EXPECT_EQ(outcome.Error, c.kept) << c.error.size() << " bytes";
  }
}

TEST(HeartbeatOutcome, SharedRecordIsReplacedWhole) {
  LatestHeartbeat latest;
  EXPECT_EQ(latest.outcome(), heartbeatOutcome{});
  latest.recordTick({}, at(0));
  latest.recordTick(fail("HTTP 503: busy"), at(30));
  EXPECT_EQ(latest.outcome(), (heartbeatOutcome{.State = heartbeatState::kFailing,
                                                .LastSuccessAt = at(0),
                                                .FailingSince = at(30),
                                                .Error = "HTTP 503: busy"}));
}

}  // namespace
}  // namespace korvane
