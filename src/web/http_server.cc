#include "web/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include "base/error_log.h"
#include "base/text.h"
#include "web/workers.h"

namespace korvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A request body of any length that keeps only its first `Limit` bytes: the rest is read and
// dropped, so a large body costs no memory and still gets its answer.
struct CappedBody {
  struct value_type {
    std::string Text{};  // the bytes kept
    size_t Limit = 0;    // how many are kept
  };

  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : Body(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& error) { error = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& error) {
      error = {};
      std::size_t taken = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        size_t room = Body.Limit - std::min(Body.Text.size(), Body.Limit);
        Body.Text.append(static_cast<const char*>(buffer.data()), std::min(buffer.size(), room));
        taken += buffer.size();
      }
      return taken;
    }

    void finish(beast::error_code& error) { error = {}; }

    value_type& Body;
  };
};

// What every connection of one server shares.
struct ServerContext {
  HttpLimits Limits;
  HttpHandler Handler;  // what it refers to outlives the server
  HttpDoor Door;        // what it refers to outlives the server
  Workers& Pool;
  uint16_t Port = 0;  // the port listened on, once known: the one a request's Host must name
};

struct Session;

// The open connections, the one quiet for the longest time first: a connection moves to the back
// whenever bytes arrive on it. Used on the server's thread alone. It owns each session from its
// accept to its close; pending operations and handler threads hold further references, so the
// last one may go on another thread, which is why a session never touches the list as it dies.
using Connections = std::list<std::shared_ptr<Session>>;

// A connection's stream as Beast's readers and writers use it: every read that brings bytes marks
// the connection as heard from, so a client trickling a header or a body counts as active while
// one that sends nothing grows quiet.
struct TrackedStream {
  using executor_type = beast::tcp_stream::executor_type;

  explicit TrackedStream(tcp::socket socket) : Stream(std::move(socket)) {}

  executor_type get_executor() { return Stream.get_executor(); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    Stream.async_read_some(buffers, [this, handler = std::forward<Handler>(handler)](
                                        beast::error_code error, size_t bytes) mutable {
      if (bytes > 0) heard();
      std::move(handler)(error, bytes);
    });
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    Stream.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Moves the connection to the back of the list: the last to be closed for room.
  void heard() {
    if (Slot) Open->splice(Open->end(), *Open, *Slot);
  }

  beast::tcp_stream Stream;
  Connections* Open = nullptr;                  // the server's list, while registered
  std::optional<Connections::iterator> Slot{};  // this connection's place in it; none once closed
};

// One connection: header and body reads under their time limits on the server's thread, each
// handler on a thread of its own, the answer written back on the server's thread.
struct Session {
  Session(tcp::socket socket, const ServerContext& context)
      : Stream(std::move(socket)), Buffer(context.Limits.ReadBufferBytes), Context(context) {}

  TrackedStream Stream;
  // Bytes received and not yet parsed, bounded: a read that would need more room fails.
  beast::flat_buffer Buffer;
  std::optional<http::request_parser<CappedBody>> Parser;
  http::response<http::string_body> Response;
  const ServerContext& Context;  // outlives every session and handler thread
  bool Answering = false;        // a request of it is with a handler or its answer on its way
};

void readRequest(std::shared_ptr<Session> session);
void awaitNextRequest(std::shared_ptr<Session> session);

// Closes the connection and takes it off the server's list; pending operations end with an error
// that brings them back here, which is then a no-op. On the server's thread only.
void closeSession(std::shared_ptr<Session> session) {
  TrackedStream& tracked = session->Stream;
  beast::error_code ignored;
  tracked.Stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tracked.Stream.close();
  if (tracked.Slot) {
    tracked.Open->erase(*tracked.Slot);
    tracked.Slot.reset();
  }
}

// The message of an answer, with the headers every answer carries.
http::response<http::string_body> responseMessage(HttpResponse answer, bool keepAlive) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(answer.Status));
  response.set(http::field::content_type, answer.ContentType);
  // DSM frames the app from its own origin only; no other site may frame what the agent serves.
  response.set("X-Frame-Options", "SAMEORIGIN");
  response.set("Content-Security-Policy", "frame-ancestors 'self'");
  response.body() = std::move(answer.Body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return response;
}

