// The loopback web server in-process, spoken to in raw HTTP on 127.0.0.1: every route and answer
// byte for byte, pairings started from the page and followed to their end against a scripted
// service, the serialised starts, and the header time-out. Tests whose name contains
// "Concurrent" are the ones the ThreadSanitizer run selects.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/files.h"
#include "service/credentials.h"
#include "tests/fake_service.h"
#include "tests/in_process_server.h"
#include "tests/support.h"
#include "web/server.h"
#include "web/setup_page.h"
#include "web/web_enrollment.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kJson = "application/json; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";
const std::string kEnrollments = "/api/korvane-home/v1/enrollments";
const std::string kManifestPath = "/korvane-home-dsm-release.json";

const std::string kRefused = R"({"error":"Méthode refusée."})";
const std::string kInvalid = R"({"error":"Requête invalide."})";
const std::string kExpired = "La demande d’association a expiré.";

const std::string kIdle = R"({"status":"idle"})";
const std::string kPendingProgress =
    R"({"status":"pending","manual_code":"K7-93QF","expires_at":"2026-05-01T10:00:00Z"})";
const std::string kApprovedProgress = R"({"status":"approved","message":"Équipement associé."})";

const std::string kBareRelease =
    R"({"current_version":")" + kOurs + R"(","update_available":false})";
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kDownload =
    "https://" KORVANE_HOME_WEB_HOST "/downloads/KorvaneHome-rtd1296-0.6.0-1.spk";
const std::string kManifest = R"({"version":"0.6.0","package_version":"0.6.0-1",)"
                              R"("architecture":"rtd1296","download_url":")" +
                              kDownload + R"(","sha256":")" + kDigest + R"("})";
const std::string kNewRelease = R"({"current_version":")" + kOurs +
                                R"(","latest_version":"0.6.0","package_version":"0.6.0-1",)"
                                R"("update_available":true,"download_url":")" +
                                kDownload + R"(","sha256":")" + kDigest + R"("})";

// The status object, without its final line break. No heartbeat loop runs in this process, so
// its heartbeat is always waiting for a first tick.
std::string statusObject(bool associated, const std::string& enrollment,
                         const std::string& release = kBareRelease) {
  return std::string(R"({"associated":)") + (associated ? "true" : "false") + R"(,"enrollment":)" +
         enrollment + R"(,"heartbeat":{"state":"waiting"},"release":)" + release +
         R"(,"version":")" + kOurs + R"("})";
}

std::string errorProgress(const std::string& message) {
  return R"({"status":"error","message":")" + message + R"("})";
}

// What came back for one request: status 0 when no answer came before the connection ended.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& a, std::ostream* os) {
  *os << a.status << " [" << a.contentType << "] \"" << a.body << "\"";
}

// A JSON answer: `json` and the line break that ends every one of them.
Answer jsonAnswer(int status, const std::string& json) { return {status, kJson, json + "\n"}; }
Answer page() { return {200, kHtml, std::string(setupPage)}; }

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
      if (sameLetters(name, "Transfer-Encoding")) chunked = sameLetters(value, "chunked");
      if (sameLetters(name, "Content-Length")) {
        size_t n = 0;
        std::from_chars(value.data(), value.data() + value.size(), n);
        length = n;
      }
    }
    buffer_.erase(0, headEnd + 4);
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

std::string enrollRequest(std::string_view body) { return request("POST", "/api/enroll", body); }

ScriptedResponse delayed(ScriptedResponse r, std::chrono::milliseconds by) {
  r.delay = by;
  return r;
}

ScriptedResponse created() {
  return answer(201,
                R"({"enrollment":{"id":"enr-42","claim_token":"claim-xyz","manual_code":"K7-93QF",)"
                R"("expires_at":"2026-05-01T10:00:00Z","status":"pending"}})");
}

ScriptedResponse approved(const std::string& publicId = "home_abc",
                          const std::string& token = "tok-1") {
  return answer(200, R"({"status":"approved","credentials":{"public_id":")" + publicId +
                         R"(","token":")" + token + R"("}})");
}

const ScriptedResponse kPendingPoll = answer(200, R"({"status":"pending"})");
const ScriptedResponse kGone = answer(410, "  enrollment gone \n");

