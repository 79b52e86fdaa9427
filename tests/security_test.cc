// What the real executable exposes: where it listens, what it prints, the rights on what it
// stores, whom it trusts, and whether a local program can move the NAS to another account.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Runs the agent as a child process against scripted services and inspects it from outside: the
// kernel's socket tables, its output, its files' modes and the handshakes a self-signed server saw
// refused. The helpers script a pairing (creation, poll, acknowledgement) and start an agent with
// its web page on a port of its own. Several tests depend on the order of their steps, because
// stored credentials, recorded requests and handshake counts carry over from one run to the next.
const std::string kAgent = KORVANE_AGENT_PATH;
const std::string kEnrollments = "/api/korvane-home/v1/enrollments";
// This token and the claim below share the word SECRET, which the output test also looks for by
// itself.
const std::string kToken = "tok-SECRET-7c41d2";
const std::string kClaim = "claim-SECRET-93be55";

// A pairing service whose pairing request's answer carries kClaim.
FakeService::Handler pairingWithClaim(ScriptedResponse poll,
                                      ScriptedResponse acknowledge = answer(204, "")) {
  // The three answers are for the creation of the enrollment, its status poll and its
  // acknowledgement, in that order. Tests vary the last two to make a pairing fail at a chosen
  // step.
  return pairingService(
      answer(201, R"({"enrollment":{"id":"enr-1","claim_token":")" + kClaim +
                      R"(","manual_code":"AB12-CD34","expires_at":"2026-12-16T09:00:00Z"}})"),
      std::move(poll), std::move(acknowledge));
}

ScriptedResponse approved(const std::string& publicId) {
  return answer(200, R"({"status":"approved","credentials":{"public_id":")" + publicId +
                         R"(","token":")" + kToken + R"("}})");
}

// 307 makes the client repeat the same method and body at `url`, so a POST reaches the other
// server as a POST.
ScriptedResponse redirectTo(const std::string& url) {
  return ScriptedResponse{.status = 307, .headers = {"Location: " + url}};
}

// An agent with its web server on a port of its own, answering once it is up.
struct WebAgent {
  WebAgent(Environment env) : port(freePort()), agent(kAgent, withPort(std::move(env), port)) {
    ready = eventually([&] { return httpCall("GET", url("/api/status")).status == 200; });
  }
  static Environment withPort(Environment env, uint16_t port) {
    env["KORVANE_HOME_TEST_WEB_PORT"] = std::to_string(port);
    return env;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // The status object's heartbeat member.
  nlohmann::json heartbeat() const {
    HttpReply status = httpCall("GET", url("/api/status"));
    return nlohmann::json::parse(status.body, nullptr, false)["heartbeat"];
  }

  uint16_t port;
  RunningChild agent;
  bool ready = false;
};

// The socket inodes a process holds open.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // A descriptor can be closed between the listing and this read. The error code then takes the
    // failure instead of an exception, and the empty target is skipped.
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // A link reads like "socket:[12345]", 14 characters: the first 8 are dropped and 14 - 9 = 5
    // are kept, which gives "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

TEST(Security, TheAgentListensOnTheLoopbackAddressAlone) {
  ScratchDir scratch;
  RefusingPort noService;
  WebAgent web(agentEnv({.Url = "http://127.0.0.1:" + std::to_string(noService.port()),
                         .StateDir = scratch / "state",
                         .Volume = scratch.path}));
  ASSERT_TRUE(web.ready);
  // Taken while the agent runs, because its /proc entries go away with it. The inode is what ties
  // a row of the kernel's tables to this process.
  std::set<std::string> inodes = socketInodes(web.agent.child.pid);

  // Every socket of the process that listens or waits for datagrams, from the kernel's tables:
  // "<table> <local address in hex>".
  std::vector<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The two queue sizes form one field, as do the timer and its expiry, so the inode is the
      // tenth field.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      bool udp = std::string_view(table).find("udp") != std::string_view::npos;
      // 0A is the kernel's code for a listening TCP socket. UDP has no such state, so a UDP socket
      // of the process counts whatever its state.
      if (inodes.contains(inode) && (udp || state == "0A")) {
        listening.push_back(std::string(table) + " " + local);
      }
    }
  }
  char expected[32];
  std::snprintf(expected, sizeof expected, "/proc/net/tcp 0100007F:%04X", web.port);
  // Comparing the whole list also fails on a second port, an IPv6 socket, a UDP socket or no
  // listener.
  EXPECT_EQ(listening, std::vector<std::string>{expected});
}

