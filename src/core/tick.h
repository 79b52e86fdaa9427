// One tick of the heartbeat loop: the record built, then printed (dry run) or sent, and its
// outcome both printed (as failure_line says) and kept for the page.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/settings.h"
#include "core/failure_line.h"
#include "core/heartbeat.h"
#include "core/sequence.h"
#include "state/heartbeat_outcome.h"
#include "state/latest_record.h"

namespace korvane {

// How the agent's ticks run.
struct TickMode {
  bool DryRun = false;    // print the record, indented, on standard output; send nothing
  bool PrintCpu = false;  // print "tick cpu_ns=N" on standard error after each tick (test hook)
  // The running agent, whose numbers come from memory (takeSequence); -once and -dry-run take
  // theirs from the file alone (nextSequence).
  bool Running = false;
  std::chrono::milliseconds FailureRepeat = kFailureRepeat;  // a test hook may shorten it
  ReplaceWatch SequenceWrite{};  // told of each step of each sequence write (a test hook)
};

// What the running agent's ticks carry from one to the next.
struct TickMemory {
  SequenceCounter Sequence{};               // the numbering; used only by a running agent
  std::optional<PrintedFailure> Printed{};  // the last failure printed; none after a good tick
};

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