// How the scripted service answers; each list is served in turn, its last answer repeating.
struct Script {
  std::vector<ScriptedResponse> creates{created()};
  std::vector<ScriptedResponse> polls{kPendingPoll};
  ScriptedResponse ack = answer(200, "{}");
  ScriptedResponse manifest = answer(404, "absent");
};

// What was true when the acknowledgement reached the service.
struct AckWitness {
  std::atomic<bool> stored{false};  // the credentials file existed
  std::atomic<bool> woken{false};   // a wake was waiting in the heartbeat loop's channel
};

bool wakeWaiting(const WakeChannel& wake) {
  pollfd p{.fd = wake.fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

std::string nodename() {
  utsname names{};
  ::uname(&names);
  return names.nodename;
}

class WebApi : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    // The shared state as a new agent process has it.
    agent = std::make_unique<InProcessServer>(Settings{.ServiceUrl = service.url(),
                                                       .StateDir = state,
                                                       .ReleaseUrl = service.url() + kManifestPath},
                                              options);
    script({});
    port = agent->port();
    ASSERT_TRUE(agent->started()) << agent->problem;
  }

  // Every test stops what it started: the server, its connections and any pairing under way.
  void TearDown() override { agent.reset(); }

  Settings& settings() { return agent->settings; }
  const WakeChannel& wake() const { return agent->wake; }
  enrollmentProgress progress() const { return getWebEnrollment(agent->enrollment); }

  // The scripted service from now on. With `pollsOpen` false, polls answer "pending" until
  // openPolls().
  void script(Script s, bool pollsOpen = true) {
    gate = std::make_shared<std::atomic<bool>>(pollsOpen);
    witness = std::make_shared<AckWitness>();
    auto created = std::make_shared<std::atomic<size_t>>(0);
    auto polled = std::make_shared<std::atomic<size_t>>(0);
    service.setHandler([s = std::move(s), gate = gate, witness = witness, created, polled,
                        file = credentialsFile(), &wake = wake()](const RecordedRequest& r) {
      auto next = [](const std::vector<ScriptedResponse>& list, std::atomic<size_t>& count) {
        return list[std::min(count.fetch_add(1), list.size() - 1)];
      };
      if (r.method == "POST" && r.target == kEnrollments) return next(s.creates, *created);
      if (r.method == "POST" && r.target.ends_with("/acknowledge")) {
        witness->stored = std::filesystem::exists(file);
        witness->woken = wakeWaiting(wake);
        return s.ack;
      }
      if (r.method == "GET" && r.target == kManifestPath) return s.manifest;
      if (r.method == "GET" && r.target.starts_with(kEnrollments + "/")) {
        return *gate ? next(s.polls, *polled) : kPendingPoll;
      }
      return answer(404, "route inconnue");
    });
  }
  void openPolls() { *gate = true; }

  Answer call(std::string_view method, std::string_view target,
              std::optional<std::string_view> body = std::nullopt) {
    Connection c(port);
    if (!c.send(request(method, target, body))) return {};
    return c.receive();
  }
  Answer status() { return call("GET", "/api/status"); }
  Answer enroll(std::string_view body) { return call("POST", "/api/enroll", body); }

  // Waits until no pairing is pending any more; the state it ended in, as "status: message".
  std::string pairingEnd() {
    EXPECT_TRUE(eventually([this] { return progress().Status != "pending"; }, 5s))
        << "the pairing is still pending";
    enrollmentProgress end = progress();
    return end.Status + ": " + end.Message;
  }

  // The service's requests of one kind, from the `from`th request on.
  std::vector<RecordedRequest> sent(std::string_view method, std::string_view prefix,
                                    size_t from = 0) const {
    std::vector<RecordedRequest> found;
    std::vector<RecordedRequest> all = service.requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].method == method && all[i].target.starts_with(prefix)) found.push_back(all[i]);
    }
    return found;
  }
  std::vector<RecordedRequest> creates(size_t from = 0) const {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& r : sent("POST", kEnrollments, from)) {
      if (r.target == kEnrollments) found.push_back(r);
    }
    return found;
  }
  std::vector<RecordedRequest> polls(size_t from = 0) const {
    return sent("GET", kEnrollments + "/", from);
  }
  std::vector<RecordedRequest> acks(size_t from = 0) const {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& r : sent("POST", kEnrollments + "/", from)) {
      if (r.target.ends_with("/acknowledge")) found.push_back(r);
    }
    return found;
  }

  std::string credentialsFile() const { return state + "/credentials.json"; }

  NoProxy noProxy;
  FakeService service;
  ScratchDir scratch;
  std::string state = scratch / "state";
  ServerOptions options{
      .Port = 0, .HeaderTimeout = 300ms, .Pairing = {.deadline = 1s, .pause = 20ms}};
  std::unique_ptr<InProcessServer> agent;
  uint16_t port = 0;
  std::shared_ptr<std::atomic<bool>> gate;
  std::shared_ptr<AckWitness> witness;
};

