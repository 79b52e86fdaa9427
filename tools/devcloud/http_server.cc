#include "http_server.h"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace korvane::devcloud {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kRequestTime{30};  // to read one request, or to write its answer
constexpr uint64_t kBodyLimit = 1 << 20;          // heartbeats are a few hundred bytes

// Runs one asynchronous operation on the connection's own io_context until it completes (or
// its stream's deadline cancels it) and returns its outcome: blocking code with a time limit.
template <class Start>
beast::error_code complete(asio::io_context& io, Start start) {
  beast::error_code result;
  start([&result](beast::error_code ec, std::size_t) { result = ec; });
  io.restart();
  io.run();
  return result;
}

// Whether `ec` is the parser's verdict on what the client sent (rather than a closed, broken or
// timed-out connection): such requests get a 4xx answer before the connection closes.
bool isParseError(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The answer to a request that could not be parsed.
httpAnswer unreadable(const beast::error_code& ec) {
  if (ec == http::error::body_limit) {
    return {413, "application/json", R"({"error":"too large"})", {}};
  }
  if (ec == http::error::header_limit) {
    return {431, "application/json", R"({"error":"too large"})", {}};
  }
  return {400, "application/json", R"({"error":"bad request"})", {}};
}

// Writes one response message; false when writing failed.
template <class Message>
bool write(asio::io_context& io, beast::tcp_stream& stream, Message& message) {
  stream.expires_after(kRequestTime);
  beast::error_code ec =
      complete(io, [&](auto done) { http::async_write(stream, message, std::move(done)); });
  return !ec;
}

// Writes `answer`; false when the connection is to be closed.
bool writeAnswer(asio::io_context& io, beast::tcp_stream& stream, const httpAnswer& answer,
                 unsigned version, bool keepAlive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.Status), version};
  if (!answer.ContentType.empty()) response.set(http::field::content_type, answer.ContentType);
  response.body() = answer.Body;
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return write(io, stream, response) && keepAlive;
}

// Reads one request within kRequestTime, header first so that a client waiting for
// "100 Continue" gets it before sending its body.
beast::error_code readRequest(asio::io_context& io, beast::tcp_stream& stream,
                              beast::flat_buffer& buffer,
                              http::request_parser<http::string_body>& parser) {
  stream.expires_after(kRequestTime);
  beast::error_code ec = complete(
      io, [&](auto done) { http::async_read_header(stream, buffer, parser, std::move(done)); });
  if (ec) return ec;
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
    if (!write(io, stream, proceed)) return beast::error::timeout;
  }
  return complete(io,
                  [&](auto done) { http::async_read(stream, buffer, parser, std::move(done)); });
}

// Serves the requests of one connection (the socket `fd`, which it owns) in turn until the client
// closes it, stops keep-alive, sends something unreadable or stays silent for kRequestTime.
void serveConnection(int fd, cloudState& state, const cloudSettings& settings) {
  asio::io_context io;
  beast::tcp_stream stream(tcp::socket(io, tcp::v4(), fd));
  beast::flat_buffer buffer;
  for (bool open = true; open;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::error_code ec = readRequest(io, stream, buffer, parser);
    if (ec) {
      if (isParseError(ec)) writeAnswer(io, stream, unreadable(ec), 11, false);
      break;
    }
    const auto& message = parser.get();
    httpRequest request{.Method = std::string(message.method_string()),
                        .Target = std::string(message.target()),
                        .Authorization = std::string(message[http::field::authorization]),
                        .Body = message.body()};
    httpAnswer answer = handleRequest(state, settings, request, Clock::now());
    for (const std::string& event : answer.Events) printLine(event);
    open = writeAnswer(io, stream, answer, message.version(), message.keep_alive());
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Accepts forever; every connection gets a thread of its own.
void acceptLoop(std::unique_ptr<tcp::acceptor> acceptor, cloudState& state,
                const cloudSettings& settings) {
  for (;;) {
    tcp::socket socket(acceptor->get_executor());
    beast::error_code ec;
    acceptor->accept(socket, ec);
    int fd = ec ? -1 : socket.release(ec);
    if (ec) {  // out of descriptors, or a client that left at once: try again shortly
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      std::thread([fd, &state, &settings] {
        try {
          serveConnection(fd, state, settings);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "connection: %s\n", e.what());
        }
      }).detach();
    } catch (const std::system_error& e) {  // no thread to spare: the connection is dropped
      std::fprintf(stderr, "connection: %s\n", e.what());
      ::close(fd);
    }
  }
}

}  // namespace

void printLine(const std::string& line) {
  static std::mutex lock;
  std::lock_guard hold(lock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

Result<int> startServer(cloudState& state, const cloudSettings& settings) {
  // The acceptor's io_context only ever serves blocking accepts; it lives as long as the process.
  static asio::io_context acceptorContext;
  auto acceptor = std::make_unique<tcp::acceptor>(acceptorContext);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                         static_cast<unsigned short>(settings.Port));
  beast::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen 127.0.0.1:" + std::to_string(settings.Port) + ": " + ec.message());
  int port = acceptor->local_endpoint().port();
  std::thread(acceptLoop, std::move(acceptor), std::ref(state), std::cref(settings)).detach();
  return port;
}

}  // namespace korvane::devcloud
