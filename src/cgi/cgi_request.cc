/*
 * Builds the CgiRequest from the process environment in one pass: the gateway check comes first,
 * then each variable is looked up by its own name, and the whole environment goes in beside them
 * unfiltered.
 */
#include "cgi/cgi_request.h"

#include "base/environment.h"
#include "base/text.h"

namespace korvane {
namespace {

// The variable's value, or none when it is unset or empty.
std::optional<std::string> variable(const char* name) { return environmentValue(name); }

}  // namespace

std::optional<CgiRequest> readCgiRequest() {
  if (!variable("GATEWAY_INTERFACE")) return std::nullopt;
  std::optional<std::string> https = variable("HTTPS");
  // Designated initializers must follow the member order of CgiRequest, so a new field takes the
  // same place in both.
  return CgiRequest{.Query = variable("QUERY_STRING").value_or(""),
                    .Method = variable("REQUEST_METHOD").value_or("GET"),
                    .ContentType = variable("CONTENT_TYPE"),
                    .ContentLength = variable("CONTENT_LENGTH"),
                    .FetchSite = variable("HTTP_SEC_FETCH_SITE"),
                    .Origin = variable("HTTP_ORIGIN"),
                    .Host = variable("HTTP_HOST"),
                    .Https = https && equalsIgnoreCase(*https, "on"),
                    .SynoToken = variable("HTTP_X_SYNO_TOKEN"),
                    .Environment = environmentEntries()};
}

}  // namespace korvane
