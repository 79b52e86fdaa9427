// The real agent's web interface on its fixed port 127.0.0.1:18791, against the real stand-in
// service: a pairing started over HTTP wakes the waiting heartbeat loop, and a taken port costs
// one line on standard error but not the heartbeats. These tests need the port to themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The path is fixed when the tests are compiled: unlike agentUnderTest(), it does not look at
// KORVANE_AGENT_UNDER_TEST, so setting that variable does not change which executable runs here.
const std::string kAgent = KORVANE_AGENT_PATH;
// The port is written out again in TakenPort and in env(); all of them must stay equal.
const std::string kWeb = "http://127.0.0.1:18791";
const std::string kJson = "application/json; charset=utf-8";
const std::string kUnpaired = "agent non associé; lancez korvane-home-agent --enroll";

// A final line break adds no empty element: "a\nb\n" gives {"a", "b"}, so back() is the last line
// printed. Empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) found.push_back(line);
  return found;
}

long long millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Holds 127.0.0.1:18791 while it lives: bound and listening, never accepting.
struct TakenPort {
  // `taken` is computed from `fd`, which works because `fd` is declared first and members are
  // initialised in declaration order. The backlog of 1 is what makes the socket listen rather than
  // only be bound.
  TakenPort() : fd(bindLoopback(18791, 1)), taken(fd >= 0) {}
  ~TakenPort() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  bool taken = false;
};

struct WebAgentPort : testing::Test {
  // `Paired` stays false, so the agent starts without credentials in its environment. Without
  // `WebPort`, start() would pass 0 and the agent would not be on the port that kWeb names.
  Environment env(const Devcloud& cloud) {
    return agentEnv(
        {.Url = cloud.url,
         .StateDir = scratch / "state",
         .Volume = scratch.path,
         .WebPort = 18791,  // the real port, not a free one
         .More = {{"KORVANE_HOME_DSM_RELEASE_URL", cloud.url + "/korvane-home-dsm-release.json"}}});
  }
  // The fixture outlives the locals of a test body, so a RunningChild there has been ended before
  // its state directory is removed.
  ScratchDir scratch;
};

