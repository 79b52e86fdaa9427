// The real agent against the local stand-in service: pairing with -enroll, then heartbeats.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/files.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

const std::string kAgent = KORVANE_AGENT_PATH;

struct AgentService : testing::Test {
  Environment env(const std::string& url) {
    // The slash at the end checks that the agent also accepts a service address written that way.
    return agentEnv({.Url = url + "/", .StateDir = scratch / "state", .Volume = scratch.path});
  }
  ScratchDir scratch;
};

TEST_F(AgentService, PairsWithEnrollThenSendsHeartbeatsWithTheServiceLatency) {
  Devcloud cloud({"--approve-after", "0"});
  ASSERT_FALSE(cloud.url.empty()) << cloud.output();
  Finished paired = run(kAgent, {"-enroll", "-name", "NAS du salon"}, env(cloud.url));
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.err, "");
  // Only the two ends are compared, since the code and the expiry between them come from the
  // service.
  EXPECT_TRUE(
      paired.out.starts_with("Associez cet équipement dans Lumavertine Korvane.\n"
                             "Code manuel : "))
      << paired.out;
  EXPECT_TRUE(
      paired.out.ends_with("\nDans l’app : Korvane Home > Ajouter > Saisir le code.\n"
                           "Équipement associé.\n"))
      << paired.out;

  std::string path = scratch / "state/credentials.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permissions: the owner alone may read or write the
  // file that holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = nlohmann::json::parse(*readFile(path));
  std::string publicId = stored["public_id"], token = stored["token"];
  EXPECT_TRUE(publicId.starts_with("home_"));
  EXPECT_EQ(paired.out.find(token), std::string::npos) << "the token must never be printed";

  Finished once = run(kAgent, {"-once"}, env(cloud.url));
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(once.err + once.out, "");
  // The stand-in logs the first 9 bytes of the public id.
  std::string marker = "heartbeat " + publicId.substr(0, 9);
  // The log may show the heartbeat a little after the agent has ended, so it is polled.
  ASSERT_TRUE(eventually([&] { return cloud.output().find(marker) != std::string::npos; }))
      << cloud.output();
  std::string log = cloud.output();
  std::string line = log.substr(log.find(marker));
  line = line.substr(0, line.find('\n'));
  // The first tick on a new state directory has sequence number 0; pairing takes none.
  EXPECT_NE(line.find("#0"), std::string::npos) << line;
  EXPECT_EQ(line.find("latency=-"), std::string::npos)
      << "the health probe must have run: " << line;
  EXPECT_EQ(log.find(token), std::string::npos) << "the stand-in must not print tokens either";
}

TEST_F(AgentService, OnceBeforePairingReportsTheMissingCredentials) {
  // The service is up, so the failure comes from the missing credentials and not from the
  // connection.
  Devcloud cloud({});
  ASSERT_FALSE(cloud.url.empty()) << cloud.output();
  Finished once = run(kAgent, {"-once"}, env(cloud.url));
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.err, "agent non associé; lancez korvane-home-agent --enroll\n");
  EXPECT_EQ(once.out, "");
}

TEST_F(AgentService, EnrollmentIgnoresTheIntervalSettings) {
  Devcloud cloud({"--approve-after", "0"});
  ASSERT_FALSE(cloud.url.empty()) << cloud.output();
  Environment e = env(cloud.url);
  // A tick would refuse both values, "abc" as no number and 1 as below the minimum of 5.
  e["KORVANE_HOME_HEARTBEAT_SECONDS"] = "abc";
  e["KORVANE_HOME_RETRY_SECONDS"] = "1";
  Finished paired = run(kAgent, {"--enroll"}, e);
  EXPECT_EQ(paired.status, 0) << paired.err;
}

}  // namespace
}  // namespace korvane