TEST(Security, NoTokenOrClaimTokenInAnyOutput) {
  ScratchDir scratch;
  std::vector<std::pair<std::string, std::string>> outputs;  // what, text
  auto keep = [&](const std::string& what, const Finished& done) {
    outputs.emplace_back(what + " (out)", done.out);
    outputs.emplace_back(what + " (err)", done.err);
  };
  // The first enrollment stores its pair here and the single ticks below read it back. The
  // enrollments that are meant to go wrong use "other", so they leave this pair alone.
  const std::string state = scratch / "state";

  FakeService service(pairingWithClaim(approved("home_sec")));
  Finished paired =
      run(kAgent, {"-enroll"},
          agentEnv({.Url = service.url(), .StateDir = state, .Volume = scratch.path}));
  ASSERT_EQ(paired.status, 0) << paired.err;
  keep("-enroll", paired);
  // Without a token in the store, the later searches for it in the output would prove nothing.
  ASSERT_NE(slurp(state + "/credentials.json").find(kToken), std::string::npos);
  service.setHandler(pairingWithClaim(approved("home_sec"), answer(500, "ack failed")));
  keep(
      "-enroll, acknowledgement refused",
      run(kAgent, {"-enroll"},
          agentEnv({.Url = service.url(), .StateDir = scratch / "other", .Volume = scratch.path})));
  service.setHandler(pairingWithClaim(answer(404, "no such enrollment")));
  keep(
      "-enroll, poll refused",
      run(kAgent, {"-enroll"},
          agentEnv({.Url = service.url(), .StateDir = scratch / "other", .Volume = scratch.path})));
  service.setHandler(pairingWithClaim(approved("nothome")));
  keep(
      "-enroll, pair refused",
      run(kAgent, {"-enroll"},
          agentEnv({.Url = service.url(), .StateDir = scratch / "other", .Volume = scratch.path})));

  // Single ticks with the stored pair, good and failing.
  service.setHandler(nullptr);
  keep("-once", run(kAgent, {"-once"},
                    agentEnv({.Url = service.url(), .StateDir = state, .Volume = scratch.path})));
  keep("-dry-run",
       run(kAgent, {"-dry-run"},
           agentEnv({.Url = service.url(), .StateDir = state, .Volume = scratch.path})));
  // Refuses whatever is asked, so the tick takes its failure path with a real token in hand.
  service.setHandler([](const RecordedRequest&) { return answer(401, "refused"); });
  keep("-once, refused",
       run(kAgent, {"-once"},
           agentEnv({.Url = service.url(), .StateDir = state, .Volume = scratch.path})));
  RefusingPort refusing;
  keep("-once, no service",
       run(kAgent, {"-once"},
           agentEnv({.Url = "http://127.0.0.1:" + std::to_string(refusing.port()),
                     .StateDir = state,
                     .Volume = scratch.path})));
  // A failed handshake brings the TLS library's own error text into the output, which is searched
  // like the rest.
  SelfSignedTlsServer untrusted;
  ASSERT_TRUE(untrusted.ready()) << untrusted.problem();
  keep("-once, untrusted",
       run(kAgent, {"-once"},
           agentEnv({.Url = untrusted.url(), .StateDir = state, .Volume = scratch.path})));
  keep("-help", run(kAgent, {"-help"}, {}));
  keep("bad option", run(kAgent, {"-token"}, {}));

  // The running agent, paired from its page, then reporting its state.
  service.setHandler(pairingWithClaim(approved("home_web")));
  {
    WebAgent web(
        agentEnv({.Url = service.url(), .StateDir = scratch / "web", .Volume = scratch.path}));
    ASSERT_TRUE(web.ready);
    HttpReply started = httpCall("POST", web.url("/api/enroll"), R"({"name":"NAS"})");
    EXPECT_EQ(started.status, 202) << started.body;
    outputs.emplace_back("POST /api/enroll", started.body);
    ASSERT_TRUE(eventually(
        [&] {
          HttpReply status = httpCall("GET", web.url("/api/status"));
          // Each poll's body is kept, not just the last, so the answers given while the pairing is
          // under way are searched too.
          outputs.emplace_back("GET /api/status", status.body);
          return status.body.find("\"associated\":true") != std::string::npos;
        },
        20s));
    Finished stopped = web.agent.stop();
    keep("agent", stopped);
  }

  // The secrets did travel: the service got them where they belong.
  bool tokenSent = false, claimSent = false;
  // Replacing the handler does not clear the recorded requests, so this covers the runs from the
  // first enrollment to the web agent.
  for (const RecordedRequest& r : service.requests()) {
    auto authorization = r.header("Authorization").value_or("");
    tokenSent = tokenSent || authorization == "Bearer " + kToken;
    claimSent = claimSent || authorization == "Bearer " + kClaim;
  }
  EXPECT_TRUE(tokenSent);
  EXPECT_TRUE(claimSent);
  for (const auto& [what, text] : outputs) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find(kClaim), std::string::npos) << what << ": " << text;
    // Catches a secret printed in part: "SECRET-7c41" would pass the two searches above and fail
    // here.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << what << ": " << text;
  }
}

