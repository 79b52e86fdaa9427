// The real executable against a scripted service: what goes on the wire for one heartbeat, and
// how every refusal of the service ends a heartbeat or a pairing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/text.h"
#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

const std::string kAgent = KORVANE_AGENT_PATH;
// home_abc is the public id under which the paired agent posts. The scripted services tell
// heartbeats from other calls by this exact path, so another id would get the answer meant for
// other calls.
const std::string kHeartbeatPath = "/api/korvane-home/v1/devices/home_abc/heartbeats";

// The header lines of a request, without Host (which the protocol needs and we don't choose).
std::vector<std::string> headersWithoutHost(const RecordedRequest& request) {
  // The lines keep their order and spelling, so a comparison with a full list also catches a
  // header that is added, missing or moved.
  std::vector<std::string> lines;
  for (const std::string& line : request.headerLines) {
    if (!line.starts_with("Host:")) lines.push_back(line);
  }
  return lines;
}

struct AgentOutcomes : testing::Test {
  // Pairing tests pass false, to start without credentials.
  Environment env(const std::string& url, bool paired = true) {
    return agentEnv(
        {.Url = url, .StateDir = scratch / "state", .Volume = scratch.path, .Paired = paired});
  }
  // The continuous agent's environment: a tick every 200 ms, its web server on `port`.
  Environment webAgentEnv(const std::string& url, uint16_t port) {
    Environment e = env(url);
    // Sends the release check to the scripted service too, so that its result does not depend on
    // the network.
    e["KORVANE_HOME_DSM_RELEASE_URL"] = url + "/manifest";
    e["KORVANE_HOME_TEST_HEARTBEAT_MS"] = "200";
    e["KORVANE_HOME_TEST_WEB_PORT"] = std::to_string(port);
    return e;
  }
  ScratchDir scratch;
};

// A scripted service whose first heartbeat waits for its answer until release() (at the latest
// until this object dies); heartbeats then get 202, or 503 "busy" while `refusing`. The manifest
// is absent; every other call gets 200.
struct HeldFirstHeartbeat {
  // The handler below keeps a pointer to this object, so it must stay where it was built; hence no
  // copies.
  HeldFirstHeartbeat() = default;
  ~HeldFirstHeartbeat() { release(); }  // before the service's threads are joined
  HeldFirstHeartbeat(const HeldFirstHeartbeat&) = delete;
  HeldFirstHeartbeat& operator=(const HeldFirstHeartbeat&) = delete;

  void release() {
    // A test releases the gate and the destructor does so again. A second set_value() on a promise
    // would throw, so call_once lets just the first through.
    std::call_once(releasedOnce, [this] { gate.set_value(); });
  }

  std::promise<void> gate;
  // Taken from `gate`, which must therefore be declared before it.
  std::shared_future<void> released = gate.get_future().share();
  std::once_flag releasedOnce;
  std::atomic<bool> refusing = false;
  std::atomic<int> heartbeats = 0;  // received so far
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  // Moved further up, a request still being answered could touch a member already gone.
  FakeService service{[this](const RecordedRequest& r) {
    if (r.target == "/manifest") return answer(404, "");
    if (r.target != kHeartbeatPath) return answer(200, "ok");
    // The count goes up on receipt, before the wait, so a test can see that the first heartbeat
    // has arrived while its answer is still held. `refusing` is read after the wait, so what
    // counts is its value when the answer leaves.
    if (++heartbeats == 1) released.wait_for(std::chrono::seconds(20));
    return refusing ? answer(503, "busy") : answer(202, "");
  }};
};

