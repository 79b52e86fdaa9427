// The loopback server's routes, called as the transport calls them: every request's answer byte
// for byte, pairings started from the page and followed to their end against the scripted
// pairing service, the serialised starts, and the stop of the tasks. Tests whose name contains
// "Concurrent" are the ones the ThreadSanitizer run selects.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/files.h"
#include "cgi/cgi_bridge.h"
#include "service/credentials.h"
#include "tests/fake_service.h"
#include "tests/in_process_server.h"
#include "tests/support.h"
#include "web/api.h"
#include "web/setup_page.h"
#include "web/web_enrollment.h"

namespace korvane {

// GoogleTest calls this to print a response in a failed comparison. It stands outside the unnamed
// namespace below because argument-dependent lookup would not find it in there, and failures would
// then show raw bytes instead of the status, type and body.
void PrintTo(const HttpResponse& a, std::ostream* os) {
  *os << a.Status << " [" << a.ContentType << "] \"" << a.Body << "\"";
}

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kJson = "application/json; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";
// Creates are POSTed to this exact path. Polls and acknowledgements go to the same path followed
// by a slash and the enrollment's id, which is how the request filters of the fixture tell the
// three apart.
const std::string kEnrollments = "/api/korvane-home/v1/enrollments";
const std::string kManifestPath = "/korvane-home-dsm-release.json";

const std::string kRefused = R"({"error":"Méthode refusée."})";
const std::string kInvalid = R"({"error":"Requête invalide."})";
const std::string kExpired = "La demande d’association a expiré.";

const std::string kIdle = R"({"status":"idle"})";
const std::string kPendingProgress =
    R"({"status":"pending","manual_code":"K7-93QF","expires_at":"2026-05-01T10:00:00Z"})";
const std::string kApprovedProgress = R"({"status":"approved","message":"Équipement associé."})";

// What the status shows when it has no manifest to go by: the NAS is unpaired, or the release
// check failed, as it does with the 404 that Script answers by default.
const std::string kBareRelease =
    R"({"current_version":")" + kOurs + R"(","update_available":false})";
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The host macro has to expand to a string literal, since it is joined to its neighbours by
// literal concatenation.
const std::string kDownload =
    "https://" KORVANE_HOME_WEB_HOST "/downloads/KorvaneHome-rtd1296-0.6.0-1.spk";
const std::string kManifest = R"({"version":"0.6.0","package_version":"0.6.0-1",)"
                              R"("architecture":"rtd1296","download_url":")" +
                              kDownload + R"(","sha256":")" + kDigest + R"("})";
// The release part of the status once kManifest has been read. The agent adds current_version and
// update_available and leaves out the architecture; the other four fields come through with their
// values unchanged.
const std::string kNewRelease = R"({"current_version":")" + kOurs +
                                R"(","latest_version":"0.6.0","package_version":"0.6.0-1",)"
                                R"("update_available":true,"download_url":")" +
                                kDownload + R"(","sha256":")" + kDigest + R"("})";

// The status object, without its final line break. No heartbeat loop runs in this process, so
// its heartbeat is always waiting for a first tick.
std::string statusObject(bool associated, const std::string& enrollment,
                         const std::string& release = kBareRelease) {
  // `enrollment` and `release` go in as raw JSON objects, unquoted. Answers are compared byte for
  // byte, so the order of the keys here is part of what the tests check.
  return std::string(R"({"associated":)") + (associated ? "true" : "false") + R"(,"enrollment":)" +
         enrollment + R"(,"heartbeat":{"state":"waiting"},"release":)" + release +
         R"(,"version":")" + kOurs + R"("})";
}

// An ended pairing as the status object shows it: its message, then its kind's name.
std::string errorProgress(const std::string& message, const std::string& kind) {
  // `message` is pasted in without escaping, so a caller whose message holds quotes must pass it
  // already escaped, such as HTTP 404: {\"status\":\"expired\"} with its backslashes.
  return R"({"status":"error","message":")" + message + R"(","kind":")" + kind + R"("})";
}

// A JSON answer: `json` and the line break that ends every one of them.
HttpResponse jsonAnswer(int status, const std::string& json) {
  return {.Status = status, .ContentType = kJson, .Body = json + "\n"};
}
HttpResponse page() {
  return {.Status = 200, .ContentType = kHtml, .Body = std::string(setupPage)};
}

// Whole milliseconds, for messages that people read.
long long millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Takes its response by value, so delaying a shared constant such as kPendingPoll leaves the
// constant itself as it was.
ScriptedResponse delayed(ScriptedResponse r, std::chrono::milliseconds by) {
  r.delay = by;
  return r;
}

// The values here come back in what the tests expect: enr-42 ends the poll and acknowledgement
// paths, claim-xyz is their bearer token, and the code and expiry are those of kPendingProgress.
ScriptedResponse created() {
  return answer(201,
                R"({"enrollment":{"id":"enr-42","claim_token":"claim-xyz","manual_code":"K7-93QF",)"
                R"("expires_at":"2026-05-01T10:00:00Z","status":"pending"}})");
}

// The defaults are credentials the agent accepts. Tests pass an id without home_ or an empty token
// to get an approval that it must turn down.
ScriptedResponse approved(const std::string& publicId = "home_abc",
                          const std::string& token = "tok-1") {
  return answer(200, R"({"status":"approved","credentials":{"public_id":")" + publicId +
                         R"(","token":")" + token + R"("}})");
}

const ScriptedResponse kPendingPoll = answer(200, R"({"status":"pending"})");
// Ends a pairing at the poll that receives it. The blanks and the line break around the text are
// deliberate: the agent's message is "HTTP 410: enrollment gone", so they must have been trimmed.
const ScriptedResponse kGone = answer(410, "  enrollment gone \n");

// How the scripted service answers; each list is served in turn, its last answer repeating.
struct Script {
  std::vector<ScriptedResponse> creates{created()};
  // With these defaults a pairing starts but is never approved, so it stays pending until its
  // deadline or a stop.
  std::vector<ScriptedResponse> polls{kPendingPoll};
  ScriptedResponse ack = answer(200, "{}");
  ScriptedResponse manifest = answer(404, "absent");
};

// What was true when the acknowledgement reached the service.
struct AckWitness {
  std::atomic<bool> stored{false};  // the credentials file existed
  std::atomic<bool> woken{false};   // a wake was waiting in the heartbeat loop's channel
};

