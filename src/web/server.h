// The loopback HTTP server: the setup page for every path, the status object at /api/status and
// the start of a pairing at /api/enroll.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/enrollment.h"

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
  uint16_t Port = 18791;              // 0 picks a free port
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(5);  // to read a request header
  PairingTiming Pairing{};                                            // of the completion task
};

// A JSON answer: `json` followed by a line break, Content-Type "application/json; charset=utf-8".
HttpResponse jsonResponse(int status, std::string json);

// The device name of a pairing request: the member "name" of a JSON object (any letter case) or
// null, decoded from the first 4096 bytes; none when the body does not decode.
std::optional<std::string> requestedName(std::string_view body);

// The router: "/api/status" and "/api/enroll" by exact path (the query string plays no part),
// the setup page for every other path, whatever the method. May block for as long as the
// service or the manifest fetch takes. Never fails.
HttpResponse webHandler(const HttpRequest& request, const ServerOptions& options = {});

// Listens on options.Address:options.Port and serves until the process ends, each request's
// handler on a thread of its own so that a slow one never delays the others. `listening` gets
// the bound port once connections are accepted. When the server cannot listen or stops with an
// error, prints "interface DSM: <error>" on standard error and returns.
void startWebServer(const ServerOptions& options = {},
                    const std::function<void(uint16_t port)>& listening = nullptr);

}  // namespace korvane
