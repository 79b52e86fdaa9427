// The HTTP transport on 127.0.0.1 with a handler that echoes what reached it, spoken to in raw
// HTTP: requests as sent and answers as given (each with its framing headers), the header and
// body time-outs, malformed requests, the read buffer's bound, the connection cap, large and
// endless bodies, slow handlers and the cap on them, and the stop. Tests whose name contains
// "Concurrent" are the ones the ThreadSanitizer run selects.
#include "web/http_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "base/socket_owner.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kText = "text/plain; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";
// Header and body time limits that tests can wait out, and the agent's body limit.
const HttpLimits kLimits{.HeaderTimeout = std::chrono::milliseconds(300),
                         .BodyTimeout = std::chrono::milliseconds(1000),
                         .BodyBytes = 4096};
// The framing headers of an answer, as receive() reports them.
const std::string kFramed =
    "X-Frame-Options: SAMEORIGIN|Content-Security-Policy: frame-ancestors 'self'";

// What came back for one request: status 0 when no answer came before the connection ended.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  std::string framing{};  // its X-Frame-Options and Content-Security-Policy lines, "|" between
  bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& a, std::ostream* os) {
  *os << a.status << " [" << a.contentType << "] \"" << a.body << "\" {" << a.framing << "}";
}

// Whole milliseconds, for messages that people read.
long long millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// One TCP connection to 127.0.0.1:port that sends raw bytes and reads answers off it.
class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(connectLoopback(port)) {
    if (fd_ < 0) ADD_FAILURE() << "connect 127.0.0.1:" << port << ": " << std::strerror(errno);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when the connection no longer takes bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer, its body by Content-Length, chunks or the end of the connection.
  Answer receive(std::chrono::milliseconds limit = 10s) {
    Clock::time_point deadline = Clock::now() + limit;
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(deadline)) return {};
    }
    std::string_view head = std::string_view(buffer_).substr(0, headEnd);
    Answer answer;
    if (!head.starts_with("HTTP/1.") || head.size() < 12) return {};
    std::from_chars(head.data() + 9, head.data() + 12, answer.status);
    std::optional<size_t> length;
    bool chunked = false;
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      size_t next = head.find("\r\n", at + 2);
      std::string_view line = head.substr(at + 2, next - at - 2);
      at = next;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (sameLetters(name, "Content-Type")) answer.contentType = value;
      if (sameLetters(name, "X-Frame-Options") || sameLetters(name, "Content-Security-Policy")) {
        answer.framing += (answer.framing.empty() ? "" : "|") + std::string(line);
      }
      if (sameLetters(name, "Transfer-Encoding")) chunked = sameLetters(value, "chunked");
      if (sameLetters(name, "Content-Length")) {
        size_t n = 0;
        std::from_chars(value.data(), value.data() + value.size(), n);
        length = n;
      }
    }
    buffer_.erase(0, headEnd + 4);
    if (answer.status / 100 == 1) return answer;  // an interim answer has no body
    if (chunked) {
      for (;;) {
        size_t lineEnd;
        while ((lineEnd = buffer_.find("\r\n")) == std::string::npos) {
          if (!readMore(deadline)) return {};
        }
        size_t size = 0;
        std::from_chars(buffer_.data(), buffer_.data() + lineEnd, size, 16);
        while (buffer_.size() < lineEnd + 2 + size + 2) {
          if (!readMore(deadline)) return {};
        }
        answer.body += buffer_.substr(lineEnd + 2, size);
        buffer_.erase(0, lineEnd + 2 + size + 2);
        if (size == 0) return answer;
      }
    }
    if (length) {
      while (buffer_.size() < *length) {
        if (!readMore(deadline)) return {};
      }
      answer.body = buffer_.substr(0, *length);
      buffer_.erase(0, *length);
      return answer;
    }
    while (readMore(deadline)) {
    }
    answer.body = std::exchange(buffer_, "");
    return answer;
  }

  // Reads until the server ends the connection: true when it did within `limit`.
  bool closes(std::chrono::milliseconds limit) {
    Clock::time_point deadline = Clock::now() + limit;
    while (readMore(deadline)) {
    }
    return closed_;
  }

  // Everything received and not taken by receive().
  const std::string& received() const { return buffer_; }

  // Whether the server has accepted this connection: in the kernel's socket table the server's end
  // of it has an inode, held by a process, rather than waiting in the listener's queue.
  bool accepted() const {
    std::optional<TcpEnds> ends = connectionEnds(fd_);
    if (!ends) return false;
    auto far = farEndInTable(slurp("/proc/net/tcp"), *ends);
    return far && *far && (*far)->Inode != 0;
  }

 private:
  // False at the end of the connection or at the deadline.
  bool readMore(Clock::time_point deadline) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

