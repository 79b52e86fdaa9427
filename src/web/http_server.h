// The HTTP/1.1 transport: a listener, its connections under a cap, header and body limits, and the
// threads that run a handler from request to answer. It knows no route.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane {

// One request as a handler sees it.
struct HttpRequest {
  std::string Method{};  // as sent, letter case kept ("POST", "post", "PURGE")
  std::string Target{};  // the request target: "/api/status?x=1"
  std::string Body{};    // its first HttpLimits::BodyBytes bytes
};

// One answer of a handler.
struct HttpResponse {
  int Status = 200;         // HTTP status code
  std::string ContentType;  // the Content-Type header
  std::string Body;         // the whole body
  bool operator==(const HttpResponse&) const = default;
};

// Answers one request. Runs on a thread of its own, beside other calls; may block.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// How much of the host's time and memory clients may hold.
struct HttpLimits {
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(5);  // to read a request header
  // From the end of a request's header to the last byte of its body.
  std::chrono::milliseconds BodyTimeout = std::chrono::seconds(10);
  // Bytes of a connection received and not yet parsed: a header, a chunk-size line with its
  // extensions or a trailer that grows beyond this closes the connection.
  size_t ReadBufferBytes = 64 * 1024;
  // Kept of each request body; the rest is read to its end and dropped, so a body of any length
  // costs no memory and still gets its answer.
  size_t BodyBytes = 0;
  // Connections held at once; a new one beyond them closes the one heard from longest ago,
  // passing over those whose request is being answered or whose bytes wait unread.
  size_t MaxConnections = 64;
  // Handlers that run at once, each on a thread: a request beyond them gets `Busy` at once.
  size_t MaxHandlers = 16;
  HttpResponse Busy{.Status = 503, .ContentType = "text/plain; charset=utf-8", .Body = "busy\n"};
};

struct HttpServerRuntime;

// A running server: its listener, its connections and its threads.
struct HttpServer {
  HttpServer();
  ~HttpServer();  // stops it
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port = 0;                           // the port it listens on
  std::unique_ptr<HttpServerRuntime> Runtime;  // null once stopped
};

// Listens on address:port (port 0 picks a free one) and serves on a thread of its own, each
// request's `handler` on a thread of its own so that a slow one never delays the others (up to
// limits.MaxHandlers of them); an idle kept-alive connection may stay as long as its client likes.
// Every answer, limits.Busy included, carries "X-Frame-Options: SAMEORIGIN" and
// "Content-Security-Policy: frame-ancestors 'self'", so that no other site frames it. Fails with
// "listen tcp <address>:<port>: <reason>" when it cannot listen. Should serving end with an
// error, it prints "interface DSM: <error>" on standard error. What `handler` refers to must
// outlive the server.
Result<std::unique_ptr<HttpServer>> startHttpServer(std::string_view address, uint16_t port,
                                                    const HttpLimits& limits, HttpHandler handler);

// Closes the listener and every connection and joins every thread of the server, after the
// handlers under way have returned. Does nothing the second time.
void stopHttpServer(HttpServer& server);

}  // namespace korvane
