// A channel of capacity one that carries no data, backed by an eventfd so that a waiter can sleep
// on it together with timers and signals. Sends never block; a send while a value already waits
// is dropped, so any number of sends before the next receive yields exactly one value.
#pragma once

#include "base/result.h"

namespace korvane {

struct WakeChannel {
  int Fd = -1;  // eventfd, non-blocking; lives as long as the process
};

// Creates a channel. Fails with the platform's error.
Result<WakeChannel> makeWakeChannel();

// Puts a value in the channel unless one already waits. Never blocks; safe from any thread.
void sendWake(const WakeChannel& channel);

// Takes the waiting value: true when there was one, false when the channel was empty.
bool takeWake(const WakeChannel& channel);

}  // namespace korvane
