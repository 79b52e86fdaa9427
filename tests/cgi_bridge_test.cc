// The executable in its index.cgi role, run as DSM's web server runs it, against the loopback
// server in-process and against scripted servers on 127.0.0.1: the CGI output byte for byte,
// what reaches the server, and exit status 0 on every path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cgi/dsm_auth.h"
#include "tests/fake_service.h"
#include "tests/in_process_server.h"
#include "tests/support.h"
#include "web/setup_page.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The header lines that keep every answer out of another site's frames and pages; the bridge adds
// each to an answer that lacks it.
const std::string kTypeAndOrigin =
    "X-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n";
// Expected output is compared byte for byte, so the order of these four lines is part of the
// check. The string is built from kTypeAndOrigin, which has to stay defined above it in this file
// to be initialised first.
const std::string kFraming =
    "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n" +
    kTypeAndOrigin;
// What a caller gets when no answer head could be had: nothing listening, or the limit reached
// before the server answered. The body is UTF-8, as its type says, and no Content-Length is given.
const std::string kUnavailable =
    "Status: 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n" + kFraming +
    "\r\nDémarrez le paquet Korvane Home.\n";
// A refusal of the request itself carries no body and so no Content-Type: the framing lines, then
// the blank line that ends the head.
const std::string kBadRequest = "Status: 400 Bad Request\r\n" + kFraming + "\r\n";

// Runs the executable as index.cgi against `port` with the CGI variables in `vars`.
Finished cgi(uint16_t port, Environment vars, std::optional<std::string> input = std::nullopt,
             std::vector<std::string> args = {}) {
  // These two overwrite whatever the caller put in `vars`, which is a copy, so no test can leave
  // the CGI role or reach another port by mistake.
  vars["GATEWAY_INTERFACE"] = "CGI/1.1";
  vars["KORVANE_HOME_TEST_WEB_PORT"] = std::to_string(port);
  // try_emplace keeps a value already there, even an empty one; the test of refused callers relies
  // on that to pass its own setting through.
  vars.try_emplace("KORVANE_HOME_CGI_AUTH", "off");  // no DSM here unless a test brings one
  return run(KORVANE_AGENT_PATH, args, vars, input);
}

// A one-connection server that records the raw request (through the last chunk when the body
// is chunked) and then answers with `answer`.
struct RawRecorder {
  // The socket is bound and its port read before the thread starts, so a test can use `port` as
  // soon as the constructor returns: a connection made before accept() runs waits in the
  // listener's queue.
  explicit RawRecorder(std::string answer) {
    listener = bindLoopback(0, 1);
    port = localPort(listener);
    if (port == 0) ADD_FAILURE() << "no listening socket";
    // The thread has its own copy of `answer`, since the parameter is gone once the constructor
    // returns. It also holds `this`, so a recorder must stay where it was built.
    received = std::async(std::launch::async, [this, answer] {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return std::string();
      std::string raw;
      char buffer[65536];
      // Asked again after each read, because the head and the chunks may come split at any byte.
      auto complete = [&] {
        size_t head = raw.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        // Only the head is searched, so the same words inside a body do not count. Without that
        // header the request ends at its blank line and nothing after it is waited for.
        if (raw.substr(0, head).find("Transfer-Encoding: chunked") == std::string::npos) {
          return true;
        }
        return raw.ends_with("\r\n0\r\n\r\n") || raw.size() == head + 9;
      };
      // The answer goes out only after this loop, so a bridge that never sends its last chunk
      // hears nothing and has to end by its own limit.
      while (!complete()) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A bridge that gives up closes the connection, which ends the loop here. What came until
        // then is still returned, and the tests of abandoned requests compare it.
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
      }
      ssize_t sent = ::write(fd, answer.data(), answer.size());
      (void)sent;
      ::close(fd);
      return raw;
    });
  }
  ~RawRecorder() {
    if (listener >= 0) ::close(listener);
  }

  int listener = -1;
  uint16_t port = 0;
  // get() waits for the thread to finish with its one connection, and can be called only once.
  std::future<std::string> received;
};

