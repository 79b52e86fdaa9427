// The real agent over TLS, against a stand-in behind a front whose certificate comes from a test's
// own authority: the agent verifies against the trust store on disk as it is at each new
// connection, though it parses the store only when its file has changed, and asks the same of
// every server whatever the system's OpenSSL configuration says. ctest runs these tests against
// the static build too, the TLS of the package's executable.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

const std::string kAgent = agentUnderTest();
const std::string kHeartbeatPath = "/api/korvane-home/v1/devices/home_abc/heartbeats";
const std::string kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

struct AgentTls : testing::Test {
  void SetUp() override {
    if (::access(kAgent.c_str(), X_OK) != 0) {
      GTEST_SKIP() << kAgent << " is missing: build it first (scripts/test does)";
    }
    for (const TlsFront* front : {&front, &other, &misnamed}) {
      ASSERT_TRUE(front->ready()) << front->problem();
    }
  }
  // A paired agent whose trust store is `bundle`, ticking every 100 ms and printing every failed
  // tick (the log's hourly repeat cut to 1 ms), so that failed ticks can be counted by their lines.
  Environment env(const std::string& url) {
    return agentEnv({.Url = url,
                     .StateDir = scratch / "state",
                     .Volume = scratch.path,
                     .Paired = true,
                     .More = {{"KORVANE_HOME_TEST_TRUST_BUNDLE", bundle},
                              {"KORVANE_HOME_TEST_HEARTBEAT_MS", "100"},
                              {"KORVANE_HOME_TEST_LOG_REPEAT_MS", "1"}}});
  }
  // Puts a new bundle in place as a whole, as DSM does when it updates its certificates.
  void installBundle(const std::string& content) {
    writeText(bundle + ".new", content);
    ASSERT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
  }
  size_t heartbeats() const {
    auto requests = service.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const RecordedRequest& r) { return r.target == kHeartbeatPath; });
  }
  // The connections the heartbeats came on; the front opens one to the service for each of the
  // agent's.
  std::set<int> heartbeatConnections() const {
    std::set<int> seen;
    for (const RecordedRequest& r : service.requests()) {
      if (r.target == kHeartbeatPath) seen.insert(r.connection);
    }
    return seen;
  }

  ScratchDir scratch;
  std::string bundle = scratch / "bundle.pem";
  // Every answer ends its connection, so every request is a new TLS connection, verified anew.
  FakeService service{[](const RecordedRequest& r) {
    return ScriptedResponse{.status = r.target == kHeartbeatPath ? 202 : 200,
                            .headers = {"Connection: close"}};
  }};
  TlsFront front{service.port()};
  TlsFront other{service.port()};                                         // another authority
  TlsFront misnamed{service.port(), {.AltName = "DNS:service.invalid"}};  // not 127.0.0.1's
  // The system's 140-odd authorities with the front's: the bundle an agent in service parses.
  std::string trusting = slurp(kSystemBundle) + slurp(front.caFile()) + slurp(misnamed.caFile());
};

TEST_F(AgentTls, OnlyAServerOfATrustedAuthorityUnderItsOwnNameGetsTheHeartbeat) {
  installBundle(trusting);
  const struct {
    std::string url;
    int status;
    std::string error;  // a part of the one line written
  } cases[] = {
      {front.url(), 0, ""},
      {other.url(), 1, "unable to get local issuer certificate"},
      {misnamed.url(), 1, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    size_t before = heartbeats();
    Finished done = run(kAgent, {"-once"}, env(c.url));
    EXPECT_EQ(done.status, c.status) << c.url << ": " << done.err;
    EXPECT_EQ(lines(done.err), c.error.empty() ? 0u : 1u) << c.url << ": " << done.err;
    EXPECT_NE(done.err.find(c.error), std::string::npos) << c.url << ": " << done.err;
    EXPECT_EQ(heartbeats(), before + (c.status == 0 ? 1 : 0)) << c.url;
  }
}

TEST_F(AgentTls, ATickVerifiesAgainstTheStoreOnDiskAsItIsThen) {
  installBundle(trusting);
  RunningChild agent(kAgent, env(front.url()));
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 3; })) << agent.err();
  EXPECT_EQ(agent.err(), "");

  // Without the front's authority, the next tick fails, and so does every one after it.
  installBundle(slurp(kSystemBundle));
  ASSERT_TRUE(eventually([&] { return lines(agent.err()) >= 1; }));
  size_t sent = heartbeats();
  ASSERT_TRUE(eventually([&] { return lines(agent.err()) >= 3; })) << agent.err();
  EXPECT_EQ(heartbeats(), sent);
  EXPECT_NE(agent.err().find("unable to get local issuer certificate"), std::string::npos)
      << agent.err();

  // With it back, ticks get through again.
  installBundle(trusting);
  EXPECT_TRUE(eventually([&] { return heartbeats() >= sent + 2; })) << agent.err();
}