// A request with a Content-Length header when it has a body.
std::string request(std::string_view method, std::string_view target,
                    std::optional<std::string_view> body = std::nullopt) {
  std::string bytes =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:18791\r\n";
  if (body) {
    bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
             "\r\n\r\n" + std::string(*body);
  } else {
    bytes += "\r\n";
  }
  return bytes;
}

// What the echo handler answers: the request as it reached the handler.
Answer echo(std::string_view method, std::string_view target, std::string_view body = "") {
  return {200, kText,
          std::string(method) + " " + std::string(target) + " " + std::to_string(body.size()) +
              "\n" + std::string(body),
          kFramed};
}

class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    server = start(kLimits);
    ASSERT_TRUE(server);
    port = server->Port;
  }

  // Lets every waiting handler go before the server stops, which waits for them.
  void TearDown() override {
    release();
    server.reset();
  }

  // A server of the echo handler on a free port; null when it did not start.
  std::unique_ptr<HttpServer> start(const HttpLimits& limits, HttpDoor door = {}, uint16_t at = 0) {
    auto made = startHttpServer(
        kWebAddress, at, limits, [this](const HttpRequest& request) { return handle(request); },
        std::move(door));
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }

  // Echoes the request; "/missing" gets a page of its own, and a target starting with "/slow"
  // waits for release() first.
  HttpResponse handle(const HttpRequest& request) {
    ++calls;
    if (request.Target.starts_with("/slow")) {
      std::unique_lock lock(mutex);
      released.wait_for(lock, 10s, [this] { return open; });
    }
    if (request.Target == "/missing") {
      return {.Status = 404, .ContentType = kHtml, .Body = "absent"};
    }
    Answer a = echo(request.Method, request.Target, request.Body);
    return {.Status = a.status, .ContentType = a.contentType, .Body = a.body};
  }

  void release() {
    std::lock_guard lock(mutex);
    open = true;
    released.notify_all();
  }

  Answer call(std::string_view method, std::string_view target,
              std::optional<std::string_view> body = std::nullopt) {
    Connection c(port);
    if (!c.send(request(method, target, body))) return {};
    return c.receive();
  }

  std::atomic<int> calls{0};  // requests that reached the handler
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;  // the slow requests may go on
  std::unique_ptr<HttpServer> server;
  uint16_t port = 0;
};

TEST_F(HttpServerTest, RequestsReachTheHandlerAsSentAndItsAnswerGoesBackAsGiven) {
  struct Case {
    std::string bytes;
    Answer expected;
  } cases[] = {
      {request("GET", "/api/status?x=1"), echo("GET", "/api/status?x=1")},
      {request("post", "/a", "hello"), echo("post", "/a", "hello")},
      {request("PURGE", "http://127.0.0.1:18791/x?y"), echo("PURGE", "http://127.0.0.1:18791/x?y")},
      {"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n"
       "0\r\n\r\n",
       echo("POST", "/c", "hello")},
      {request("GET", "/missing"), {404, kHtml, "absent", kFramed}},
  };
  for (const Case& c : cases) {
    Connection connection(port);
    ASSERT_TRUE(connection.send(c.bytes));
    EXPECT_EQ(connection.receive(), c.expected) << c.bytes;
  }
}