// The body of a chunked message, or "<malformed>".
std::string dechunk(std::string_view s) {
  // Takes one chunk off the front per turn. For "4\r\nsent\r\n0\r\n\r\n" the first turn drops the
  // size line, keeps "sent" and drops its CRLF; the second reads size 0 and finds just the closing
  // "\r\n" left.
  std::string body;
  for (;;) {
    size_t end = s.find("\r\n");
    if (end == std::string_view::npos) return "<malformed>";
    // Chunk sizes are hexadecimal: a 12-byte body comes as "c".
    size_t size = std::stoul(std::string(s.substr(0, end)), nullptr, 16);
    s.remove_prefix(end + 2);
    // The last chunk must be followed by exactly one blank line, so trailers or stray bytes after
    // it make the message malformed.
    if (size == 0) return s == "\r\n" ? body : "<malformed>";
    // The length is checked before the CRLF is looked at, so a chunk cut short is reported as
    // malformed and not taken as a shorter one.
    if (s.size() < size + 2 || s.substr(size, 2) != "\r\n") return "<malformed>";
    body += s.substr(0, size);
    s.remove_prefix(size + 2);
  }
}

class CgiBridgeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test's body from running against a server that never started.
  void SetUp() override { ASSERT_TRUE(agent.started()) << agent.problem; }

  // The loopback server of this test, on a port of its own.
  uint16_t loopbackServer() const { return agent.port(); }

  // The release check and the status read only the stand-in service and a scratch directory.
  FakeService service{[](const RecordedRequest&) { return answer(404, "{}"); }};
  ScratchDir state;
  // The settings take the URL of `service` and the path of `state`, so both must be declared
  // before this member. They also outlive it, as members are destroyed in reverse order.
  InProcessServer agent{Settings{.ServiceUrl = service.url(),
                                 .StateDir = state.path,
                                 .ReleaseUrl = service.url() + "/korvane-home-dsm-release.json"}};
};

TEST_F(CgiBridgeTest, NoQueryStringGivesThePageWithoutStatusLine) {
  Finished done = cgi(loopbackServer(), {});
  EXPECT_EQ(done.status, 0);
  // A CGI answer without a Status line means 200. Content-Type as the very first bytes proves that
  // none was written.
  EXPECT_TRUE(done.out.starts_with("Content-Type: text/html; charset=utf-8\r\n")) << done.out;
  size_t head = done.out.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(done.out.substr(0, head).find("Transfer-Encoding"), std::string::npos);
  // The agent's own framing headers, passed on once.
  std::string headLines = "\r\n" + done.out.substr(0, head + 2);
  for (std::string name : {"X-Frame-Options", "Content-Security-Policy", "X-Content-Type-Options",
                           "Cross-Origin-Resource-Policy"}) {
    // The CRLF put before the head lets the first header match like the others, and `head + 2`
    // above keeps the last line's own CRLF. The second search starts past the first match, so it
    // finds only a duplicate. For a missing name, npos + 2 wraps round to 1 and finds nothing
    // either.
    size_t at = headLines.find("\r\n" + name + ": ");
    EXPECT_NE(at, std::string::npos) << name;
    EXPECT_EQ(headLines.find("\r\n" + name + ": ", at + 2), std::string::npos) << name;
  }
  EXPECT_NE(headLines.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos);
  EXPECT_NE(headLines.find("\r\nContent-Security-Policy: frame-ancestors 'self'\r\n"),
            std::string::npos);
  // The blank line found at `head` is four bytes long; everything after it must be the page and no
  // more.
  EXPECT_EQ(done.out.substr(head + 4), std::string(setupPage));
  EXPECT_EQ(done.err, "");
}

