// The CGI bridge: DSM's web server runs the agent as the package's index.cgi, and this turns
// that one CGI call into one HTTP request to the agent's loopback server and back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "cgi/cgi_request.h"
#include "cgi/dsm_auth.h"
#include "cgi/loopback_peer.h"

namespace korvane {

// A value of index.cgi's `route` and the path of the agent's loopback server that it asks for.
struct CgiRoute {
  std::string_view Name;  // the value of `route`, exactly: "status"
  std::string_view Path;  // the loopback path: "/api/status"
};

// Every route index.cgi forwards, in one place; any other value of `route` asks for the setup
// page, "/".
inline constexpr CgiRoute kCgiRoutes[] = {
    {.Name = "status", .Path = "/api/status"},
    {.Name = "enroll", .Path = "/api/enroll"},
    {.Name = "heartbeat", .Path = "/api/heartbeat"},
};

// The loopback path that a CGI query string asks for: the Path of the kCgiRoutes entry whose
// Name is exactly the first value of `route` ("status" -> "/api/status"), "/" for any other value.
// A malformed % escape or a ";" in any pair makes it "/" whatever `route` says:
// "a=1&route=stat%75s" -> "/api/status", "route=status;x=1" -> "/", "route=%zz" -> "/".
std::string cgiPath(std::string_view query);

// The reason phrase of an HTTP status code as the IANA registry gives it, or "" for a code
// that has none: 405 -> "Method Not Allowed", 418 -> "", 599 -> "".
std::string_view reasonPhrase(int code);

// The time one CGI exchange with the agent may take, from connecting to the last byte of the
// answer's body.
inline constexpr std::chrono::seconds kCgiLimit{25};

// The time the agent may take to accept the bridge's connection, on a kernel that cannot tell its
// owner before (see judgePeer).
inline constexpr std::chrono::seconds kAcceptLimit{2};

// The header lines that keep every answer of index.cgi out of another site's frames (DSM frames
// the app from its own origin).
inline constexpr std::string_view kFrameOptions = "X-Frame-Options: SAMEORIGIN\r\n";
inline constexpr std::string_view kFrameAncestors =
    "Content-Security-Policy: frame-ancestors 'self'\r\n";
// And those that keep another site's page from loading one as a script, a style or an image: the
// browser neither guesses another type than the one given nor hands the answer to another origin.
inline constexpr std::string_view kNoSniff = "X-Content-Type-Options: nosniff\r\n";
inline constexpr std::string_view kSameOriginOnly = "Cross-Origin-Resource-Policy: same-origin\r\n";

// A header that every answer of index.cgi carries: its name, and the line that the bridge adds to
// an answer without a header of that name.
struct CgiGuardHeader {
  std::string_view Name;
  std::string_view Line;
};
inline constexpr CgiGuardHeader kGuardHeaders[] = {
    {.Name = "X-Frame-Options", .Line = kFrameOptions},
    {.Name = "Content-Security-Policy", .Line = kFrameAncestors},
    {.Name = "X-Content-Type-Options", .Line = kNoSniff},
    {.Name = "Cross-Origin-Resource-Policy", .Line = kSameOriginOnly},
};

// The time the exchange may take: kCgiLimit, or in builds with test hooks
// KORVANE_HOME_TEST_CGI_LIMIT_MS.
std::chrono::milliseconds cgiLimit(const Settings& settings);

// Performs the whole CGI exchange of `request` once: forwards its method, its QUERY_STRING's route,
// its CONTENT_TYPE and (for PUT, POST and PATCH) the body to 127.0.0.1:`port` and writes the
// answer on standard output as a CGI response. The body is exactly CONTENT_LENGTH bytes of
// standard input when that is set (400 when it is malformed, or when input ends first: the request
// is then abandoned unfinished), standard input to its end otherwise. Unless settings.CgiAuth is
// false, the DSM protection (dsmRefusal, with DSM's helpers and group file at `auth`) runs first.
// Nothing is sent on the connection unless its far end belongs to the executable's owner (root
// only when root owns the executable: ownPeer, with `peer`, waiting at most kAcceptLimit);
// anything else gets the same 503 as no agent. Every failure is written on standard output too;
// nothing is printed on standard error and nothing is thrown. Every answer carries each of
// kGuardHeaders once: the agent's own header of that name, or the bridge's line. `limit` bounds
// the whole exchange.
void runCGI(const CgiRequest& request, const Settings& settings, uint16_t port = kWebPort,
            std::chrono::milliseconds limit = kCgiLimit, const DsmAuthPaths& auth = {},
            const PeerPaths& peer = {});

}  // namespace korvane