// A zero timeout makes poll return at once, with 1 if the descriptor is readable. Nothing is read
// from the channel, so the wake is still there for a later takeWake.
bool wakeWaiting(const WakeChannel& wake) {
  pollfd p{.fd = wake.Fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

// The name the agent is expected to send when a start gives none that it can use.
std::string nodename() {
  utsname names{};
  ::uname(&names);
  return names.nodename;
}

// Runs the real routes in this process against a scripted service. Requests go straight into the
// handler on the calling thread, while a started pairing goes on in a task of its own, polling
// every 20 ms and giving up after 1 s. Tests therefore wait for its end with pairingEnd or
// eventually, and never assume that a state is already reached.
class WebRoutes : public testing::Test {
 protected:
  void SetUp() override { script({}); }

  // A live reference: a change made here counts from the next request on, which tests use to move
  // the service's address, the state directory or the credentials between two calls.
  Settings& settings() { return routes->settings; }
  const WakeChannel& wake() const { return routes->wake; }
  enrollmentProgress progress() const { return routes->enrollment.getWebEnrollment(); }

  // The scripted service from now on. With `pollsOpen` false, polls answer "pending" until
  // openPolls().
  void script(Script s, bool pollsOpen = true) {
    // Each script gets a gate and a witness of its own. The handler holds shared copies of them,
    // so replacing the script neither frees what a running handler still uses nor lets an old
    // handler follow the new gate.
    auto open = gate = std::make_shared<std::atomic<bool>>(pollsOpen);
    auto seen = witness = std::make_shared<AckWitness>();
    // The acknowledgement's callback looks at the disk and the wake channel while the request is
    // being served, which is what proves the order of storing, waking and acknowledging. It holds
    // a reference to the wake channel of the current routes, so a test that replaces `routes` must
    // call script again.
    FakeService::Handler pairing = pairingService({
        .creates = s.creates,
        .polls = s.polls,
        .acknowledge = s.ack,
        .other = answer(404, "route inconnue"),
        .acknowledged =
            [seen, file = credentialsFile(), &wake = wake()] {
              seen->stored = std::filesystem::exists(file);
              seen->woken = wakeWaiting(wake);
            },
    });
    // The gate is checked before the pairing script is consulted, so a held poll uses up no entry
    // of `polls`. With {pending, approved}, however many polls are held, the first one after
    // openPolls still gets the first entry.
    service.setHandler([pairing, open, manifest = s.manifest](const RecordedRequest& r) {
      if (r.method == "GET" && r.target == kManifestPath) return manifest;
      if (!*open && r.method == "GET" && r.target.starts_with(kEnrollments + "/")) {
        return kPendingPoll;  // held: the script's polls wait their turn
      }
      return pairing(r);
    });
  }
  void openPolls() { *gate = true; }

  // No socket is involved: the method, target and body reach the handler exactly as written, which
  // allows odd methods and absolute targets in the tables below.
  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = "") {
    return routes->handle(
        {.Method = std::string(method), .Target = std::string(target), .Body = std::string(body)});
  }
  HttpResponse status() { return call("GET", "/api/status"); }
  HttpResponse enroll(std::string_view body) { return call("POST", "/api/enroll", body); }

  // Waits until no pairing is pending any more; the state it ended in, as "status: message".
  std::string pairingEnd() {
    // The 5 s allowance is well above the 1 s deadline of a pairing, so running out of it means a
    // stuck task. EXPECT is used because ASSERT only compiles in functions that return void.
    EXPECT_TRUE(eventually([this] { return progress().Status != "pending"; }, 5s))
        << "the pairing is still pending";
    enrollmentProgress end = progress();
    return end.Status + ": " + end.Message;
  }

  // The service's requests of one kind, from the `from`th request on.
  std::vector<RecordedRequest> sent(std::string_view method, std::string_view prefix,
                                    size_t from = 0) const {
    std::vector<RecordedRequest> found;
    // `from` counts in the whole log of requests, not among the matches, so callers take
    // requests().size() before they act. Working on a local copy keeps the indexes valid while the
    // pairing task goes on sending.
    std::vector<RecordedRequest> all = service.requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].method == method && all[i].target.starts_with(prefix)) found.push_back(all[i]);
    }
    return found;
  }
  std::vector<RecordedRequest> creates(size_t from = 0) const {
    std::vector<RecordedRequest> found;
    for (RecordedRequest& r : sent("POST", kEnrollments, from)) {
      // The prefix also matches acknowledgements, which are POSTs below the same path, so only the
      // exact target counts as a create.
      if (r.target == kEnrollments) found.push_back(r);
    }
    return found;
  }
  // The slash is all that is required after the prefix, so the poll of an enrollment without an
  // id, whose target ends in that slash, is counted too.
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

  // Built from the fixture's own directory, so it does not follow a test that points
  // settings().StateDir elsewhere.
  std::string credentialsFile() const { return state + "/credentials.json"; }

  // The order of the members matters. The initialiser of `routes` uses the service's address and
  // the state path, so both must exist by then; destruction runs in reverse, so the pairing tasks
  // end while the service and the scratch directory are still there.
  NoProxy noProxy;
  FakeService service;
  ScratchDir scratch;
  std::string state = scratch / "state";
  // The shared state as a new agent process has it; its pairing tasks stop with the test.
  std::unique_ptr<InProcessRoutes> routes =
      std::make_unique<InProcessRoutes>(Settings{.ServiceUrl = service.url(),
                                                 .StateDir = state,
                                                 .ReleaseUrl = service.url() + kManifestPath},
                                        PairingTiming{.Deadline = 1s, .Pause = 20ms});
  std::shared_ptr<std::atomic<bool>> gate;
  std::shared_ptr<AckWitness> witness;
};

