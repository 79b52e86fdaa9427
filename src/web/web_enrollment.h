// Pairing started from the setup page: the state the page shows, and the background task that
// follows the pairing to its end.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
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

// The process's one web pairing. Progress is read and replaced only whole, under Lock. Starts is
// held by whoever starts a pairing, from the check for a pending one until the new one is
// recorded, so that two requests never both start one.
struct WebEnrollment {
  std::shared_mutex Lock;
  enrollmentProgress Progress;
  std::mutex Starts;
};

// Replaces the whole state under the write lock.
void setWebEnrollment(const enrollmentProgress& progress);

// A copy of the whole state, taken under the read lock.
enrollmentProgress getWebEnrollment();

// Asks the service for a pairing for `name`; the enrollment object or the request's error.
Result<Json> createWebEnrollment(const std::string& name);

// The completion task: polls the enrollment until approved (credentials stored, the heartbeat
// loop woken, the pairing acknowledged, then "approved" recorded), a poll or the store fails
// ("error" with that text), or the deadline passes ("error", "La demande d’association a
// expiré."). Its only outcome is the last state it records.
void finishWebEnrollment(const Json& enrollment, const PairingTiming& timing = {});

}  // namespace korvane
