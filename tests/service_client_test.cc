// request() against a scripted HTTP server on 127.0.0.1: the bytes it sends, how it reads and
// judges the answers, its limits, and the failures of the transport.
#include "service/service_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A decoder that keeps what it was handed.
struct Capture {
  // Tells a decoder that was skipped apart from one that ran, which the value of seen alone does
  // not show.
  int calls = 0;
  Json seen;
  // The returned callable holds a pointer to this object, so the Capture has to outlive the
  // request it is passed to. It reports success whatever it gets, which leaves any failure in such
  // a test to request() itself.
  Decoder decoder() {
    return [this](const Json& answer) -> Result<void> {
      ++calls;
      seen = answer;
      return {};
    };
  }
};

// The outcome of a call as one text, so that failures print readably.
std::string outcome(const Fallible<void>& r) {
  // The error is read on the failure branch alone. Its prefix keeps an error whose text happens to
  // be "(success)" from passing as one.
  return r ? "(success)" : "error: " + r.error().Text;
}
const std::string kSuccess = "(success)";
// Builds the expected side in the same form as outcome(), so one EXPECT_EQ checks both that the
// call failed and the exact text.
std::string error(const std::string& text) { return "error: " + text; }

// A JSON text of exactly `size` bytes: {"a":"xxx...x"}.
std::string jsonOfSize(size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; }

// Gives each test a fresh scripted service and a link aimed at it. Several tests change
// settings.ServiceUrl after construction and count on request() seeing the new value through link,
// so link must go on referring to these settings.
class ServiceClient : public testing::Test {
 protected:
  // Answers every request with `response`.
  void answerWith(const ScriptedResponse& response) {
    // The handler keeps its own copy of the response, since callers pass temporaries that are gone
    // before the request arrives.
    service.setHandler([response](const RecordedRequest&) { return response; });
  }

  // The one request the service received.
  RecordedRequest onlyRequest() {
    std::vector<RecordedRequest> all = service.requests();
    // An ASSERT would not compile here, because it returns without a value; hence the EXPECT, and
    // the explicit empty case on the next line.
    EXPECT_EQ(all.size(), 1u);
    // With no request recorded, back() would be undefined, so a blank record is returned and the
    // caller's own checks fail as well.
    return all.empty() ? RecordedRequest{} : all.back();
  }

  // Declared first, so it is constructed before the service and the link and destroyed after them.
  NoProxy noProxy;
  // Must stay above settings, whose initialiser calls service.url().
  FakeService service;
  Settings settings{.ServiceUrl = service.url()};
  TrustStoreCache trust;
  // Built from settings and trust, so it has to be declared after both.
  ServiceLink link{.Settings = settings, .Trust = trust};
};

TEST_F(ServiceClient, BaseUrlLosesEveryTrailingSlash) {
  struct Case {
    std::string setting;
    std::string base;
  } cases[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.0.0.1:9///", "http://127.0.0.1:9"},
      {"http://127.0.0.1:9/prefix/", "http://127.0.0.1:9/prefix"},
      {KORVANE_HOME_DEFAULT_URL "/", KORVANE_HOME_DEFAULT_URL},
      {"/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serviceBaseUrl(Settings{.ServiceUrl = c.setting}), c.base) << c.setting;
  }
}

TEST_F(ServiceClient, PathIsAppendedAfterExactlyOneSlashAndUnchanged) {
  // Three slashes here and the one that starts the path must come out as a single slash, so the
  // target the service records equals the path.
  settings.ServiceUrl = service.url() + "///";
  // The escaped slash shows tampering either way: decoding would turn %2F into a slash, and
  // escaping again would make it %252F. The other punctuation is legal in a path and must not be
  // escaped.
  const std::string path = "/api/korvane-home/v1/devices/home_a%2Fb~c+d:e@f=g,h/heartbeats";
  ASSERT_EQ(outcome(request(link, "GET", path, "", std::nullopt)), kSuccess);
  RecordedRequest got = onlyRequest();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, path);
}