TEST_F(HttpServerTest, AConnectionCarriesRequestsUntilItsClientEndsIt) {
  Connection c(port);
  ASSERT_TRUE(c.send(request("GET", "/one") + request("POST", "/two", "deux")));
  EXPECT_EQ(c.receive(), echo("GET", "/one"));
  EXPECT_EQ(c.receive(), echo("POST", "/two", "deux"));
  ASSERT_TRUE(c.send("GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.receive(), echo("GET", "/three"));
  EXPECT_TRUE(c.closes(1s)) << "Connection: close";

  Connection old(port);
  ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.receive(), echo("GET", "/old"));
  EXPECT_TRUE(old.closes(1s)) << "HTTP/1.0 without keep-alive";
}

TEST_F(HttpServerTest, AnExpectedContinueComesBeforeTheBodyIsSent) {
  for (const std::string expect : {"100-continue", "100-Continue"}) {
    Connection c(port);
    ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: " + expect +
                       "\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_EQ(c.receive(), (Answer{100, "", ""})) << expect;
    ASSERT_TRUE(c.send("hello"));
    EXPECT_EQ(c.receive(), echo("POST", "/up", "hello")) << expect;
  }
}

TEST_F(HttpServerTest, LargeBodiesAreReadToTheirEndAndTheirFirstBytesKept) {
  std::string large(2 * 1024 * 1024, ' ');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  for (size_t size : {4095u, 4096u, 4097u, 2u * 1024 * 1024}) {
    std::string body = large.substr(0, size);
    EXPECT_EQ(call("POST", "/up", body), echo("POST", "/up", body.substr(0, 4096))) << size;
  }
}

TEST_F(HttpServerTest, AListenFailureSaysWhereAndWhy) {
  struct Case {
    std::string address;
    uint16_t port;
    std::string error;
  } cases[] = {
      {"localhost", 0, "listen tcp localhost:0: Invalid argument"},
      {"", 0, "listen tcp :0: Invalid argument"},
  };
  for (const Case& c : cases) {
    auto made = startHttpServer(c.address, c.port, kLimits,
                                [](const HttpRequest&) { return HttpResponse{}; });
    ASSERT_FALSE(made) << c.address;
    EXPECT_EQ(made.error(), c.error);
  }
}

TEST_F(HttpServerTest, ListensOnTheLoopbackAddressOnly) {
  // Listening sockets on our port, from the kernel's tables: "<table> <hex address>".
  std::vector<std::string> listening;
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      fields >> slot >> local >> remote >> st;
      if (st == "0A" && local.ends_with(hexPort)) {
        listening.push_back(std::string(table) + " " + local.substr(0, local.find(':')));
      }
    }
  }
  EXPECT_EQ(listening, std::vector<std::string>{"/proc/net/tcp 0100007F"});
}

TEST_F(HttpServerTest, MalformedRequestsAreAnsweredOrDroppedAndServingGoesOn) {
  const std::string inputs[] = {
      "GARBAGE\r\n\r\n",
      "GET /api/status HTTP/9.9\r\n\r\n",
      "GET /" + std::string(100'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100'000, 'b') + "\r\n\r\n",
      "POST /api/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "POST /api/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nnull",
      "POST /api/enroll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
      std::string("GET /\0x HTTP/1.1\r\n\r\n", 20),
  };
  for (const std::string& input : inputs) {
    Connection c(port);
    c.send(input);
    c.closes(2s);
    EXPECT_EQ(call("GET", "/after"), echo("GET", "/after")) << input.substr(0, 60);
  }
  EXPECT_EQ(calls, 8) << "no malformed request reached the handler";
}

TEST_F(HttpServerTest, TheBodyHasItsOwnTimeFromTheEndOfTheHeader) {
  Connection c(port);
  const std::string body = "the body is not looked at";
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  ASSERT_TRUE(c.send(head + body.substr(0, 5)));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(c.send(body.substr(5)));
  EXPECT_EQ(c.receive(), echo("POST", "/up", body)) << "a body slower than the header's limit";

  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(c.send(request("GET", "/x")));
  EXPECT_EQ(c.receive(), echo("GET", "/x"))
      << "a kept-alive connection idle for longer than either time-out";

  // A body still short of its length when its time is up, however steadily it trickles in.
  Connection slow(port);
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(slow.send(head));
  while (Clock::now() - start < 3s && slow.send("b") && !slow.closes(100ms)) {
  }
  EXPECT_GE(millis(Clock::now() - start), 900);
  EXPECT_LT(millis(Clock::now() - start), 2500) << "the body's time-out was not kept";
  EXPECT_EQ(slow.received(), "");
  EXPECT_EQ(calls, 2) << "the late body reached the handler";
}

