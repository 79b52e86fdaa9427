/*
 * Checks how a heartbeat outcome moves from one tick to the next, how it is written as JSON, and
 * when it means that credentials were refused. Most tests call afterTick directly with made-up
 * ticks and fixed end times, so no clock, network or thread is involved; one goes through
 * LatestHeartbeat, which applies the same step to the outcome it holds. Expected JSON is compared
 * as whole text, so a member that should be absent fails a test just as a wrong value does.
 */
#include "state/heartbeat_outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace korvane {
namespace {

using std::chrono::system_clock;

// 2026-12-16T05:00:00Z plus `seconds`, with a fraction that the written form drops.
system_clock::time_point at(int seconds) {
  // The 999 ms show that written times are truncated, not rounded: at(60) must read 05:01:00Z,
  // where rounding would give 05:01:01Z.
  return system_clock::from_time_t(1797397200) + std::chrono::seconds(seconds) +
         std::chrono::milliseconds(999);
}

std::string json(const heartbeatOutcome& outcome) {
  JsonWriter writer;
  writeJson(writer, outcome);
  return writer.Out;
}

const FailureKind kLocal = FailureKind::kLocal, kService = FailureKind::kService;

// The steps form one continuous history, so their order matters: each expected text depends on the
// ticks before it.
TEST(HeartbeatOutcome, FollowsTicksThroughEveryStateWithOnlyTheMembersThatApply) {
  struct Step {
    Fallible<void> tick;
    int endedAt;
    std::string want;
  };
  const Step steps[] = {
      {failWith(kLocal, "agent non associé; lancez korvane-home-agent --enroll"), 0,
       R"({"state":"failing","failing_since":"2026-12-16T05:00:00Z",)"
       R"("error":"agent non associé; lancez korvane-home-agent --enroll","kind":"local"})"},
      {{}, 60, R"({"state":"ok","last_success_at":"2026-12-16T05:01:00Z"})"},
      {{}, 120, R"({"state":"ok","last_success_at":"2026-12-16T05:02:00Z"})"},
      {failWith(kService, "HTTP 503: busy", 503), 180,
       R"({"state":"failing","last_success_at":"2026-12-16T05:02:00Z",)"
       R"("failing_since":"2026-12-16T05:03:00Z","error":"HTTP 503: busy","kind":"service"})"},
      // A run of failures keeps its start and shows the latest error.
      {failWith(FailureKind::kRefused, "HTTP 401: <b>\"refusé\"</b>", 401), 210,
       R"({"state":"failing","last_success_at":"2026-12-16T05:02:00Z",)"
       R"("failing_since":"2026-12-16T05:03:00Z",)"
       R"("error":"HTTP 401: \u003cb\u003e\"refusé\"\u003c/b\u003e","kind":"refused"})"},
      {failWith(FailureKind::kOther, ""), 240,
       R"({"state":"failing","last_success_at":"2026-12-16T05:02:00Z",)"
       R"("failing_since":"2026-12-16T05:03:00Z","error":"","kind":"other"})"},
      {{}, 270, R"({"state":"ok","last_success_at":"2026-12-16T05:04:30Z"})"},
      {failWith(FailureKind::kConnect, "dial tcp: connection refused"), 300,
       R"({"state":"failing","last_success_at":"2026-12-16T05:04:30Z",)"
       R"("failing_since":"2026-12-16T05:05:00Z","error":"dial tcp: connection refused",)"
       R"("kind":"connect"})"},
  };
  heartbeatOutcome outcome;
  EXPECT_EQ(json(outcome), R"({"state":"waiting"})");
  for (const Step& step : steps) {
    // The result is fed back as the next step's starting point, which is what carries
    // LastSuccessAt and FailingSince forward.
    outcome = afterTick(outcome, step.tick, at(step.endedAt), "home_abc");
    EXPECT_EQ(json(outcome), step.want) << "tick ending at +" << step.endedAt << " s";
    // The failure's kind and status come with it, and go with it.
    EXPECT_EQ(outcome.Kind, step.tick ? std::nullopt : std::optional(step.tick.error().Kind));
    // Checked on the struct because the JSON never carries the HTTP status, and leaves out the
    // kind once the state is ok.
    EXPECT_EQ(outcome.HttpStatus, step.tick ? std::nullopt : step.tick.error().HttpStatus);
  }
}