// Goes through the routing rules in one table: the path must match exactly and in lower case once
// the query and any scheme and host are taken off, the status ignores the method, and an unknown
// path gets the page rather than a 404.
TEST_F(WebRoutes, EachRequestGetsItsAnswer) {
  const HttpResponse idle = jsonAnswer(200, statusObject(false, kIdle));
  const HttpResponse refused = jsonAnswer(405, kRefused);
  const std::string name = R"({"name":"Salon"})";
  struct Case {
    std::string method, target, body;
    HttpResponse expected;
  } cases[] = {
      // The status object, by exact path whatever the method and the query.
      {"GET", "/api/status", "", idle},
      {"GET", "/api/status?x=1", "", idle},
      {"POST", "/api/status", "pas json", idle},
      {"PURGE", "/api/status", "", idle},
      {"get", "/api/status?", "", idle},
      {"GET", "http://127.0.0.1:18791/api/status?x=1", "", idle},
      // The setup page for every other path.
      {"GET", "/", "", page()},
      {"GET", "/api/status/", "", page()},
      {"GET", "/api/statusx", "", page()},
      {"GET", "/x", "", page()},
      {"GET", "/API/STATUS", "", page()},
      {"GET", "http://127.0.0.1:18791", "", page()},
      {"POST", "/api/enroll/", name, page()},
      {"POST", "/api/enrollx", name, page()},
      {"post", "/index.cgi?route=status", "a=b", page()},
      {"DELETE", "/api", "", page()},
      // Only an upper-case POST starts a pairing.
      {"GET", "/api/enroll", name, refused},
      {"post", "/api/enroll", name, refused},
      {"Post", "/api/enroll", name, refused},
      {"PUT", "/api/enroll", name, refused},
      {"DELETE", "/api/enroll", name, refused},
      {"PURGE", "/api/enroll", name, refused},
      {"OPTIONS", "/api/enroll", name, refused},
      {"GET", "/api/enroll?name=Salon", "", refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.target, c.body), c.expected) << c.method << " " << c.target;
  }
  // The count covers the whole table, so a create request let through by any row, or a release
  // check made for an unpaired NAS, would show up here.
  EXPECT_EQ(service.requests().size(), 0u)
      << "an unpaired status, the page and a refused start ask the network nothing";
  // Asked once more after the table, to show that none of the refused starts left a trace in the
  // pairing state.
  EXPECT_EQ(status(), idle);
}

TEST_F(WebRoutes, TheHeartbeatRouteAnswersTheKeptRecordByteForByte) {
  // Until a record is kept the route answers 404 with a JSON error. It does not fall back to the
  // setup page, as a path that is no route does.
  const HttpResponse none = jsonAnswer(404, R"({"error":"Aucun relevé pour l’instant."})");
  // A record's bytes as the tick kept them: escapes, number forms and key order must survive.
  const std::string kept =
      R"({"sequence":7,"volumes":[{"name":"a\u003cb\u003e","used_percent":93}],)"
      R"("temperature_celsius":41.5,"backup":null})";
  // `before` is the answer while no record is kept, `after` the answer once one is. The last two
  // rows are not the route at all, so they get the page both times.
  struct Case {
    std::string method, target, body;
    HttpResponse before, after;
  } cases[] = {
      {"GET", "/api/heartbeat", "", none, jsonAnswer(200, kept)},
      {"GET", "/api/heartbeat?x=1", "", none, jsonAnswer(200, kept)},
      {"POST", "/api/heartbeat", R"({"name":"x"})", none, jsonAnswer(200, kept)},
      {"GET", "/api/heartbeat/", "", page(), page()},
      {"GET", "/api/heartbeats", "", page(), page()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.target, c.body), c.before) << c.method << " " << c.target;
  }
  // Kept with `sent` false: the route must show the latest record even when it did not reach the
  // service.
  routes->record.keep(kept, /*sent=*/false);
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.target, c.body), c.after) << c.method << " " << c.target;
  }
  EXPECT_EQ(service.requests().size(), 0u) << "the record is read from memory alone";
}

TEST_F(WebRoutes, EveryRouteThatIndexCgiForwardsIsOneTheAgentAnswers) {
  for (const CgiRoute& route : kCgiRoutes) {
    // A path the agent does not know gets the setup page, so any other answer proves that the
    // route exists. The status code is not looked at, since a GET on a known route may rightly be
    // refused with 405 or find no record.
    EXPECT_NE(call("GET", std::string(route.Path), ""), page()) << route.Name;
  }
}

TEST_F(WebRoutes, UndecodableBodiesAreRefusedAndChangeNothing) {
  // The object's closing brace as byte 4097: one byte beyond what is read.
  const std::string beyondTheLimit = R"({"name":")" + std::string(4086, 'x') + R"("})";
  // Three groups: texts that are not a JSON object, objects whose name has the wrong type or is
  // badly written (a false escape, bytes that are not UTF-8), and bodies too long for the closing
  // brace to be read.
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
  // A refused body must stop the start before the service hears of it, and the state must still be
  // idle, not an error.
  EXPECT_EQ(creates().size(), 0u);
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle)));
}

// The name is trimmed first and then cut to 80 bytes, on a character boundary. The order shows in
// the row with ten leading spaces and 80 letters: cutting first would leave only 70 of the
// letters.
TEST_F(WebRoutes, TheNameSentToTheServiceIsTrimmedCutOrTheHostName) {
  script({.polls = {kGone}});  // every pairing ends at its first poll
  const std::string host = nodename();
  // The object ends exactly at byte 4096 and more follows it.
  const std::string atTheLimit = R"({"name":")" + std::string(4085, 'x') + R"("})";
  // Guards the arithmetic of the limit: 9 bytes of opening, 4085 letters, a quote and a brace. One
  // byte more would make this the refused body of the test above.
  ASSERT_EQ(atTheLimit.size(), 4096u);
  struct Case {
    // Rows without a usable name, including one made of Unicode blanks alone, fall back to the
    // host name. With 79 letters before it the two-byte "é" would end at byte 81 and is dropped;
    // with 78 it ends at byte 80 and stays.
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
      // Cut whole: the 80th byte would be the first of "é", or of "î" in a name of 79 characters.
      {R"({"name":")" + std::string(79, 'a') + "\xC3\xA9zz\"}", std::string(79, 'a')},
      {R"({"name":"Photos, vidéos et sauvegardes de la famille, au salon pour tout l’été à Nîmes !"})",
       "Photos, vidéos et sauvegardes de la famille, au salon pour tout l’été à N"},
      {R"({"name":")" + std::string(78, 'a') + "\xC3\xA9zz\"}", std::string(78, 'a') + "é"},
      {atTheLimit + "{\"name\":\"other\"}" + std::string(200, ' '), std::string(80, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    // The log grows over all the rows, so each one looks only at the requests made after this
    // mark.
    size_t from = service.requests().size();
    EXPECT_EQ(enroll(c.body), jsonAnswer(202, kPendingProgress));
    std::vector<RecordedRequest> made = creates(from);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].body, R"({"agent_name":")" + c.sentName + R"(","architecture":"arm64"})");
    // Waiting for the end is needed for the next row as much as for this one: a start made while
    // this pairing is pending would get 409 and send no name.
    EXPECT_TRUE(pairingEnd().starts_with("error: "));
  }
}