TEST_F(WebAgentPort, AWebPairingWakesTheLoopWaitingItsRetryInterval) {
  {
    // The inner scope closes the probe's socket before the agent starts; held any longer, it would
    // keep the port from the agent.
    TakenPort probe;
    ASSERT_TRUE(probe.taken) << "127.0.0.1:18791 is in use by another program";
  }
  Devcloud cloud({"--approve-after", "-1"});
  ASSERT_FALSE(cloud.url.empty()) << cloud.output();
  Environment e = env(cloud);
  // 300 s is far beyond every wait below (10 s at most), so a heartbeat seen in this test cannot
  // come from the retry interval running out.
  e["KORVANE_HOME_RETRY_SECONDS"] = "300";
  RunningChild agent(kAgent, e);

  // The first tick failed: the loop now waits 300 s.
  ASSERT_TRUE(eventually([&] { return agent.err() == kUnpaired + "\n"; })) << agent.err();
  HttpReply status;
  // The server may not be listening yet; a failed call gives status 0, so polling goes on. The
  // last reply stays in `status` for the checks that follow.
  ASSERT_TRUE(eventually([&] {
    return (status = httpCall("GET", kWeb + "/api/status")).status == 200;
  })) << agent.err();
  EXPECT_EQ(status.contentType, kJson);
  EXPECT_EQ(maskUtcTimes(status.body),
            R"({"associated":false,"enrollment":{"status":"idle"},)"
            R"("heartbeat":{"state":"failing","failing_since":"<time>","error":")" +
                kUnpaired + R"(","kind":"local"},"release":{"current_version":")" + kOurs +
                R"(","update_available":false},"version":")" + kOurs + "\"}\n");

  HttpReply started = httpCall("POST", kWeb + "/api/enroll", R"({"name":"NAS du salon"})");
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.contentType, kJson);
  std::smatch code;
  // The whole body must match, final line break included. `code` points into `started.body`, which
  // must therefore stay alive and unchanged while code[1] is used.
  ASSERT_TRUE(std::regex_match(
      started.body, code,
      std::regex(
          R"re(\{"status":"pending","manual_code":"([A-Z0-9-]+)","expires_at":"[^"]+"\}\n)re")))
      << started.body;
  EXPECT_NE(cloud.output().find("\"NAS du salon\""), std::string::npos) << cloud.output();
  EXPECT_TRUE(httpCall("GET", kWeb + "/api/status")
                  .body.starts_with(R"({"associated":false,"enrollment":{"status":"pending",)"
                                    R"("manual_code":")" +
                                    code[1].str() + "\""));

  ASSERT_EQ(httpCall("POST", cloud.url + "/dev/approve?code=" + code[1].str()).status, 200);
  const std::string file = scratch / "state/credentials.json";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); })) << agent.err();
  // The clock starts when polling first sees the file, up to about 10 ms after it appears. The
  // wait of 5 s is longer than the 1000 ms allowed, so a late heartbeat is reported with its own
  // message.
  Clock::time_point stored = Clock::now();
  ASSERT_TRUE(
      eventually([&] { return cloud.output().find("heartbeat home_") != std::string::npos; }, 5s))
      << cloud.output();
  EXPECT_LT(millis(Clock::now() - stored), 1000)
      << "the heartbeat must follow the stored credentials at once, not after the retry interval";

  // The page then shows the pairing approved and the release that the manifest offers.
  nlohmann::json manifest =
      nlohmann::json::parse(httpCall("GET", cloud.url + "/korvane-home-dsm-release.json").body);
  const std::string after =
      R"({"associated":true,"enrollment":{"status":"approved","message":"Équipement associé."},)"
      R"("heartbeat":{"state":"ok","last_success_at":"<time>"},"release":{"current_version":")" +
      kOurs + R"(","latest_version":")" + kOurs + R"(","package_version":")" + kOurs +
      R"(-1","update_available":false,"download_url":")" +
      manifest["download_url"].get<std::string>() + R"(","sha256":")" +
      manifest["sha256"].get<std::string>() + R"("},"version":")" + kOurs + R"("})" + "\n";
  // The heartbeat's result and the release may reach the page at different moments, so the entire
  // body is polled until it equals `after`.
  ASSERT_TRUE(eventually([&] {
    return maskUtcTimes((status = httpCall("GET", kWeb + "/api/status")).body) == after;
  })) << status.body;

  Finished done = agent.stop();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.err, kUnpaired + "\n") << "nothing else is printed";
  EXPECT_EQ(done.out, "");
}

TEST_F(WebAgentPort, ATakenPortCostsOneLineAndTheHeartbeatLoopRunsOn) {
  // Declared before the agent, so the port stays held until the agent has ended.
  TakenPort taken;
  ASSERT_TRUE(taken.taken) << "127.0.0.1:18791 is in use already";
  Devcloud cloud({});
  Environment e = env(cloud);
  e["KORVANE_HOME_RETRY_SECONDS"] = "5";
  e["KORVANE_HOME_TEST_LOG_REPEAT_MS"] = "1";  // every failed tick prints its line
  RunningChild agent(kAgent, e);

  // Two failed ticks, 5 s apart: the loop went on after the server gave up.
  auto unpairedLines = [&] {
    size_t count = 0;
    // The comparison adds 1 for an equal line and 0 otherwise; the server's own line is not
    // counted.
    for (const std::string& line : lines(agent.err())) count += line == kUnpaired;
    return count;
  };
  EXPECT_TRUE(eventually([&] { return unpairedLines() >= 2; }, 15s)) << agent.err();
  Finished done = agent.stop();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "");

  // One line from the server, before the last tick's.
  std::vector<std::string> printed = lines(done.err);
  std::vector<size_t> others;
  // With U for kUnpaired, {U, "interface DSM: x", U} gives others = {1}.
  for (size_t i = 0; i < printed.size(); ++i) {
    if (printed[i] != kUnpaired) others.push_back(i);
  }
  // This must be an ASSERT: others[0] is read next, and one entry also proves that `printed` is
  // not empty for back().
  ASSERT_EQ(others.size(), 1u) << done.err;
  const std::string& line = printed[others[0]];
  EXPECT_TRUE(line.starts_with("interface DSM: ")) << line;
  EXPECT_GT(line.size(), std::string("interface DSM: ").size()) << "the error's text";
  EXPECT_EQ(printed.back(), kUnpaired) << done.err;
}

}  // namespace
}  // namespace korvane