TEST_F(HttpServerTest, NoLineOfAnyLengthGrowsAConnectionsBufferBeyondItsBound) {
  // Time limits beyond the test's, so that only the read buffer's bound can close them.
  std::unique_ptr<HttpServer> patient =
      start({.HeaderTimeout = 60s, .BodyTimeout = 60s, .BodyBytes = 4096});
  ASSERT_TRUE(patient);
  const std::string chunked = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string start;  // then endless bytes of `endless`
    char endless;
  } cases[] = {
      {"a header line", "GET / HTTP/1.1\r\nX-Long: ", 'h'},
      {"a chunk-size line", chunked + "1", '0'},
      {"a chunk extension", chunked + "5;ext=", 'e'},
      {"a trailer", chunked + "5\r\nhello\r\n0\r\nX-Trailer: ", 't'},
  };
  for (const Case& c : cases) {
    Connection connection(patient->Port);
    ASSERT_TRUE(connection.send(c.start));
    // 1 MiB: a buffer without a bound would take it all and ask for more.
    const std::string more(64 * 1024, c.endless);
    for (int i = 0; i < 16 && connection.send(more); ++i) {
    }
    EXPECT_TRUE(connection.closes(2s)) << c.what;
  }
  // A chunk far larger than the bound is body, not a line: it goes through.
  const std::string large(1024 * 1024, 'c');
  Connection connection(patient->Port);
  char size[16];
  std::snprintf(size, sizeof size, "%zx", large.size());
  ASSERT_TRUE(connection.send(chunked + size + "\r\n" + large + "\r\n0\r\n\r\n"));
  EXPECT_EQ(connection.receive(), echo("POST", "/up", large.substr(0, 4096)));
}

TEST_F(HttpServerTest, ConcurrentSlowHeadersAreDroppedAtTheHeaderTimeOut) {
  Clock::time_point start = Clock::now();
  Connection silent(port), half(port), trickle(port);
  ASSERT_TRUE(half.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(trickle.send("GET /x HTTP/1.1\r\n"));
  auto closedAt = [&](Connection& c) -> std::optional<Clock::duration> {
    if (!c.closes(3s)) return std::nullopt;
    return Clock::now() - start;
  };
  std::optional<Clock::duration> silentEnd, halfEnd, trickleEnd;
  std::thread watchSilent([&] { silentEnd = closedAt(silent); });
  std::thread watchHalf([&] { halfEnd = closedAt(half); });

  // Meanwhile other requests are answered at once.
  EXPECT_EQ(call("GET", "/y"), echo("GET", "/y"));
  EXPECT_LT(millis(Clock::now() - start), 250);

  // One more header line every 50 ms: the limit covers the whole header, not each read.
  while (Clock::now() - start < 3s) {
    if (!trickle.send("X-Pad: 1\r\n") || trickle.closes(50ms)) {
      trickleEnd = Clock::now() - start;
      break;
    }
  }
  watchSilent.join();
  watchHalf.join();
  struct Seen {
    const char* name;
    std::optional<Clock::duration> end;
    const Connection& connection;
  } seen[] = {
      {"silent", silentEnd, silent}, {"half", halfEnd, half}, {"trickle", trickleEnd, trickle}};
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.end) << "the connection stayed open";
    EXPECT_GE(millis(*s.end), 250);
    EXPECT_LT(millis(*s.end), 1500);
    EXPECT_FALSE(s.connection.received().starts_with("HTTP/1.1 200")) << s.connection.received();
  }
  EXPECT_EQ(call("GET", "/y"), echo("GET", "/y"));
  EXPECT_EQ(calls, 2) << "no request timed out reached the handler";
}

TEST_F(HttpServerTest, ANewConnectionBeyond64ClosesTheOneHeardFromLongestAgo) {
  // A header time limit that none of them reaches here.
  std::unique_ptr<HttpServer> patient = start({.HeaderTimeout = 5s, .BodyBytes = 4096});
  ASSERT_TRUE(patient);
  std::vector<std::unique_ptr<Connection>> held;
  // The oldest one's request is with the handler: it is not quiet, however long ago it was heard.
  held.push_back(std::make_unique<Connection>(patient->Port));
  ASSERT_TRUE(held[0]->send(request("GET", "/slow")));
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  for (int i = 1; i < 64; ++i) held.push_back(std::make_unique<Connection>(patient->Port));
  // The server accepts each connection once the one before is on its list: once it has accepted
  // the last, it holds the others, the oldest first.
  ASSERT_TRUE(eventually([&] { return held.back()->accepted(); }));
  // The next oldest sends a byte of its header: it is the last heard from now.
  ASSERT_TRUE(held[1]->send("G"));
  std::this_thread::sleep_for(100ms);

  Connection fresh(patient->Port);
  ASSERT_TRUE(fresh.send(request("GET", "/x")));
  EXPECT_EQ(fresh.receive(), echo("GET", "/x"));
  EXPECT_TRUE(held[2]->closes(1s)) << "the quietest connection is still open";
  for (int i : {1, 3, 63}) EXPECT_FALSE(held[i]->closes(100ms)) << "connection " << i;
  release();
  EXPECT_EQ(held[0]->receive(), echo("GET", "/slow")) << "the connection being answered is kept";
}

