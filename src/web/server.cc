#include "web/server.h"

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/text.h"
#include "base/version.h"
#include "service/credentials.h"
#include "web/setup_page.h"
#include "web/shared_state.h"

namespace korvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// No route looks further into a body than the enroll route's 4096 bytes.
constexpr size_t kEnrollBodyLimit = 4096;
constexpr size_t kNameLimit = 80;

// A request body of any length that keeps only its first kEnrollBodyLimit bytes: the rest is
// read and dropped, so a large body costs no memory and still gets its answer.
struct CappedBody {
  using value_type = std::string;

  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& error) { error = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& error) {
      error = {};
      std::size_t taken = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        size_t room = kEnrollBodyLimit - std::min(body.size(), kEnrollBodyLimit);
        body.append(static_cast<const char*>(buffer.data()), std::min(buffer.size(), room));
        taken += buffer.size();
      }
      return taken;
    }

    void finish(beast::error_code& error) { error = {}; }

    value_type& body;
  };
};

HttpResponse errorResponse(int status, std::string_view message) {
  JsonWriter writer;
  writer.beginObject();
  writer.key("error");
  writer.string(message);
  writer.endObject();
  return jsonResponse(status, std::move(writer.out));
}

HttpResponse progressResponse(int status, const enrollmentProgress& progress) {
  JsonWriter writer;
  writeJson(writer, progress);
  return jsonResponse(status, std::move(writer.out));
}

HttpResponse pageHandler() {
  return HttpResponse{
      .Status = 200, .ContentType = "text/html; charset=utf-8", .Body = std::string(setupPage)};
}

HttpResponse statusHandler() {
  bool associated = loadCredentials().has_value();
  dsmReleaseStatus release = associated ? latestDSMRelease(releaseCache) : dsmReleaseStatus{};
  enrollmentProgress enrollment = getWebEnrollment();

  JsonWriter writer;
  writer.beginObject();
  writer.key("associated");
  writer.boolean(associated);
  writer.key("enrollment");
  writeJson(writer, enrollment);
  writer.key("release");
  writeJson(writer, release);
  writer.key("version");
  writer.string(agentVersion);
  writer.endObject();
  return jsonResponse(200, std::move(writer.out));
}

HttpResponse enrollHandler(const HttpRequest& request, const ServerOptions& options) {
  if (request.Method != "POST") return errorResponse(405, "Méthode refusée.");
  // One pairing starts at a time: a request that comes while another one is asking the service
  // waits here, then finds that pairing pending.
  std::lock_guard starting(webEnrollment.Starts);
  if (getWebEnrollment().Status == "pending") return progressResponse(409, getWebEnrollment());

  auto typed = requestedName(request.Body);
  if (!typed) return errorResponse(400, "Requête invalide.");
  std::string name(trim(*typed));
  if (name.empty()) name = hostname();
  name = std::string(cutBytes(name, kNameLimit));

  auto enrollment = createWebEnrollment(name);
  if (!enrollment) return errorResponse(502, enrollment.error());
  enrollmentProgress pending{.Status = "pending",
                             .ManualCode = stringMember(*enrollment, "manual_code"),
                             .ExpiresAt = stringMember(*enrollment, "expires_at")};
  setWebEnrollment(pending);
  try {
    std::thread(finishWebEnrollment, std::move(*enrollment), options.Pairing).detach();
  } catch (const std::system_error& e) {
    // Without its completion task the pairing can never end: record it as failed.
    setWebEnrollment({.Status = "error", .Message = e.what()});
    return errorResponse(502, e.what());
  }
  return progressResponse(202, pending);
}