// Compares the complete list of header lines, so a header the HTTP library adds by itself, such as
// User-Agent or Expect, fails the case just as a missing one does.
TEST_F(ServiceClient, SendsOnlyItsOwnHeaders) {
  struct Case {
    std::string method;
    std::string token;
    // No body and an empty body are different things to request(): Content-Type is expected only
    // in the cases that carry one.
    std::optional<std::string> body;
    std::vector<std::string> lines;  // every header line but Host and Content-Length, sorted
  } cases[] = {
      {"GET", "", std::nullopt, {"Accept: application/json"}},
      {"GET", "x", std::nullopt, {"Accept: application/json", "Authorization: Bearer x"}},
      {"POST", "", std::nullopt, {"Accept: application/json"}},
      {"POST", "", "{}", {"Accept: application/json", "Content-Type: application/json"}},
      // Large enough for a client to ask for "100 Continue" unless told not to.
      {"POST",
       "",
       jsonOfSize(2 << 20),
       {"Accept: application/json", "Content-Type: application/json"}},
      {"POST",
       "tok-1",
       "{\"agent_name\":\"NAS\",\"architecture\":\"arm64\"}",
       {"Accept: application/json", "Authorization: Bearer tok-1",
        "Content-Type: application/json"}},
  };
  for (const Case& c : cases) {
    // The body is shortened because one case sends 2 MiB.
    SCOPED_TRACE(c.method + " token=\"" + c.token +
                 "\" body=" + c.body.value_or("(none)").substr(0, 40));
    // The service keeps the requests of earlier cases too, so each case checks that the count grew
    // by exactly one before it looks at the last.
    size_t before = service.requests().size();
    ASSERT_EQ(outcome(request(link, c.method, "/api/x", c.token, c.body)), kSuccess);
    std::vector<RecordedRequest> all = service.requests();
    ASSERT_EQ(all.size(), before + 1);
    const RecordedRequest& got = all.back();

    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/api/x");
    EXPECT_EQ(got.version, "HTTP/1.1");
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(service.port()));
    // Compared inside EXPECT_TRUE so that a mismatch prints 40 characters and not two bodies of 2
    // MiB.
    EXPECT_TRUE(got.body == c.body.value_or("")) << got.body.substr(0, 40);
    if (c.body) {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body->size()));
    } else {
      // Without a body, a missing Content-Length and a length of 0 are equally acceptable.
      EXPECT_EQ(got.header("Content-Length").value_or("0"), "0");
    }
    std::vector<std::string> lines;
    for (const std::string& line : got.headerLines) {
      // Host and Content-Length vary with the port and the body and were checked above.
      if (!line.starts_with("Host:") && !line.starts_with("Content-Length:")) lines.push_back(line);
    }
    // The order in which headers are sent does not matter; the lists in the table must therefore
    // be written in sorted order.
    std::ranges::sort(lines);
    EXPECT_EQ(lines, c.lines) << got.raw.substr(0, got.raw.find("\r\n\r\n"));
  }
}

// The border lies between 299, a success, and 300, an error. An error quotes the body with its
// outer white space removed, so " word \n" gives "HTTP 404: word", while an empty body leaves the
// text ending in a colon and a space. An empty body with a success status is fine even when a
// decoder is given, and the decoder is then not called.
TEST_F(ServiceClient, StatusDecidesBetweenSuccessAndRefusal) {
  struct Case {
    int status;
    std::string body;
    // Whether a decoder is passed. Without one the body of a success is not parsed, so "pas du
    // JSON" with status 200 succeeds.
    bool decode;
    std::optional<std::string> error;  // none: success
    int decoded;                       // calls of the decoder
  } cases[] = {
      {200, "{\"a\":1}", true, std::nullopt, 1},
      {200, "pas du JSON", false, std::nullopt, 0},
      {201, "", true, std::nullopt, 0},
      {204, "", true, std::nullopt, 0},
      {299, "{}", true, std::nullopt, 1},
      {300, "ailleurs", false, "HTTP 300: ailleurs", 0},
      {404, " word \n", false, "HTTP 404: word", 0},
      {500, "", false, "HTTP 500: ", 0},
      {500, "", true, "HTTP 500: ", 0},
      {400, "{\"error\":\"x\"}", true, "HTTP 400: {\"error\":\"x\"}", 0},
      // Unicode white space around the body goes as well (U+00A0, U+3000, U+2028).
      {503, "\xc2\xa0 en maintenance\xe3\x80\x80\xe2\x80\xa8", false, "HTTP 503: en maintenance",
       0},
      {410, "\t\r\n", false, "HTTP 410: ", 0},
      {401, R"({"error":"unauthorized"})", false, R"(HTTP 401: {"error":"unauthorized"})", 0},
      {403, "interdit", true, "HTTP 403: interdit", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " \"" + c.body + "\"");
    answerWith(answer(c.status, c.body));
    Capture capture;
    Fallible<void> got = request(link, "GET", "/api/x", "", std::nullopt,
                                 c.decode ? capture.decoder() : Decoder(nullptr));
    EXPECT_EQ(outcome(got), c.error ? error(*c.error) : kSuccess);
    EXPECT_EQ(capture.calls, c.decoded);
    // A success holds no error to inspect.
    if (got) continue;
    // The service refusing the NAS (401, 403) is told apart from any other status by its value.
    bool refused = c.status == 401 || c.status == 403;
    EXPECT_EQ(got.error().Kind, refused ? FailureKind::kRefused : FailureKind::kService);
    // The number is kept beside the text, so callers need not parse "HTTP 401: ..." to learn the
    // status.
    EXPECT_EQ(got.error().HttpStatus, c.status);
  }
}

