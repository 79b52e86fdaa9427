// The DSM login check of the CGI bridge: asks DSM's own helpers who the caller of this request is,
// so that nothing is forwarded for a caller who is not logged into DSM.
//
// Layering: web/ depends on service/ and base/.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Where DSM's helpers live and how long the whole check may take.
struct DsmAuthPaths {
  std::string authenticate = kDsmAuthenticateHelper;  // prints the logged-in user's name
  std::string login = kDsmLoginHelper;                // prints a JSON object with "SynoToken"
  std::chrono::milliseconds limit = std::chrono::seconds(5);  // for every helper run together

  static const char* const kDsmAuthenticateHelper;  // the build's KORVANE_HOME_DSM_AUTHENTICATE
  static const char* const kDsmLoginHelper;         // the build's KORVANE_HOME_DSM_LOGIN
};

// A variable of this process's CGI request (QUERY_STRING, HTTP_COOKIE...); none when it is unset
// or empty. The request is the one part of the environment read after start-up.
std::optional<std::string> requestVariable(const char* name);

// The name of the DSM user who sent the request described by this process's CGI environment, or
// none when the caller is not logged in or the check cannot be made (helper missing, killed, too
// slow, failing, or printing nothing or too much). The token of DSM's cross-site protection
// comes from HTTP_X_SYNO_TOKEN, else from the login helper; it is never written anywhere.
std::optional<std::string> dsmUser(const DsmAuthPaths& paths = {});

// The user named by the authenticate helper's output: its last non-empty line, trimmed, after
// any CGI header block ("Content-Type: text/plain\r\n\r\nadmin\r\n" -> "admin"); none when that
// leaves nothing or the name holds a control character.
std::optional<std::string> userFromAuthenticateOutput(std::string_view output);

// The "SynoToken" text member of the JSON object the login helper prints, possibly after CGI
// header lines ("Content-Type: application/json\n\n{\"SynoToken\":\"abc\"}" -> "abc"); none when
// there is no such object or the member is absent, empty or not a text.
std::optional<std::string> tokenFromLoginOutput(std::string_view output);

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~): "a&b=c d" ->
// "a%26b%3Dc%20d".
std::string percentEncode(std::string_view text);

// The whole CGI output for a caller who is not logged in.
inline constexpr std::string_view kUnauthorizedResponse =
    "Status: 401 Unauthorized\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Connectez-vous à DSM pour ouvrir Korvane Home.\n";

}  // namespace korvane
