// The loopback HTTP server: the setup page for every path, the status object at /api/status and
// the start of a pairing at /api/enroll.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/result.h"
#include "base/settings.h"
#include "service/enrollment.h"
#include "service/heartbeat_outcome.h"
#include "web/release_check.h"
#include "web/web_enrollment.h"

namespace korvane {

// One request as the router sees it.
struct HttpRequest {
  std::string Method{};  // as sent, letter case kept ("POST", "post", "PURGE")
  std::string Target{};  // the request target: "/api/status?x=1"
  std::string Body{};    // the whole body
};

// One answer of the router.
struct HttpResponse {
  int Status = 200;         // HTTP status code
  std::string ContentType;  // the Content-Type header
  std::string Body;         // the whole body
  bool operator==(const HttpResponse&) const = default;
};

// Where and how the server runs; tests use port 0 and short pairing times.
struct ServerOptions {
  std::string Address = "127.0.0.1";  // the only address listened on
  uint16_t Port = kWebPort;           // 0 picks a free port
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(5);  // to read a request header
  PairingTiming Pairing{};                                            // of the completion task
};

// What the handlers read and change. Owned by the agent; it must outlive every server using it.
struct WebState {
  const Settings& settings;          // the agent's settings
  WebEnrollment& enrollment;         // the pairing started from the page
  ReleaseCache& releases;            // the last release check
  const WakeChannel& wake;           // woken once a pairing has stored its credentials
  const LatestHeartbeat& heartbeat;  // whether heartbeats get through, for the status object
};

// Runs `task` on a thread of its own, which the server joins when it stops; the token asks the
// task to end early. Throws std::system_error when no thread can be had.
using StartTask = std::function<void(std::function<void(std::stop_token)> task)>;

// A JSON answer: `json` followed by a line break, Content-Type "application/json; charset=utf-8".
HttpResponse jsonResponse(int status, std::string json);

// The device name of a pairing request: the member "name" of a JSON object (any letter case) or
// null, decoded from the first 4096 bytes; none when the body does not decode.
std::optional<std::string> requestedName(std::string_view body);

// The router: "/api/status" and "/api/enroll" by exact path (the query string plays no part),
// the setup page for every other path, whatever the method. A pairing it starts follows its
// course in a task started with `startTask`. May block for as long as the service or the
// manifest fetch takes. Never fails.
HttpResponse webHandler(const HttpRequest& request, const WebState& state,
                        const ServerOptions& options, const StartTask& startTask);

struct ServerRuntime;

// A running server: its listener, its connections and its threads.
struct WebServer {
  WebServer();
  ~WebServer();  // stops it
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  uint16_t Port = 0;                       // the port it listens on
  std::unique_ptr<ServerRuntime> Runtime;  // null once stopped
};

// Listens on options.Address:options.Port and serves on a thread of its own, each request's
// handler on a thread of its own so that a slow one never delays the others. Fails with
// "listen tcp <address>:<port>: <reason>" when it cannot listen. Should serving end with an
// error, it prints "interface DSM: <error>" on standard error. What `state` refers to must outlive
// the server.
Result<std::unique_ptr<WebServer>> startWebServer(const ServerOptions& options,
                                                  const WebState& state);

// Closes the listener and every connection, asks running tasks to end, and joins every thread
// of the server (a handler waiting for the service ends with that request's time-out). Does
// nothing the second time.
void stopWebServer(WebServer& server);

}  // namespace korvane