// White space may surround the value, but a second value or stray text after it makes the whole
// answer invalid, and the decoder must then not see even the part that was well formed.
TEST_F(ServiceClient, SuccessfulAnswerIsDecodedAsExactlyOneJsonValue) {
  struct Case {
    std::string body;
    bool chunked;
    bool valid;
  } cases[] = {
      {"{\"a\":1}", false, true},     {" \n{\"a\":1} \r\n\t", false, true},
      {"[1,2]", false, true},         {"  \n\t", false, false},
      {"{\"a\":1} x", false, false},  {"{\"a\":1}{\"b\":2}", false, false},
      {"pas du JSON", false, false},  {"{\"a\":1", false, false},
      {jsonOfSize(5000), true, true}, {jsonOfSize(5000) + "]", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40) + (c.chunked ? " (chunked)" : ""));
    ScriptedResponse response = answer(200, c.body);
    response.chunked = c.chunked;
    answerWith(response);
    Capture capture;
    Fallible<void> got = request(link, "GET", "/api/x", "", std::nullopt, capture.decoder());
    // The expected value and error text come from parseJson() itself, so this test does not pin
    // the parser's wording, only that request() passes it on unchanged.
    Result<Json> expected = parseJson(c.body, false);
    // Guards the table: a valid flag that disagrees with the parser stops the test here and is not
    // blamed on request().
    ASSERT_EQ(expected.has_value(), c.valid) << "the case itself is wrong";
    if (c.valid) {
      EXPECT_EQ(outcome(got), kSuccess);
      EXPECT_EQ(capture.calls, 1);
      EXPECT_EQ(capture.seen, *expected);
    } else {
      EXPECT_EQ(outcome(got), error(expected.error()));
      EXPECT_EQ(got.error().Kind, FailureKind::kService) << "an answer that cannot be read";
      EXPECT_EQ(capture.calls, 0);
    }
  }
}

TEST_F(ServiceClient, DecoderErrorIsReturnedUnchanged) {
  answerWith(answer(200, "{\"status\":1}"));
  // Stands for an answer that is sound JSON but has the wrong shape. Its message must come back
  // without an "HTTP 200" prefix, and the failure counts as the service's.
  Decoder refuse = [](const Json&) -> Result<void> {
    return fail("json: number value for text field \"status\"");
  };
  Fallible<void> got = request(link, "GET", "/api/x", "", std::nullopt, refuse);
  EXPECT_EQ(outcome(got), error("json: number value for text field \"status\""));
  EXPECT_EQ(got.error().Kind, FailureKind::kService);
}

