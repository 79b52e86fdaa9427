// Who the agent serves on its loopback port, run as a NAS runs it: an agent of the package's user
// (daemon), asked by programs of root, of that user and of another user (nobody), with the
// kernel's socket diagnostics and with a kernel that answers them "no such handler" (ENOENT) or
// EPROTONOSUPPORT; and the port held by another user's program when the agent starts.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
const std::string kRefusal = "{\"error\":\"Accès réservé au paquet Korvane Home.\"}\n";

// One raw answer cut in its head and body; a status of 0 when none came.
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

RawAnswer parse(const std::string& bytes) {
  RawAnswer answer;
  size_t end = bytes.find("\r\n\r\n");
  if (!bytes.starts_with("HTTP/1.1 ") || end == std::string::npos) return answer;
  answer.status = std::stoi(bytes.substr(9, 3));
  answer.head = bytes.substr(0, end + 2);
  answer.body = bytes.substr(end + 4);
  return answer;
}

std::string request(const std::string& method, const std::string& target, uint16_t port,
                    const std::string& body = "") {
  std::string bytes = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
  if (!body.empty()) {
    bytes +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return bytes + "\r\n" + body;
}

// The agent of the package's user on a free port, its kernel lookups answered as `sockDiag`
// says ("" for the kernel's own answers).
struct DoorTest : testing::TestWithParam<const char*> {
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs of other users";
    ASSERT_TRUE(user.ready) << "the package's user (daemon) could not be set up";
  }

  void startAgent(uint16_t at, const std::string& sockDiag = "") {
    port = at;
    Environment more{
        {"KORVANE_HOME_DSM_RELEASE_URL", cloud.url + "/korvane-home-dsm-release.json"}};
    if (!sockDiag.empty()) more["KORVANE_HOME_TEST_SOCK_DIAG_ERRNO"] = sockDiag;
    agent.emplace(user.executable, agentEnv({.Url = cloud.url,
                                             .StateDir = user.stateDir,
                                             .Volume = scratch.path,
                                             .WebPort = port,
                                             .More = more}));
  }

  RawAnswer as(uid_t uid, const std::string& method, const std::string& target,
               const std::string& body = "") {
    return parse(exchangeAs(uid, port, request(method, target, port, body)));
  }

  ScratchDir scratch;
  PackageUser user{scratch, KORVANE_AGENT_PATH};
  Devcloud cloud{{"--approve-after", "-1"}};
  uint16_t port = 0;
  std::optional<RunningChild> agent;
};

TEST_P(DoorTest, OnlyRootAndThePackagesUserAreServedAndNobodyCanNeitherReadNorPair) {
  startAgent(freePort(), GetParam());
  ASSERT_TRUE(eventually([&] { return as(0, "GET", "/api/status").status == 200; }))
      << agent->err();

  // Another user's program: refused before its request is read, whatever it asks.
  RawAnswer start = as(kNobody, "POST", "/api/enroll", R"({"name":"pris"})");
  EXPECT_EQ(start.status, 403) << start.head;
  EXPECT_NE(start.head.find("\r\nContent-Type: application/json; charset=utf-8\r\n"),
            std::string::npos)
      << start.head;
  EXPECT_NE(start.head.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos);
  EXPECT_EQ(start.body, kRefusal);
  RawAnswer idle = as(0, "GET", "/api/status");
  ASSERT_EQ(idle.status, 200);
  EXPECT_EQ(nlohmann::json::parse(idle.body)["enrollment"], nlohmann::json({{"status", "idle"}}))
      << "nobody started a pairing";

  // The owner starts one: its code is for the owner's programs alone.
  RawAnswer started = as(user.uid, "POST", "/api/enroll", R"({"name":"NAS"})");
  ASSERT_EQ(started.status, 202) << started.body;
  std::string code = nlohmann::json::parse(started.body).value("manual_code", "");
  ASSERT_FALSE(code.empty()) << started.body;
  for (const char* target : {"/api/status", "/", "/api/heartbeat"}) {
    RawAnswer read = as(kNobody, "GET", target);
    EXPECT_EQ(read.status, 403) << target;
    EXPECT_EQ(read.body, kRefusal) << target;
  }
  RawAnswer owners = as(user.uid, "GET", "/api/status");
  EXPECT_EQ(owners.status, 200);
  EXPECT_NE(owners.body.find(code), std::string::npos) << owners.body;
  EXPECT_EQ(as(0, "GET", "/api/status").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Kernel, DoorTest, testing::Values("", "2", "93"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string value = info.param;
                           return value.empty()  ? std::string("SocketDiagnostics")
                                  : value == "2" ? std::string("NoSuchHandler")
                                                 : std::string("ProtocolNotSupported");
                         });

using PortTest = DoorTest;

TEST_F(PortTest, APortHeldByAnotherUserAtStartIsTakenBackWithinTenSecondsOfItsRelease) {
  const uint16_t at = freePort();
  int previous = ::setfsuid(kNobody);
  int squatter = bindLoopback(at, 4);
  ::setfsuid(static_cast<uid_t>(previous));
  ASSERT_GE(squatter, 0);
  startAgent(at);
  const std::string line =
      "interface DSM: listen tcp 127.0.0.1:" + std::to_string(at) + ": Address already in use";
  ASSERT_TRUE(eventually([&] { return agent->err().find(line) != std::string::npos; }))
      << agent->err();
  // Held past the agent's next try.
  std::this_thread::sleep_for(11s);
  ::close(squatter);
  auto released = std::chrono::steady_clock::now();
  bool served = eventually([&] { return as(0, "GET", "/api/status").status == 200; }, 11s);
  auto waited = std::chrono::steady_clock::now() - released;
  ASSERT_TRUE(served) << agent->err();
  EXPECT_LE(waited, 10s + 500ms);
  EXPECT_EQ(as(kNobody, "GET", "/api/status").status, 403);
  Finished done = agent->stop();
  size_t lines = 0;
  for (size_t at = done.err.find("interface DSM: "); at != std::string::npos;
       at = done.err.find("interface DSM: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << done.err;
}

}  // namespace
}  // namespace korvane
