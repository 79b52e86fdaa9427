// The agent's shared state: the only objects its tasks share, each with its own lock. Made once
// in main and passed by reference to the loop, the server and the handlers; code below core/
// takes the parts it uses as parameters of its own.
#pragma once

#include "base/channel.h"
#include "base/settings.h"
#include "state/heartbeat_outcome.h"
#include "state/latest_record.h"
#include "web/api.h"
#include "web/release_check.h"
#include "web/web_enrollment.h"

namespace korvane {

struct AgentContext {
  // Wakes the heartbeat loop for an immediate tick: a pairing from the page sends to it without
  // blocking once the new credentials are stored; the loop is its only receiver.
  WakeChannel heartbeatWake{};
  WebEnrollment webEnrollment{};  // the pairing started from the page; "idle" at start
  ReleaseCache releaseCache{};    // the last release check and when it ended; empty at start
  // The outcome of the loop's latest tick, which the page shows; "waiting" at start.
  LatestHeartbeat latestHeartbeat{};
  // The last record that a tick built and sent (or tried to), which the page shows; none at start.
  LatestRecord latestRecord{};
  PairingTasks pairingTasks{};  // the threads of the pairings started from the page
};

// The parts of `context` that the web server's handlers use, with the settings.
inline WebState webState(const Settings& settings, AgentContext& context) {
  return WebState{.Settings = settings,
                  .Enrollment = context.webEnrollment,
                  .Releases = context.releaseCache,
                  .Wake = context.heartbeatWake,
                  .Heartbeat = context.latestHeartbeat,
                  .Record = context.latestRecord};
}

}  // namespace korvane