// The agent makes do with an incomplete create answer. A field that is absent or of the wrong
// type, such as the numbers 42 and 7, is treated as not given: it is left out of the progress, the
// poll's path ends in a bare slash, and no Authorization header is sent.
TEST_F(WebRoutes, AStartedPairingAnswersWithWhatTheServiceGave) {
  struct Case {
    std::string target;
    ScriptedResponse create;
    std::string progress;   // the 202 answer's body
    std::string firstPoll;  // its target
    // No value means that the header must be absent, which is not the same as present and empty.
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
    // Exactly one poll, although the script would answer 410 for ever: an error answer is final
    // and is not tried again.
    ASSERT_EQ(polled.size(), 1u) << "a failed poll ends the pairing";
    EXPECT_EQ(polled[0].target, c.firstPoll);
    EXPECT_EQ(polled[0].header("Authorization"), c.bearer);
  }
}

TEST_F(WebRoutes, TheServicesCodeAndExpiryAreKeptToTheir64FirstBytes) {
  // A code that fills the service's answer, within the 1 MiB the client reads; an expiry whose
  // 64th byte falls inside a character.
  const std::string code(1048576 - 200, 'K');
  // The "é" would fill bytes 64 and 65. Half a character may not be kept, so 63 nines remain.
  const std::string expiry = std::string(63, '9') + "é";
  script({.creates = {answer(201, R"({"enrollment":{"id":"e","claim_token":"c","manual_code":")" +
                                      code + R"(","expires_at":")" + expiry + R"("}})")}});
  const std::string pending = R"({"status":"pending","manual_code":")" + std::string(64, 'K') +
                              R"(","expires_at":")" + std::string(63, '9') + R"("})";
  EXPECT_EQ(enroll("null"), jsonAnswer(202, pending));
  // The second start repeats the kept progress, so it must show the same shortened values as the
  // first answer.
  EXPECT_EQ(enroll("null"), jsonAnswer(409, pending)) << "the pending pairing's answer";
  HttpResponse shown = status();
  EXPECT_EQ(shown, jsonAnswer(200, statusObject(false, pending)));
  // A huge code from the service must not swell the status, which is sent again at every request.
  EXPECT_LT(shown.Body.size(), 1024u);
}

// The kind comes from the status, 401 giving "refused" and 410 "expired", or from a body whose own
// status is "expired". The rest of the rows, including a 201 that cannot be decoded, give
// "service". The start fails with 502 and the pairing state is not touched.
TEST_F(WebRoutes, AFailedCreateRequestIsPassedOnWithItsKindAndChangesNothing) {
  const struct {
    ScriptedResponse create;
    std::string answer;  // the 502 answer's body
  } cases[] = {
      {answer(503, "  <b>panne</b> & co\n"),
       R"({"error":"HTTP 503: \u003cb\u003epanne\u003c/b\u003e \u0026 co","kind":"service"})"},
      {answer(401, "non"), R"({"error":"HTTP 401: non","kind":"refused"})"},
      {answer(410, "gone"), R"({"error":"HTTP 410: gone","kind":"expired"})"},
      {answer(400, R"({"status":"expired"})"),
       R"({"error":"HTTP 400: {\"status\":\"expired\"}","kind":"expired"})"},
      {answer(400, R"({"status":"closed"})"),
       R"({"error":"HTTP 400: {\"status\":\"closed\"}","kind":"service"})"},
      {answer(201, "[]"),
       R"({"error":"json: cannot read array into enrollment answer","kind":"service"})"},
  };
  for (const auto& c : cases) {
    script({.creates = {c.create}});
    EXPECT_EQ(enroll("null"), jsonAnswer(502, c.answer)) << c.create.body;
    EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle)));
  }

  // After an ended pairing too, the state keeps its value.
  routes->enrollment.setWebEnrollment(
      {.Status = "error", .Message = "HTTP 410: x", .Kind = FailureKind::kExpired});
  // A port that accepts no connection gives a failure of the network itself, with no HTTP status
  // to take the kind from.
  RefusingPort refusing;
  {
    settings().ServiceUrl = "http://127.0.0.1:" + std::to_string(refusing.port());
    HttpResponse got = enroll("null");
    EXPECT_EQ(got.Status, 502);
    EXPECT_EQ(got.ContentType, kJson);
    // Only the two ends of the message are compared, because the port and the elapsed time between
    // them differ from run to run.
    EXPECT_TRUE(got.Body.starts_with(R"({"error":"Failed to connect to 127.0.0.1 port )") &&
                got.Body.ends_with(R"(","kind":"connect"})"
                                   "\n"))
        << got.Body;
    // Put back before the status is read, so that what follows depends only on the pairing state.
    settings().ServiceUrl = service.url();
  }
  // Still the earlier 410, not the connection failure: a start that fails is reported to its
  // caller alone.
  EXPECT_EQ(status(),
            jsonAnswer(200, statusObject(false, errorProgress("HTTP 410: x", "expired"))));
}

TEST_F(WebRoutes, APendingPairingRefusesNewStartsWhateverTheirBody) {
  EXPECT_EQ(enroll(R"({"name":"Salon"})"), jsonAnswer(202, kPendingProgress));
  const std::string bodies[] = {R"({"name":"Autre"})", "pas du JSON", "", "[]"};
  // The answer is 409 even for bodies that would otherwise get 400, so the pending state is
  // checked before the body is decoded.
  for (const std::string& body : bodies) {
    EXPECT_EQ(enroll(body), jsonAnswer(409, kPendingProgress)) << body;
  }
  EXPECT_EQ(call("GET", "/api/enroll"), jsonAnswer(405, kRefused)) << "the method comes first";
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kPendingProgress)));
  EXPECT_EQ(creates().size(), 1u);

  // Never approved: the deadline ends it, and a new pairing may start.
  Clock::time_point started = Clock::now();
  EXPECT_EQ(pairingEnd(), "error: " + kExpired);
  // The deadline is 1 s and began with the first start, so 2 s leaves room for a slow machine
  // while still catching a deadline that is not kept.
  EXPECT_LT(millis(Clock::now() - started), 2000);
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, errorProgress(kExpired, "expired"))));
  EXPECT_EQ(enroll("null"), jsonAnswer(202, kPendingProgress));
  EXPECT_EQ(creates().size(), 2u);
}

