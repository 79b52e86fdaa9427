#include "core/command_line_enrollment.h"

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

  print(out, "Associez cet équipement dans Lumavertine Korvane.\nCode manuel : " +
                 stringMember(*enrollment, "manual_code") +
                 "\nExpiration : " + stringMember(*enrollment, "expires_at") +
                 "\nDans l’app : Korvane Home > Ajouter > Saisir le code.\n");
  auto approved = waitForApproval(
      service, id, claimToken,
      ApprovalWait{.Timing = timing, .Expired = "la demande d’association a expiré"});
  if (!approved) return fail(std::move(approved.error().Text));
  print(out, "Équipement associé.\n");
  return {};
}

}  // namespace korvane