// Reaching the limit is not an error in itself. The body is cut there, and what follows depends on
// its use: a decoder gets a parse error, a refusal quotes the shortened text, and a success
// without a decoder stays a success.
TEST_F(ServiceClient, ReadsAtMostTheBodyLimit) {
  const size_t cap = RequestLimits{}.MaxBody;
  // Pins the default at 1 MiB, so that changing it has to be a deliberate step here too.
  ASSERT_EQ(cap, 1048576u);

  // A JSON answer of exactly the limit is read whole.
  answerWith(answer(200, jsonOfSize(cap)));
  Capture whole;
  EXPECT_EQ(outcome(request(link, "GET", "/api/x", "", std::nullopt, whole.decoder())), kSuccess);
  EXPECT_EQ(whole.calls, 1);

  // One byte more and the closing brace is never read: an answer too large cannot be read.
  std::string over = jsonOfSize(cap + 1);
  answerWith(answer(200, over));
  Capture cut;
  Fallible<void> tooLarge = request(link, "GET", "/api/x", "", std::nullopt, cut.decoder());
  // The expected error is the parser's for the first `cap` bytes, which holds only if the cut
  // falls at exactly that byte.
  EXPECT_EQ(outcome(tooLarge), error(parseJson(over.substr(0, cap), false).error()));
  EXPECT_EQ(tooLarge.error().Kind, FailureKind::kService);
  EXPECT_EQ(cut.calls, 0);

  // 2 MiB of JSON cannot decode either.
  answerWith(answer(200, jsonOfSize(2 * cap)));
  Capture big;
  EXPECT_FALSE(request(link, "GET", "/api/x", "", std::nullopt, big.decoder()));
  EXPECT_EQ(big.calls, 0);

  // Without a decoder a long answer is a success: the rest is simply not read.
  answerWith(answer(200, std::string(cap + 1000, '#')));
  EXPECT_EQ(outcome(request(link, "GET", "/api/x", "", std::nullopt)), kSuccess);

  // A refusal quotes the first `cap` bytes only.
  answerWith(answer(500, std::string(2 * cap, 'y')));
  Fallible<void> refused = request(link, "GET", "/api/x", "", std::nullopt);
  ASSERT_FALSE(refused);
  // The prefix is 10 bytes long and is not counted in the limit: 1048576 + 10 = 1048586.
  EXPECT_EQ(refused.error().Text.size(), std::string("HTTP 500: ").size() + cap);
  // A failed EXPECT_EQ would print two texts of 1 MiB.
  EXPECT_TRUE(refused.error().Text == "HTTP 500: " + std::string(cap, 'y'));

  // The limit is the caller's.
  answerWith(answer(404, "abcdefgh"));
  // The body has 8 bytes and the limit is 5, so "abcdefgh" is quoted as "abcde".
  EXPECT_EQ(outcome(request(link, "GET", "/api/x", "", std::nullopt, nullptr, {.MaxBody = 5})),
            error("HTTP 404: abcde"));
}

TEST_F(ServiceClient, NeverEndingAnswerIsCutAtTheLimit) {
  // Twice the 5 s allowed below, so a call that ended through its time-out could not pass for one
  // that was cut at the limit.
  const RequestLimits limits{.Timeout = 10s};
  struct Case {
    int status;
    bool chunked;
    std::optional<std::string> error;
  } cases[] = {
      {200, false, std::nullopt},
      {200, true, std::nullopt},
      {500, false, "HTTP 500: " + std::string(limits.MaxBody, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.chunked ? " chunked" : ""));
    ScriptedResponse endless = answer(c.status, "z");
    endless.endless = true;
    endless.chunked = c.chunked;
    answerWith(endless);
    Clock::time_point start = Clock::now();
    Fallible<void> got = request(link, "GET", "/api/x", "", std::nullopt, nullptr, limits);
    EXPECT_LT(Clock::now() - start, 5s) << "the body must be cut, not read to the time-out";
    if (c.error) {
      ASSERT_FALSE(got);
      // The size is checked first because it says more about a wrong cut than the shortened text
      // printed by the next check.
      EXPECT_EQ(got.error().Text.size(), c.error->size());
      EXPECT_TRUE(got.error().Text == *c.error) << got.error().Text.substr(0, 60);
    } else {
      EXPECT_EQ(outcome(got), kSuccess);
    }
  }
  // With a decoder the cut text is not JSON.
  ScriptedResponse endless = answer(200, "[1,");
  endless.endless = true;
  answerWith(endless);
  Capture capture;
  EXPECT_FALSE(request(link, "GET", "/api/x", "", std::nullopt, capture.decoder(), limits));
  EXPECT_EQ(capture.calls, 0);
}