// The path of a request target: "/api/status?x" -> "/api/status"; an absolute target
// ("http://host/api/status") gives its path too.
std::string_view targetPath(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

// Runs every task at once on a thread of its own, as a fresh thread would, but hands it to a
// thread that finished an earlier task and is waiting when there is one: under load, threads
// are reused instead of created and destroyed per request. A thread waits `linger` for its next
// task, then ends, so an idle server keeps none.
struct Workers {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;  // each one already promised to a waiting thread
  size_t waiting = 0;
  std::chrono::seconds linger{30};
};

void workerLoop(const std::shared_ptr<Workers>& workers) {
  std::unique_lock lock(workers->mutex);
  for (;;) {
    ++workers->waiting;
    bool woken =
        workers->wake.wait_for(lock, workers->linger, [&] { return !workers->tasks.empty(); });
    --workers->waiting;
    if (!woken) {
      // The last thread of a burst gives the heap memory the burst left free back to the system.
      if (workers->waiting == 0) malloc_trim(0);
      return;
    }
    auto task = std::move(workers->tasks.front());
    workers->tasks.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

// Throws std::system_error when a new thread is needed and none can be had.
void runTask(const std::shared_ptr<Workers>& workers, std::function<void()> task) {
  {
    std::lock_guard lock(workers->mutex);
    // Every queued task has a waiting thread of its own, so none ever waits for a busy one.
    if (workers->waiting > workers->tasks.size()) {
      workers->tasks.push_back(std::move(task));
      workers->wake.notify_one();
      return;
    }
  }
  std::thread([workers, task = std::move(task)] {
    task();
    workerLoop(workers);
  }).detach();
}

// What every connection of one server shares.
struct ServerContext {
  ServerOptions options;
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
};

// One connection: header reads under the time limit on the server's thread, each handler on a
// thread of its own, the answer written back on the server's thread.
struct Session {
  Session(tcp::socket socket, std::shared_ptr<const ServerContext> context)
      : stream(std::move(socket)), context(std::move(context)) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<CappedBody>> parser;
  http::response<http::string_body> response;
  std::shared_ptr<const ServerContext> context;  // shared with the handler threads
};

void readRequest(std::shared_ptr<Session> session);
void awaitNextRequest(std::shared_ptr<Session> session);

void closeSession(const std::shared_ptr<Session>& session) {
  beast::error_code ignored;
  session->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  session->stream.close();
}

void writeResponse(std::shared_ptr<Session> session, HttpResponse answer, bool keepAlive) {
  auto& response = session->response;
  response = {};
  response.version(11);
  response.result(static_cast<unsigned>(answer.Status));
  response.set(http::field::content_type, answer.ContentType);
  response.body() = std::move(answer.Body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  http::async_write(session->stream, response,
                    [session, keepAlive](beast::error_code error, size_t) {
                      // Errors while writing an answer are the client's business.
                      if (error || !keepAlive) return closeSession(session);
                      awaitNextRequest(session);
                    });
}

void handleRequest(const std::shared_ptr<Session>& session) {
  auto& message = session->parser->get();
  HttpRequest request{.Method = std::string(message.method_string()),
                      .Target = std::string(message.target()),
                      .Body = std::move(message.body())};
  bool keepAlive = message.keep_alive();
  try {
    runTask(session->context->workers, [session, request = std::move(request), keepAlive] {
      HttpResponse answer = webHandler(request, session->context->options);
      asio::post(session->stream.get_executor(),
                 [session, answer = std::move(answer), keepAlive]() mutable {
                   writeResponse(session, std::move(answer), keepAlive);
                 });
    });
  } catch (const std::system_error&) {
    // No thread to be had: drop the connection rather than stall the server.
    closeSession(session);
  }
}

void readBody(const std::shared_ptr<Session>& session) {
  // A request header is read in a limited time; its body has no limit.
  session->stream.expires_never();
  http::async_read(session->stream, session->buffer, *session->parser,
                   [session](beast::error_code error, size_t) {
                     if (error) return closeSession(session);
                     handleRequest(session);
                   });
}

void readRequest(std::shared_ptr<Session> session) {
  session->parser.emplace();
  // No limit on the length: CappedBody keeps only what the routes read.
  session->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  session->stream.expires_after(session->context->options.HeaderTimeout);
  http::async_read_header(
      session->stream, session->buffer, *session->parser,
      [session](beast::error_code error, size_t) {
        if (error) return closeSession(session);
        auto expect = session->parser->get()[http::field::expect];
        if (!equalsIgnoreCase(std::string_view(expect.data(), expect.size()), "100-continue")) {
          return readBody(session);
        }
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(session->stream, asio::buffer(kContinue.data(), kContinue.size()),
                          [session](beast::error_code error, size_t) {
                            if (error) return closeSession(session);
                            readBody(session);
                          });
      });
}

// A kept-alive connection may stay idle as long as its client likes; the header time limit starts
// with the first byte of the next request (at once when it is already buffered).
void awaitNextRequest(std::shared_ptr<Session> session) {
  if (session->buffer.size() > 0) return readRequest(std::move(session));
  session->stream.expires_never();
  session->stream.socket().async_wait(tcp::socket::wait_read, [session](beast::error_code error) {
    if (error) return closeSession(session);
    readRequest(session);
  });
}

void acceptNext(tcp::acceptor& acceptor, asio::steady_timer& retry,
                std::shared_ptr<const ServerContext> context) {
  acceptor.async_accept([&acceptor, &retry, context](beast::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (error) {
      // Out of descriptors or a similar passing trouble: try again shortly instead of spinning.
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([&acceptor, &retry, context](beast::error_code) {
        acceptNext(acceptor, retry, context);
      });
      return;
    }
    readRequest(std::make_shared<Session>(std::move(socket), context));
    acceptNext(acceptor, retry, context);
  });
}

void printError(const std::string& text) {
  std::string line = "interface DSM: " + text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

std::optional<std::string> requestedName(std::string_view body) {
  auto value = parseJson(cutBytes(body, kEnrollBodyLimit), /*allowTrailing=*/true);
  if (!value || !expectObject(*value, "request")) return std::nullopt;
  std::string name;
  if (!readText(*value, "name", name)) return std::nullopt;
  return name;
}

HttpResponse jsonResponse(int status, std::string json) {
  json += '\n';
  return HttpResponse{
      .Status = status, .ContentType = "application/json; charset=utf-8", .Body = std::move(json)};
}

HttpResponse webHandler(const HttpRequest& request, const ServerOptions& options) {
  std::string_view path = targetPath(request.Target);
  if (path == "/api/status") return statusHandler();
  if (path == "/api/enroll") return enrollHandler(request, options);
  return pageHandler();
}

void startWebServer(const ServerOptions& options,
                    const std::function<void(uint16_t port)>& listening) {
  std::string where = options.Address + ":" + std::to_string(options.Port);
  try {
    asio::io_context io(1);
    beast::error_code error;
    auto address = asio::ip::make_address(options.Address, error);
    if (error) return printError("listen tcp " + where + ": " + error.message());
    tcp::endpoint endpoint(address, options.Port);
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return printError("listen tcp " + where + ": " + error.message());
    if (listening) listening(acceptor.local_endpoint().port());
    asio::steady_timer retry(io);
    acceptNext(acceptor, retry, std::make_shared<const ServerContext>(ServerContext{options}));
    io.run();
  } catch (const std::exception& e) {
    printError(e.what());
  }
}

}  // namespace korvane
