// Pairing with the user's account: the service's enrollment protocol, and the one wait for
// approval of both the command line and the page.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/failure.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "base/settings.h"
#include "service/credentials.h"
#include "service/service_client.h"

namespace korvane {

// The answer to a status poll.
struct pairingStatus {
  std::string Status;       // "approved" ends the wait; anything else means keep waiting
  credentials Credentials;  // the device identity; meaningful only when approved
  bool operator==(const pairingStatus&) const = default;
};

// How long a pairing may take and how often it is polled; tests shorten both.
struct PairingTiming {
  std::chrono::nanoseconds Deadline = std::chrono::seconds(610);  // from the start of polling
  std::chrono::nanoseconds Pause = std::chrono::seconds(3);       // after a poll not approved
};

// The most of the service's manual code and expiry that is shown, in bytes: a real code or time
// is a few dozen, and the page shows both at every refresh.
inline constexpr size_t kShownPairingTextLimit = 64;

// Reads the service's answer to a pairing request: its member `enrollment` (any letter case),
// when an object, replaces `enrollment`; absent or null leaves it; any other type fails.
Result<void> readEnrollmentAnswer(const Json& answer, Json& enrollment);

// Reads the answer to a status poll into `status` (members "status" and "credentials").
Result<void> readPairingStatus(const Json& answer, pairingStatus& status);

// Asks the service for a pairing for the device `name` (architecture "arm64"). Returns the
// answer's `enrollment` object as received (an empty object when the answer had none or no
// body), or the request's error unchanged, of its kind but for a 410, or a refusal whose answer
// says {"status":"expired"}, which are kExpired.
Fallible<Json> createEnrollment(const ServiceLink& service, const std::string& name);

// One status poll of the enrollment `id` with its claim token. Fails as createEnrollment does.
Fallible<pairingStatus> pollEnrollment(const ServiceLink& service, const std::string& id,
                                       const std::string& claimToken);

// Tells the service the credentials were stored; the outcome does not matter to the pairing.
void acknowledgeEnrollment(const ServiceLink& service, const std::string& id,
                           const std::string& claimToken);

// What sets one wait for approval apart from another: the command line's and the page's differ
// only in these.
struct ApprovalWait {
  PairingTiming Timing{};  // the deadline, from the start of polling, and the pause between polls
  std::string Expired{};   // the error once the deadline has passed without an approval
  std::function<void()> Stored{};  // runs once the credentials are stored, before acknowledging
  // Waits between two polls; false ends the wait as if the deadline had passed. None: a sleep.
  std::function<bool(std::chrono::nanoseconds)> Pause{};
  // What credentials.json held when the pairing began, which alone the approved credentials may
  // replace (saveCredentials); none: whatever it holds (the command line).
  std::optional<StoredCredentials> Over{};
};

// Polls the enrollment `id` (the deadline tested before each poll, the pause after each poll not
// approved) until the service says "approved", then stores the credentials (over wait.Over),
// runs wait.Stored, acknowledges (its outcome ignored) and succeeds. Fails at once with a poll's
// error, with the credentials store's error (nothing acknowledged; kService when the service's
// credentials are invalid, kLocal when they cannot be stored or credentials.json no longer holds
// wait.Over), or with wait.Expired (kExpired).
Fallible<void> waitForApproval(const ServiceLink& service, const std::string& id,
                               const std::string& claimToken, const ApprovalWait& wait);

}  // namespace korvane
