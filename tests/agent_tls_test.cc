// The real agent over TLS, against a stand-in behind a front whose certificate comes from a test's
// own authority: the agent verifies against the trust store on disk as it is at each new
// connection, though it parses the store only when its file has changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

const std::string kAgent = KORVANE_AGENT_PATH;
const std::string kHeartbeatPath = "/api/korvane-home/v1/devices/home_abc/heartbeats";
const std::string kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

struct AgentTls : testing::Test {
  void SetUp() override {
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

  ScratchDir scratch;
  std::string bundle = scratch / "bundle.pem";
  // Every answer ends its connection, so every request is a new TLS connection, verified anew.
  FakeService service{[](const RecordedRequest& r) {
    return ScriptedResponse{.status = r.target == kHeartbeatPath ? 202 : 200,
                            .headers = {"Connection: close"}};
  }};
  TlsFront front{service.port()};
  TlsFront other{service.port()};                            // another authority
  TlsFront misnamed{service.port(), "DNS:service.invalid"};  // not 127.0.0.1's certificate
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
