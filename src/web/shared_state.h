// The process-wide objects, and the only state shared between the agent's tasks.
#pragma once

#include "base/channel.h"

namespace korvane {

// Wakes the heartbeat loop for an immediate tick. Created at process start-up in every role;
// web pairing sends to it without blocking once new credentials are stored, and the loop is its
// only receiver.
extern WakeChannel heartbeatWake;

}  // namespace korvane