// Stored credentials close the pairing, with one exception: the latest heartbeat failed with the
// kind "refused" and was sent under the public id that is stored now. The rows run in order on the
// same routes, so each recorded outcome replaces the one before it, and the last row shows that a
// success closes the pairing again.
TEST_F(WebRoutes, APairedNasIsPairedAgainOnlyOnceTheServiceRefusesItsCredentials) {
  script({.polls = {kGone}});  // every pairing started ends at its first poll
  const std::string stored = R"({"public_id":"home_abc","token":"tok-1"})";
  writeText(credentialsFile(), stored);
  const HttpResponse paired = jsonAnswer(409, R"({"error":"Ce NAS est déjà associé."})");
  using Tick = std::optional<Fallible<void>>;  // the latest tick's outcome; none before the first
  // The kind decides, not the text: "HTTP 401: x" recorded as a service failure keeps the pairing
  // closed, while a refusal with an HTML body opens it.
  const FailureKind refused = FailureKind::kRefused, down = FailureKind::kService;
  struct Case {
    const char* what;
    Tick tick;
    bool pairs;
    std::string sentUnder = "home_abc";  // the public id the tick sent its heartbeat under
  } cases[] = {
      {"no heartbeat yet", std::nullopt, false},
      {"heartbeats get through", Fallible<void>{}, false},
      {"the service is down", failWith(down, "HTTP 503: busy", 503), false},
      {"the network is down",
       failWith(FailureKind::kConnect, "Failed to connect to 127.0.0.1 port 1 after 0 ms"), false},
      {"a refusal's words in another failure's text", failWith(down, "HTTP 401: x", 500), false},
      {"the credentials refused, 401", failWith(refused, R"(HTTP 401: {"error":"x"})", 401), true},
      {"the credentials refused, 403", failWith(refused, "HTTP 403: forbidden", 403), true},
      {"a refusal whatever its text", failWith(refused, "<html>Unauthorized</html>", 401), true},
      // Just after -enroll stored new credentials: the refusal of the earlier ones says nothing.
      {"the credentials that stood before refused", failWith(refused, "HTTP 401: x", 401), false,
       "home_old"},
      {"heartbeats get through again", Fallible<void>{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing is recorded for the first row, which therefore sees the routes as they are before
    // any heartbeat. Recording a success there would hide that case.
    if (c.tick)
      routes->heartbeat.recordTick(*c.tick, std::chrono::system_clock::now(), c.sentUnder);
    size_t from = service.requests().size();
    if (c.pairs) {
      EXPECT_EQ(enroll("null"), jsonAnswer(202, kPendingProgress));
      EXPECT_EQ(creates(from).size(), 1u);
      // Lets the pairing finish, so that the next row meets the stored credentials and not a
      // pending pairing, which answers 409 with another body.
      pairingEnd();
    } else {
      EXPECT_EQ(enroll(R"({"name":"Salon"})"), paired);
      EXPECT_EQ(enroll("pas du JSON"), paired) << "before the body is read";
      EXPECT_EQ(service.requests().size(), from) << "the service was asked";
    }
    // Opening the pairing again must not remove the old credentials; only an approval may replace
    // them, and here each pairing ends with a 410.
    EXPECT_EQ(readFile(credentialsFile()).value_or("(none)"), stored);
  }
  EXPECT_EQ(call("GET", "/api/enroll"), jsonAnswer(405, kRefused)) << "the method comes first";
  // Without credentials the NAS pairs as before.
  std::filesystem::remove(credentialsFile());
  EXPECT_EQ(enroll("null"), jsonAnswer(202, kPendingProgress));
}

// Separates a file that cannot be read from one that is read and found invalid. The first might
// hide good credentials, so the pairing stays closed; the second holds nothing worth keeping, so a
// pairing may start and replace it.
TEST_F(WebRoutes, CredentialsThatCannotBeReadKeepThePairingClosedAndInvalidOnesDoNot) {
  script({.polls = {approved()}});
  const HttpResponse paired = jsonAnswer(409, R"({"error":"Ce NAS est déjà associé."})");
  // The link's target holds perfectly valid credentials, so the rows also show that the link is
  // not followed, either to read it or to write through it.
  const std::string outside = scratch / "outside";
  writeText(outside, R"({"public_id":"home_abc","token":"tok-1"})");
  struct Case {
    const char* what;
    std::function<void()> make;  // puts it in place of credentials.json
    bool pairs;
  } cases[] = {
      {"a directory", [&] { std::filesystem::create_directories(credentialsFile() + "/inside"); },
       false},
      {"a symbolic link", [&] { std::filesystem::create_symlink(outside, credentialsFile()); },
       false},
      {"not JSON", [&] { writeText(credentialsFile(), "pas du JSON"); }, true},
      {"an empty object", [&] { writeText(credentialsFile(), "{}"); }, true},
      {"a public id without home_",
       [&] { writeText(credentialsFile(), R"({"public_id":"abc","token":"t"})"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all is needed for the directory, which is not empty. On a symbolic link it removes
    // the link and not the target, so `outside` survives for the last check.
    std::filesystem::remove_all(credentialsFile());
    c.make();
    // Refused under the id the file would hold: the service no longer knows the NAS either way.
    routes->heartbeat.recordTick(failWith(FailureKind::kRefused, "HTTP 401: x", 401),
                                 std::chrono::system_clock::now(), "home_abc");
    size_t from = service.requests().size();
    if (!c.pairs) {
      EXPECT_EQ(enroll("null"), paired);
      EXPECT_EQ(service.requests().size(), from) << "the service was asked";
      continue;
    }
    EXPECT_EQ(enroll("null"), jsonAnswer(202, kPendingProgress));
    EXPECT_EQ(pairingEnd(), "approved: Équipement associé.") << "the damaged file is replaced";
    EXPECT_EQ(readFile(credentialsFile()).value_or("(none)"),
              R"({"public_id":"home_abc","token":"tok-1"})");
  }
  // Still intact after the link was removed and later pairings stored their credentials in its
  // place.
  EXPECT_EQ(readFile(outside).value_or("(none)"), R"({"public_id":"home_abc","token":"tok-1"})");
}

// The task compares what stands in the credentials' place when the approval arrives with what
// stood there at the start. The contents count, not the events: "{}" turned into "{ }" is a change
// although neither is valid, while a file that was created and removed again is none.
TEST_F(WebRoutes, AnApprovalStoresOnlyOverWhatThePairingBeganFrom) {
  const std::string other = R"({"public_id":"home_cli","token":"tok-cli"})";
  const std::string ours = R"({"public_id":"home_abc","token":"tok-1"})";
  const std::string meanwhile = "error: Ce NAS a été associé autrement entre-temps.";
  struct Case {
    const char* what;
    std::optional<std::string> before;  // credentials.json when the pairing starts; none: no file
    std::function<void()> change;       // what happens while it waits for the approval
    std::string end;                    // how the pairing ends
    std::string after;                  // credentials.json then
  } cases[] = {
      {"-enroll stored other credentials", std::nullopt,
       [&] { ASSERT_TRUE(saveCredentials(settings(), "home_cli", "tok-cli")); }, meanwhile, other},
      {"-enroll replaced a damaged file", "{}",
       [&] { ASSERT_TRUE(saveCredentials(settings(), "home_cli", "tok-cli")); }, meanwhile, other},
      {"the damaged file damaged otherwise", "{}", [&] { writeText(credentialsFile(), "{ }"); },
       meanwhile, "{ }"},
      {"a directory in its place", std::nullopt,
       [&] { std::filesystem::create_directories(credentialsFile() + "/inside"); }, meanwhile,
       "(none)"},
      {"a file that came and went", std::nullopt,
       [&] {
         writeText(credentialsFile(), other);
         std::filesystem::remove(credentialsFile());
       },
       "approved: Équipement associé.", ours},
      {"nothing", "{}", [] {}, "approved: Équipement associé.", ours},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(credentialsFile());
    if (c.before) writeText(credentialsFile(), *c.before);
    // Holding the polls opens a window in which the change surely comes after the start and before
    // the approval. Without it the approval, which arrives at the first poll, could win the race.
    script({.polls = {approved()}}, /*pollsOpen=*/false);
    size_t from = service.requests().size();
    ASSERT_EQ(enroll("null"), jsonAnswer(202, kPendingProgress));
    c.change();
    openPolls();
    EXPECT_EQ(pairingEnd(), c.end);
    // "(none)" stands for whatever readFile cannot return: in the directory's row it shows that
    // the directory was not replaced by a file.
    EXPECT_EQ(readFile(credentialsFile()).value_or("(none)"), c.after);
    bool approvedHere = c.end.starts_with("approved");
    // takeWake also empties the channel, so a wake from one row cannot be mistaken for that of the
    // next.
    EXPECT_EQ(takeWake(wake()), approvedHere);
    // An approval that could not be stored must not be acknowledged, since the service would then
    // count on credentials that this NAS does not hold.
    EXPECT_EQ(acks(from).size(), approvedHere ? 1u : 0u);
    if (!approvedHere) {
      EXPECT_EQ(progress().Kind, FailureKind::kLocal);
    }
  }
}

TEST_F(WebRoutes, AFailedPairingLeavesAMessageOfAtMost200BytesAndTheStartsAnswerWhole) {
  // 11 bytes, then two-byte characters: the 200th byte would split one.
  const std::string body = "x" + [] {
    std::string e;
    for (int i = 0; i < 512 * 1024 - 1; ++i) e += "é";  // 1 MiB in all
    return e;
  }();
  // Starts at 11 bytes and grows by 2: after 94 characters it has 199, and one more would make
  // 201. The expected text therefore stops one byte short of the limit.
  std::string cut = "HTTP 410: x";
  while (cut.size() + 2 <= 200) cut += "é";
  script({.polls = {answer(410, body)}});
  EXPECT_EQ(enroll("null"), jsonAnswer(202, kPendingProgress));
  EXPECT_EQ(pairingEnd(), "error: " + cut);
  EXPECT_EQ(cut.size(), 199u);
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, errorProgress(cut, "expired"))));

  const std::string long503(300, 'p');
  script({.creates = {answer(503, long503)}});
  // All 300 letters come back. The limit of 200 bytes is for the message kept in the state, not
  // for the direct answer to a failed start.
  EXPECT_EQ(enroll("null"),
            jsonAnswer(502, R"({"error":"HTTP 503: )" + long503 + R"(","kind":"service"})"));
}

TEST_F(WebRoutes, ConcurrentPairingRequestsBeyondFourAreTurnedAwayAtOnce) {
  // One start gets as far as the slow create request and the others queue behind it, so all four
  // places stay taken for about 2 s.
  script({.creates = {delayed(created(), 2s)}});
  std::vector<std::thread> starting;
  // Sized before the threads start, and each writes to its own element, so no lock is needed and
  // no element moves. The joins make the results visible here.
  std::vector<HttpResponse> got(4);
  for (int i = 0; i < 4; ++i) starting.emplace_back([&, i] { got[i] = enroll("null"); });
  // The fifth request must not be sent before the four places are really taken, or it would get
  // one of them.
  ASSERT_TRUE(eventually([&] { return routes->enrollment.requestsHandled() == 4; }));

  Clock::time_point asked = Clock::now();
  EXPECT_EQ(enroll("null"), jsonAnswer(503, R"({"error":"Agent occupé, réessayez."})"));
  EXPECT_EQ(call("GET", "/api/enroll"), jsonAnswer(405, kRefused)) << "the method comes first";
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle)));
  // Half a second against the 2 s create request: these answers cannot have waited for it.
  EXPECT_LT(millis(Clock::now() - asked), 500);

  for (std::thread& t : starting) t.join();
  // Which thread wins is left to chance, so the answers are counted and not looked up by index:
  // one started the pairing, and the three that waited then found it pending.
  EXPECT_EQ(std::count(got.begin(), got.end(), jsonAnswer(202, kPendingProgress)), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), jsonAnswer(409, kPendingProgress)), 3);
  EXPECT_EQ(routes->enrollment.requestsHandled(), 0) << "every request gives its place back";
  EXPECT_EQ(creates().size(), 1u);
}