TEST_F(HttpServerTest, SixtyFourEndlessBodiesShutNoFreshRequestOut) {
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(streams.back()->send(
        "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 999999999999\r\n\r\n"));
  }
  std::atomic<bool> streaming = true;
  std::thread writer([&] {
    const std::string chunk(4096, 'b');
    std::vector<bool> open(streams.size(), true);
    while (streaming) {
      // A stream the server closed to make room takes no more.
      for (size_t i = 0; i < streams.size(); ++i) open[i] = open[i] && streams[i]->send(chunk);
    }
  });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) {
    Clock::time_point asked = Clock::now();
    EXPECT_EQ(call("GET", "/x"), echo("GET", "/x")) << "request " << i;
    EXPECT_LT(Clock::now() - asked, 1s) << "request " << i;
  }
  streaming = false;
  writer.join();
}

TEST_F(HttpServerTest, ConcurrentSlowHandlerDelaysNoOtherRequest) {
  Connection slow(port);
  ASSERT_TRUE(slow.send(request("GET", "/slow")));
  ASSERT_TRUE(eventually([&] { return calls == 1; }));

  Clock::time_point start = Clock::now();
  for (const char* target : {"/a", "/b", "/c"}) EXPECT_EQ(call("GET", target), echo("GET", target));
  EXPECT_LT(millis(Clock::now() - start), 500);

  release();
  EXPECT_EQ(slow.receive(), echo("GET", "/slow"));
}

TEST_F(HttpServerTest, ConcurrentHandlersBeyondTheCapGetTheBusyAnswerAtOnceAndNoThread) {
  auto threads = [] {
    std::error_code error;
    auto tasks = std::filesystem::directory_iterator("/proc/self/task", error);
    return error ? 0 : std::distance(tasks, {});
  };
  HttpLimits limits = kLimits;
  limits.MaxHandlers = 2;
  limits.Busy = {.Status = 503, .ContentType = kText, .Body = "occupé"};
  std::unique_ptr<HttpServer> capped = start(limits);
  ASSERT_TRUE(capped);
  auto before = threads();
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<Connection>(capped->Port));
    ASSERT_TRUE(slow.back()->send(request("GET", "/slow")));
  }
  ASSERT_TRUE(eventually([&] { return calls == 2; }));

  Clock::time_point start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    Connection c(capped->Port);
    ASSERT_TRUE(c.send(request("GET", "/x")));
    EXPECT_EQ(c.receive(), (Answer{503, kText, "occupé", kFramed})) << i;
  }
  EXPECT_LT(millis(Clock::now() - start), 1000);
  EXPECT_EQ(calls, 2) << "a request beyond the cap reached the handler";
  EXPECT_EQ(threads(), before + 2) << "one thread for each handler under way, none more";

  release();
  for (auto& c : slow) EXPECT_EQ(c->receive(), echo("GET", "/slow"));
  Connection after(capped->Port);
  ASSERT_TRUE(after.send(request("GET", "/after")));
  EXPECT_EQ(after.receive(), echo("GET", "/after")) << "the cap counts handlers under way only";
}