// How many lines of the stand-in's output hold `text`.
size_t linesWith(const Devcloud& cloud, const std::string& text) {
  std::string events = cloud.output();
  size_t n = 0;
  for (size_t at = events.find(text); at != std::string::npos; at = events.find(text, at + 1)) ++n;
  return n;
}

// The stand-in service and a state directory in a scratch one, for an agent with no pairing yet.
struct ServiceAndState {
  explicit ServiceAndState(std::vector<std::string> cloudArgs = {"--approve-after", "0"})
      : cloud(std::move(cloudArgs)),
        env(agentEnv({.Url = cloud.url, .StateDir = scratch / "state", .Volume = scratch.path})) {}

  Devcloud cloud;
  ScratchDir scratch;
  Environment env;
  const std::string credentials = scratch / "state/credentials.json";
};

TEST(Security, NoLocalProgramMovesAPairedNasToAnotherAccount) {
  ServiceAndState nas;
  auto& [cloud, scratch, env, credentials] = nas;
  ASSERT_EQ(run(kAgent, {"-enroll", "-name", "NAS"}, env).status, 0);
  const std::string first = slurp(credentials);
  env["KORVANE_HOME_TEST_HEARTBEAT_MS"] = "300";
  WebAgent web(env);
  ASSERT_TRUE(web.ready);
  // The stand-in's "enrollment … for "NAME": code …" lines.
  auto enrollments = [&] { return linesWith(cloud, "\": code "); };
  ASSERT_TRUE(eventually([&] { return web.heartbeat()["state"] == "ok"; }));

  // Any program of the NAS can reach the loopback API: its pairing request changes nothing.
  HttpReply taken = httpCall("POST", web.url("/api/enroll"), R"({"name":"piège"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, "{\"error\":\"Ce NAS est déjà associé.\"}\n");
  EXPECT_EQ(slurp(credentials), first);
  EXPECT_EQ(enrollments(), 1u) << "the service was asked for a pairing\n" << cloud.output();

  // Once the service no longer knows the NAS, the page may pair it again.
  ASSERT_EQ(httpCall("POST", cloud.url + "/dev/revoke").status, 200);
  ASSERT_TRUE(eventually([&] {
    auto now = web.heartbeat();
    return now["state"] == "failing" && now["error"].get<std::string>().starts_with("HTTP 401");
  }));
  HttpReply again = httpCall("POST", web.url("/api/enroll"), R"({"name":"NAS"})");
  EXPECT_EQ(again.status, 202) << again.body;
  ASSERT_TRUE(eventually([&] { return web.heartbeat()["state"] == "ok"; })) << "paired anew";
  const std::string second = slurp(credentials);
  EXPECT_NE(second, first);

  // The command line, which only root or the package's user runs, still replaces a pairing.
  ASSERT_EQ(run(kAgent, {"-enroll", "-name", "NAS"}, env).status, 0);
  EXPECT_NE(slurp(credentials), second);
}

// The pairing a page's request started: its manual code, from the answer.
std::string codeOf(const HttpReply& started) {
  return nlohmann::json::parse(started.body, nullptr, false).value("manual_code", "");
}

TEST(Security, APagePairingApprovedAfterEnrollStoredOtherCredentialsStoresNothing) {
  ServiceAndState nas({"--approve-after", "-1"});
  auto& [cloud, scratch, env, credentials] = nas;
  WebAgent web(env);
  ASSERT_TRUE(web.ready);
  HttpReply started = httpCall("POST", web.url("/api/enroll"), R"({"name":"page"})");
  ASSERT_EQ(started.status, 202) << started.body;

  // Meanwhile the owner pairs from the command line, and that pairing is approved first.
  Child cli = start(kAgent, {"-enroll", "-name", "cli"}, env);
  std::string cliCode;
  ASSERT_TRUE(eventually([&] {
    std::string out = slurp(cli.outPath);
    size_t at = out.find("Code manuel : ");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    cliCode = out.substr(at + 14, out.find('\n', at) - at - 14);
    return true;
  }));
  ASSERT_EQ(httpCall("POST", cloud.url + "/dev/approve?code=" + cliCode).status, 200);
  Finished paired = wait(cli);
  ASSERT_EQ(paired.status, 0) << paired.err;
  const std::string stored = slurp(credentials);

  // The page's pairing, approved later, stores nothing and acknowledges nothing.
  ASSERT_EQ(httpCall("POST", cloud.url + "/dev/approve?code=" + codeOf(started)).status, 200);
  nlohmann::json enrollment;
  EXPECT_TRUE(eventually([&] {
    HttpReply status = httpCall("GET", web.url("/api/status"));
    enrollment = nlohmann::json::parse(status.body, nullptr, false)["enrollment"];
    return enrollment["status"] != "pending";
  })) << enrollment.dump();
  EXPECT_EQ(enrollment, nlohmann::json({{"status", "error"},
                                        {"message", "Ce NAS a été associé autrement entre-temps."},
                                        {"kind", "local"}}));
  EXPECT_EQ(slurp(credentials), stored);
  EXPECT_EQ(linesWith(cloud, " acknowledged"), 1u) << cloud.output();
}

// A state directory for an agent that runs as another user than root: "nobody" when the test is
// root (the agent, started by root, takes the directory's owner), the test's own user otherwise.
std::string foreignState(const ScratchDir& scratch) {
  std::string state = scratch / "state";
  std::filesystem::create_directories(state);
  ::chmod(scratch.path.c_str(), 0755);
  ::chmod(state.c_str(), 0700);
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  }
  return state;
}

