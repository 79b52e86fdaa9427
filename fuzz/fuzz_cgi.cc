// What index.cgi reads from a caller and from DSM's helpers: the query string, and the output of
// the authenticate and login helpers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/cgi_bridge.h"
#include "web/dsm_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string path = korvane::cgiPath(text);
  if (path != "/" && path != "/api/status" && path != "/api/enroll") std::abort();
  (void)korvane::userFromAuthenticateOutput(text);
  (void)korvane::tokenFromLoginOutput(text);
  std::string encoded = korvane::percentEncode(text);
  if (encoded.size() < text.size()) std::abort();
  return 0;
}