TEST_F(ServiceClient, TimeOutCoversTheWholeExchange) {
  // Far shorter than the 2 s stalls below, so a call that waited for the server would overrun the
  // 1 s bound.
  const RequestLimits limits{.Timeout = 300ms};
  ScriptedResponse slowStart = answer(200, "{}");
  slowStart.delay = 2s;
  ScriptedResponse slowBody = answer(200, std::string(100, 'a'));
  // The status and the first 10 of 100 bytes arrive before the stall, so a limit that covered just
  // the wait for the first byte would not catch it.
  slowBody.pauseAfter = 10;
  slowBody.pause = 2s;
  for (const ScriptedResponse& slow : {slowStart, slowBody}) {
    SCOPED_TRACE(slow.pauseAfter ? "pause in the body" : "delay before the answer");
    answerWith(slow);
    Clock::time_point start = Clock::now();
    Fallible<void> got = request(link, "GET", "/api/x", "", std::nullopt, nullptr, limits);
    auto took = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Text.empty());
    EXPECT_EQ(got.error().Kind, FailureKind::kTimeout) << got.error().Text;
    // No status is reported, even in the second case, where the server had already sent 200.
    EXPECT_EQ(got.error().HttpStatus, std::nullopt);
    // The lower bound shows that the call really waited and did not fail early for another reason;
    // 50 ms are left for timer tolerance.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1s);
  }
}

TEST_F(ServiceClient, BodyThatBreaksOffFailsWhateverTheStatus) {
  struct Case {
    int status;
    bool chunked;
  } cases[] = {{200, false}, {500, false}, {200, true}, {404, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.chunked ? " chunked" : ""));
    ScriptedResponse broken = answer(c.status, std::string(3000, 'b'));
    // The connection closes after half of the 3000 bytes, before the announced length is reached
    // or, when chunked, before the final chunk.
    broken.closeAfter = 1500;
    broken.chunked = c.chunked;
    answerWith(broken);
    Fallible<void> got = request(link, "GET", "/api/x", "", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Text.empty());
    // An answer broken off cannot be read, whatever its status said.
    EXPECT_EQ(got.error().Kind, FailureKind::kService) << got.error().Text;
    // A 404 or 500 whose body breaks off is not reported as that status, so callers cannot take it
    // for a complete refusal.
    EXPECT_EQ(got.error().HttpStatus, std::nullopt);
  }
}

// The first answer's 302 must not surface. The outcome is that of the last answer, here a 404 so
// that the text shows which one was judged.
TEST_F(ServiceClient, RedirectsAreFollowed) {
  service.setHandler([](const RecordedRequest& r) {
    if (r.target == "/start") return ScriptedResponse{.status = 302, .headers = {"Location: /end"}};
    return answer(404, "absent");
  });
  EXPECT_EQ(outcome(request(link, "GET", "/start", "", std::nullopt)), error("HTTP 404: absent"));
  std::vector<RecordedRequest> all = service.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].target, "/end");
}

TEST_F(ServiceClient, ProxyNamedInTheEnvironmentIsUsed) {
  // Nothing accepts connections on this port, so a success can only have come through the proxy.
  RefusingPort nobody;
  const std::string direct = "http://127.0.0.1:" + std::to_string(nobody.port());
  settings.ServiceUrl = direct;
  ScopedEnv proxy("http_proxy", service.url());
  ScopedEnv exceptions("no_proxy", std::nullopt);
  ScopedEnv exceptionsUpper("NO_PROXY", std::nullopt);
  EXPECT_EQ(outcome(request(link, "GET", "/health.php", "", std::nullopt)), kSuccess);
  // A proxy gets the full URL in the request line where a server gets just the path, which proves
  // how the request travelled.
  EXPECT_EQ(onlyRequest().target, direct + "/health.php");
}

// The two calls differ in method, token and body, yet must share a connection. Reuse also means
// nothing of the first call may linger in the second, which the header test checks over its
// successive cases.
TEST_F(ServiceClient, ConnectionIsReusedByTheNextCallOfTheSameThread) {
  ASSERT_EQ(outcome(request(link, "GET", "/health.php", "", std::nullopt)), kSuccess);
  ASSERT_EQ(outcome(request(link, "POST", "/api/x", "t", "{}")), kSuccess);
  std::vector<RecordedRequest> all = service.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].connection, all[1].connection);
}

