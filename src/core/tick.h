// One tick of the heartbeat loop: the record built, then printed (dry run) or sent, and its
// outcome both printed and kept for the page.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/settings.h"
#include "core/heartbeat.h"
#include "core/sequence.h"
#include "state/heartbeat_outcome.h"
#include "state/latest_record.h"

namespace korvane {

// How long an unchanged failure stays unprinted: an outage costs one line, then one an hour.
inline constexpr std::chrono::milliseconds kFailureRepeat = std::chrono::hours(1);

// How the agent's ticks run.
struct TickMode {
  bool DryRun = false;    // print the record, indented, on standard output; send nothing
  bool PrintCpu = false;  // print "tick cpu_ns=N" on standard error after each tick (test hook)
  // The running agent, whose numbers come from memory (takeSequence); -once and -dry-run take
  // theirs from the file alone (nextSequence).
  bool Running = false;
  std::chrono::milliseconds FailureRepeat = kFailureRepeat;  // a test hook may shorten it
};

// The failure line the ticks printed last, and the failure it stood for.
struct PrintedFailure {
  std::string Line{};                          // as printed (boundedLine of the failure's text)
  FailureKind Kind = FailureKind::kOther;      // the failure's kind
  std::optional<int> HttpStatus{};             // and the service's status, when it answered one
  std::chrono::steady_clock::time_point At{};  // when
};

// What the running agent's ticks carry from one to the next.
struct TickMemory {
  SequenceCounter Sequence{};               // the numbering; used only by a running agent
  std::optional<PrintedFailure> Printed{};  // the last failure printed; none after a good tick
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

// Builds one heartbeat from service.Settings and prints it (dry run) or sends it through `service`.
// A failure, of building or of sending, is printed as one line on standard error unless printsTick
// holds it back, and the outcome of every tick is recorded in `latest` with the wall-clock time at
// which it ended. A record built for sending is kept in `record`, the bytes sent and whether the
// service took them, before the outcome is recorded; a dry run or a record that could not be built
// leaves `record` as it was. Returns that outcome, which chooses the next wait: a record that
// could not be built or whose credentials cannot be loaded fails as kLocal, a send as the
// service client says.
Fallible<void> heartbeatTick(const ServiceLink& service, const TickMode& mode, TickMemory& memory,
                             LatestHeartbeat& latest, LatestRecord& record);

}  // namespace korvane