TEST_F(AgentOutcomes, OneTickProbesTheHealthThenPostsTheRecordOnTheSameConnection) {
  FakeService service([](const RecordedRequest&) { return answer(200, "{}"); });
  Finished done = run(kAgent, {"-once"}, env(service.url()));
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out + done.err, "");

  auto requests = service.requests();
  // Exactly two: a retry or any further call would show here.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /health.php");
  // The full list is compared, so this also proves that the health probe does not carry the bearer
  // token.
  EXPECT_EQ(headersWithoutHost(requests[0]), std::vector<std::string>{"Accept: application/json"});
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST " + kHeartbeatPath);
  EXPECT_EQ(
      headersWithoutHost(requests[1]),
      (std::vector<std::string>{"Accept: application/json", "Content-Type: application/json",
                                "Authorization: Bearer secret-token",
                                "Content-Length: " + std::to_string(requests[1].body.size())}));
  EXPECT_EQ(requests[0].connection, requests[1].connection) << "one connection per tick";

  auto record = nlohmann::json::parse(requests[1].body);
  // Compact: no line break anywhere, no blank after a key.
  EXPECT_EQ(requests[1].body.find('\n'), std::string::npos) << requests[1].body;
  // Looks for a quote, a colon and a blank in a row, which is what an indented or spaced
  // serializer writes after a key.
  EXPECT_EQ(requests[1].body.find("\": "), std::string::npos) << requests[1].body;
  // The scratch state directory is new, so numbering starts at 0.
  EXPECT_EQ(record["sequence"], 0);
  // The probe got 200, so its latency is a number; the next test has the case where it is null.
  EXPECT_TRUE(record["connectivity"]["api_latency_ms"].is_number_integer());
}

TEST_F(AgentOutcomes, ASingleTickEndsByTheServicesAnswer) {
  // Success is any status from 200 to 299, whatever the body: 299 with text that is not JSON
  // passes, 300 fails. The body is trimmed before it goes into the error, so " unknown device \n"
  // becomes "unknown device", while an empty one leaves the blank after the colon.
  struct Case {
    ScriptedResponse health, heartbeat;
    int status;
    std::string err;
  } cases[] = {
      {answer(200, "ok"), answer(202, ""), 0, ""},
      {answer(200, "ok"), answer(299, "not json at all"), 0, ""},
      {answer(503, "down"), answer(200, ""), 0, ""},  // the latency is null, the record goes
      {answer(200, "ok"), answer(500, ""), 1, "HTTP 500: \n"},
      {answer(200, "ok"), answer(404, " unknown device \n"), 1, "HTTP 404: unknown device\n"},
      {answer(200, "ok"), answer(300, "choose"), 1, "HTTP 300: choose\n"},
  };
  for (const Case& c : cases) {
    FakeService service([&](const RecordedRequest& r) {
      return r.target == "/health.php" ? c.health : c.heartbeat;
    });
    Finished done = run(kAgent, {"-once"}, env(service.url()));
    std::string label = std::to_string(c.health.status) + "/" + std::to_string(c.heartbeat.status);
    EXPECT_EQ(done.status, c.status) << label;
    EXPECT_EQ(done.err, c.err) << label;
    EXPECT_EQ(done.out, "") << label;
    auto requests = service.requests();
    // Two requests in every row: a failed health probe does not keep the heartbeat from being
    // sent, and a refused heartbeat is not sent again.
    ASSERT_EQ(requests.size(), 2u) << label;
    auto record = nlohmann::json::parse(requests[1].body);
    // Only the probe's status decides this. In the row 503/200 the latency is null although the
    // heartbeat succeeds; in the row 200/500 it is a number although the heartbeat fails.
    EXPECT_EQ(record["connectivity"]["api_latency_ms"].is_null(), c.health.status != 200) << label;
  }
}

TEST_F(AgentOutcomes, AnUnreachableOrUntrustedServiceFailsTheTickWithOneLine) {
  RefusingPort refusing;
  SelfSignedTlsServer untrusted;
  ASSERT_TRUE(untrusted.ready()) << untrusted.problem();
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(refusing.port()), untrusted.url()}) {
    Finished done = run(kAgent, {"-once"}, env(url));
    EXPECT_EQ(done.status, 1) << url;
    EXPECT_TRUE(done.err.ends_with("\n")) << url;
    // Together with the line break required at the end, a count of one means a single, complete
    // line.
    EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
    EXPECT_EQ(done.err.find("secret-token"), std::string::npos);
  }
  // The loop's checks hold for both addresses alike. This extra run looks for the word that only
  // the TLS failure must contain.
  Finished tls = run(kAgent, {"-once"}, env(untrusted.url()));
  EXPECT_NE(tls.err.find("certificate"), std::string::npos) << tls.err;
}

