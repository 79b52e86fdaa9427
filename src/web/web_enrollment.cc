/*
 * Follows a begun pairing to its outcome and holds the progress that other threads read meanwhile.
 * The completion task blocks in waitForApproval without holding the state's lock, then swaps in
 * the final progress; readers get copies, which writeJson can serialise unlocked.
 */
#include "web/web_enrollment.h"

#include <condition_variable>

#include "base/text.h"

namespace korvane {

void writeJson(JsonWriter& writer, const enrollmentProgress& progress) {
  writer.beginObject();
  writer.key("status");
  writer.string(progress.Status);
  writer.stringIfNotEmpty("manual_code", progress.ManualCode);
  writer.stringIfNotEmpty("expires_at", progress.ExpiresAt);
  writer.stringIfNotEmpty("message", progress.Message);
  if (progress.Status == "error") {
    writer.key("kind");
    writer.string(failureKindName(progress.Kind.value_or(FailureKind::kOther)));
  }
  writer.endObject();
}

void WebEnrollment::setWebEnrollment(const enrollmentProgress& progress) {
  std::unique_lock lock(Lock);
  Progress = progress;
}

enrollmentProgress WebEnrollment::getWebEnrollment() const {
  std::shared_lock lock(Lock);
  return Progress;
}

void finishWebEnrollment(const ServiceLink& service, WebEnrollment& state, const WakeChannel& wake,
                         const Json& enrollment, const StoredCredentials& over,
                         const PairingTiming& timing, std::stop_token stop) {
  ApprovalWait wait{
      .Timing = timing,
      .Expired = "La demande d’association a expiré.",
      // The loop sends its first heartbeat with the new credentials at once.
      .Stored = [&wake] { sendWake(wake); },
      .Pause =
          [&stop](std::chrono::nanoseconds pause) {
            // Nothing notifies this local condition variable, and the predicate is always false,
            // so only the elapsed pause or a stop request ends the wait.
            std::mutex mutex;
            std::condition_variable_any stopped;
            std::unique_lock lock(mutex);
            stopped.wait_for(lock, stop, pause, [] { return false; });
            return !stop.stop_requested();
          },
      .Over = over,
  };
  auto approved = waitForApproval(service, stringMember(enrollment, "id"),
                                  stringMember(enrollment, "claim_token"), wait);
  // Tested before the result, so that a wait cut short by a stop is not recorded as a failed
  // pairing.
  if (stop.stop_requested()) return;
  if (!approved) {
    // Replacing the whole progress also empties ManualCode and ExpiresAt, so writeJson no longer
    // writes the old code.
    return state.setWebEnrollment(
        {.Status = "error",
         .Message = std::string(cutAtCharacter(approved.error().Text, kPairingMessageLimit)),
         .Kind = approved.error().Kind});
  }
  state.setWebEnrollment({.Status = "approved", .Message = "Équipement associé."});
}

}  // namespace korvane
