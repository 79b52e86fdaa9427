// The failure line of the heartbeat loop's ticks: which failed tick prints one, so that an outage
// costs one line, then one an hour.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/failure.h"

namespace korvane {

// How long an unchanged failure stays unprinted: an outage costs one line, then one an hour.
inline constexpr std::chrono::milliseconds kFailureRepeat = std::chrono::hours(1);

// The failure line the ticks printed last, and the failure it stood for.
struct PrintedFailure {
  std::string Line{};                          // as printed (boundedLine of the failure's text)
  FailureKind Kind = FailureKind::kOther;      // the failure's kind
  std::optional<int> HttpStatus{};             // and the service's status, when it answered one
  std::chrono::steady_clock::time_point At{};  // when
};

// Whether two printed failures are the same failure for the log: the same kind and the same
// status, and then the same line, except for a time-out or a connection that could not be made,
// whose lines carry the call's elapsed time (libcurl's "… after 3012 ms: Timeout was reached"):
// those are the same failure whatever their lines. "HTTP 503" and "HTTP 502" are two failures.
bool sameFailure(const PrintedFailure& a, const PrintedFailure& b);

// Whether the tick that ended at `now` with `outcome` prints a line: a failure does, unless it is
// the same failure as the line in `printed` and less than `repeat` has passed since that line;
// a good tick never does, and forgets `printed`. Updates `printed` when a line is printed.
bool printsTick(std::optional<PrintedFailure>& printed, const Fallible<void>& outcome,
                std::chrono::steady_clock::time_point now, std::chrono::milliseconds repeat);

}  // namespace korvane