TEST_F(ServiceClient, CallsFromSeveralThreadsKeepTheirOwnAnswers) {
  service.setHandler([](const RecordedRequest& r) {
    // Echoes the caller's token, so an answer delivered to the wrong thread is recognisable.
    return answer(200, "{\"auth\":\"" + r.header("Authorization").value_or("") + "\"}");
  });
  std::vector<std::thread> threads;
  // One counter for each thread, so they can be written without a lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; link is shared by all four
    // threads on purpose.
    threads.emplace_back([this, t, &mismatches] {
      const std::string token = "token-" + std::to_string(t);
      for (int i = 0; i < 20; ++i) {
        Capture capture;
        Fallible<void> got = request(link, "GET", "/api/x", token, std::nullopt, capture.decoder());
        if (!got || capture.seen != Json{{"auth", "Bearer " + token}}) ++mismatches[t];
      }
    });
  }
  // The counters may be read only after every thread has ended; a std::thread destroyed while
  // joinable would also end the program.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  // 4 threads times 20 calls: none was lost or sent twice.
  EXPECT_EQ(service.requests().size(), 80u);
}

TEST_F(ServiceClient, RefusedConnectionIsAnError) {
  RefusingPort nobody;
  // Port 0 would make the call fail for a reason other than a refused connection.
  ASSERT_NE(nobody.port(), 0);
  settings.ServiceUrl = "http://127.0.0.1:" + std::to_string(nobody.port());
  Fallible<void> got = request(link, "GET", "/health.php", "", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Text.empty());
  EXPECT_EQ(got.error().Kind, FailureKind::kConnect) << got.error().Text;
}

TEST_F(ServiceClient, SelfSignedCertificateIsRefused) {
  SelfSignedTlsServer tls;
  ASSERT_TRUE(tls.ready()) << tls.problem();
  settings.ServiceUrl = tls.url();
  Fallible<void> got =
      request(link, "GET", "/health.php", "", std::nullopt, nullptr, {.Timeout = 5s});
  ASSERT_FALSE(got) << "a certificate no authority signed was accepted";
  // The kind is what sets this apart from kConnect: the server was reached, but its certificate
  // was rejected.
  EXPECT_EQ(got.error().Kind, FailureKind::kCertificate) << got.error().Text;
  std::string lower = got.error().Text;
  // The wording and its capitals belong to the TLS library, so the search ignores case. The
  // unsigned char parameter matters because std::tolower is undefined for negative values other
  // than EOF.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(lower.find("certificate"), std::string::npos) << got.error().Text;
}

// A certificate that a trusted authority signed but whose dates do not cover the NAS's clock is the
// clock's failure; one nothing trusts is the certificate's, whatever its dates.
TEST_F(ServiceClient, ACertificateOutsideItsDatesIsTheClocksFailure) {
  struct Case {
    const char* what;
    CertificateDates dates;
    // Whether the authority that signed the front's certificate is handed to the client as its
    // trust bundle.
    bool trusted;
    std::optional<FailureKind> kind;  // none: success
  } cases[] = {
      {"trusted and current", CertificateDates::kCurrent, true, std::nullopt},
      {"trusted, expired", CertificateDates::kExpired, true, FailureKind::kClock},
      {"trusted, not yet valid", CertificateDates::kNotYetValid, true, FailureKind::kClock},
      {"untrusted, current", CertificateDates::kCurrent, false, FailureKind::kCertificate},
      {"untrusted, expired", CertificateDates::kExpired, false, FailureKind::kCertificate},
  };
  // settings and trust live through all the cases, so each one sets both the URL and the bundle
  // anew; otherwise an untrusted case would inherit the authority of the trusted one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts TLS before the fixture's plain service, so with a good certificate the request gets a
    // normal answer and the certificate is the one thing that varies between cases.
    TlsFront tls(service.port(), {.Dates = c.dates});
    ASSERT_TRUE(tls.ready()) << tls.problem();
    settings.ServiceUrl = tls.url();
    // Untrusted: the system's bundle, which knows nothing of the server's authority.
    settings.TestHooks.TrustBundle =
        c.trusted ? std::optional(tls.caFile()) : std::optional<std::string>();
    Fallible<void> got =
        request(link, "GET", "/health.php", "", std::nullopt, nullptr, {.Timeout = 5s});
    if (!c.kind) {
      EXPECT_TRUE(got) << got.error().Text;
      continue;
    }
    ASSERT_FALSE(got);
    // An expired certificate gives kClock when trusted but kCertificate when untrusted, so trust
    // has to be judged before the dates.
    EXPECT_EQ(got.error().Kind, *c.kind) << got.error().Text;
  }
}

}  // namespace
}  // namespace korvane