TEST_F(HttpServerTest, ConcurrentClientsWithinTheCapAreNeverTurnedAway) {
  // As many clients as handlers, each sending its next request as soon as its answer arrives:
  // a handler's slot must be free by then, or a client within the bound gets the busy answer.
  HttpLimits limits = kLimits;
  limits.MaxHandlers = 4;
  limits.Busy = {.Status = 503, .ContentType = kText, .Body = "occupé"};
  std::unique_ptr<HttpServer> capped = start(limits);
  ASSERT_TRUE(capped);
  std::atomic<int> turnedAway{0}, answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      Connection c(capped->Port);
      for (int n = 0; n < 400; ++n) {
        std::string target = "/c" + std::to_string(i) + "-" + std::to_string(n);
        if (!c.send(request("GET", target))) return;
        Answer a = c.receive();
        if (a.status == 503) ++turnedAway;
        if (a == echo("GET", target)) ++answered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(turnedAway, 0);
  EXPECT_EQ(answered, 4 * 400);
}

TEST_F(HttpServerTest, ConcurrentStopWaitsForTheHandlersUnderWayThenClosesEverything) {
  Connection idle(port), half(port), answering(port);
  ASSERT_TRUE(idle.send(request("GET", "/x")));
  EXPECT_EQ(idle.receive(), echo("GET", "/x"));  // then kept alive
  ASSERT_TRUE(half.send("GET /y HTTP/1.1\r\n"));
  ASSERT_TRUE(answering.send(request("GET", "/slow")));
  ASSERT_TRUE(eventually([&] { return calls == 2; }));

  std::atomic<bool> stopped = false;
  std::thread stopping([&] {
    stopHttpServer(*server);
    stopped = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped) << "the stop returned while a handler was under way";
  release();
  stopping.join();

  for (Connection* c : {&idle, &half, &answering}) EXPECT_TRUE(c->closes(1s));
  int fd = connectLoopback(port);
  EXPECT_LT(fd, 0) << "the listener is still open";
  if (fd >= 0) ::close(fd);
  stopHttpServer(*server);  // the second time does nothing
}

// A request with exactly the header lines `headers`.
std::string requestWith(std::string_view target, std::string_view headers) {
  return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

TEST_F(HttpServerTest, OnlyARequestForTheServersOwnNameAndPortReachesTheHandler) {
  const HttpResponse misdirected{.Status = 421, .ContentType = kText, .Body = "ailleurs"};
  std::unique_ptr<HttpServer> named =
      start(kLimits, {.Names = {"127.0.0.1", "localhost"}, .Misdirected = misdirected});
  ASSERT_TRUE(named);
  const std::string p = std::to_string(named->Port);
  const std::string other = std::to_string(named->Port == 80 ? 81 : 80);
  struct Case {
    std::string headers;
    std::string target;
    bool served;
  } cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", "/x", true},
      {"Host: localhost:" + p + "\r\n", "/x", true},
      {"Host: LOCALHOST:" + p + "\r\n", "/x", true},
      {"Host: LocalHost:" + p + "\r\n", "http://127.0.0.1:" + p + "/x", true},
      {"Host: 127.0.0.1:" + p + "\r\n", "HTTP://localhost:" + p + "?q", true},
      {"Host: 127.0.0.1:" + other + "\r\n", "/x", false},
      {"Host: 127.0.0.1\r\n", "/x", false},
      {"Host: localhost:0" + p + "\r\n", "/x", false},
      {"Host: attacker.example:" + p + "\r\n", "/x", false},
      {"Host: localhost.attacker.example:" + p + "\r\n", "/x", false},
      {"Host: user@localhost:" + p + "\r\n", "/x", false},
      {"Host: [::1]:" + p + "\r\n", "/x", false},
      {"", "/x", false},
      {"Host: \r\n", "/x", false},
      {"Host: 127.0.0.1:" + p + "\r\nHost: attacker.example:" + p + "\r\n", "/x", false},
      {"Host: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n", "/x", false},
      // An absolute target names the host a proxy would reach: it must be this one too.
      {"Host: 127.0.0.1:" + p + "\r\n", "http://attacker.example:" + p + "/x", false},
      {"Host: 127.0.0.1:" + p + "\r\n", "http://127.0.0.1:" + other + "/x", false},
      {"Host: 127.0.0.1:" + p + "\r\n", "https://127.0.0.1:" + p + "/x", false},
      {"Host: 127.0.0.1:" + p + "\r\n", "ftp://127.0.0.1:" + p + "/x", false},
  };
  for (const Case& c : cases) {
    int before = calls;
    Connection connection(named->Port);
    ASSERT_TRUE(connection.send(requestWith(c.target, c.headers)));
    Answer answer = connection.receive();
    if (c.served) {
      EXPECT_EQ(answer, echo("GET", c.target)) << c.headers << c.target;
    } else {
      EXPECT_EQ(answer, (Answer{421, kText, "ailleurs", kFramed})) << c.headers << c.target;
      EXPECT_TRUE(connection.closes(1s)) << "kept open after: " << c.headers << c.target;
      EXPECT_EQ(calls, before) << "reached the handler: " << c.headers << c.target;
    }
  }
}

TEST_F(HttpServerTest, AConnectionTheDoorRefusesGetsItsAnswerUnreadAndTakesNoSlot) {
  std::atomic<bool> open = true;
  std::atomic<int> asked{0};
  const HttpResponse refused{.Status = 403, .ContentType = kText, .Body = "réservé"};
  std::unique_ptr<HttpServer> guarded = start(kLimits, {.Admits =
                                                            [&](int fd) {
                                                              ++asked;
                                                              return fd >= 0 && open.load();
                                                            },
                                                        .Refused = refused});
  ASSERT_TRUE(guarded);
  // The 64 connections the server holds, each heard from once.
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Connection>(guarded->Port));
    ASSERT_TRUE(held.back()->send(request("GET", "/held")));
    ASSERT_EQ(held.back()->receive(), echo("GET", "/held")) << i;
  }
  open = false;
  for (int i = 0; i < 200; ++i) {
    Connection refusedOne(guarded->Port);
    // Sent or not, the request is never read: the answer comes whole and the connection ends.
    if (i % 2 == 0) (void)refusedOne.send(request("GET", "/never"));
    EXPECT_EQ(refusedOne.receive(), (Answer{403, kText, "réservé", kFramed})) << i;
    EXPECT_TRUE(refusedOne.closes(1s)) << i;
  }
  EXPECT_EQ(calls, 64) << "a refused request reached the handler";
  EXPECT_EQ(asked, 64 + 200);
  for (int i = 0; i < 64; ++i) {
    EXPECT_FALSE(held[i]->closes(0ms)) << "connection " << i << " made room for a refused one";
    ASSERT_TRUE(held[i]->send(request("GET", "/again")));
    EXPECT_EQ(held[i]->receive(), echo("GET", "/again")) << i;
  }
}