// Follows a pairing to its success. The credentials are stored, the heartbeat loop is woken, the
// service gets its acknowledgement, and only then does the state say "approved". The empty second
// poll answer counts as still pending.
TEST_F(WebRoutes, ApprovedPairingStoresWakesAcknowledgesThenReportsSuccess) {
  script({.polls = {kPendingPoll, answer(200, ""), approved()},
          .ack = delayed(answer(200, "{}"), 400ms),
          .manifest = answer(200, kManifest)},
         /*pollsOpen=*/false);
  EXPECT_EQ(enroll(R"({"name":"Salon"})"), jsonAnswer(202, kPendingProgress));
  // The manifest is on offer, yet the release part is the bare one: the release is looked up only
  // once the NAS is associated.
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kPendingProgress)));
  EXPECT_FALSE(takeWake(wake()));

  openPolls();
  // Stored and woken, the acknowledgement under way: associated, yet still pending.
  HttpResponse during;
  // The 400 ms that the acknowledgement takes keep this in-between state open long enough to be
  // seen; without the delay it could pass between two status calls.
  ASSERT_TRUE(eventually([&] {
    during = status();
    return during.Body.starts_with(R"({"associated":true)");
  }));
  EXPECT_EQ(during, jsonAnswer(200, statusObject(true, kPendingProgress, kNewRelease)));

  EXPECT_EQ(pairingEnd(), "approved: Équipement associé.");
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(true, kApprovedProgress, kNewRelease)));

  EXPECT_EQ(readFile(credentialsFile()).value_or("(none)"),
            R"({"public_id":"home_abc","token":"tok-1"})");
  // The keyword `struct` is needed because a function of the same name hides the type.
  struct stat st {};
  ASSERT_EQ(::stat(credentialsFile().c_str(), &st), 0);
  // The mask drops the file type and leaves the permissions: the token may be read and written by
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<RecordedRequest> acked = acks();
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(acked[0].target, kEnrollments + "/enr-42/acknowledge");
  EXPECT_EQ(acked[0].header("Authorization"), "Bearer claim-xyz");
  EXPECT_EQ(acked[0].body, "{}");
  EXPECT_TRUE(witness->stored) << "the credentials are stored before the acknowledgement";
  // Both flags were taken while the acknowledgement was being served, so they prove the order;
  // looking at the file and the channel now would only prove that both happened.
  EXPECT_TRUE(witness->woken) << "the loop is woken before the acknowledgement";
  EXPECT_TRUE(takeWake(wake()));
  // The claim token must go with each poll, including those answered while the gate was closed.
  for (const RecordedRequest& poll : polls()) {
    EXPECT_EQ(poll.target, kEnrollments + "/enr-42");
    EXPECT_EQ(poll.header("Authorization"), "Bearer claim-xyz");
  }
  EXPECT_EQ(sent("GET", kManifestPath).size(), 1u) << "the release check is cached";
}

