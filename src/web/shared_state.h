// The process-wide objects: the only state shared between the agent's tasks. Each owns its lock.
#pragma once

#include "base/channel.h"
#include "web/release_check.h"
#include "web/web_enrollment.h"

namespace korvane {

// Wakes the heartbeat loop for an immediate tick. Created at process start-up in every role;
// web pairing sends to it without blocking once new credentials are stored, and the loop is its
// only receiver.
extern WakeChannel heartbeatWake;

// The pairing started from the setup page; "idle" at start, in memory only.
extern WebEnrollment webEnrollment;

// The last release check and when it ended; empty at start, in memory only.
extern ReleaseCache releaseCache;

}  // namespace korvane
