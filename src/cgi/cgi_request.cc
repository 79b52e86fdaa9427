#include "cgi/cgi_request.h"

#include <cstdlib>

#include "base/text.h"

namespace korvane {
namespace {

// The variable's value, or none when it is unset or empty. With readSettings's, the only reading
// of the environment in the program.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<CgiRequest> readCgiRequest() {
  if (!variable("GATEWAY_INTERFACE")) return std::nullopt;
  std::optional<std::string> https = variable("HTTPS");
  return CgiRequest{.Query = variable("QUERY_STRING").value_or(""),
                    .Method = variable("REQUEST_METHOD").value_or("GET"),
                    .ContentType = variable("CONTENT_TYPE"),
                    .ContentLength = variable("CONTENT_LENGTH"),
                    .FetchSite = variable("HTTP_SEC_FETCH_SITE"),
                    .Origin = variable("HTTP_ORIGIN"),
                    .Host = variable("HTTP_HOST"),
                    .Https = https && equalsIgnoreCase(*https, "on"),
                    .SynoToken = variable("HTTP_X_SYNO_TOKEN")};
}

}  // namespace korvane
