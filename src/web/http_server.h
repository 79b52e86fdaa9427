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
#include <vector>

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

// Who may talk to the server, by which name, and what the others are answered.
struct HttpDoor {
  // Whether the connection on the socket `fd` may be served: asked once for each accepted
  // connection, on the server's thread, before any of its bytes is read; null lets every one in.
  // A connection it refuses is sent `Refused` at once and closed, its bytes dropped unparsed: it
  // never takes one of the MaxConnections, nor makes one of them close.
  std::function<bool(int fd)> Admits{};
  HttpResponse Refused{
      .Status = 403, .ContentType = "text/plain; charset=utf-8", .Body = "forbidden\n"};
  // The names the server answers to. A request's one Host field must be one of them, letter case
  // aside, followed by ":" and the port the server listens on ("localhost" -> "localhost:18791"),
  // and so must the authority of an absolute target ("http://localhost:18791/x"). Empty: any.
  std::vector<std::string> Names{};
  // The answer to a request that names another host or port, or no Host, or two; the connection
  // closes after it, and no handler sees the request.
  HttpResponse Misdirected{
      .Status = 421, .ContentType = "text/plain; charset=utf-8", .Body = "misdirected\n"};
  // The wait before trying to listen again, after a failure to listen (the port is taken) or to
  // accept that has closed the listener.
  std::chrono::milliseconds ListenRetry = std::chrono::seconds(10);
};

// Whether `host`, a Host field's value or an absolute target's authority, is one of `names`
// (letter case aside) followed by ":" and `port`: ("LOCALHOST:18791", {"localhost"}, 18791) ->
// true; "localhost", "localhost:80", "localhost:018791", "user@localhost:18791" -> false.
bool namesServer(std::string_view host, const std::vector<std::string>& names, uint16_t port);

struct HttpServerRuntime;

// A running server: its listener, its connections and its threads.
struct HttpServer {
  HttpServer();
  ~HttpServer();  // stops it
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port = 0;  // the port it listens on, or will (port 0: the one the kernel gave)
  std::unique_ptr<HttpServerRuntime> Runtime;  // null once stopped
};

// Listens on address:port (port 0 picks a free one) and serves on a thread of its own, each
// request's `handler` on a thread of its own so that a slow one never delays the others (up to
// limits.MaxHandlers of them); an idle kept-alive connection may stay as long as its client likes.
// Only the connections and requests that `door` lets in reach a handler. Every answer, the door's
// and limits.Busy included, carries "X-Frame-Options: SAMEORIGIN" and "Content-Security-Policy:
// frame-ancestors 'self'", so that no other site frames it. When it cannot listen (the port is
// taken), or later when accepting fails in a way that closes the listener, it prints one line on
// standard error for that outage, "interface DSM: listen tcp <address>:<port>: <reason>" or
// "interface DSM: accept tcp <address>:<port>: <reason>", and tries to listen again every
// door.ListenRetry, on a timer of its thread, until it can; it serves again from then on. Fails
// with "listen tcp <address>:<port>: <reason>" only when `address` is no IP address. Should its
// thread end with an error, it prints "interface DSM: <error>". What `handler` and `door` refer
// to must outlive the server.
Result<std::unique_ptr<HttpServer>> startHttpServer(std::string_view address, uint16_t port,
                                                    const HttpLimits& limits, HttpHandler handler,
                                                    HttpDoor door = {});

// Closes the listener and every connection and joins every thread of the server, after the
// handlers under way have returned. Does nothing the second time.
void stopHttpServer(HttpServer& server);

}  // namespace korvane
