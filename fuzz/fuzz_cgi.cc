// What index.cgi reads from a caller, from DSM and from the kernel: the query string, the Origin
// and Host headers, the output of the authenticate and login helpers, the group file, and the
// kernel's answers about who holds the far end of the connection to the agent's port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/socket_owner.h"
#include "cgi/cgi_bridge.h"
#include "cgi/dsm_auth.h"

namespace {

// Whether `path` is one that cgiPath may give: the setup page's or a route's.
bool knownPath(std::string_view path) {
  if (path == "/") return true;
  for (const korvane::CgiRoute& route : korvane::kCgiRoutes) {
    if (route.Path == path) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!knownPath(korvane::cgiPath(text))) std::abort();
  (void)korvane::userFromAuthenticateOutput(text);
  (void)korvane::tokenFromLoginOutput(text);
  (void)korvane::isAdministrator(text, "admin");
  (void)korvane::fromOwnPage(
      korvane::CgiRequest{.Method = "POST",
                          .ContentType = "application/json",
                          .Origin = std::string(text),
                          .Host = std::string(text.substr(text.size() / 2))});
  const korvane::TcpEnds ends{.Near = {.Address = 0x7F000001, .Port = 41716},
                              .Far = {.Address = 0x7F000001, .Port = 18791}};
  (void)korvane::farEndInTable(text, ends);
  (void)korvane::farEndInDiagReply(text, ends);
  std::string encoded = korvane::percentEncode(text);
  if (encoded.size() < text.size()) std::abort();
  return 0;
}