// The agent's heartbeat member as the status route shows it while the service accepts, refuses
// with 503 and accepts again; ticks come every 200 ms.
TEST_F(AgentOutcomes, TheStatusObjectTellsWhetherHeartbeatsGetThrough) {
  HeldFirstHeartbeat held;
  std::atomic<bool>& refusing = held.refusing;
  std::atomic<int>& heartbeats = held.heartbeats;
  uint16_t port = freePort();
  // Declared after `held`, so it is destroyed first and the service outlives the agent that calls
  // it.
  RunningChild agent(kAgent, webAgentEnv(held.service.url(), port));
  HttpClient client;
  auto status = [&] {
    return client.call("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/status");
  };
  // Builds the whole answer around one heartbeat member, down to the final line break, so key
  // order and spacing are checked as well. No update is reported because the manifest route
  // answers 404.
  auto object = [](const std::string& heartbeat) {
    return R"({"associated":true,"enrollment":{"status":"idle"},"heartbeat":)" + heartbeat +
           R"(,"release":{"current_version":")" + kOurs +
           R"(","update_available":false},"version":")" + kOurs + "\"}\n";
  };
  // The heartbeat member of the latest status answer, once its state is `state`.
  nlohmann::json heartbeat;
  // Both keep the last answer seen, so after reaches() the checks read the very answer that showed
  // the state, not a later one.
  std::string body;
  auto reaches = [&](const std::string& state) {
    return eventually([&] {
      body = status().body;
      heartbeat = nlohmann::json::parse(body, nullptr, false).value("heartbeat", nlohmann::json());
      return heartbeat.value("state", "") == state;
    });
  };

  // The first tick waits for its answer.
  ASSERT_TRUE(eventually([&] { return heartbeats == 1; })) << agent.err();
  // The service has the heartbeat but has not answered it, so there is no outcome yet: the state
  // stands alone, without times.
  EXPECT_EQ(status().body, object(R"({"state":"waiting"})"));

  // Taken before the release and after the state changed, so the success must lie between them.
  // The times have a fixed width with the largest unit first, so comparing them as strings orders
  // them by time.
  auto before = std::chrono::system_clock::now();
  held.release();
  ASSERT_TRUE(reaches("ok")) << body << agent.err();
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(maskUtcTimes(body), object(R"({"state":"ok","last_success_at":"<time>"})"));
  std::string firstSuccess = heartbeat["last_success_at"];
  EXPECT_GE(firstSuccess, formatUtcSeconds(before));
  EXPECT_LE(firstSuccess, formatUtcSeconds(after));

  refusing = true;
  ASSERT_TRUE(reaches("failing")) << body << agent.err();
  EXPECT_EQ(maskUtcTimes(body),
            object(R"({"state":"failing","last_success_at":"<time>","failing_since":"<time>",)"
                   R"("error":"HTTP 503: busy","kind":"service"})"));
  // A copy, because the next call of reaches() overwrites `heartbeat`.
  const nlohmann::json failing = heartbeat;
  const std::string lastSuccess = failing["last_success_at"], since = failing["failing_since"];
  // Not necessarily equal: ticks come every 200 ms, so more heartbeats may have succeeded before
  // the refusals began.
  EXPECT_GE(lastSuccess, firstSuccess);
  EXPECT_GE(since, lastSuccess);
  // Further refusals keep the start of the failure and the last success.
  int refused = heartbeats;
  // The count rises on receipt, not on answer, so one more would not be enough. If it stood at 7,
  // the ninth heartbeat's arrival shows that the eighth has already had its refusal.
  ASSERT_TRUE(eventually([&] { return heartbeats >= refused + 2; })) << agent.err();
  ASSERT_TRUE(reaches("failing"));
  // Compares the whole member, so a failing_since that moved with each refusal would show,
  // provided the refusals span more than a second.
  EXPECT_EQ(heartbeat, failing) << body;

  refusing = false;
  ASSERT_TRUE(reaches("ok")) << body << agent.err();
  // After recovery failing_since, error and kind are gone, not merely empty.
  EXPECT_EQ(maskUtcTimes(body), object(R"({"state":"ok","last_success_at":"<time>"})"));
  EXPECT_GE(heartbeat["last_success_at"].get<std::string>(), since);
}

