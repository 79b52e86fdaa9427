// Whether heartbeats are getting through to the service: the outcome of the heartbeat loop's
// latest tick, kept in memory for the status object. Nothing of it is ever written to disk.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/json_writer.h"

namespace korvane {

enum class heartbeatState {
  kWaiting,  // no tick has ended yet
  kOk,       // the latest tick got its heartbeat through
  kFailing,  // the latest tick failed
};

// What the page needs to tell whether heartbeats get through. Times are wall-clock, UTC.
struct heartbeatOutcome {
  using time = std::chrono::system_clock::time_point;
  heartbeatState State = heartbeatState::kWaiting;
  std::optional<time> LastSuccessAt{};  // end of the last tick that got through
  std::optional<time> FailingSince{};   // end of the first failed tick of this run of failures
  std::string Error{};  // the latest failed tick's error, at most kHeartbeatErrorLimit bytes
  std::optional<FailureKind> Kind{};  // while failing, the latest failed tick's kind
  std::optional<int> HttpStatus{};    // and the service's status, when it answered one
  // The public id the latest tick sent its heartbeat under; empty when it sent none. Not shown.
  std::string PublicID{};
  bool operator==(const heartbeatOutcome&) const = default;
};

// An error longer than this is cut at a character boundary, with no mark added.
inline constexpr size_t kHeartbeatErrorLimit = 200;

// Whether the latest tick was refused (kRefused: HTTP 401 or 403) under the public id `publicId`:
// the service no longer knows those credentials. A refusal of other credentials (those stored
// before a new pairing) says nothing of these.
bool credentialsRefused(const heartbeatOutcome& outcome, std::string_view publicId);

// The outcome after a tick that ended at `endedAt` with `tick` (nothing, or its failure), its
// heartbeat sent under `publicId` ("" when none was sent): a good tick clears the failure; a
// failed one keeps the start of the run of failures it belongs to and takes its own error, kind
// and status.
heartbeatOutcome afterTick(const heartbeatOutcome& before, const Fallible<void>& tick,
                           std::chrono::system_clock::time_point endedAt,
                           std::string_view publicId);

// {"state":"waiting"|"ok"|"failing",["last_success_at":...,"failing_since":...,"error":...,
// "kind":...]}: last_success_at once a heartbeat got through, failing_since, error and kind
// (failureKindName) while failing; times as "2025-06-01T08:30:00Z".
void writeJson(JsonWriter& writer, const heartbeatOutcome& outcome);

// The heartbeat loop's latest outcome, shared with the web server's handlers: read and replaced
// only whole, under a lock of its own. Safe to use from several threads at once.
class LatestHeartbeat {
 public:
  // The error's room is taken once, at start, and reused by every tick (see recordTick).
  LatestHeartbeat() { Outcome.Error.reserve(kHeartbeatErrorLimit); }
  LatestHeartbeat(const LatestHeartbeat&) = delete;
  LatestHeartbeat& operator=(const LatestHeartbeat&) = delete;

  // Records a tick that ended at `endedAt`, its heartbeat sent under `publicId` (see afterTick).
  void recordTick(const Fallible<void>& tick, std::chrono::system_clock::time_point endedAt,
                  std::string_view publicId);

  // A copy of the latest outcome; "waiting" before the first tick has ended.
  heartbeatOutcome outcome() const;

 private:
  mutable std::mutex Lock;
  heartbeatOutcome Outcome;  // guarded by Lock
};

}  // namespace korvane
