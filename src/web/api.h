// The loopback server's routes, functions from request to answer: the setup page for every path,
// the status object at /api/status, the start of a pairing at /api/enroll and the last heartbeat
// record at /api/heartbeat; and what they read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/settings.h"
#include "service/enrollment.h"
#include "state/heartbeat_outcome.h"
#include "state/latest_record.h"
#include "web/http_server.h"
#include "web/pairing_tasks.h"
#include "web/release_check.h"
#include "web/web_enrollment.h"

namespace korvane {

// No route reads further into a request body than this.
inline constexpr size_t kRequestBodyBytes = 4096;

// Handlers that run at once, and of them pairing requests: a request beyond either gets
// busyResponse() at once rather than a thread, so that programs of the NAS that send requests by
// the thousand while the service stalls hold a bounded number of threads.
inline constexpr size_t kWebHandlers = 16;
inline constexpr int kPairingRequests = 4;

// 503 with {"error":"Agent occupé, réessayez."}.
HttpResponse busyResponse();

// What the routes need of the transport that serves them: kRequestBodyBytes of each body, at most
// kWebHandlers handlers at once, and busyResponse() beyond them.
HttpLimits webLimits();

// What the handlers read and change. Owned by the agent; it must outlive every handler call.
struct WebState {
  ServiceLink Service;               // the agent's settings and trust store
  WebEnrollment& Enrollment;         // the pairing started from the page
  ReleaseCache& Releases;            // the last release check
  const WakeChannel& Wake;           // woken once a pairing has stored its credentials
  const LatestHeartbeat& Heartbeat;  // whether heartbeats get through, for the status object
  const LatestRecord& Record;        // the last record built for the service
};

// A JSON answer: `json` followed by a line break, Content-Type "application/json; charset=utf-8".
HttpResponse jsonResponse(int status, std::string json);

// The error object {"error":"<message>"} as a JSON answer, with its "kind" (failureKindName) when
// the refusal has one: (403, "Requête refusée.") -> {"error":"Requête refusée."}; (502, "HTTP 503:
// x", kService) -> {"error":"HTTP 503: x","kind":"service"}.
HttpResponse errorResponse(int status, std::string_view message,
                           std::optional<FailureKind> kind = std::nullopt);

// The device name of a pairing request: the member "name" of a JSON object (any letter case) or
// null, decoded from the first kRequestBodyBytes bytes; none when the body does not decode.
std::optional<std::string> requestedName(std::string_view body);

// The router: "/api/status", "/api/enroll" and "/api/heartbeat" by exact path (the query string
// plays no part; an absolute target "http://host/api/status" gives its path), the setup page for
// every other path, whatever the method. "/api/heartbeat" answers the kept record's bytes, or 404
// {"error":"Aucun relevé pour l’instant."} before there is one. A pairing request past the method
// check gets busyResponse() when kPairingRequests others are being handled, and 409 "Ce NAS est
// déjà associé." when no pairing is pending and credentials.json cannot be read, or holds valid
// credentials whose public id the latest heartbeat was not refused under (credentialsRefused); one
// that the service will not start gets 502
// {"error":<the failure's text>,"kind":<its kind>}. A pairing it starts follows its course in a
// task of `pairings`.
// May block for as long as the service or the manifest fetch takes; safe to call from several
// threads at once. Never fails.
HttpResponse webHandler(const HttpRequest& request, const WebState& state, PairingTasks& pairings);

}  // namespace korvane
