// The heartbeat loop: one tick, then a wait for the first of its timer, a wake and a stop signal.
#pragma once

#include <chrono>
#include <functional>

#include "base/channel.h"
#include "base/result.h"
#include "base/settings.h"

namespace korvane {

// How the loop waits between ticks; the intervals' defaults are the settings'.
struct LoopSettings {
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(kHeartbeatSeconds.Default);
  std::chrono::nanoseconds RetryInterval = std::chrono::seconds(kRetrySeconds.Default);
  bool SingleTick = false;  // -once or -dry-run: end after the first tick
};

// One tick (heartbeatTick in the agent): returns whether it succeeded, which chooses the next
// wait. The tick reports its own failure.
using Tick = std::function<bool()>;

// Blocks SIGINT and SIGTERM in the calling thread, so that only the loop's signal descriptor ever
// sees them. Every thread but the main one calls this first.
void blockStopSignals();

// The stop-signal channel: blocks SIGINT and SIGTERM in the calling (main) thread and returns a
// descriptor that becomes readable when one arrives. Signals that come while one waits are merged.
Result<int> subscribeStopSignals();

// Runs ticks until the process should end and returns its exit status: in single-tick mode 0 or
// 1 by the tick's outcome, otherwise 0 once `stopFd` becomes readable during a wait. The loop
// prints nothing itself: the tick reports its own failures. `stopFd` may be any descriptor that
// turns readable (a signalfd in the agent, an eventfd in tests); it is never read in single-tick
// mode. Never polls: between ticks the thread sleeps in one wait.
int runHeartbeatLoop(const LoopSettings& settings, const Tick& tick, const WakeChannel& wake,
                     int stopFd);

}  // namespace korvane