TEST_F(HttpServerTest, APortTakenAtStartIsTakenBackOnceFreeAfterOneLine) {
  int squatter = bindLoopback(0, 4);
  ASSERT_GE(squatter, 0);
  const uint16_t at = localPort(squatter);
  const std::string line =
      "interface DSM: listen tcp 127.0.0.1:" + std::to_string(at) + ": Address already in use\n";
  testing::internal::CaptureStderr();
  std::unique_ptr<HttpServer> patient = start(kLimits, {.ListenRetry = 50ms}, at);
  ASSERT_TRUE(patient);
  EXPECT_EQ(patient->Port, at);
  std::this_thread::sleep_for(300ms);  // several tries
  ::close(squatter);
  bool served = eventually([&] {
    int probe = connectLoopback(at);  // refused until the server listens again
    if (probe < 0) return false;
    ::close(probe);
    Connection c(at);
    return c.send(request("GET", "/back")) && c.receive(1s) == echo("GET", "/back");
  });
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(served) << "the server never listened again";
  EXPECT_EQ(printed, line) << "one line for the whole outage";
}

TEST_F(HttpServerTest, AListenerBrokenUnderTheServerIsMadeAgainAfterOneLine) {
  std::unique_ptr<HttpServer> patient = start(kLimits, {.ListenRetry = 50ms});
  ASSERT_TRUE(patient);
  const uint16_t at = patient->Port;
  // The server's listening socket among this process's descriptors.
  int listening = -1;
  for (int fd = 3; fd < 1024 && listening < 0; ++fd) {
    int accepts = 0;
    socklen_t size = sizeof accepts;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepts, &size) == 0 && accepts &&
        localPort(fd) == at) {
      listening = fd;
    }
  }
  ASSERT_GE(listening, 0);
  testing::internal::CaptureStderr();
  // As a socket shut from outside: the pending accept fails and the listener is unusable.
  ASSERT_EQ(::shutdown(listening, SHUT_RD), 0);
  bool served = eventually([&] {
    int probe = connectLoopback(at);
    if (probe < 0) return false;
    ::close(probe);
    Connection c(at);
    return c.send(request("GET", "/back")) && c.receive(1s) == echo("GET", "/back");
  });
  std::this_thread::sleep_for(200ms);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(served) << "the server never listened again";
  EXPECT_EQ(printed,
            "interface DSM: accept tcp 127.0.0.1:" + std::to_string(at) + ": Invalid argument\n");
}

}  // namespace
}  // namespace korvane