// The last record as the agent's route gives it: none while the first heartbeat waits for its
// answer, then the bytes the service received, also when the service refused them.
TEST_F(AgentOutcomes, TheHeartbeatRouteGivesTheBytesTheServiceReceived) {
  HeldFirstHeartbeat held;
  uint16_t port = freePort();
  RunningChild agent(kAgent, webAgentEnv(held.service.url(), port));
  HttpClient client;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Goes through all recorded requests and keeps the latest heartbeat's body, since probes and
  // manifest calls lie in between.
  auto lastSent = [&] {
    std::string body;
    for (const RecordedRequest& r : held.service.requests()) {
      if (r.target == kHeartbeatPath) body = r.body;
    }
    return body;
  };
  // Whether the route answers the last body the service received, with the heartbeat in `state`.
  HttpReply reply;
  auto showsLastSent = [&](const std::string& state) {
    // The status, the record and the service's list are read one after another, and a tick may
    // fall between them. A mismatch is therefore tried again until all three agree. `reply` keeps
    // the matching answer for the checks that follow.
    return eventually([&] {
      auto status = nlohmann::json::parse(client.call("GET", base + "/api/status").body);
      reply = client.call("GET", base + "/api/heartbeat");
      // The route adds one line break to the bytes that were sent.
      return status["heartbeat"]["state"] == state && reply.body == lastSent() + "\n";
    });
  };

  // Waits only until the web server answers. The first heartbeat is still held then, so the 404
  // below is not a matter of timing.
  ASSERT_TRUE(eventually([&] { return client.call("GET", base + "/api/status").status == 200; }))
      << agent.err();
  HttpReply none = client.call("GET", base + "/api/heartbeat");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(none.body, "{\"error\":\"Aucun relevé pour l’instant.\"}\n");

  held.release();
  ASSERT_TRUE(showsLastSent("ok")) << reply.body << agent.err();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
  held.refusing = true;
  ASSERT_TRUE(showsLastSent("failing")) << reply.body << agent.err();
  EXPECT_EQ(reply.status, 200);
}

// `text` with the elapsed times that libcurl writes ("after 3 ms", "after 20001 milliseconds")
// replaced by "after <n>", for comparing texts whose durations vary from run to run.
std::string maskElapsed(const std::string& text) {
  // Static, so the pattern is compiled once. The unit is captured and put back, so "after 3 ms"
  // becomes "after <n> ms" and the two spellings stay distinct in the expected texts.
  static const std::regex elapsed("after [0-9]+ (ms|milliseconds)");
  return std::regex_replace(text, elapsed, "after <n> $1");
}