TEST(Security, CredentialsThatCannotBeReadKeepThePagesPairingClosed) {
  Devcloud cloud({"--approve-after", "0"});
  ScratchDir scratch;
  const std::string state = foreignState(scratch);
  const std::string credentials = state + "/credentials.json";
  Environment env = agentEnv({.Url = cloud.url, .StateDir = state, .Volume = scratch.path});
  // Paired, then the file made unreadable to the agent's user, as a wrong permission or a
  // damaged disk would: the agent cannot tell that the NAS is paired, and must not re-pair it.
  ASSERT_EQ(run(kAgent, {"-enroll", "-name", "NAS"}, env).status, 0);
  const std::string paired = slurp(credentials);
  ASSERT_EQ(::chmod(credentials.c_str(), 0), 0);
  {
    WebAgent web(env);
    ASSERT_TRUE(web.ready);
    HttpReply refused = httpCall("POST", web.url("/api/enroll"), R"({"name":"x"})");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "{\"error\":\"Ce NAS est déjà associé.\"}\n");
  }
  ::chmod(credentials.c_str(), 0600);
  EXPECT_EQ(slurp(credentials), paired);
  // A directory in the file's place.
  std::filesystem::rename(credentials, scratch / "kept.json");
  std::filesystem::create_directory(credentials);
  {
    WebAgent web(env);
    ASSERT_TRUE(web.ready);
    EXPECT_EQ(httpCall("POST", web.url("/api/enroll"), R"({"name":"x"})").status, 409);
  }
  EXPECT_TRUE(std::filesystem::is_directory(credentials));
  EXPECT_EQ(linesWith(cloud, "\": code "), 1u) << "the service was asked for a pairing\n"
                                               << cloud.output();
}

