#include "web/http_server.h"

#include <unistd.h>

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
  Workers& Pool;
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

void writeResponse(std::shared_ptr<Session> session, HttpResponse answer, bool keepAlive) {
  auto& response = session->Response;
  response = {};
  response.version(11);
  response.result(static_cast<unsigned>(answer.Status));
  response.set(http::field::content_type, answer.ContentType);
  // DSM frames the app from its own origin only; no other site may frame what the agent serves.
  response.set("X-Frame-Options", "SAMEORIGIN");
  response.set("Content-Security-Policy", "frame-ancestors 'self'");
  response.body() = std::move(answer.Body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  http::async_write(session->Stream, response,
                    [session, keepAlive](beast::error_code error, size_t) {
                      session->Answering = false;
                      // Errors while writing an answer are the client's business.
                      if (error || !keepAlive) return closeSession(session);
                      awaitNextRequest(session);
                    });
}

void handleRequest(const std::shared_ptr<Session>& session) {
  auto& message = session->Parser->get();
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

// What the accept loop works with, all of it the server runtime's.
struct Listener {
  tcp::acceptor& Acceptor;
  asio::steady_timer& Retry;
  Connections& Open;
  const ServerContext& Context;
};

// Takes a new connection on the server's list; when the list is full, the connection that has
// been quiet longest makes room for it. A local program opening connections by the thousand so
// costs the server a bounded number of descriptors and sessions, and every new client is served.
void admit(const Listener& listener, tcp::socket socket) {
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

void acceptNext(const Listener& listener) {
  listener.Acceptor.async_accept([&listener](beast::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (error) {
      // Out of descriptors or a similar passing trouble: try again shortly instead of spinning.
      listener.Retry.expires_after(std::chrono::milliseconds(50));
      listener.Retry.async_wait([&listener](beast::error_code error) {
        if (error != asio::error::operation_aborted) acceptNext(listener);
      });
      return;
    }
    admit(listener, std::move(socket));
    acceptNext(listener);
  });
}

}  // namespace

// The server's parts, in the order they are built; destroyed in the reverse order once every
// thread has been joined.
struct HttpServerRuntime {
  HttpServerRuntime(const HttpLimits& limits, HttpHandler handler)
      : Pool(limits.MaxHandlers),
        Context{.Limits = limits, .Handler = std::move(handler), .Pool = Pool} {}

  Workers Pool;
  ServerContext Context;
  asio::io_context Io{1};
  Connections Open;  // before Io goes, the sessions it alone holds close
  tcp::acceptor Acceptor{Io};
  asio::steady_timer Retry{Io};
  Listener Incoming{.Acceptor = Acceptor, .Retry = Retry, .Open = Open, .Context = Context};
  std::thread Thread;  // runs Io
};

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() { stopHttpServer(*this); }

Result<std::unique_ptr<HttpServer>> startHttpServer(std::string_view address, uint16_t port,
                                                    const HttpLimits& limits, HttpHandler handler) {
  std::string where = std::string(address) + ":" + std::to_string(port);
  auto server = std::make_unique<HttpServer>();
  try {
    server->Runtime = std::make_unique<HttpServerRuntime>(limits, std::move(handler));
    HttpServerRuntime& runtime = *server->Runtime;
    beast::error_code error;
    auto ip = asio::ip::make_address(std::string(address), error);
    if (error) return fail("listen tcp " + where + ": " + error.message());
    tcp::endpoint endpoint(ip, port);
    tcp::acceptor& acceptor = runtime.Acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return fail("listen tcp " + where + ": " + error.message());
    server->Port = acceptor.local_endpoint().port();
    acceptNext(runtime.Incoming);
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
