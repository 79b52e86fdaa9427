// Pairing started from the setup page: the state the page shows, and the background task that
// follows the pairing to its end.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/settings.h"
#include "service/enrollment.h"

namespace korvane {

// The state of the pairing started from the page.
struct enrollmentProgress {
  std::string Status = "idle";  // "idle", "pending", "approved" or "error"
  std::string ManualCode{};     // the code to type in the app; written when not empty
  std::string ExpiresAt{};      // the expiry as the service wrote it; written when not empty
  std::string Message{};        // the outcome for the user; written when not empty
  bool operator==(const enrollmentProgress&) const = default;
};

// {"status":...,["manual_code":...,"expires_at":...,"message":...]}: empty texts left out.
void writeJson(JsonWriter& writer, const enrollmentProgress& progress);

// The agent's one web pairing; "idle" at start, in memory only. Progress is read and replaced
// only whole, under Lock. Starts is held by whoever starts a pairing, from the check for a
// pending one until the new one is recorded, so that two requests never both start one.
// Requests counts the pairing requests being handled, so that the routes can bound them.
struct WebEnrollment {
  mutable std::shared_mutex Lock;
  enrollmentProgress Progress;
  std::mutex Starts;
  std::atomic<int> Requests{0};
};

// Replaces the whole state under the write lock.
void setWebEnrollment(WebEnrollment& state, const enrollmentProgress& progress);

// A copy of the whole state, taken under the read lock.
enrollmentProgress getWebEnrollment(const WebEnrollment& state);

// The completion task: waits for the approval of `enrollment` (its id and claim token) and
// records the outcome in `state`: "approved" once the credentials are stored, `wake` has been
// sent and the pairing acknowledged; "error" with the text of a failed poll or store (its first
// kHeartbeatErrorLimit bytes, cut at a character boundary), or "La demande d’association a
// expiré." after the deadline. A stop request cuts the pause between polls short and ends the
// task without recording anything.
void finishWebEnrollment(const Settings& settings, WebEnrollment& state, const WakeChannel& wake,
                         const Json& enrollment, const PairingTiming& timing = {},
                         std::stop_token stop = {});

}  // namespace korvane