// A connection the service keeps alive from one tick to the next was verified against the store
// of its handshake: once the store has been read again, it is not used again, so a store replaced
// without the service's authority fails the very next tick.
TEST_F(AgentTls, AKeptConnectionIsDroppedOnceTheStoreIsReadAgain) {
  service.setHandler([](const RecordedRequest& r) {
    return ScriptedResponse{.status = r.target == kHeartbeatPath ? 202 : 200};
  });
  installBundle(trusting);
  RunningChild agent(kAgent, env(front.url()));
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 3; })) << agent.err();
  ASSERT_EQ(heartbeatConnections().size(), 1u) << "the service's connection was not kept";

  // The same authorities written anew: the next heartbeat comes on a connection of its own.
  installBundle(trusting);
  size_t sent = heartbeats();
  ASSERT_TRUE(eventually([&] { return heartbeats() >= sent + 2; })) << agent.err();
  EXPECT_EQ(heartbeatConnections().size(), 2u);

  // Without the front's authority, the next tick fails, and so does every one after it.
  installBundle(slurp(kSystemBundle));
  ASSERT_TRUE(eventually([&] { return lines(agent.err()) >= 1; })) << agent.err();
  sent = heartbeats();
  ASSERT_TRUE(eventually([&] { return lines(agent.err()) >= 3; })) << agent.err();
  EXPECT_EQ(heartbeats(), sent);
  EXPECT_NE(agent.err().find("unable to get local issuer certificate"), std::string::npos)
      << agent.err();
}

// TLS 1.2 or 1.3, and no SHA-1 signature or RSA key under 2048 bits in the chain, whatever the
// server offers.
TEST_F(AgentTls, OnlyCurrentProtocolsAndStrongCertificatesGetTheHeartbeat) {
  const struct {
    std::string what;
    TlsFrontSetup setup;
    std::string error;  // a part of the one line written; none: the heartbeat is sent
  } cases[] = {
      {"TLS 1.3 alone", {.MinVersion = "TLS1.3"}, ""},
      {"TLS 1.2 at most", {.MaxVersion = "TLS1.2"}, ""},
      {"a 2048-bit RSA key", {.Key = "rsa:2048"}, ""},
      {"TLS 1.1 at most", {.MaxVersion = "TLS1.1", .Weak = true}, "alert protocol version"},
      {"TLS 1.0 alone", {.MaxVersion = "TLS1", .Weak = true}, "alert protocol version"},
      {"a SHA-1 signature",
       {.Digest = "sha1", .Weak = true},
       "CA signature digest algorithm too weak"},
      {"a 1024-bit RSA key", {.Key = "rsa:1024", .Weak = true}, "EE certificate key too weak"},
  };
  for (const auto& c : cases) {
    TlsFront server{service.port(), c.setup};
    ASSERT_TRUE(server.ready()) << c.what << ": " << server.problem();
    installBundle(slurp(kSystemBundle) + slurp(server.caFile()));
    size_t before = heartbeats();
    Finished done = run(kAgent, {"-once"}, env(server.url()));
    EXPECT_EQ(done.status, c.error.empty() ? 0 : 1) << c.what << ": " << done.err;
    EXPECT_EQ(lines(done.err), c.error.empty() ? 0u : 1u) << c.what << ": " << done.err;
    EXPECT_NE(done.err.find(c.error), std::string::npos) << c.what << ": " << done.err;
    EXPECT_EQ(heartbeats(), before + (c.error.empty() ? 1 : 0)) << c.what;
  }
}

// The machine's OpenSSL files are not the program's: a configuration, provider modules or engines
// named in the environment are never opened.
TEST_F(AgentTls, NoOpenSslFileOfTheMachineIsRead) {
  ScratchDir openssl;
  writeText(openssl / "openssl.cnf",
            "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = s\n"
            "[s]\nMinProtocol = TLSv1\n");
  installBundle(trusting);
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, openssl.path.c_str(), IN_OPEN | IN_ACCESS), 0);
  Environment vars = env(front.url());
  vars.insert({{"OPENSSL_CONF", openssl / "openssl.cnf"},
               {"OPENSSL_MODULES", openssl.path},
               {"OPENSSL_ENGINES", openssl.path}});
  Finished done = run(kAgent, {"-once"}, vars);
  EXPECT_EQ(done.status, 0) << done.err;
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0)
      << "the agent opened a file of " << openssl.path;
  // The watch itself sees an opening.
  slurp(openssl / "openssl.cnf");
  EXPECT_GT(::read(watch, events, sizeof events), 0);
  ::close(watch);
}

TEST_F(AgentTls, AStoreMissingAtTheFirstTickIsFoundAtTheNext) {
  RunningChild agent(kAgent, env(front.url()));
  ASSERT_TRUE(eventually([&] { return lines(agent.err()) >= 2; })) << agent.err();
  std::string err = agent.err();
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), "no certificate bundle: " + bundle + "\n");
  EXPECT_EQ(heartbeats(), 0u);

  installBundle(slurp(front.caFile()));
  EXPECT_TRUE(eventually([&] { return heartbeats() >= 2; })) << agent.err();
}

}  // namespace
}  // namespace korvane