// The page knows each kind by these names, and turns each into its sentence for the owner.
TEST(HeartbeatOutcome, EachKindIsWrittenByTheNameThePageKnows) {
  const std::pair<FailureKind, std::string> names[] = {
      {FailureKind::kDns, "dns"},
      {FailureKind::kConnect, "connect"},
      {FailureKind::kTimeout, "timeout"},
      {FailureKind::kClock, "clock"},
      {FailureKind::kCertificate, "certificate"},
      {FailureKind::kRefused, "refused"},
      {FailureKind::kExpired, "expired"},
      {FailureKind::kService, "service"},
      {FailureKind::kLocal, "local"},
      {FailureKind::kOther, "other"},
  };
  for (const auto& [kind, name] : names) {
    // Starting from a default outcome, which has no success yet, the text holds no last_success_at
    // and failing_since is the tick's own end.
    EXPECT_EQ(json(afterTick({}, failWith(kind, "x"), at(0), "home_abc")),
              R"({"state":"failing","failing_since":"2026-12-16T05:00:00Z","error":"x","kind":")" +
                  name + "\"}")
        << name;
  }
}

// The prefix "HTTP 503: " takes 10 bytes and the body 190, exactly the limit of 200. With é, two
// bytes in UTF-8, after 199 bytes, the cut drops the whole character and keeps 199; after 198 it
// fits and all 200 stay.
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
    heartbeatOutcome outcome = afterTick({}, failWith(kService, c.error, 503), at(0), "home_abc");
    EXPECT_EQ(outcome.Error, c.kept) << c.error.size() << " bytes";
  }
}

// The second tick must replace the state, error, kind, status and public id, yet keep the first
// tick's end as the last success. Times are compared here with their fraction, not as written
// text.
TEST(HeartbeatOutcome, SharedRecordIsReplacedWhole) {
  LatestHeartbeat latest;
  // Equality looks at the error's content, so the room reserved by the constructor makes no
  // difference.
  EXPECT_EQ(latest.outcome(), heartbeatOutcome{});
  latest.recordTick({}, at(0), "home_old");
  latest.recordTick(failWith(kService, "HTTP 503: busy", 503), at(30), "home_abc");
  EXPECT_EQ(latest.outcome(), (heartbeatOutcome{.State = heartbeatState::kFailing,
                                                .LastSuccessAt = at(0),
                                                .FailingSince = at(30),
                                                .Error = "HTTP 503: busy",
                                                .Kind = kService,
                                                .HttpStatus = 503,
                                                .PublicID = "home_abc"}));
}

// The re-pair guard goes by the latest failure's kind and the public id it was sent under,
// whatever its text says.
TEST(HeartbeatOutcome, CredentialsAreRefusedOnlyWhileTheLatestTickWasRefusedUnderTheirId) {
  struct Case {
    const char* what;
    Fallible<void> tick;
    std::string sentUnder;
    bool refused;  // for home_abc
  } cases[] = {
      {"401", failWith(FailureKind::kRefused, R"(HTTP 401: {"error":"unauthorized"})", 401),
       "home_abc", true},
      {"403, another body", failWith(FailureKind::kRefused, "HTTP 403: <html>Forbidden", 403),
       "home_abc", true},
      {"401 under another id", failWith(FailureKind::kRefused, "HTTP 401: x", 401), "home_old",
       false},
      {"401 under an id that home_abc begins", failWith(FailureKind::kRefused, "HTTP 401: x", 401),
       "home_ab", false},
      {"a 500 whose text reads like a 401", failWith(kService, "HTTP 401: x", 500), "home_abc",
       false},
      {"a time-out", failWith(FailureKind::kTimeout, "Operation timed out after 20001 ms"),
       "home_abc", false},
      {"a good tick", {}, "home_abc", false},
  };
  for (const Case& c : cases) {
    // Every case starts from a refusal under home_abc, for which credentialsRefused is true. A
    // kind or public id left over from that earlier tick would therefore turn an expected false
    // into true.
    heartbeatOutcome refusedBefore =
        afterTick({}, failWith(FailureKind::kRefused, "HTTP 401: ", 401), at(0), "home_abc");
    // The id asked about is always home_abc; only the id the later tick was sent under varies. The
    // home_ab case requires the ids to match in full, not by prefix.
    EXPECT_EQ(credentialsRefused(afterTick(refusedBefore, c.tick, at(30), c.sentUnder), "home_abc"),
              c.refused)
        << c.what;
  }
}

}  // namespace
}  // namespace korvane
