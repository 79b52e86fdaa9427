// One tick of the heartbeat loop: the record built, then printed (dry run) or sent, and its
// outcome both printed and kept for the page.
#pragma once

#include "base/result.h"
#include "base/settings.h"
#include "service/heartbeat_outcome.h"
#include "service/latest_record.h"

namespace korvane {

// How the agent's ticks run.
struct TickMode {
  bool DryRun = false;    // print the record, indented, on standard output; send nothing
  bool PrintCpu = false;  // print "tick cpu_ns=N" on standard error after each tick (test hook)
};

// Builds one heartbeat and prints it (dry run) or sends it. A failure, of building or of sending,
// is printed as one line on standard error, and the outcome of every tick is recorded in `latest`
// with the wall-clock time at which it ended. A record built for sending is kept in `record`, the
// bytes sent and whether the service took them, before the outcome is recorded; a dry run or a
// record that could not be built leaves `record` as it was. Returns the outcome, which chooses the
// next wait.
Result<void> heartbeatTick(const Settings& settings, const TickMode& mode, LatestHeartbeat& latest,
                           LatestRecord& record);

}  // namespace korvane
