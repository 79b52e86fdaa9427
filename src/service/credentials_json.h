// Reading a credentials object, shared by the credentials file and the service's pairing answer.
#pragma once

#include "base/json_reader.h"
#include "base/result.h"
#include "service/credentials.h"

namespace korvane {

// Fills `into` from a JSON object (or null) with the members public_id and token; absent or null
// members leave their field. Fails on any other JSON type.
Result<void> readCredentials(const Json& value, credentials& into);

}  // namespace korvane