TEST_F(CgiBridgeTest, RoutesReachTheLoopbackServer) {
  struct Case {
    Environment vars;
    std::vector<std::string> args;
    std::string start;  // how the output begins
    std::string body;   // what its body holds
  };
  // Method names are case-sensitive: "post" is not POST, so the enrolment route refuses it just as
  // it refuses a request that names no method.
  const Case cases[] = {
      {{{"QUERY_STRING", "route=status"}},
       {},
       "Content-Type: application/json; charset=utf-8\r\n",
       R"("version":")" + kOurs + "\""},
      // The command line plays no part in this role.
      {{{"QUERY_STRING", "route=status"}},
       {"-enroll", "-no-such-option"},
       "Content-Type: application/json; charset=utf-8\r\n",
       R"("version":")" + kOurs + "\""},
      {{{"QUERY_STRING", "route=enroll"}},
       {},
       "Status: 405 Method Not Allowed\r\nContent-Type: application/json; charset=utf-8\r\n",
       R"({"error":"Méthode refusée."})"},
      {{{"QUERY_STRING", "route=enroll"}, {"REQUEST_METHOD", "post"}},
       {},
       "Status: 405 Method Not Allowed\r\n",
       R"({"error":"Méthode refusée."})"},
  };
  for (const auto& c : cases) {
    std::string label = c.vars.at("QUERY_STRING") + " " +
                        (c.vars.contains("REQUEST_METHOD") ? c.vars.at("REQUEST_METHOD") : "") +
                        " " + (c.args.empty() ? "" : c.args[0]);
    // Standard input is filled in every case, although none of these requests has a body to
    // forward.
    Finished done = cgi(loopbackServer(), c.vars, "ignored", c.args);
    EXPECT_EQ(done.status, 0) << label;
    EXPECT_TRUE(done.out.starts_with(c.start)) << label << "\n" << done.out;
    size_t head = done.out.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << label;
    // The search starts at the end of the head, so text in a header cannot pass for the body.
    EXPECT_NE(done.out.find(c.body, head), std::string::npos) << label << "\n" << done.out;
    EXPECT_EQ(done.err, "") << label;
  }
}