TEST_F(WebApi, StatusBeforePairing) {
  const Answer before = jsonAnswer(200, statusObject(false, kIdle));
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
  } cases[] = {
      {"GET", "/api/status", {}},          {"GET", "/api/status?x=1", {}},
      {"POST", "/api/status", "pas json"}, {"PURGE", "/api/status", {}},
      {"get", "/api/status?", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.target, c.body), before) << c.method << " " << c.target;
  }
  EXPECT_EQ(service.requests().size(), 0u) << "an unpaired status asks the network nothing";
}

TEST_F(WebApi, EveryOtherPathGetsTheSetupPage) {
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
  } cases[] = {
      {"GET", "/", {}},
      {"GET", "/api/status/", {}},
      {"GET", "/api/statusx", {}},
      {"GET", "/x", {}},
      {"GET", "/API/STATUS", {}},
      {"POST", "/api/enroll/", R"({"name":"Salon"})"},
      {"POST", "/api/enrollx", R"({"name":"Salon"})"},
      {"post", "/index.cgi?route=status", "a=b"},
      {"DELETE", "/api", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.target, c.body), page()) << c.method << " " << c.target;
  }
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(WebApi, OnlyAnUpperCasePostStartsAPairing) {
  const std::string body = R"({"name":"Salon"})";
  const std::string methods[] = {"GET", "post", "Post", "PUT", "DELETE", "PURGE", "OPTIONS"};
  for (const std::string& method : methods) {
    EXPECT_EQ(call(method, "/api/enroll", body), jsonAnswer(405, kRefused)) << method;
  }
  EXPECT_EQ(call("GET", "/api/enroll?name=Salon"), jsonAnswer(405, kRefused));
  EXPECT_EQ(creates().size(), 0u);
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle)));
}

TEST_F(WebApi, UndecodableBodiesAreRefusedAndChangeNothing) {
  // The object's closing brace as byte 4097: one byte beyond what is read.
  const std::string beyondTheLimit = R"({"name":")" + std::string(4086, 'x') + R"("})";
  const std::string bodies[] = {
      "",
      "pas du JSON",
      "[]",
      R"("Salon")",
      "42",
      "true",
      R"({"name":42})",
      R"({"name":["Salon"]})",
      R"({"name":{"first":"Salon"}})",
      R"({"name":"Salon")",
      R"({"name":"Sal\on"})",
      "{\"name\":\"Sal\xFF\xFEon\"}",
      R"({"name":")" + std::string(10'000, 'n') + R"("})",
      beyondTheLimit,
      beyondTheLimit + std::string(100, ' '),
  };
  for (const std::string& body : bodies) {
    EXPECT_EQ(enroll(body), jsonAnswer(400, kInvalid)) << body.substr(0, 60);
  }
  EXPECT_EQ(creates().size(), 0u);
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle)));
}

TEST_F(WebApi, LargeBodiesAreReadToTheirEndAndStillAnswered) {
  const std::string tail(2 * 1024 * 1024, ' ');
  EXPECT_EQ(call("GET", "/", "x" + tail), page());
  EXPECT_EQ(call("POST", "/api/status", tail), jsonAnswer(200, statusObject(false, kIdle)));
  EXPECT_EQ(enroll(R"({"name":"Salon"})" + tail).status, 202);
  ASSERT_EQ(creates().size(), 1u);
  EXPECT_NE(creates()[0].body.find(R"("agent_name":"Salon")"), std::string::npos);
}