TEST(Security, ARefusalOfTheCredentialsThatStoodBeforeARePairOpensNothing) {
  ServiceAndState nas;
  auto& [cloud, scratch, env, credentials] = nas;
  ASSERT_EQ(run(kAgent, {"-enroll", "-name", "NAS"}, env).status, 0);
  ASSERT_EQ(httpCall("POST", cloud.url + "/dev/revoke").status, 200);
  // The agent's first tick is refused; the next comes after the retry interval, 30 s.
  WebAgent web(env);
  ASSERT_TRUE(web.ready);
  ASSERT_TRUE(eventually([&] { return web.heartbeat()["state"] == "failing"; }));
  ASSERT_TRUE(web.heartbeat()["error"].get<std::string>().starts_with("HTTP 401"));

  // The owner pairs anew from the command line before that next tick.
  ASSERT_EQ(run(kAgent, {"-enroll", "-name", "NAS"}, env).status, 0);
  const std::string repaired = slurp(credentials);
  HttpReply refused = httpCall("POST", web.url("/api/enroll"), R"({"name":"piège"})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_TRUE(web.heartbeat()["error"].get<std::string>().starts_with("HTTP 401"))
      << "the refusal no longer stood: the test proves nothing";
  EXPECT_EQ(slurp(credentials), repaired);
  EXPECT_EQ(linesWith(cloud, "\": code "), 2u) << cloud.output();
}

// The mode of a path's file or directory, permission bits only.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  // 07777 equals none of the expected modes, so a missing path fails the comparison instead of
  // passing unnoticed.
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

TEST(Security, StoredFilesAndCreatedDirectoriesArePrivateWhateverTheUmask) {
  FakeService service(pairingWithClaim(approved("home_umask")));
  // Under umask 0 nothing is masked off, so 0700 and 0600 can only come from the modes the agent
  // sets. Under 0077 a careless 0777 would end up as 0700 too, so that mask alone would show
  // little.
  for (mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    ScratchDir scratch;
    // Set after the scratch directory is made, and inherited by the agents started below.
    ScopedUmask umask(mask);
    // Each path's missing directories are all the agent's to create.
    Finished enrolled =
        run(kAgent, {"-enroll"},
            agentEnv(
                {.Url = service.url(), .StateDir = scratch / "e/a/state", .Volume = scratch.path}));
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    Finished dry =
        run(kAgent, {"-dry-run"},
            agentEnv(
                {.Url = service.url(), .StateDir = scratch / "s/a/state", .Volume = scratch.path}));
    ASSERT_EQ(dry.status, 0) << dry.err;
    {
      WebAgent web(agentEnv(
          {.Url = service.url(), .StateDir = scratch / "w/a/state", .Volume = scratch.path}));
      ASSERT_TRUE(web.ready);
      EXPECT_EQ(httpCall("POST", web.url("/api/enroll"), "{}").status, 202);
      // The 202 comes before the pairing is finished, so the file is awaited while the agent still
      // runs.
      EXPECT_TRUE(eventually(
          [&] { return std::filesystem::exists(scratch / "w/a/state/credentials.json"); }, 20s));
    }
    // Three ways to create the state directory: "e" by enrolling, "s" by a dry run, "w" by the
    // running agent. The empty suffix checks the topmost directory created, for instance "e"
    // itself.
    for (const char* top : {"e", "s", "w"}) {
      for (const char* dir : {"", "/a", "/a/state"}) {
        std::string path = scratch / (std::string(top) + dir);
        EXPECT_EQ(modeOf(path), 0700u) << path;
      }
    }
    EXPECT_EQ(modeOf(scratch / "e/a/state/credentials.json"), 0600u);
    EXPECT_EQ(modeOf(scratch / "w/a/state/credentials.json"), 0600u);
    EXPECT_EQ(modeOf(scratch / "s/a/state/sequence"), 0600u);
  }
}

TEST(Security, EveryOutgoingCallVerifiesTheServersCertificate) {
  ScratchDir scratch;
  SelfSignedTlsServer untrusted;
  ASSERT_TRUE(untrusted.ready()) << untrusted.problem();
  const std::string refusal = "SSL certificate problem: self-signed certificate";
  // Waits until the server has seen `count` refused handshakes in all, and no more.
  auto refusedReach = [&](int count) {
    // The wait ends as soon as the count is reached. The pause after it gives a surplus handshake
    // time to show, and the equality then rejects it.
    bool reached = eventually([&] { return untrusted.refusedHandshakes() >= count; }, 5s);
    std::this_thread::sleep_for(100ms);
    return reached && untrusted.refusedHandshakes() == count;
  };
  const std::string state = scratch / "state";

  // A tick: the latency probe and the heartbeat, both refused.
  Environment paired =
      agentEnv({.Url = untrusted.url(), .StateDir = state, .Volume = scratch.path});
  // The pair comes from the environment here, so the tick needs no enrollment and has nothing to
  // read from `state`.
  paired["KORVANE_HOME_PUBLIC_ID"] = "home_tls";
  paired["KORVANE_HOME_TOKEN"] = kToken;
  Finished once = run(kAgent, {"-once"}, paired);
  // Two calls were refused, yet the error appears once.
  EXPECT_EQ(once.err, refusal + "\n");
  EXPECT_TRUE(refusedReach(2));

  // A pairing's request, its status poll and its acknowledgement, each sent on to the untrusted
  // server by a redirect.
  Finished created =
      run(kAgent, {"-enroll"},
          agentEnv({.Url = untrusted.url(), .StateDir = state, .Volume = scratch.path}));
  EXPECT_EQ(created.err, refusal + "\n");
  // The count runs on through the whole test: 2 from the tick and 1 for the creation request.
  EXPECT_TRUE(refusedReach(3));
  // The creation is now answered over plain http, so the enrollment gets as far as its poll before
  // it meets the untrusted server.
  FakeService service(pairingWithClaim(redirectTo(untrusted.url() + "/poll")));
  Finished polled =
      run(kAgent, {"-enroll"},
          agentEnv({.Url = service.url(), .StateDir = state, .Volume = scratch.path}));
  EXPECT_EQ(polled.err, refusal + "\n");
  EXPECT_TRUE(refusedReach(4));
  service.setHandler(
      pairingWithClaim(approved("home_tls"), redirectTo(untrusted.url() + "/acknowledge")));
  Finished acknowledged =
      run(kAgent, {"-enroll"},
          agentEnv({.Url = service.url(), .StateDir = state, .Volume = scratch.path}));
  EXPECT_EQ(acknowledged.status, 0) << "an acknowledgement's outcome does not matter";
  EXPECT_TRUE(refusedReach(5));

  // The running agent's release check and a pairing from its page, which the service's refusal
  // of the agent's credentials allows.
  Environment web =
      agentEnv({.Url = service.url(), .StateDir = scratch / "web", .Volume = scratch.path});
  web["KORVANE_HOME_PUBLIC_ID"] = "home_tls";
  web["KORVANE_HOME_TOKEN"] = kToken;
  web["KORVANE_HOME_DSM_RELEASE_URL"] = untrusted.url() + "/korvane-home-dsm-release.json";
  // The handler refers to `untrusted`, which is declared before `service` and so outlives it.
  service.setHandler([&](const RecordedRequest& r) {
    if (r.target == kEnrollments) return redirectTo(untrusted.url() + kEnrollments);
    return r.target.ends_with("/heartbeats") ? answer(401, "refused") : answer(200, "{}");
  });
  WebAgent agent(web);
  ASSERT_TRUE(agent.ready);
  EXPECT_TRUE(refusedReach(6)) << "the status answer checked the release once";
  HttpReply status;
  ASSERT_TRUE(eventually([&] {
    status = httpCall("GET", agent.url("/api/status"));
    return status.body.find("\"error\":\"HTTP 401: refused\"") != std::string::npos;
  })) << status.body;
  EXPECT_NE(status.body.find("\"update_available\":false"), std::string::npos) << status.body;
  HttpReply started = httpCall("POST", agent.url("/api/enroll"), "{}");
  // The creation request is sent before the page gets its answer, so its failure comes back as 502
  // and not as a 202 with a later error.
  EXPECT_EQ(started.status, 502);
  EXPECT_NE(started.body.find(refusal), std::string::npos) << started.body;
  // 6 + 1 for the enrollment: the status polls in between did not repeat the failed release check.
  EXPECT_TRUE(refusedReach(7));
}

}  // namespace
}  // namespace korvane
