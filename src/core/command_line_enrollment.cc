#include "core/command_line_enrollment.h"

#include "base/json_reader.h"

namespace korvane {

namespace {

void print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

Result<void> enroll(const ServiceLink& service, const std::string& name,
                    const PairingTiming& timing, std::FILE* out) {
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
