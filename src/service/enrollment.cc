/*
 * Runs a pairing over HTTP: ask for an enrollment, poll it until it is approved, store the
 * credentials received, then acknowledge. The read functions turn JSON answers into values and are
 * passed to request as callbacks, which fill a local variable of the caller. Failures keep the
 * kind request gave them, except those that mean the pairing ran out of time. waitForApproval ties
 * polling, storing and acknowledging together, and its order matters: nothing is acknowledged
 * before it is stored.
 */
#include "service/enrollment.h"

#include <thread>

#include "base/json_writer.h"
#include "service/credentials_json.h"
#include "service/service_client.h"

namespace korvane {

namespace {

constexpr std::string_view kEnrollments = "/api/korvane-home/v1/enrollments";

// A pairing call's failure: the service's 410 says the pairing has expired.
Failure pairingFailure(Failure failure) {
  if (failure.HttpStatus == 410) failure.Kind = FailureKind::kExpired;
  return failure;
}

// So does a refusal of any other status whose answer gives the pairing's status as "expired"
// ({"status":"expired"}): the owner is told the code ran out of time, not that the service fails.
std::optional<FailureKind> pairingRefusal(const Json& answer) {
  // An answer whose status is missing, of the wrong type or any other text gives no kind of its
  // own.
  std::string status;
  if (!readText(answer, "status", status) || status != "expired") return std::nullopt;
  return FailureKind::kExpired;
}

}  // namespace

Result<void> readEnrollmentAnswer(const Json& answer, Json& enrollment) {
  if (auto ok = expectObject(answer, "enrollment answer"); !ok) return ok;
  const Json* member = findMember(answer, "enrollment");
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_object()) {
    return fail("json: cannot read " + std::string(member->type_name()) + " into enrollment");
  }
  enrollment = *member;
  return {};
}

Result<void> readPairingStatus(const Json& answer, pairingStatus& status) {
  if (auto ok = expectObject(answer, "pairing status"); !ok) return ok;
  if (auto ok = readText(answer, "status", status.Status); !ok) return ok;
  const Json* pair = findMember(answer, "credentials");
  // An approval without credentials is not an error here: the fields stay empty, and
  // saveCredentials later refuses the empty pair, which waitForApproval reports as kService.
  if (pair == nullptr) return {};
  return readCredentials(*pair, status.Credentials);
}

Fallible<Json> createEnrollment(const ServiceLink& service, const std::string& name) {
  JsonWriter body;
  body.beginObject();
  body.key("agent_name");
  body.string(name);
  body.key("architecture");
  body.string("arm64");
  body.endObject();

  // Starts as an empty object because readEnrollmentAnswer leaves it alone when the member is
  // absent or null.
  Json enrollment = Json::object();
  auto created = request(
      service, "POST", kEnrollments, "", body.Out,
      [&](const Json& answer) { return readEnrollmentAnswer(answer, enrollment); }, {},
      pairingRefusal);
  if (!created) return std::unexpected(pairingFailure(std::move(created.error())));
  return enrollment;
}

Fallible<pairingStatus> pollEnrollment(const ServiceLink& service, const std::string& id,
                                       const std::string& claimToken) {
  pairingStatus status;
  auto polled = request(
      service, "GET", std::string(kEnrollments) + "/" + id, claimToken, std::nullopt,
      [&](const Json& answer) { return readPairingStatus(answer, status); }, {}, pairingRefusal);
  if (!polled) return std::unexpected(pairingFailure(std::move(polled.error())));
  return status;
}

void acknowledgeEnrollment(const ServiceLink& service, const std::string& id,
                           const std::string& claimToken) {
  auto ignored = request(service, "POST", std::string(kEnrollments) + "/" + id + "/acknowledge",
                         claimToken, "{}");
  (void)ignored;
}

Fallible<void> waitForApproval(const ServiceLink& service, const std::string& id,
                               const std::string& claimToken, const ApprovalWait& wait) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait. The
  // test comes before the poll, so a deadline of zero fails without any request, while a poll
  // begun just in time may still succeed after it.
  auto deadline = std::chrono::steady_clock::now() + wait.Timing.Deadline;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return failWith(FailureKind::kExpired, wait.Expired);
    }
    auto status = pollEnrollment(service, id, claimToken);
    if (!status) return std::unexpected(std::move(status.error()));
    if (status->Status == "approved") {
      const credentials& pair = status->Credentials;
      if (auto saved = saveCredentials(service.Settings, pair.PublicID, pair.Token, wait.Over);
          !saved) {
        // Credentials that cannot be the device's identity are the service's fault; a store
        // that fails with good ones is the NAS's.
        return failWith(validCredentials(pair) ? FailureKind::kLocal : FailureKind::kService,
                        std::move(saved.error()));
      }
      // By now the credentials are on disk, so a failing acknowledgement cannot undo the pairing.
      if (wait.Stored) wait.Stored();
      acknowledgeEnrollment(service, id, claimToken);
      return {};
    }
    if (!wait.Pause) {
      std::this_thread::sleep_for(wait.Timing.Pause);
    } else if (!wait.Pause(wait.Timing.Pause)) {
      return failWith(FailureKind::kExpired, wait.Expired);
    }
  }
}

}  // namespace korvane
