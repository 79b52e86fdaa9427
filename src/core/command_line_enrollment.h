// The command line's pairing (-enroll): the instructions with the manual code, the wait for the
// user's approval in the app, and the end of it, printed for the user.
#pragma once

#include <unistd.h>

#include <string>

#include "base/result.h"
#include "service/enrollment.h"
#include "service/service_client.h"

namespace korvane {

// The command-line pairing: creates an enrollment, prints the instructions with the manual code
// and the expiry on the descriptor `out` (each as boundedLine makes it, at most
// kShownPairingTextLimit bytes with control characters escaped), waits for approval, prints
// "Équipement associé.". Fails with the first error: the service's, "réponse d’association
// incomplète", the credentials store's, or "la demande d’association a expiré".
Result<void> enroll(const ServiceLink& service, const std::string& name,
                    const PairingTiming& timing = {}, int out = STDOUT_FILENO);

}  // namespace korvane