// Each row ends a pairing in a way other than approval and checks the same four things: the
// message with its kind, no wake, no acknowledgement and no credentials file. The three rows that
// end with kExpired run until the 1 s deadline, so this test takes a few seconds.
TEST_F(WebRoutes, EveryOtherEndOfAPairingIsAnErrorWithoutWakeOrAcknowledgement) {
  // A plain file stands where a directory is needed, so the state directory cannot be created
  // below it, whatever rights the test runs with.
  const std::string blocked = scratch / "blocked";
  writeText(blocked, "a file where the state directory should be");
  std::string storeError;
  {
    // The expected text comes from the same call the pairing makes, with the id and token that
    // approved() gives, so the system's wording is not fixed here. It later goes into the JSON
    // unescaped, which holds only as long as it has no quote or backslash.
    Result<void> saved =
        saveCredentials(Settings{.StateDir = blocked + "/state"}, "home_abc", "tok-1");
    ASSERT_FALSE(saved);
    storeError = saved.error();
  }
  // Complete, valid credentials: in the row with "APPROVED" only the capitals are wrong, so it
  // shows that the status is compared exactly.
  const std::string credentials = R"("credentials":{"public_id":"home_abc","token":"t"})";
  struct Case {
    std::string name;
    ScriptedResponse poll;
    std::string message;
    std::string stateDir;
    std::string kind;  // the kind's name written after the message
  } cases[] = {
      {"the service's expiry", kGone, "HTTP 410: enrollment gone", state, "expired"},
      {"the service's expiry under another status", answer(404, R"({"status":"expired"})"),
       R"(HTTP 404: {\"status\":\"expired\"})", state, "expired"},
      {"a refused poll", answer(401, "non"), "HTTP 401: non", state, "refused"},
      {"a failed poll", answer(503, "busy"), "HTTP 503: busy", state, "service"},
      {"a failed poll whose status is another", answer(500, R"({"status":"pending"})"),
       R"(HTTP 500: {\"status\":\"pending\"})", state, "service"},
      {"a poll that cannot be read", answer(200, "[]"),
       "json: cannot read array into pairing status", state, "service"},
      {"a public id without home_", approved("dev_abc"), "identifiants reçus invalides", state,
       "service"},
      {"an empty token", approved("home_abc", ""), "identifiants reçus invalides", state,
       "service"},
      {"credentials that cannot be stored", approved(), storeError, blocked + "/state", "local"},
      {"never approved", kPendingPoll, kExpired, state, "expired"},
      {"approved in capitals", answer(200, R"({"status":"APPROVED",)" + credentials + "}"),
       kExpired, state, "expired"},
      {"an empty poll answer", answer(200, ""), kExpired, state, "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, so the directory that cannot be created serves its own row only.
    settings().StateDir = c.stateDir;
    size_t from = service.requests().size();
    script({.polls = {c.poll}});
    EXPECT_EQ(enroll("null"), jsonAnswer(202, kPendingProgress));
    // The returned text is not used, because the message in the table is in its escaped JSON form
    // and is compared through the status below.
    pairingEnd();
    EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, errorProgress(c.message, c.kind))));
    EXPECT_FALSE(takeWake(wake()));
    EXPECT_EQ(acks(from).size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(credentialsFile()));
  }
}

// The answer is never remembered from one request to the next: credentials written, damaged or
// removed outside the routes show in the very next status. An id and token in the settings count
// as well, without any file.
TEST_F(WebRoutes, AssociatedIsReadFromTheCredentialsAtEveryRequest) {
  const HttpResponse unpaired = jsonAnswer(200, statusObject(false, kIdle));
  const HttpResponse paired = jsonAnswer(200, statusObject(true, kIdle));  // no manifest
  EXPECT_EQ(status(), unpaired);
  writeText(credentialsFile(), R"({"public_id":"home_abc","token":"tok-1"})");
  EXPECT_EQ(status(), paired);
  EXPECT_EQ(status(), paired);
  // The file is there and is valid JSON, but an id without home_ does not make an associated NAS.
  writeText(credentialsFile(), R"({"public_id":"abc","token":"tok-1"})");
  EXPECT_EQ(status(), unpaired);
  std::filesystem::remove(credentialsFile());
  EXPECT_EQ(status(), unpaired);
  settings().PublicID = "home_env";
  settings().Token = "tok-env";
  EXPECT_EQ(status(), paired);
  settings().PublicID = settings().Token = "";
  EXPECT_EQ(status(), unpaired);
  // Three of the requests above were answered as paired, yet the manifest was asked for once.
  // Without the cached failure each status would wait for the network again.
  EXPECT_EQ(sent("GET", kManifestPath).size(), 1u) << "a failed release check is cached too";
}