// An answer as its bytes go out, for one that is sent whole without a session: "HTTP/1.1 403
// Forbidden\r\nContent-Type: ...".
std::string wireForm(const HttpResponse& answer) {
  http::response<http::string_body> message = responseMessage(answer, false);
  http::serializer<false, http::string_body> serializer(message);
  std::string bytes;
  beast::error_code error;
  while (!error && !serializer.is_done()) {
    serializer.next(error, [&](beast::error_code&, const auto& buffers) {
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return bytes;
}

void writeResponse(std::shared_ptr<Session> session, HttpResponse answer, bool keepAlive) {
  auto& response = session->Response;
  response = responseMessage(std::move(answer), keepAlive);
  http::async_write(session->Stream, response,
                    [session, keepAlive](beast::error_code error, size_t) {
                      session->Answering = false;
                      // Errors while writing an answer are the client's business.
                      if (error || !keepAlive) return closeSession(session);
                      awaitNextRequest(session);
                    });
}

// Whether a request names this server as the door says: its one Host field, and the authority
// of an absolute target ("http://127.0.0.1:18791/x"), which a proxy would be sent.
bool addressedHere(const http::request<CappedBody>& message, const ServerContext& context) {
  const std::vector<std::string>& names = context.Door.Names;
  if (names.empty()) return true;
  auto hosts = message.equal_range(http::field::host);
  if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second) return false;
  auto value = hosts.first->value();
  if (!namesServer(std::string_view(value.data(), value.size()), names, context.Port)) {
    return false;
  }
  std::string_view target(message.target().data(), message.target().size());
  if (target.starts_with('/') || target == "*") return true;
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() ||
      !equalsIgnoreCase(target.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view authority = target.substr(kScheme.size());
  return namesServer(authority.substr(0, authority.find_first_of("/?#")), names, context.Port);
}

void handleRequest(const std::shared_ptr<Session>& session) {
  auto& message = session->Parser->get();
  // A request for another name (a browser led here by a foreign site's name) reaches no handler.
  if (!addressedHere(message, session->Context)) {
    session->Answering = true;
    session->Stream.Stream.expires_never();
    return writeResponse(session, session->Context.Door.Misdirected, false);
  }
  HttpRequest request{.Method = std::string(message.method_string()),
                      .Target = std::string(message.target()),
                      .Body = std::move(message.body().Text)};
  bool keepAlive = message.keep_alive();
  session->Answering = true;
  // The handler and the answer have no time limit.
  session->Stream.Stream.expires_never();
  Result<bool> taken =
      session->Context.Pool.run([session, request = std::move(request), keepAlive] {
        HttpResponse answer = session->Context.Handler(request);
        return std::function<void()>([session, answer = std::move(answer), keepAlive]() mutable {
          asio::post(session->Stream.get_executor(),
                     [session, answer = std::move(answer), keepAlive]() mutable {
                       writeResponse(session, std::move(answer), keepAlive);
                     });
        });
      });
  // No thread to be had: drop the connection rather than stall the server.
  if (!taken) return closeSession(session);
  if (!*taken) writeResponse(session, session->Context.Limits.Busy, keepAlive);
}

// Reads the body, under the time limit that started when the header was read.
void readBody(const std::shared_ptr<Session>& session) {
  http::async_read(session->Stream, session->Buffer, *session->Parser,
                   [session](beast::error_code error, size_t) {
                     if (error) return closeSession(session);
                     handleRequest(session);
                   });
}

void readRequest(std::shared_ptr<Session> session) {
  const HttpLimits& limits = session->Context.Limits;
  session->Parser.emplace();
  // No limit on the length: CappedBody keeps only the first BodyBytes.
  session->Parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  session->Parser->get().body().Limit = limits.BodyBytes;
  session->Stream.Stream.expires_after(limits.HeaderTimeout);
  http::async_read_header(
      session->Stream, session->Buffer, *session->Parser,
      [session](beast::error_code error, size_t) {
        if (error) return closeSession(session);
        session->Stream.Stream.expires_after(session->Context.Limits.BodyTimeout);
        auto expect = session->Parser->get()[http::field::expect];
        if (!equalsIgnoreCase(std::string_view(expect.data(), expect.size()), "100-continue")) {
          return readBody(session);
        }
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(session->Stream, asio::buffer(kContinue.data(), kContinue.size()),
                          [session](beast::error_code error, size_t) {
                            if (error) return closeSession(session);
                            readBody(session);
                          });
      });
}

// A kept-alive connection may stay idle as long as its client likes; the header time limit starts
// with the first byte of the next request (at once when it is already buffered).
void awaitNextRequest(std::shared_ptr<Session> session) {
  if (session->Buffer.size() > 0) return readRequest(std::move(session));
  session->Stream.Stream.expires_never();
  session->Stream.Stream.socket().async_wait(tcp::socket::wait_read,
                                             [session](beast::error_code error) {
                                               if (error) return closeSession(session);
                                               readRequest(session);
                                             });
}

// What the accept loop works with, all of it the server runtime's and used on its thread alone.
struct Listener {
  tcp::acceptor& Acceptor;
  asio::steady_timer& Retry;
  Connections& Open;
  ServerContext& Context;
  tcp::endpoint Endpoint;  // where to listen; its port the kernel's once it gave one
  std::string Refusal;     // the door's refusal, as sent
  bool Down = false;       // an outage under way has been reported
};

// "127.0.0.1:18791", for the lines that report an outage.
std::string where(const Listener& listener) {
  return listener.Endpoint.address().to_string() + ":" + std::to_string(listener.Endpoint.port());
}

// Sends the door's refusal to a connection it keeps out, and closes the connection at once, its
// bytes never parsed: what has arrived of them is dropped first, so that the close ends the
// stream after the refusal rather than resetting it.
void refuse(tcp::socket socket, std::string_view refusal) {
  int fd = socket.native_handle();
  // A new connection's send buffer takes a few hundred bytes whole.
  (void)::send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char dropped[4096];
  (void)::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
  beast::error_code ignored;
  socket.close(ignored);
}

// Whether the client of a connection just accepted has already ended it without sending a byte,
// as a program that opens and closes connections in a loop does.
bool clientGone(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Takes a new connection on the server's list; when the list is full, the connection that has
// been quiet longest makes room for it. A local program opening connections by the thousand so
// costs the server a bounded number of descriptors and sessions, and every new client is served.
void admit(Listener& listener, tcp::socket socket) {
  Connections& connections = listener.Open;
  if (connections.size() >= listener.Context.Limits.MaxConnections) {
    // A connection whose bytes wait unread in the kernel, or whose request is being answered, is
    // not quiet: during a flood of new connections its read may simply not have run yet. Such
    // ones go to the back; the first truly quiet one makes room (the front one when none is).
    for (size_t looked = 0; looked < connections.size(); ++looked) {
      const std::shared_ptr<Session>& front = connections.front();
      beast::error_code error;
      bool unread = front->Stream.Stream.socket().available(error) > 0 && !error;
      if (!front->Answering && !unread) break;
      front->Stream.heard();
    }
    closeSession(connections.front());
  }
  auto session = std::make_shared<Session>(std::move(socket), listener.Context);
  session->Stream.Open = &connections;
  session->Stream.Slot = connections.insert(connections.end(), session);
  readRequest(std::move(session));
}

void listenOrRetry(Listener& listener);

// Prints the outage's one line: the first failure of an outage, not the tries after it.
void reportOutage(Listener& listener, const std::string& error) {
  if (!listener.Down) printErrorLine("interface DSM: " + error);
  listener.Down = true;
}

// Tries to listen again once the door's wait has passed.
void retryListening(Listener& listener) {
  listener.Retry.expires_after(listener.Context.Door.ListenRetry);
  listener.Retry.async_wait([&listener](beast::error_code error) {
    if (error != asio::error::operation_aborted) listenOrRetry(listener);
  });
}

// Whether a failure to accept leaves the listener unusable (closed under it, as a socket killed
// from outside is), rather than passing (descriptors or memory running short for a moment).
bool listenerBroken(const beast::error_code& error) {
  return error == asio::error::bad_descriptor || error == asio::error::invalid_argument ||
         error == asio::error::not_socket || error == asio::error::operation_not_supported;
}

void acceptNext(Listener& listener) {
  listener.Acceptor.async_accept([&listener](beast::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (error && listenerBroken(error)) {
      beast::error_code ignored;
      listener.Acceptor.close(ignored);
      reportOutage(listener, "accept tcp " + where(listener) + ": " + error.message());
      return retryListening(listener);
    }
    if (error) {
      // Out of descriptors or a similar passing trouble: try again shortly instead of spinning.
      listener.Retry.expires_after(std::chrono::milliseconds(50));
      listener.Retry.async_wait([&listener](beast::error_code error) {
        if (error != asio::error::operation_aborted) acceptNext(listener);
      });
      return;
    }
    const HttpDoor& door = listener.Context.Door;
    if (door.Admits && clientGone(socket.native_handle())) {
      // Closed by its client before a byte: nothing to serve nor refuse, and no cause to ask the
      // door, whose question may cost a read of the kernel's tables.
      beast::error_code ignored;
      socket.close(ignored);
    } else if (door.Admits && !door.Admits(socket.native_handle())) {
      refuse(std::move(socket), listener.Refusal);
    } else {
      admit(listener, std::move(socket));
    }
    acceptNext(listener);
  });
}

// Listens at listener.Endpoint and accepts from then on; when it cannot, reports the outage and
// tries again after the door's wait.
void listenOrRetry(Listener& listener) {
  tcp::acceptor& acceptor = listener.Acceptor;
  beast::error_code error;
  acceptor.open(listener.Endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(listener.Endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    beast::error_code ignored;
    acceptor.close(ignored);
    reportOutage(listener, "listen tcp " + where(listener) + ": " + error.message());
    return retryListening(listener);
  }
  // Port 0: the kernel's choice from now on, so that listening again takes the same port.
  listener.Endpoint.port(acceptor.local_endpoint().port());
  listener.Context.Port = listener.Endpoint.port();
  listener.Down = false;
  acceptNext(listener);
}

}  // namespace

bool namesServer(std::string_view host, const std::vector<std::string>& names, uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return equalsIgnoreCase(host, name); });
}

// The server's parts, in the order they are built; destroyed in the reverse order once every
// thread has been joined.
struct HttpServerRuntime {
  HttpServerRuntime(const HttpLimits& limits, HttpHandler handler, HttpDoor door,
                    tcp::endpoint endpoint)
      : Pool(limits.MaxHandlers),
        Context{.Limits = limits,
                .Handler = std::move(handler),
                .Door = std::move(door),
                .Pool = Pool,
                .Port = endpoint.port()},
        Incoming{.Acceptor = Acceptor,
                 .Retry = Retry,
                 .Open = Open,
                 .Context = Context,
                 .Endpoint = endpoint,
                 .Refusal = wireForm(Context.Door.Refused)} {}

  Workers Pool;
  ServerContext Context;
  asio::io_context Io{1};
  Connections Open;  // before Io goes, the sessions it alone holds close
  tcp::acceptor Acceptor{Io};
  asio::steady_timer Retry{Io};
  Listener Incoming;
  std::thread Thread;  // runs Io
};

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() { stopHttpServer(*this); }

Result<std::unique_ptr<HttpServer>> startHttpServer(std::string_view address, uint16_t port,
                                                    const HttpLimits& limits, HttpHandler handler,
                                                    HttpDoor door) {
  std::string where = std::string(address) + ":" + std::to_string(port);
  auto server = std::make_unique<HttpServer>();
  try {
    beast::error_code error;
    auto ip = asio::ip::make_address(std::string(address), error);
    if (error) return fail("listen tcp " + where + ": " + error.message());
    server->Runtime = std::make_unique<HttpServerRuntime>(limits, std::move(handler),
                                                          std::move(door), tcp::endpoint(ip, port));
    HttpServerRuntime& runtime = *server->Runtime;
    // The first try before the thread starts: a server that could listen does when this returns.
    listenOrRetry(runtime.Incoming);
    server->Port = runtime.Incoming.Endpoint.port();
    runtime.Thread = std::thread([&runtime] {
      try {
        runtime.Io.run();
      } catch (const std::exception& e) {
        printErrorLine(std::string("interface DSM: ") + e.what());
      }
    });
  } catch (const std::exception& e) {
    return fail("listen tcp " + where + ": " + e.what());
  }
  return server;
}

void stopHttpServer(HttpServer& server) {
  if (!server.Runtime) return;
  HttpServerRuntime& runtime = *server.Runtime;
  if (runtime.Thread.joinable()) {
    asio::post(runtime.Io, [&runtime] {
      beast::error_code ignored;
      runtime.Acceptor.close(ignored);
      runtime.Retry.cancel();
      runtime.Io.stop();
    });
    runtime.Thread.join();
  }
  runtime.Pool.stop();
  // Connections still open, and the answers under way to them, go with the io_context.
  server.Runtime.reset();
}

}  // namespace korvane
