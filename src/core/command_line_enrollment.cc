#include "core/command_line_enrollment.h"

#include "base/error_log.h"
#include "base/files.h"
#include "base/json_reader.h"

namespace korvane {

namespace {

// What the user is told; a terminal that went away is not the pairing's concern.
void print(int out, const std::string& text) { (void)writeAll(out, text, "standard output"); }

}  // namespace

Result<void> enroll(const ServiceLink& service, const std::string& name,
                    const PairingTiming& timing, int out) {
  auto enrollment = createEnrollment(service, name);
  if (!enrollment) return fail(std::move(enrollment.error().Text));
  std::string id = stringMember(*enrollment, "id");
  std::string claimToken = stringMember(*enrollment, "claim_token");
  if (id.empty() || claimToken.empty()) return fail("réponse d’association incomplète");

  // The service's texts reach the terminal as one bounded line each, control characters escaped:
  // an ESC or a CR sent as part of the code cannot move the cursor or rewrite what is shown.
  auto shown = [&](const char* member) {
    return boundedLine(stringMember(*enrollment, member), kShownPairingTextLimit);
  };
  print(out, "Associez cet équipement dans Lumavertine Korvane.\nCode manuel : " +
                 shown("manual_code") + "\nExpiration : " + shown("expires_at") +
                 "\nDans l’app : Korvane Home > Ajouter > Saisir le code.\n");
  auto approved = waitForApproval(
      service, id, claimToken,
      ApprovalWait{.Timing = timing, .Expired = "la demande d’association a expiré"});
  if (!approved) return fail(std::move(approved.error().Text));
  print(out, "Équipement associé.\n");
  return {};
}

}  // namespace korvane