// Two starts at the same time must lead to one create request. The loser waits for the winner's
// request to end and then answers with the pairing it finds.
TEST_F(WebRoutes, ConcurrentStartsAreSerialised) {
  script({.creates = {delayed(created(), 500ms)}});
  Clock::time_point start = Clock::now();
  std::array<HttpResponse, 2> got;
  std::array<Clock::duration, 2> took{};
  std::thread other([&] {
    got[1] = enroll(R"({"name":"Deux"})");
    took[1] = Clock::now() - start;
  });
  got[0] = enroll(R"({"name":"Un"})");
  took[0] = Clock::now() - start;
  other.join();

  // Either thread may come first, so the index of the winner is read from the status, and the
  // other answer is then held to be the refused one.
  size_t accepted = got[0].Status == 202 ? 0 : 1;
  size_t refused = 1 - accepted;
  EXPECT_EQ(got[accepted], jsonAnswer(202, kPendingProgress));
  EXPECT_EQ(got[refused], jsonAnswer(409, kPendingProgress));
  // The create request takes 500 ms; 50 ms are allowed for the second thread starting a little
  // later or the clocks being read unevenly. An immediate 409 would be far below.
  EXPECT_GE(millis(took[refused]), 450)
      << "the second start waits for the first one's create request";
  EXPECT_EQ(creates().size(), 1u);
}

// The start that waited does not inherit the other's failure. It finds no pairing pending and
// makes its own create request, which gets the second entry of the script.
TEST_F(WebRoutes, ConcurrentStartWaitingOnAFailedOneGoesAhead) {
  script({.creates = {delayed(answer(503, "panne"), 500ms), created()}});
  HttpResponse a, b;
  std::thread other([&] { b = enroll("null"); });
  a = enroll("null");
  other.join();
  const HttpResponse& failed = a.Status == 502 ? a : b;
  const HttpResponse& started = a.Status == 502 ? b : a;
  EXPECT_EQ(failed, jsonAnswer(502, R"({"error":"HTTP 503: panne","kind":"service"})"));
  EXPECT_EQ(started, jsonAnswer(202, kPendingProgress));
  EXPECT_EQ(creates().size(), 2u);
}

TEST_F(WebRoutes, ConcurrentSlowPairingStartDelaysNoOtherRoute) {
  script({.creates = {delayed(created(), 2s)}});
  HttpResponse slow;
  std::thread starting([&] { slow = enroll(R"({"name":"Salon"})"); });
  // Once the service has logged the create request, the start is surely waiting for the delayed
  // answer, and the calls below overlap with it.
  ASSERT_TRUE(eventually([&] { return creates().size() == 1; }));

  Clock::time_point start = Clock::now();
  // Still idle: the state turns to pending when the service has answered the create request, not
  // when the start arrives.
  EXPECT_EQ(status(), jsonAnswer(200, statusObject(false, kIdle)));
  EXPECT_EQ(call("GET", "/"), page());
  EXPECT_LT(millis(Clock::now() - start), 500);

  starting.join();
  EXPECT_EQ(slow, jsonAnswer(202, kPendingProgress));
}

// Reads the status from four threads while the pairing task stores, acknowledges and finishes, and
// accepts only the three combinations that make sense. One such as "approved" without the
// association would be kept in `odd` and shown.
TEST_F(WebRoutes, ConcurrentStatusReadsSeeWholeStatesWhileAPairingCompletes) {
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
  // Guards `odd`, which the four readers share; the counter beside it is atomic and needs no lock.
  std::mutex mutex;
  std::vector<HttpResponse> odd;
  std::atomic<int> sawTheEnd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // A limit for each reader, so that a pairing that never completes makes the test fail on the
      // count below and not hang at the joins.
      Clock::time_point until = Clock::now() + 10s;
      while (Clock::now() < until) {
        HttpResponse got = status();
        if (got.Status != 200 || got.ContentType != kJson || !whole.contains(got.Body)) {
          std::lock_guard lock(mutex);
          odd.push_back(got);
        }
        if (got.Body == last) {
          ++sawTheEnd;
          return;
        }
      }
    });
  }
  // Gives the readers time to see the pending state first. It stays far below the 1 s deadline,
  // which runs while the polls are held.
  std::this_thread::sleep_for(50ms);
  openPolls();
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(odd.empty()) << testing::PrintToString(odd);
  EXPECT_EQ(sawTheEnd, 4);
  EXPECT_TRUE(takeWake(wake()));
}

TEST_F(WebRoutes, ConcurrentStopEndsAPairingUnderWayAndJoinsItsThread) {
  // A course far longer than the stop may take: a poll, then a pause of 10 s.
  routes = std::make_unique<InProcessRoutes>(routes->settings,
                                             PairingTiming{.Deadline = 15s, .Pause = 10s});
  // The handler installed by SetUp refers to the wake channel of the routes just replaced, so the
  // script has to be installed again for the new ones.
  script({});
  ASSERT_EQ(enroll("null"), jsonAnswer(202, kPendingProgress));
  // With its first poll sent, the task has nothing left to do but begin the 10 s pause, which is
  // where the stop should find it.
  ASSERT_TRUE(eventually([&] { return polls().size() == 1; }));

  Clock::time_point asked = Clock::now();
  routes->pairings.stop();
  // Less than the pause of 10 s and the deadline of 15 s, so a stop that merely waited for either
  // to run out would fail here.
  EXPECT_LT(Clock::now() - asked, 5s) << "the stop cuts the pause short";
  // The state stays as the start left it. A stop is not an end of the pairing, so neither an error
  // nor an expiry may be written for it.
  EXPECT_EQ(progress(),
            (enrollmentProgress{
                .Status = "pending", .ManualCode = "K7-93QF", .ExpiresAt = "2026-05-01T10:00:00Z"}))
      << "a stopped task records nothing";
  EXPECT_EQ(polls().size(), 1u);
  EXPECT_FALSE(takeWake(wake()));
  routes->pairings.stop();  // the second time does nothing
}

}  // namespace
}  // namespace korvane