TEST_F(WebApi, TheNameSentToTheServiceIsTrimmedCutOrTheHostName) {
  script({.polls = {kGone}});  // every pairing ends at its first poll
  const std::string host = nodename();
  // The object ends exactly at byte 4096 and more follows it.
  const std::string atTheLimit = R"({"name":")" + std::string(4085, 'x') + R"("})";
  ASSERT_EQ(atTheLimit.size(), 4096u);
  struct Case {
    std::string body;
    std::string sentName;  // as the create body carries it, JSON escapes included
  } cases[] = {
      {"null", host},
      {"{}", host},
      {R"({"name":null})", host},
      {R"({"name":""})", host},
      {R"({"name":" \t\n\u00a0\u2028\u3000 "})", host},
      {R"({"label":"Salon"})", host},
      {R"({"name":"  NAS du salon \u00a0"})", "NAS du salon"},
      {R"({"NAME":"Salon"})", "Salon"},
      {R"({"NAME":"Autre","name":"Salon"})", "Salon"},
      {R"({"name":"Salon","other":[1,2]} and then anything)", "Salon"},
      {R"({"name":"a<b>&c"})", R"(a\u003cb\u003e\u0026c)"},
      {R"({"name":")" + std::string(100, 'n') + R"("})", std::string(80, 'n')},
      {R"({"name":"          )" + std::string(80, 'b') + R"(   "})", std::string(80, 'b')},
      {R"({"name":")" + std::string(79, 'a') + "\xC3\xA9zz\"}", std::string(79, 'a') + R"(\ufffd)"},
      {atTheLimit + "{\"name\":\"other\"}" + std::string(200, ' '), std::string(80, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    size_t from = service.requests().size();
    EXPECT_EQ(enroll(c.body), jsonAnswer(202, kPendingProgress));
    std::vector<RecordedRequest> made = creates(from);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].body, R"({"agent_name":")" + c.sentName + R"(","architecture":"arm64"})");
    EXPECT_TRUE(pairingEnd().starts_with("error: "));
  }
}

TEST_F(WebApi, AStartedPairingAnswersWithWhatTheServiceGave) {
  struct Case {
    std::string target;
    ScriptedResponse create;
    std::string progress;   // the 202 answer's body
    std::string firstPoll;  // its target
    std::optional<std::string> bearer;
  } cases[] = {
      {"/api/enroll", created(), kPendingProgress, kEnrollments + "/enr-42", "Bearer claim-xyz"},
      {"/api/enroll?from=page", created(), kPendingProgress, kEnrollments + "/enr-42",
       "Bearer claim-xyz"},
      {"/api/enroll",
       answer(200, R"({"enrollment":{"manual_code":"A<B&C","expires_at":42,"id":7}})"),
       R"({"status":"pending","manual_code":"A\u003cB\u0026C"})", kEnrollments + "/", std::nullopt},
      {"/api/enroll", answer(200, ""), R"({"status":"pending"})", kEnrollments + "/", std::nullopt},
      {"/api/enroll", answer(201, R"({"other":{"id":"x"}})"), R"({"status":"pending"})",
       kEnrollments + "/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create.body);
    size_t from = service.requests().size();
    script({.creates = {c.create}, .polls = {kGone}});
    EXPECT_EQ(call("POST", c.target, R"({"name":"Salon"})"), jsonAnswer(202, c.progress));
    EXPECT_EQ(pairingEnd(), "error: HTTP 410: enrollment gone");
    std::vector<RecordedRequest> polled = polls(from);
    ASSERT_EQ(polled.size(), 1u) << "a failed poll ends the pairing";
    EXPECT_EQ(polled[0].target, c.firstPoll);
    EXPECT_EQ(polled[0].header("Authorization"), c.bearer);
  }
}

TEST_F(WebApi, AFailedCreateRequestIsPassedOnAndChangesNothing) {
  script({.creates = {answer(503, "  <b>panne</b> & co\n")}});
  EXPECT_EQ(enroll("null"),
            jsonAnswer(502, R"({"error":"HTTP 503: \u003cb\u003epanne\u003c/b\u003e \u0026 co"})"));
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle)));

  // After an ended pairing too, the state keeps its value.
  setWebEnrollment(agent->enrollment, {.Status = "error", .Message = "HTTP 410: x"});
  RefusingPort refusing;
  {
    settings().ServiceUrl = "http://127.0.0.1:" + std::to_string(refusing.port());
    Answer got = enroll("null");
    EXPECT_EQ(got.status, 502);
    EXPECT_EQ(got.contentType, kJson);
    EXPECT_TRUE(got.body.starts_with(R"({"error":")") && got.body.ends_with("\"}\n") &&
                got.body.size() > 13)
        << got.body;
    settings().ServiceUrl = service.url();
  }
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, errorProgress("HTTP 410: x"))));
}