// The heartbeat member of the status object, byte for byte, for every failure of a heartbeat
// that can be made on this machine: each row's agent runs at once beside the others.
TEST_F(AgentOutcomes, TheStatusObjectNamesTheKindOfEachFailure) {
  // Names resolve without any network, so that an unknown one fails at once, offline too.
  ResolverWithoutNetwork offline;
  // Not fatal: the test goes on with the system's resolver and says so, which helps to explain a
  // failure of the unknown host's row.
  if (!offline.ready()) std::cerr << "names resolved by the system: " << offline.problem() << "\n";
  RefusingPort closed;
  const std::string closedUrl = "http://127.0.0.1:" + std::to_string(closed.port());
  auto refusing = [](int status, std::string body) {
    // Captures by value, since the handler is used long after this call's parameters are gone.
    return [status, body](const RecordedRequest& r) {
      return r.target == kHeartbeatPath ? answer(status, body) : answer(200, "ok");
    };
  };
  FakeService unauthorized(refusing(401, R"({"error":"unauthorized"})"));
  FakeService busy(refusing(503, "busy"));
  // Past the agent's 20 s for a call; the health probe is answered at once.
  FakeService stalled([](const RecordedRequest& r) {
    // The 25 s outlast the agent's limit, so the agent gives up before any byte arrives, hence "0
    // bytes received" in the expected error.
    ScriptedResponse late = answer(202, "");
    if (r.target == kHeartbeatPath) late.delay = std::chrono::seconds(25);
    return r.target == kHeartbeatPath ? late : answer(200, "ok");
  });
  // Resets the health probe as well. A failed probe does not end the tick, so the error shown is
  // still the heartbeat's own.
  FakeService resetting([](const RecordedRequest&) { return ScriptedResponse{.reset = true}; });
  FakeService accepting(refusing(202, ""));
  // Both fronts stand before the same accepting service, so a failure in their rows can come only
  // from the TLS handshake.
  TlsFront notYetValid(accepting.port(), {.Dates = CertificateDates::kNotYetValid});
  TlsFront current(accepting.port());
  ASSERT_TRUE(notYetValid.ready()) << notYetValid.problem();
  ASSERT_TRUE(current.ready()) << current.problem();
  // A regular file in the middle of the path makes mkdir fail even for root, whom missing write
  // permission would not stop.
  writeText(scratch / "not-a-directory", "a file where the state directory's parent should be");

  const struct {
    std::string label, url;
    // Laid over the common environment below, so a row can replace any of its variables, such as
    // the state directory.
    Environment more;
    // No row has last_success_at, as none of these agents ever gets a heartbeat through. Much of
    // the wording comes from libcurl and its TLS library and is compared literally. The two
    // certificate rows differ in kind: a date not yet reached gives "clock", an unknown issuer
    // "certificate".
    std::string heartbeat;  // the member, its times and elapsed times masked
  } cases[] = {
      {"an unknown host",
       "http://service.invalid:9",
       {},
       R"({"state":"failing","failing_since":"<time>",)"
       R"("error":"Could not resolve host: service.invalid","kind":"dns"})"},
      {"a closed port",
       closedUrl,
       {},
       R"({"state":"failing","failing_since":"<time>","error":"Failed to connect to 127.0.0.1 port )" +
           std::to_string(closed.port()) +
           R"( after <n> ms: Couldn't connect to server","kind":"connect"})"},
      {"a stalled service",
       stalled.url(),
       {},
       R"({"state":"failing","failing_since":"<time>",)"
       R"("error":"Operation timed out after <n> milliseconds with 0 bytes received",)"
       R"("kind":"timeout"})"},
      {"a certificate not yet valid",
       notYetValid.url(),
       {{"KORVANE_HOME_TEST_TRUST_BUNDLE", notYetValid.caFile()}},
       R"({"state":"failing","failing_since":"<time>",)"
       R"("error":"SSL certificate problem: certificate is not yet valid","kind":"clock"})"},
      {"an untrusted certificate",
       current.url(),
       {{"KORVANE_HOME_TEST_TRUST_BUNDLE", notYetValid.caFile()}},
       R"({"state":"failing","failing_since":"<time>",)"
       R"("error":"SSL certificate problem: unable to get local issuer certificate",)"
       R"("kind":"certificate"})"},
      {"credentials refused",
       unauthorized.url(),
       {},
       R"({"state":"failing","failing_since":"<time>",)"
       R"("error":"HTTP 401: {\"error\":\"unauthorized\"}","kind":"refused"})"},
      {"the service busy",
       busy.url(),
       {},
       R"({"state":"failing","failing_since":"<time>","error":"HTTP 503: busy","kind":"service"})"},
      {"a connection reset mid-exchange",
       resetting.url(),
       {},
       R"({"state":"failing","failing_since":"<time>",)"
       R"("error":"Recv failure: Connection reset by peer","kind":"service"})"},
      {"a state directory that cannot be written",
       accepting.url(),
       {{"KORVANE_HOME_STATE_DIR", scratch / "not-a-directory/state"}},
       R"({"state":"failing","failing_since":"<time>","error":"mkdir )" +
           scratch / "not-a-directory" + R"(: Not a directory","kind":"local"})"},
  };
  struct Running {
    uint16_t port;
    // The vector may move its elements as it grows; through the pointer each RunningChild stays in
    // place.
    std::unique_ptr<RunningChild> agent;
  };
  std::vector<Running> agents;
  // All agents start before the first is checked, so their waits overlap and the stalled service's
  // 20 s are spent once, beside the other rows.
  for (const auto& c : cases) {
    uint16_t port = freePort();
    Environment e = webAgentEnv(c.url, port);
    // Set before the row's own variables. The scripted services would otherwise get the manifest
    // call too, and the stalled or resetting one is no use for it.
    e["KORVANE_HOME_DSM_RELEASE_URL"] = closedUrl;  // the release check fails at once
    for (const auto& [name, value] : c.more) e[name] = value;
    agents.push_back({port, std::make_unique<RunningChild>(kAgent, e)});
  }
  HttpClient client;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    std::string body;
    bool failing = eventually(
        [&] {
          // Asked again on each try. Until the agent's web server is up, the body lacks the text
          // looked for and the loop goes on.
          body =
              client
                  .call("GET", "http://127.0.0.1:" + std::to_string(agents[i].port) + "/api/status")
                  .body;
          // A plain text search works because state is the first key of the member, and it needs
          // no parsing of a body that may be empty or cut.
          return body.find(R"("heartbeat":{"state":"failing")") != std::string::npos;
        },
        std::chrono::seconds(45));
    ASSERT_TRUE(failing) << body << agents[i].agent->err();
    // Both masks are needed: one for the time stamps, one for the durations inside libcurl's
    // messages. Everything else must match exactly.
    EXPECT_EQ(maskElapsed(maskUtcTimes(body)),
              R"({"associated":true,"enrollment":{"status":"idle"},"heartbeat":)" +
                  cases[i].heartbeat + R"(,"release":{"current_version":")" + kOurs +
                  R"(","update_available":false},"version":")" + kOurs + "\"}\n");
  }
}

