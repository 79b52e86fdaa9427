// The JSON reading of every record the agent takes from outside, through the same functions the
// agent calls: the service's answers (pairing request, status poll), the credentials file, the
// release manifest (then its validation) and the body of a pairing request on the local server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "service/credentials_json.h"
#include "service/enrollment.h"
#include "web/api.h"
#include "web/release_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Service answers and the credentials file are read as exactly one value.
  if (auto value = korvane::parseJson(text, /*allowTrailing=*/false)) {
    korvane::Json enrollment = korvane::Json::object();
    (void)korvane::readEnrollmentAnswer(*value, enrollment);
    for (const char* key : {"id", "claim_token", "manual_code", "expires_at"}) {
      (void)korvane::stringMember(enrollment, key);
    }
    korvane::pairingStatus status;
    (void)korvane::readPairingStatus(*value, status);
    korvane::credentials pair;
    (void)korvane::readCredentials(*value, pair);
  }

  if (auto manifest = korvane::decodeManifest(text)) {
    (void)korvane::validateDSMRelease(*manifest);
  }
  (void)korvane::requestedName(text);
  return 0;
}