TEST_F(WebApi, APendingPairingRefusesNewStartsWhateverTheirBody) {
  EXPECT_EQ(enroll(R"({"name":"Salon"})"), jsonAnswer(202, kPendingProgress));
  const std::string bodies[] = {R"({"name":"Autre"})", "pas du JSON", "", "[]"};
  for (const std::string& body : bodies) {
    EXPECT_EQ(enroll(body), jsonAnswer(409, kPendingProgress)) << body;
  }
  EXPECT_EQ(call("GET", "/api/enroll"), jsonAnswer(405, kRefused)) << "the method comes first";
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kPendingProgress)));
  EXPECT_EQ(creates().size(), 1u);

  // Never approved: the deadline ends it, and a new pairing may start.
  Clock::time_point started = Clock::now();
  EXPECT_EQ(pairingEnd(), "error: " + kExpired);
  EXPECT_LT(millis(Clock::now() - started), 2000);
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, errorProgress(kExpired))));
  EXPECT_EQ(enroll("null"), jsonAnswer(202, kPendingProgress));
  EXPECT_EQ(creates().size(), 2u);
}

TEST_F(WebApi, ApprovedPairingStoresWakesAcknowledgesThenReportsSuccess) {
  script({.polls = {kPendingPoll, answer(200, ""), approved()},
          .ack = delayed(answer(200, "{}"), 400ms),
          .manifest = answer(200, kManifest)},
         /*pollsOpen=*/false);
  EXPECT_EQ(enroll(R"({"name":"Salon"})"), jsonAnswer(202, kPendingProgress));
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kPendingProgress)));
  EXPECT_FALSE(takeWake(wake()));

  openPolls();
  // Stored and woken, the acknowledgement under way: associated, yet still pending.
  Answer during;
  ASSERT_TRUE(eventually([&] {
    during = status();
    return during.body.starts_with(R"({"associated":true)");
  }));
  EXPECT_EQ(during, jsonAnswer(200, statusObject(true, kPendingProgress, kNewRelease)));

  EXPECT_EQ(pairingEnd(), "approved: Équipement associé.");
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(true, kApprovedProgress, kNewRelease)));

  EXPECT_EQ(readFile(credentialsFile()).value_or("(none)"),
            R"({"public_id":"home_abc","token":"tok-1"})");
  struct stat st {};
  ASSERT_EQ(::stat(credentialsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<RecordedRequest> acked = acks();
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(acked[0].target, kEnrollments + "/enr-42/acknowledge");
  EXPECT_EQ(acked[0].header("Authorization"), "Bearer claim-xyz");
  EXPECT_EQ(acked[0].body, "{}");
  EXPECT_TRUE(witness->stored) << "the credentials are stored before the acknowledgement";
  EXPECT_TRUE(witness->woken) << "the loop is woken before the acknowledgement";
  EXPECT_TRUE(takeWake(wake()));
  for (const RecordedRequest& poll : polls()) {
    EXPECT_EQ(poll.target, kEnrollments + "/enr-42");
    EXPECT_EQ(poll.header("Authorization"), "Bearer claim-xyz");
  }
  EXPECT_EQ(sent("GET", kManifestPath).size(), 1u) << "the release check is cached";
}

TEST_F(WebApi, EveryOtherEndOfAPairingIsAnErrorWithoutWakeOrAcknowledgement) {
  const std::string blocked = scratch / "blocked";
  writeText(blocked, "a file where the state directory should be");
  std::string storeError;
  {
    Result<void> saved =
        saveCredentials(Settings{.StateDir = blocked + "/state"}, "home_abc", "tok-1");
    ASSERT_FALSE(saved);
    storeError = saved.error();
  }
  const std::string credentials = R"("credentials":{"public_id":"home_abc","token":"t"})";
  struct Case {
    std::string name;
    ScriptedResponse poll;
    std::string message;
    std::string stateDir;
  } cases[] = {
      {"a failed poll", kGone, "HTTP 410: enrollment gone", state},
      {"a public id without home_", approved("dev_abc"), "identifiants reçus invalides", state},
      {"an empty token", approved("home_abc", ""), "identifiants reçus invalides", state},
      {"credentials that cannot be stored", approved(), storeError, blocked + "/state"},
      {"never approved", kPendingPoll, kExpired, state},
      {"approved in capitals", answer(200, R"({"status":"APPROVED",)" + credentials + "}"),
       kExpired, state},
      {"an empty poll answer", answer(200, ""), kExpired, state},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings().StateDir = c.stateDir;
    size_t from = service.requests().size();
    script({.polls = {c.poll}});
    EXPECT_EQ(enroll("null"), jsonAnswer(202, kPendingProgress));
    pairingEnd();
    EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, errorProgress(c.message))));
    EXPECT_FALSE(takeWake(wake()));
    EXPECT_EQ(acks(from).size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(credentialsFile()));
  }
}

