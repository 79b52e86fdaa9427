/*
 * Checks the rule for the log's failure lines without waiting: every time is an offset added to a
 * fixed start and handed to printsTick. The first and last tests drive printsTick through a series
 * of ticks that share one `printed`, so their steps depend on their order. The table in between
 * tests sameFailure alone, on pairs built by hand.
 */
#include "core/failure_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace korvane {
namespace {

TEST(FailureLine, AnOutagePrintsOneLineThenOneAnHour) {
  using namespace std::chrono_literals;
  // `busy` and `down` share kind and status, so only their texts tell them apart.
  const Fallible<void> busy = failWith(FailureKind::kService, "HTTP 503: busy", 503),
                       down = failWith(FailureKind::kService, "HTTP 503: down", 503), good{};
  // Each step relies on the line printed before it. At 3599999 ms the first line is 1 ms short of
  // an hour old, so nothing prints; at 1h the age equals the limit, which is enough. The tick at
  // 1h + 30s is measured from that second line, not from the start of the outage.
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
  // The time is left at its default, since sameFailure does not look at it.
  auto printed = [](FailureKind kind, std::string line, std::optional<int> status = {}) {
    return PrintedFailure{.Line = std::move(line), .Kind = kind, .HttpStatus = status};
  };
  const FailureKind timeout = FailureKind::kTimeout, connect = FailureKind::kConnect,
                    service = FailureKind::kService, local = FailureKind::kLocal;
  // Each pair varies one thing where it can: a trailing blank alone separates two 503 failures,
  // and equal lines of different kinds stay different. The local failure carries no status, so it
  // differs from the 503 twice over.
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

// All four ticks fall within one hour, so a second line can only come from a change of failure:
// 20001 against 20004 milliseconds is none, while 503 after a time-out and 502 after 503 are.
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
