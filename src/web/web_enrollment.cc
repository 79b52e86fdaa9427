#include "web/web_enrollment.h"

#include <thread>

#include "service/credentials.h"
#include "web/shared_state.h"

namespace korvane {

void writeJson(JsonWriter& writer, const enrollmentProgress& progress) {
  writer.beginObject();
  writer.key("status");
  writer.string(progress.Status);
  writer.stringIfNotEmpty("manual_code", progress.ManualCode);
  writer.stringIfNotEmpty("expires_at", progress.ExpiresAt);
  writer.stringIfNotEmpty("message", progress.Message);
  writer.endObject();
}

void setWebEnrollment(const enrollmentProgress& progress) {
  std::unique_lock lock(webEnrollment.Lock);
  webEnrollment.Progress = progress;
}

enrollmentProgress getWebEnrollment() {
  std::shared_lock lock(webEnrollment.Lock);
  return webEnrollment.Progress;
}

Result<Json> createWebEnrollment(const std::string& name) { return createEnrollment(name); }

void finishWebEnrollment(const Json& enrollment, const PairingTiming& timing) {
  auto ended = [](std::string message) {
    setWebEnrollment({.Status = "error", .Message = std::move(message)});
  };
  std::string id = stringMember(enrollment, "id");
  std::string claimToken = stringMember(enrollment, "claim_token");
  auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = pollEnrollment(id, claimToken);
    if (!status) return ended(status.error());
    if (status->Status == "approved") {
      const credentials& pair = status->Credentials;
      if (auto saved = saveCredentials(pair.PublicID, pair.Token); !saved) {
        return ended(saved.error());
      }
      // The loop sends its first heartbeat with the new credentials at once.
      sendWake(heartbeatWake);
      acknowledgeEnrollment(id, claimToken);
      setWebEnrollment({.Status = "approved", .Message = "Équipement associé."});
      return;
    }
    std::this_thread::sleep_for(timing.pause);
  }
  ended("La demande d’association a expiré.");
}

}  // namespace korvane