TEST_F(WebApi, AssociatedIsReadFromTheCredentialsAtEveryRequest) {
  const Answer unpaired = jsonAnswer(200, statusObject(false, kIdle));
  const Answer paired = jsonAnswer(200, statusObject(true, kIdle));  // the manifest is missing
  EXPECT_EQ(status(), unpaired);
  writeText(credentialsFile(), R"({"public_id":"home_abc","token":"tok-1"})");
  EXPECT_EQ(status(), paired);
  EXPECT_EQ(status(), paired);
  writeText(credentialsFile(), R"({"public_id":"abc","token":"tok-1"})");
  EXPECT_EQ(status(), unpaired);
  std::filesystem::remove(credentialsFile());
  EXPECT_EQ(status(), unpaired);
  settings().PublicID = "home_env";
  settings().Token = "tok-env";
  EXPECT_EQ(status(), paired);
  settings().PublicID = settings().Token = "";
  EXPECT_EQ(status(), unpaired);
  EXPECT_EQ(sent("GET", kManifestPath).size(), 1u) << "a failed release check is cached too";
}

TEST_F(WebApi, ListensOnTheLoopbackAddressOnly) {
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

TEST_F(WebApi, MalformedRequestsAreAnsweredOrDroppedAndServingGoesOn) {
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
    EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle))) << input.substr(0, 60);
  }
  EXPECT_EQ(creates().size(), 0u);
}

TEST_F(WebApi, OnlyTheHeaderIsTimed) {
  Connection c(port);
  const std::string body = "the body is not looked at";
  ASSERT_TRUE(c.send("POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5)));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(c.send(body.substr(5)));
  EXPECT_EQ(c.receive(), jsonAnswer(200, statusObject(false, kIdle))) << "a slow body";

  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(c.send(request("GET", "/api/status")));
  EXPECT_EQ(c.receive(), jsonAnswer(200, statusObject(false, kIdle)))
      << "a kept-alive connection idle for longer than the header time-out";
}

TEST_F(WebApi, ConcurrentSlowHeadersAreDroppedAtTheHeaderTimeOut) {
  Clock::time_point start = Clock::now();
  Connection silent(port), half(port), trickle(port);
  ASSERT_TRUE(half.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(trickle.send("GET /api/status HTTP/1.1\r\n"));
  auto closedAt = [&](Connection& c) -> std::optional<Clock::duration> {
    if (!c.closes(3s)) return std::nullopt;
    return Clock::now() - start;
  };
  std::optional<Clock::duration> silentEnd, halfEnd, trickleEnd;
  std::thread watchSilent([&] { silentEnd = closedAt(silent); });
  std::thread watchHalf([&] { halfEnd = closedAt(half); });

  // Meanwhile other requests are answered at once.
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle)));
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
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle)));
}

TEST_F(WebApi, ANewConnectionBeyond64ClosesTheOneHeardFromLongestAgo) {
  // A header time limit that none of them reaches here.
  InProcessServer patient(settings(), {.Port = 0, .HeaderTimeout = 5s});
  ASSERT_TRUE(patient.started()) << patient.problem;
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<Connection>(patient.port()));
  std::this_thread::sleep_for(100ms);
  // The oldest one sends a byte of its header: it is the last heard from now.
  ASSERT_TRUE(held[0]->send("G"));
  std::this_thread::sleep_for(100ms);

  Connection fresh(patient.port());
  ASSERT_TRUE(fresh.send(request("GET", "/api/status")));
  EXPECT_EQ(fresh.receive(), jsonAnswer(200, statusObject(false, kIdle)));
  EXPECT_TRUE(held[1]->closes(1s)) << "the quietest connection is still open";
  for (int i : {0, 2, 63}) EXPECT_FALSE(held[i]->closes(100ms)) << "connection " << i;
}