TEST_F(CgiBridgeTest, PostStreamsStandardInputChunked) {
  RawRecorder recorder("HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok");
  // Longer than one 64 KiB read, with a letter set every 997 bytes. As 997 % 26 is 9, the marks
  // run a, j, s, b and so on, so that a block lost, doubled or moved would show in the comparison.
  std::string input(200'000, 'x');
  for (size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
  // With no CONTENT_LENGTH the body is everything up to the end of standard input.
  Finished done = cgi(recorder.port,
                      {{"QUERY_STRING", "route=status"},
                       {"REQUEST_METHOD", "POST"},
                       {"CONTENT_TYPE", "application/json"},
                       {"HTTP_COOKIE", "id=secret"}},
                      input);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "Status: 202 Accepted\r\nContent-Length: 2\r\n" + kFraming + "\r\nok");
  std::string raw = recorder.received.get();
  // The whole head is spelled out, blank line included, so a header too many fails the test. That
  // is how the cookie given above is shown not to reach the server.
  std::string head =
      "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(recorder.port) +
      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_TRUE(raw.starts_with(head)) << raw.substr(0, 300);
  EXPECT_EQ(dechunk(std::string_view(raw).substr(head.size())), input);
}

TEST_F(CgiBridgeTest, ABodyThatNeverEndsEndsAtTheLimit) {
  // Standard input is a pipe whose writer this test keeps open and silent.
  ScratchDir dir;
  std::string fifo = dir / "stdin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading and writing does not wait for another process on Linux, and it
  // keeps a writer in being, so the program never sees the end of its input.
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  RawRecorder recorder("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
  auto started = std::chrono::steady_clock::now();
  // After -c, the shell takes the next argument as $0, here the program, and the one after as $1,
  // the FIFO. exec replaces the shell, so the status and output are the program's own.
  Finished done = run("/bin/sh", {"-c", "exec \"$0\" <\"$1\"", KORVANE_AGENT_PATH, fifo},
                      {{"GATEWAY_INTERFACE", "CGI/1.1"},
                       {"KORVANE_HOME_CGI_AUTH", "off"},
                       {"REQUEST_METHOD", "POST"},
                       {"QUERY_STRING", "route=enroll"},
                       {"KORVANE_HOME_TEST_CGI_LIMIT_MS", "1000"},
                       {"KORVANE_HOME_TEST_WEB_PORT", std::to_string(recorder.port)}});
  // The limit is set to 1000 ms; the rest is room for starting the processes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms) << "limit ignored";
  ::close(writer);
  EXPECT_EQ(done.status, 0);
  // The recorder still waits for the last chunk when the limit strikes, so no answer head has come
  // and a 503 can still be written.
  EXPECT_EQ(done.out, kUnavailable);
  // The head was sent at once, without waiting for a body that never ended.
  EXPECT_TRUE(recorder.received.get().starts_with("POST /api/enroll HTTP/1.1\r\n"));
}

TEST_F(CgiBridgeTest, ContentLengthBytesAreTheWholeBody) {
  // "0" and "00" are valid lengths of an empty body, unlike a missing one, which would send all of
  // the input.
  for (std::string length : {"5", "0", "00"}) {
    RawRecorder recorder("HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok");
    Finished done = cgi(recorder.port, {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", length}},
                        "hello, and what follows is not the body");
    EXPECT_EQ(done.status, 0) << length;
    EXPECT_EQ(done.out, "Status: 202 Accepted\r\nContent-Length: 2\r\n" + kFraming + "\r\nok")
        << length;
    std::string raw = recorder.received.get();
    size_t head = raw.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << raw;
    // An empty body must still end properly: dechunk gives "" only if the last chunk came, and
    // "<malformed>" otherwise.
    EXPECT_EQ(dechunk(std::string_view(raw).substr(head + 4)), length == "5" ? "hello" : "")
        << length;
  }
}

// Standard input is a pipe whose writer this test holds: it writes `input`, then keeps it open
// and silent, as a CGI host may. Runs the executable as index.cgi against `port` with a 20 s
// limit unless `vars` gives one.
Finished cgiWithHeldInput(uint16_t port, Environment vars, const std::string& input) {
  ScratchDir dir;
  std::string fifo = dir / "stdin";
  // A failed setup gives back a result with empty output, which the callers' comparisons reject.
  if (::mkfifo(fifo.c_str(), 0600) != 0) return {};
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (writer < 0) return {};
  // Written before any reader exists, so `input` must fit in the pipe's buffer or this call would
  // block for good. The callers write 12 bytes at most.
  ssize_t written = ::write(writer, input.data(), input.size());
  EXPECT_EQ(written, static_cast<ssize_t>(input.size()));
  vars["GATEWAY_INTERFACE"] = "CGI/1.1";
  vars["KORVANE_HOME_CGI_AUTH"] = "off";
  // Far above the 10 s a caller allows, so a bridge that waits for the end of input is told apart
  // from one that stops at the announced length.
  vars.try_emplace("KORVANE_HOME_TEST_CGI_LIMIT_MS", "20000");
  vars["KORVANE_HOME_TEST_WEB_PORT"] = std::to_string(port);
  Finished done = run("/bin/sh", {"-c", "exec \"$0\" <\"$1\"", KORVANE_AGENT_PATH, fifo}, vars);
  ::close(writer);
  return done;
}

TEST_F(CgiBridgeTest, AnnouncedBodyDoesNotWaitForTheEndOfInput) {
  RawRecorder recorder("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
  auto started = std::chrono::steady_clock::now();
  Finished done = cgiWithHeldInput(
      recorder.port,
      {{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "route=enroll"}, {"CONTENT_LENGTH", "12"}},
      R"({"name":"x"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "waited for the input to end";
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "Status: 202 Accepted\r\nContent-Length: 0\r\n" + kFraming + "\r\n");
  std::string raw = recorder.received.get();
  // The 12 bytes come as a single chunk of size c, followed by the last chunk, though the pipe is
  // still open.
  EXPECT_TRUE(raw.ends_with("\r\n\r\nc\r\n{\"name\":\"x\"}\r\n0\r\n\r\n")) << raw;
}

TEST_F(CgiBridgeTest, InputEndingBeforeItsLengthAbandonsTheRequest) {
  // The same short body ends in two ways: a closed input proves the request wrong and gives 400,
  // while an open one might still bring the rest, so only the limit ends it, with 503.
  for (bool held : {false, true}) {
    RawRecorder recorder("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
    // 7 bytes of 12, then the end of input; or, held open, the limit ends the wait instead.
    Environment vars{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "12"}};
    Finished done;
    if (held) {
      vars["KORVANE_HOME_TEST_CGI_LIMIT_MS"] = "1000";
      done = cgiWithHeldInput(recorder.port, vars, R"({"name")");
    } else {
      done = cgi(recorder.port, vars, R"({"name")");
    }
    EXPECT_EQ(done.status, 0) << held;
    EXPECT_EQ(done.out, held ? kUnavailable : kBadRequest) << held;
    EXPECT_EQ(done.err, "") << held;
    std::string raw = recorder.received.get();
    size_t head = raw.find("\r\n\r\n");
    // The body is compared raw, because dechunk would call this unfinished message malformed.
    ASSERT_NE(head, std::string::npos) << raw;
    // What came, and never the last chunk that would finish the request.
    EXPECT_EQ(raw.substr(head + 4), "7\r\n{\"name\"\r\n") << held;
  }
}

TEST_F(CgiBridgeTest, AShortBodyNeverReachesTheAgentFinished) {
  // A whole JSON object, but shorter than announced: the agent would start a pairing with it.
  Finished done = cgi(loopbackServer(),
                      {{"QUERY_STRING", "route=enroll"},
                       {"REQUEST_METHOD", "POST"},
                       {"CONTENT_TYPE", "application/json"},
                       {"CONTENT_LENGTH", "40"}},
                      R"({"name":"x"})");
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, kBadRequest);
  EXPECT_EQ(done.err, "");
  // The agent never acted on it: the service was not asked for a pairing.
  for (const RecordedRequest& request : service.requests()) {
    // Other requests to the service are allowed here, such as the release check; only one for a
    // pairing is a failure.
    EXPECT_EQ(request.target.find("enrollments"), std::string::npos) << request.raw;
  }
  // Nor does it hold a pairing under way.
  Finished status = cgi(loopbackServer(), {{"QUERY_STRING", "route=status"}});
  // Asked of the same server that received the cut request, so this is its state after it.
  EXPECT_NE(status.out.find(R"("enrollment":{"status":"idle"})"), std::string::npos) << status.out;
}

TEST_F(CgiBridgeTest, OnlyPutPostAndPatchCarryABody) {
  // The lower-case "post" is passed on as it stands and, not being POST, sends no body. PURGE
  // shows that a method the bridge has no special rule for is forwarded too.
  for (std::string method : {"post", "GET", "DELETE", "PURGE"}) {
    RawRecorder recorder("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    Finished done = cgi(recorder.port, {{"REQUEST_METHOD", method}}, "unread body");
    EXPECT_EQ(done.status, 0) << method;
    EXPECT_EQ(done.out, "Content-Length: 0\r\n" + kFraming + "\r\n") << method;
    // The request is compared whole: no Transfer-Encoding announces a body, and a missing query
    // string gives the path "/".
    EXPECT_EQ(recorder.received.get(),
              method + " / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(recorder.port) +
                  "\r\nConnection: close\r\n\r\n")
        << method;
  }
  for (std::string method : {"PUT", "PATCH"}) {
    RawRecorder recorder("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    Finished done = cgi(recorder.port, {{"REQUEST_METHOD", method}}, "sent");
    EXPECT_EQ(done.status, 0) << method;
    std::string raw = recorder.received.get();
    EXPECT_TRUE(
        raw.ends_with("Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                      "4\r\nsent\r\n0\r\n\r\n"))
        << method << "\n"
        << raw;
  }
}

TEST_F(CgiBridgeTest, RequestsThatCannotBeBuiltGet400) {
  RawRecorder recorder("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // A space or a parenthesis cannot be part of a method name, and a line break in the content type
  // would add a header of the caller's choosing. The last length is 2^64, one more than 64 bits
  // can hold, and must be refused, not wrapped to 0.
  const Environment cases[] = {
      {{"REQUEST_METHOD", "GET X"}},
      {{"REQUEST_METHOD", "G(ET"}},
      {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "text/plain\r\nX-Injected: 1"}},
      // A body length that is not a plain decimal number.
      {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "-1"}},
      {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "+4"}},
      {{"REQUEST_METHOD", "PUT"}, {"CONTENT_LENGTH", " 4"}},
      {{"REQUEST_METHOD", "PATCH"}, {"CONTENT_LENGTH", "4 "}},
      {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "0x4"}},
      {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "4, 4"}},
      {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "18446744073709551616"}},
  };
  for (const auto& vars : cases) {
    Finished done = cgi(recorder.port, vars, "body");
    EXPECT_EQ(done.status, 0) << vars.begin()->second;
    EXPECT_EQ(done.out, kBadRequest) << vars.begin()->second;
  }
  // Nothing was forwarded: the recorder's one connection is still free.
  Finished done = cgi(recorder.port, {});
  // The recorder accepts only once. Had one of the cases connected, this request would get no
  // answer and its output would differ.
  EXPECT_EQ(done.out, "Content-Length: 0\r\n" + kFraming + "\r\n");
}

TEST_F(CgiBridgeTest, NothingListeningGives503) {
  RefusingPort refusing;
  // Port 0, on which no server can listen, must end the same way as a port that refuses.
  for (uint16_t port : {refusing.port(), uint16_t{0}}) {
    Finished done = cgi(port, {{"QUERY_STRING", "route=status"}});
    EXPECT_EQ(done.status, 0) << port;
    EXPECT_EQ(done.out, kUnavailable) << port;
    EXPECT_EQ(done.err, "") << port;
  }
}

TEST_F(CgiBridgeTest, AnswersAreCopiedAsTheyCome) {
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::string out;
  };
  // Ten digits make a cut visible: closing after 4 bytes leaves "0123" and pausing after 3 leaves
  // "012". By then the head, with its Content-Length of 10, is already written, so neither can
  // become a 503, unlike the answer whose head comes too late.
  const std::string body = "0123456789";
  // 418 and 599 keep the space after the number with no reason behind it, while 409 is named. The
  // guard headers an answer lacks follow its own headers, and names are matched whatever their
  // case. A chunked answer loses its Transfer-Encoding and comes out as plain bytes.
  const Case cases[] = {
      {"teapot", answer(418, "t"), "Status: 418 \r\nContent-Length: 1\r\n" + kFraming + "\r\nt"},
      {"unregistered", answer(599, "u"),
       "Status: 599 \r\nContent-Length: 1\r\n" + kFraming + "\r\nu"},
      {"conflict", answer(409, "c"),
       "Status: 409 Conflict\r\nContent-Length: 1\r\n" + kFraming + "\r\nc"},
      {"several values",
       ScriptedResponse{.headers = {"Set-Cookie: a=1", "X-Other: o", "Set-Cookie: b=2"},
                        .body = "v"},
       "Set-Cookie: a=1\r\nX-Other: o\r\nSet-Cookie: b=2\r\nContent-Length: 1\r\n" + kFraming +
           "\r\nv"},
      // Framing headers of the answer's own are passed on, and not doubled.
      {"framing of its own",
       ScriptedResponse{.headers = {"x-frame-options: DENY", "Content-Security-Policy: x"},
                        .body = "f"},
       "x-frame-options: DENY\r\nContent-Security-Policy: x\r\nContent-Length: 1\r\n" +
           kTypeAndOrigin + "\r\nf"},
      {"one framing header of its own",
       ScriptedResponse{.headers = {"X-Frame-Options: DENY"}, .body = "f"},
       "X-Frame-Options: DENY\r\nContent-Length: 1\r\n"
       "Content-Security-Policy: frame-ancestors 'self'\r\n" +
           kTypeAndOrigin + "\r\nf"},
      {"every guard of its own",
       ScriptedResponse{.headers = {"X-Frame-Options: DENY", "Content-Security-Policy: x",
                                    "x-content-type-options: nosniff",
                                    "Cross-Origin-Resource-Policy: same-site"},
                        .body = "f"},
       "X-Frame-Options: DENY\r\nContent-Security-Policy: x\r\n"
       "x-content-type-options: nosniff\r\nCross-Origin-Resource-Policy: same-site\r\n"
       "Content-Length: 1\r\n\r\nf"},
      {"chunked", ScriptedResponse{.body = std::string(2500, 'c'), .chunked = true},
       kFraming + "\r\n" + std::string(2500, 'c')},
      {"broken body", ScriptedResponse{.body = body, .closeAfter = 4},
       "Content-Length: 10\r\n" + kFraming + "\r\n0123"},
      {"slow header", ScriptedResponse{.body = body, .delay = 3s}, kUnavailable},
      {"slow body", ScriptedResponse{.body = body, .pauseAfter = 3, .pause = 3s},
       "Content-Length: 10\r\n" + kFraming + "\r\n012"},
  };
  for (const auto& c : cases) {
    // A new service for each case, so that the requests counted below belong to this case alone.
    FakeService fake([&](const RecordedRequest&) { return c.response; });
    auto started = std::chrono::steady_clock::now();
    Finished done = run(KORVANE_AGENT_PATH, {},
                        {{"GATEWAY_INTERFACE", "CGI/1.1"},
                         {"KORVANE_HOME_CGI_AUTH", "off"},
                         {"QUERY_STRING", "route=status"},
                         {"KORVANE_HOME_TEST_CGI_LIMIT_MS", "1000"},
                         {"KORVANE_HOME_TEST_WEB_PORT", std::to_string(fake.port())}});
    EXPECT_EQ(done.status, 0) << c.name;
    EXPECT_EQ(done.out, c.out) << c.name;
    // Below the 3 s the slow cases wait, so a bridge that sat out the delay instead of its 1000 ms
    // limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms) << c.name << ": limit ignored";
    auto requests = fake.requests();
    // Exactly one request: a broken or late answer is not asked for again. It also guards the
    // indexing below.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].target, "/api/status");
    // The complete list of headers, so nothing else from the CGI environment may be passed on.
    EXPECT_EQ(requests[0].headerLines,
              (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(fake.port()),
                                        "Connection: close"}))
        << c.name;
  }
}

TEST(CgiBridge, ACallerDsmDoesNotNameIsRefusedAndNothingIsForwarded) {
  FakeService fake;
  // Only the exact value "off" is used to switch the check off elsewhere in these tests; "OFF"
  // must leave it on.
  for (std::string setting : {"", "on", "OFF"}) {
    // An empty value counts as unset: the check is on by default.
    Environment vars{{"QUERY_STRING", "route=enroll"},
                     {"REQUEST_METHOD", "POST"},
                     {"CONTENT_TYPE", "application/json"},
                     {"KORVANE_HOME_CGI_AUTH", setting}};
    Finished done = cgi(fake.port(), vars, R"({"name":"x"})");
    EXPECT_EQ(done.status, 0) << setting;
    EXPECT_EQ(done.out, "Status: 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                            kFraming + "\r\nConnectez-vous à DSM pour ouvrir Korvane Home.\n")
        << setting;
  }
  // Checked after the loop, so it covers all three settings: the refusal comes before any
  // connection is used for the request.
  EXPECT_TRUE(fake.requests().empty()) << "a refused caller reaches nothing";
}

}  // namespace
}  // namespace korvane
