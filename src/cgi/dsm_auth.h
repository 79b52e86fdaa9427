// The DSM protection of the CGI bridge: only a request sent by the setup page itself, on behalf of
// a DSM administrator who is logged in, is forwarded to the agent. DSM's own helpers say who the
// caller is, and DSM's group file says whether that user is an administrator.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "cgi/cgi_request.h"

namespace korvane {

// Where DSM's helpers and group file are, and how long the helpers may take. The paths' defaults
// are the build's settings KORVANE_HOME_DSM_AUTHENTICATE, KORVANE_HOME_DSM_LOGIN and
// KORVANE_HOME_DSM_GROUP_FILE.
struct DsmAuthPaths {
  std::string Authenticate = KORVANE_HOME_DSM_AUTHENTICATE;  // prints the logged-in user's name
  std::string Login = KORVANE_HOME_DSM_LOGIN;        // prints a JSON object with "SynoToken"
  std::string Groups = KORVANE_HOME_DSM_GROUP_FILE;  // lists the members of "administrators"
  std::chrono::milliseconds Limit = std::chrono::seconds(5);  // for every helper run together
};

// The DSM paths that index.cgi uses: the build's, or in builds with test hooks the stand-ins that
// KORVANE_HOME_TEST_DSM_AUTHENTICATE, KORVANE_HOME_TEST_DSM_LOGIN and
// KORVANE_HOME_TEST_DSM_GROUP_FILE name.
DsmAuthPaths dsmAuthPaths(const Settings& settings);

// Whether the request may be the setup page's own, as its method, its content type and the
// headers that only the browser itself sets tell. A GET or HEAD of the page always may; one of a
// route the agent answers with data (cgiPath other than "/": status, heartbeat, enroll) may unless
// Sec-Fetch-Site is present and neither exactly "same-origin" nor "none" (the browser's own
// address bar or a bookmark). Any other method needs
// the media type application/json (parameters allowed, letter case ignored), which another site's
// page cannot send without the browser asking first; then Sec-Fetch-Site, when present, must be
// exactly "same-origin"; without it, Origin, when present, must name the request's own scheme,
// host and port ("http://nas:5000" for HTTP_HOST "nas:5000"; an absent port is 80 for http and
// 443 for https); with neither header the content type alone decides. "null", user information,
// a path or anything else in Origin refuses the request.
bool fromOwnPage(const CgiRequest& request);

// Whether `user` is listed as a member of the group "administrators" in a group file's text
// ("administrators:x:101:admin,alice\n" names admin and alice). The first line whose name is
// exactly "administrators" decides; unless it has exactly four fields with a decimal group id it
// admits nobody. Members are compared without regard to ASCII letter case ("Alice" is the member
// "alice"; other bytes must match exactly); a user's primary group does not count.
bool isAdministrator(std::string_view groupFile, std::string_view user);

// The name of the DSM user who sent `request`, or none when the caller is not logged in or the
// check cannot be made (helper missing, killed, too slow, failing, or printing nothing or too
// much). The helpers run with the request's environment (request.Environment), whose session
// cookie (HTTP_COOKIE) they read, its query string and method replaced by our own. The token of
// DSM's cross-site protection comes from the request's HTTP_X_SYNO_TOKEN, else from the login
// helper; it is never written anywhere.
std::optional<std::string> dsmUser(const CgiRequest& request, const DsmAuthPaths& paths = {});

// The user named by the authenticate helper's output: an optional CGI header block closed by an
// empty line, whose Status, when present, is 200, then exactly one non-empty line, the name
// ("Content-Type: text/plain\r\n\r\nadmin\r\n" -> "admin"). None for anything else: two
// names, another Status, a header block never closed, or a name holding a control character, a
// colon or a slash, or starting or ending with white space.
std::optional<std::string> userFromAuthenticateOutput(std::string_view output);

// The "SynoToken" text member of the JSON object the login helper prints, possibly after CGI
// header lines ("Content-Type: application/json\n\n{\"SynoToken\":\"abc\"}" -> "abc"); none when
// there is no such object or the member is absent, empty or not a text.
std::optional<std::string> tokenFromLoginOutput(std::string_view output);

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~): "a&b=c d" ->
// "a%26b%3Dc%20d".
std::string percentEncode(std::string_view text);

// The whole DSM protection of one request, in this order: a request that may not be the setup
// page's own is refused before any helper runs; then the caller must be a logged-in DSM user, and
// that user an administrator (a group file that cannot be read lists nobody). Returns the CGI
// answer that refuses the request, or none when it may go to the agent.
std::optional<std::string_view> dsmRefusal(const CgiRequest& request,
                                           const DsmAuthPaths& paths = {});

// The whole CGI output for a caller who is not logged in.
inline constexpr std::string_view kUnauthorizedResponse =
    "Status: 401 Unauthorized\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Connectez-vous à DSM pour ouvrir Korvane Home.\n";

// The whole CGI output for a logged-in DSM user who is not an administrator.
inline constexpr std::string_view kNotAdministratorResponse =
    "Status: 403 Forbidden\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Korvane Home est réservé aux administrateurs du NAS.\n";

// The whole CGI output for a request that may not come from the setup page.
inline constexpr std::string_view kCrossSiteResponse =
    "Status: 403 Forbidden\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Requête refusée : elle ne vient pas de la page Korvane Home.\n";

}  // namespace korvane
