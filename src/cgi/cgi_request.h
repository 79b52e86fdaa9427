// The CGI request of index.cgi: the variables DSM's web server hands over, read once at start into
// one record that is passed down. Nothing else in the CGI role reads the environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane {

// What index.cgi uses of its request. Unset and empty variables alike are none.
struct CgiRequest {
  std::string Query{};                         // QUERY_STRING; "" when none
  std::string Method = "GET";                  // REQUEST_METHOD; "GET" when none
  std::optional<std::string> ContentType{};    // CONTENT_TYPE
  std::optional<std::string> ContentLength{};  // CONTENT_LENGTH, as given: checked where used
  std::optional<std::string> FetchSite{};      // HTTP_SEC_FETCH_SITE (Sec-Fetch-Site)
  std::optional<std::string> Origin{};         // HTTP_ORIGIN
  std::optional<std::string> Host{};           // HTTP_HOST, the address the browser asked for
  bool Https = false;                          // HTTPS is "on" (any letter case): TLS was used
  std::optional<std::string> SynoToken{};      // HTTP_X_SYNO_TOKEN, DSM's cross-site token
  // The whole environment, "NAME=value" each: what DSM's helpers inherit (the session cookie).
  std::vector<std::string> Environment{};
  bool operator==(const CgiRequest&) const = default;
};

// The CGI request of this process, or none when GATEWAY_INTERFACE is unset or empty: the process
// then was not started by a web server and is not index.cgi.
std::optional<CgiRequest> readCgiRequest();

}  // namespace korvane
