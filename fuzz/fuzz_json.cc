// The JSON reading of every record the agent takes from outside: service answers, pairing
// status, credentials, the release manifest and the enroll body all go through parseJson and
// these member readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "service/credentials_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool allowTrailing : {false, true}) {
    auto value = korvane::parseJson(text, allowTrailing);
    if (!value) continue;
    (void)korvane::expectObject(*value, "answer");
    if (!value->is_object()) continue;
    for (const char* key : {"enrollment", "status", "credentials", "name", "version", "ID"}) {
      std::string field;
      (void)korvane::readText(*value, key, field);
      (void)korvane::stringMember(*value, key);
      if (const korvane::Json* member = korvane::findMember(*value, key)) {
        korvane::credentials pair;
        (void)korvane::readCredentials(*member, pair);
      }
    }
  }
  return 0;
}