const std::string kCreated =
    R"({"enrollment":{"id":"enr-1","claim_token":"claim-1","manual_code":"AB12-CD34",)"
    R"("expires_at":"2026-12-15T21:00:00Z"}})";
// The code and the expiry are those of kCreated, so the two constants must change together. The
// claim token is part of that answer too but is not shown to the user.
const std::string kInstructions =
    "Associez cet équipement dans Lumavertine Korvane.\nCode manuel : AB12-CD34\n"
    "Expiration : 2026-12-15T21:00:00Z\nDans l’app : Korvane Home > Ajouter > Saisir le code.\n";

TEST_F(AgentOutcomes, EveryEndOfAPairingHasItsWordsAndStatus) {
  struct Case {
    std::string label;
    // The answers to the three calls of a pairing, in order. Where an earlier step fails, the
    // later ones are mere fillers: with "create refused" the 200 and 204 play no part.
    ScriptedResponse create, poll, acknowledge;
    int status;
    // The instructions appear in every row whose creation succeeded, even if the pairing fails
    // afterwards, because they are printed before polling.
    std::string out, err;
    // The last two rows differ in the public id: "x_1" is rejected and nothing is stored, "home_1"
    // is accepted. A refused acknowledgement then changes nothing, since the pairing still ends
    // with 0 and keeps its credentials.
    bool stored;
  } cases[] = {
      {"create refused", answer(500, "boom"), answer(200, ""), answer(204, ""), 1, "",
       "HTTP 500: boom\n", false},
      {"id not a string", answer(201, R"({"enrollment":{"id":5,"claim_token":"c"}})"),
       answer(200, ""), answer(204, ""), 1, "", "réponse d’association incomplète\n", false},
      {"poll refused", answer(201, kCreated), answer(410, "gone"), answer(204, ""), 1,
       kInstructions, "HTTP 410: gone\n", false},
      {"credentials refused", answer(201, kCreated),
       answer(200, R"({"status":"approved","credentials":{"public_id":"x_1","token":"t"}})"),
       answer(204, ""), 1, kInstructions, "identifiants reçus invalides\n", false},
      {"acknowledge refused", answer(201, kCreated),
       answer(200, R"({"status":"approved","credentials":{"public_id":"home_1","token":"t"}})"),
       answer(500, ""), 0, kInstructions + "Équipement associé.\n", "", true},
  };
  for (const Case& c : cases) {
    // The scratch directory is shared by all rows, so credentials or other state from one row must
    // not reach the next.
    std::filesystem::remove_all(scratch / "state");
    FakeService service(pairingService(c.create, c.poll, c.acknowledge));
    Finished done = run(kAgent, {"-enroll", "-name=salon"}, env(service.url(), false));
    EXPECT_EQ(done.status, c.status) << c.label;
    EXPECT_EQ(done.out, c.out) << c.label;
    EXPECT_EQ(done.err, c.err) << c.label;
    EXPECT_EQ(std::filesystem::exists(scratch / "state/credentials.json"), c.stored) << c.label;
    bool acknowledged = false;
    for (const auto& r : service.requests()) acknowledged |= r.target.ends_with("/acknowledge");
    // The service is told exactly when credentials were kept. In the last row the call is made and
    // counted although its answer is 500.
    EXPECT_EQ(acknowledged, c.stored) << c.label;
  }
}

}  // namespace
}  // namespace korvane
