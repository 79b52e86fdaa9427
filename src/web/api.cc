#include "web/api.h"

#include <functional>
#include <utility>

#include "base/host.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/version.h"
#include "service/credentials.h"
#include "web/setup_page.h"

namespace korvane {

namespace {

constexpr size_t kNameLimit = 80;

HttpResponse progressResponse(int status, const enrollmentProgress& progress) {
  JsonWriter writer;
  writeJson(writer, progress);
  return jsonResponse(status, std::move(writer.Out));
}

HttpResponse pageHandler() {
  return HttpResponse{
      .Status = 200, .ContentType = "text/html; charset=utf-8", .Body = std::string(setupPage)};
}

HttpResponse statusHandler(const WebState& state) {
  bool associated = loadCredentials(state.Service.Settings).has_value();
  dsmReleaseStatus release =
      associated ? state.Releases.latestDSMRelease(state.Service) : dsmReleaseStatus{};
  enrollmentProgress enrollment = state.Enrollment.getWebEnrollment();
  heartbeatOutcome heartbeat = state.Heartbeat.outcome();

  JsonWriter writer;
  writer.beginObject();
  writer.key("associated");
  writer.boolean(associated);
  writer.key("enrollment");
  writeJson(writer, enrollment);
  writer.key("heartbeat");
  writeJson(writer, heartbeat);
  writer.key("release");
  writeJson(writer, release);
  writer.key("version");
  writer.string(agentVersion);
  writer.endObject();
  return jsonResponse(200, std::move(writer.Out));
}

// The last record exactly as the service received it; the page reads the send's outcome from the
// status object.
HttpResponse heartbeatHandler(const WebState& state) {
  std::optional<KeptRecord> kept = state.Record.kept();
  if (!kept) return errorResponse(404, "Aucun relevé pour l’instant.");
  return jsonResponse(200, std::move(kept->Json));
}

// Whether `stored`, what credentials.json holds now (or the settings' override), pairs this NAS
// with an account that the service still knows: they give valid credentials, and the latest
// heartbeat was not refused under their public id. A refusal of the credentials that stood before
// (just replaced by -enroll) opens nothing. Invalid content pairs nothing: a pairing from the page
// is how the owner gets out of a damaged file.
bool stillPaired(const WebState& state, const StoredCredentials& stored) {
  auto identity = credentialsIn(state.Service.Settings, stored);
  return identity && !credentialsRefused(state.Heartbeat.outcome(), identity->PublicID);
}

HttpResponse enrollHandler(const HttpRequest& request, const WebState& state,
                           PairingTasks& pairings) {
  if (request.Method != "POST") return errorResponse(405, "Méthode refusée.");
  // Each request below may wait for the service's time-out behind the one ahead of it: only a
  // few may, so that they never take every handler of the transport.
  WebEnrollment::RequestSlot handling = state.Enrollment.admitRequest(kPairingRequests);
  if (!handling.taken()) return busyResponse();
  // One pairing starts at a time: a request that comes while another one is asking the service
  // waits here, then finds that pairing pending.
  std::unique_lock starting = state.Enrollment.lockStart();
  if (state.Enrollment.getWebEnrollment().Status == "pending") {
    return progressResponse(409, state.Enrollment.getWebEnrollment());
  }
  // Any program of the NAS can reach this route: it must never move a paired NAS to another
  // account. Only a NAS the service has forgotten may be paired again (-enroll still can).
  // Credentials that are there but cannot be read (permissions, an I/O error) may well be a
  // pairing: they are never replaced from here. What is read is what the pairing may replace.
  auto stored = readStoredCredentials(state.Service.Settings);
  if (!stored || stillPaired(state, *stored)) return errorResponse(409, "Ce NAS est déjà associé.");

  auto typed = requestedName(request.Body);
  if (!typed) return errorResponse(400, "Requête invalide.");
  std::string name(trim(*typed));
  if (name.empty()) name = hostname();
  // Cut whole: a byte of a split character would reach the service as U+FFFD.
  name = std::string(cutAtCharacter(name, kNameLimit));

  auto enrollment = createEnrollment(state.Service, name);
  if (!enrollment) return errorResponse(502, enrollment.error().Text, enrollment.error().Kind);
  // The service's texts are kept bounded: they are in every status answer while pending.
  auto shown = [&](const char* member) {
    return std::string(cutAtCharacter(stringMember(*enrollment, member), kShownPairingTextLimit));
  };
  enrollmentProgress pending{
      .Status = "pending", .ManualCode = shown("manual_code"), .ExpiresAt = shown("expires_at")};
  state.Enrollment.setWebEnrollment(pending);
  auto started =
      pairings.start([state, timing = pairings.timing(), enrollment = std::move(*enrollment),
                      over = std::move(*stored)](std::stop_token stop) {
        finishWebEnrollment(state.Service, state.Enrollment, state.Wake, enrollment, over, timing,
                            stop);
      });
  if (!started) {
    // Without its completion task the pairing can never end: record it as failed.
    state.Enrollment.setWebEnrollment(
        {.Status = "error", .Message = started.error(), .Kind = FailureKind::kLocal});
    return errorResponse(502, started.error(), FailureKind::kLocal);
  }
  return progressResponse(202, pending);
}

// The path of a request target: "/api/status?x" -> "/api/status"; an absolute target
// ("http://host/api/status") gives its path too.
std::string_view targetPath(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

HttpResponse errorResponse(int status, std::string_view message, std::optional<FailureKind> kind) {
  JsonWriter writer;
  writer.beginObject();
  writer.key("error");
  writer.string(message);
  if (kind) {
    writer.key("kind");
    writer.string(failureKindName(*kind));
  }
  writer.endObject();
  return jsonResponse(status, std::move(writer.Out));
}

HttpResponse busyResponse() { return errorResponse(503, "Agent occupé, réessayez."); }

HttpLimits webLimits() {
  return HttpLimits{
      .BodyBytes = kRequestBodyBytes, .MaxHandlers = kWebHandlers, .Busy = busyResponse()};
}

std::optional<std::string> requestedName(std::string_view body) {
  auto value = parseJson(cutBytes(body, kRequestBodyBytes), /*allowTrailing=*/true);
  if (!value || !expectObject(*value, "request")) return std::nullopt;
  std::string name;
  if (!readText(*value, "name", name)) return std::nullopt;
  return name;
}

HttpResponse jsonResponse(int status, std::string json) {
  json += '\n';
  return HttpResponse{
      .Status = status, .ContentType = "application/json; charset=utf-8", .Body = std::move(json)};
}

HttpResponse webHandler(const HttpRequest& request, const WebState& state, PairingTasks& pairings) {
  std::string_view path = targetPath(request.Target);
  if (path == "/api/status") return statusHandler(state);
  if (path == "/api/enroll") return enrollHandler(request, state, pairings);
  if (path == "/api/heartbeat") return heartbeatHandler(state);
  return pageHandler();
}

}  // namespace korvane