TEST_F(WebApi, SixtyFourEndlessBodiesShutNoFreshRequestOut) {
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(streams.back()->send(
        "POST /api/enroll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 999999999999\r\n\r\n"));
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
    EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle))) << "request " << i;
    EXPECT_LT(Clock::now() - asked, 1s) << "request " << i;
  }
  streaming = false;
  writer.join();
}

TEST_F(WebApi, ConcurrentStartsAreSerialised) {
  script({.creates = {delayed(created(), 500ms)}});
  Connection first(port), second(port);
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(first.send(enrollRequest(R"({"name":"Un"})")));
  ASSERT_TRUE(second.send(enrollRequest(R"({"name":"Deux"})")));
  std::array<Answer, 2> got;
  std::array<Clock::duration, 2> took{};
  std::thread other([&] {
    got[1] = second.receive();
    took[1] = Clock::now() - start;
  });
  got[0] = first.receive();
  took[0] = Clock::now() - start;
  other.join();

  size_t accepted = got[0].status == 202 ? 0 : 1;
  size_t refused = 1 - accepted;
  EXPECT_EQ(got[accepted], jsonAnswer(202, kPendingProgress));
  EXPECT_EQ(got[refused], jsonAnswer(409, kPendingProgress));
  EXPECT_GE(millis(took[refused]), 450)
      << "the second start waits for the first one's create request";
  EXPECT_EQ(creates().size(), 1u);
}

TEST_F(WebApi, ConcurrentStartWaitingOnAFailedOneGoesAhead) {
  script({.creates = {delayed(answer(503, "panne"), 500ms), created()}});
  Connection first(port), second(port);
  ASSERT_TRUE(first.send(enrollRequest("null")));
  ASSERT_TRUE(second.send(enrollRequest("null")));
  Answer a, b;
  std::thread other([&] { b = second.receive(); });
  a = first.receive();
  other.join();
  const Answer& failed = a.status == 502 ? a : b;
  const Answer& started = a.status == 502 ? b : a;
  EXPECT_EQ(failed, jsonAnswer(502, R"({"error":"HTTP 503: panne"})"));
  EXPECT_EQ(started, jsonAnswer(202, kPendingProgress));
  EXPECT_EQ(creates().size(), 2u);
}

TEST_F(WebApi, ConcurrentSlowPairingStartDelaysNoOtherRequest) {
  script({.creates = {delayed(created(), 2s)}});
  Connection slow(port);
  ASSERT_TRUE(slow.send(enrollRequest(R"({"name":"Salon"})")));
  ASSERT_TRUE(eventually([&] { return creates().size() == 1; }));

  Clock::time_point start = Clock::now();
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle)));
  EXPECT_EQ(call("GET", "/"), page());
  EXPECT_LT(millis(Clock::now() - start), 500);

  EXPECT_EQ(slow.receive(), jsonAnswer(202, kPendingProgress));
}

TEST_F(WebApi, ConcurrentStatusReadsSeeWholeStatesWhileAPairingCompletes) {
  script({.polls = {approved()},
          .ack = delayed(answer(200, "{}"), 100ms),
          .manifest = answer(200, kManifest)},
         /*pollsOpen=*/false);
  ASSERT_EQ(enroll("null"), jsonAnswer(202, kPendingProgress));
  const std::string last = statusObject(true, kApprovedProgress, kNewRelease) + "\n";
  const std::set<std::string> whole = {
      statusObject(false, kPendingProgress) + "\n",
      statusObject(true, kPendingProgress, kNewRelease) + "\n",
      last,
  };
  std::mutex mutex;
  std::vector<Answer> odd;
  std::atomic<int> sawTheEnd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      Clock::time_point until = Clock::now() + 10s;
      while (Clock::now() < until) {
        Answer got = status();
        if (got.status != 200 || got.contentType != kJson || !whole.contains(got.body)) {
          std::lock_guard lock(mutex);
          odd.push_back(got);
        }
        if (got.body == last) {
          ++sawTheEnd;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  openPolls();
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(odd.empty()) << testing::PrintToString(odd);
  EXPECT_EQ(sawTheEnd, 4);
  EXPECT_TRUE(takeWake(wake()));
}

}  // namespace
}  // namespace korvane
