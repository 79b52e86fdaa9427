/*
 * Decides whether a failed tick earns a log line by comparing it with the line printed last. Both
 * sides are compared as bounded lines, so texts that differ only beyond the cut count as equal.
 */
#include "core/failure_line.h"

#include "base/error_log.h"

namespace korvane {

bool sameFailure(const PrintedFailure& a, const PrintedFailure& b) {
  if (a.Kind != b.Kind || a.HttpStatus != b.HttpStatus) return false;
  bool timed = a.Kind == FailureKind::kTimeout || a.Kind == FailureKind::kConnect;
  return timed || a.Line == b.Line;
}

bool printsTick(std::optional<PrintedFailure>& printed, const Fallible<void>& outcome,
                std::chrono::steady_clock::time_point now, std::chrono::milliseconds repeat) {
  if (outcome) {
    printed.reset();
    return false;
  }
  const Failure& failure = outcome.error();
  PrintedFailure line{.Line = boundedLine(failure.Text, LogLimits{}.Line),
                      .Kind = failure.Kind,
                      .HttpStatus = failure.HttpStatus,
                      .At = now};
  // A suppressed failure leaves `printed` alone, so the repeat time runs from the last printed
  // line.
  if (printed && sameFailure(*printed, line) && now - printed->At < repeat) return false;
  printed = std::move(line);
  return true;
}

}  // namespace korvane
