// The real executable run by root (as the owner does with sudo) on a state directory that belongs
// to the package's user: it acts as that user, and links planted in the directory lead nowhere.
// Needs root: skipped otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kAgent = KORVANE_AGENT_PATH;
const std::string kHeartbeatPath = "/api/korvane-home/v1/devices/home_owned/heartbeats";
const std::string kToken = "owned-token";

// Approves a pairing at once with home_owned and kToken.
FakeService::Handler approvingService() {
  return pairingService(
      answer(201, R"({"enrollment":{"id":"enr-1","claim_token":"claim-1","manual_code":"AB12"}})"),
      answer(200, R"({"status":"approved","credentials":{"public_id":"home_owned","token":")" +
                      kToken + R"("}})"));
}

// A state directory that belongs to "nobody", inside a scratch directory every user may cross.
struct OwnedState : testing::Test {
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    ASSERT_EQ(::chmod(scratch.path.c_str(), 0755), 0);
    std::filesystem::create_directory(state);
    ASSERT_EQ(::chown(state.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    writeText(outside, "kept as it is");
  }

  Environment env() const {
    return agentEnv({.Url = service.url(), .StateDir = state, .Volume = scratch.path});
  }

  // Each entry of the state directory with its owner ("uid:gid"), links not followed.
  std::map<std::string, std::string> owners() const {
    std::map<std::string, std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(state)) {
      struct stat info {};
      ::lstat(entry.path().c_str(), &info);
      all[entry.path().filename()] =
          std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
    }
    return all;
  }
  std::string owner() const { return std::to_string(uid) + ":" + std::to_string(gid); }

  size_t heartbeatsWith(const std::string& token) const {
    size_t count = 0;
    for (const RecordedRequest& r : service.requests()) {
      count += r.target == kHeartbeatPath && r.header("Authorization") == "Bearer " + token;
    }
    return count;
  }

  ScratchDir scratch;
  std::string state = scratch / "state";
  std::string outside = scratch / "outside";
  FakeService service{approvingService()};
  uid_t uid = 0;
  gid_t gid = 0;
};

// The "Uid:" and "Gid:" lines of /proc/<pid>/status (real, effective, saved, file system) and
// its "Groups:" line, each field after a single blank: "Uid: 1 1 1 1\nGid: 2 2 2 2\nGroups:\n".
std::string identity(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.starts_with("Uid:") || line.starts_with("Gid:") || line.starts_with("Groups:")) {
      std::istringstream fields(line);
      std::string field;
      while (fields >> field) found += (found.empty() || found.back() == '\n' ? "" : " ") + field;
      found += "\n";
    }
  }
  return found;
}

TEST_F(OwnedState, EnrollAndOnceAsRootLeaveEveryFileToTheOwnerAndTheAgentSendsWithThem) {
  Finished enrolled = run(kAgent, {"-enroll"}, env());
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  Finished once = run(kAgent, {"-once"}, env());
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(owners(), (std::map<std::string, std::string>{{"credentials.json", owner()},
                                                          {"sequence", owner()}}));
  EXPECT_EQ(heartbeatsWith(kToken), 1u);

  // The running agent, started by root too, is the owner through and through and sends with
  // what -enroll stored.
  RunningChild agent(kAgent, env());
  ASSERT_TRUE(eventually([&] { return heartbeatsWith(kToken) == 2; }, 20s)) << agent.err();
  std::string u = std::to_string(uid), g = std::to_string(gid);
  EXPECT_EQ(identity(agent.child.pid), "Uid: " + u + " " + u + " " + u + " " + u + "\nGid: " + g +
                                           " " + g + " " + g + " " + g + "\nGroups:\n");
  EXPECT_EQ(agent.stop().status, 0);
  EXPECT_EQ(owners(), (std::map<std::string, std::string>{{"credentials.json", owner()},
                                                          {"sequence", owner()}}));
}

TEST_F(OwnedState, PlantedLinksAreNeverFollowedAndTheirTargetsStayUntouched) {
  // The sequence: the tick fails, naming the file.
  ASSERT_EQ(::symlink(outside.c_str(), (state + "/sequence").c_str()), 0);
  Finished once = run(kAgent, {"-once"}, env());
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.err, "open " + state + "/sequence: Too many levels of symbolic links\n");

  // The temporary credentials file: removed, and the pair stored in a file of the owner's.
  ASSERT_EQ(::symlink(outside.c_str(), (state + "/credentials.json.tmp").c_str()), 0);
  Finished enrolled = run(kAgent, {"-enroll"}, env());
  EXPECT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_EQ(slurp(outside), "kept as it is");
  EXPECT_NE(slurp(state + "/credentials.json").find(kToken), std::string::npos);
  EXPECT_FALSE(std::filesystem::is_symlink(state + "/credentials.json"));
  EXPECT_EQ(owners(), (std::map<std::string, std::string>{{"credentials.json", owner()},
                                                          {"sequence", "0:0"}}));

  // The credentials file itself: a link to a valid pair is no pair at all.
  std::filesystem::remove(state + "/sequence");
  writeText(outside, R"({"public_id":"home_owned","token":"planted-token"})");
  std::filesystem::remove(state + "/credentials.json");
  ASSERT_EQ(::symlink(outside.c_str(), (state + "/credentials.json").c_str()), 0);
  once = run(kAgent, {"-once"}, env());
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.err, "agent non associé; lancez korvane-home-agent --enroll\n");
  EXPECT_EQ(heartbeatsWith("planted-token"), 0u);
  EXPECT_EQ(slurp(outside), R"({"public_id":"home_owned","token":"planted-token"})");
}

TEST_F(OwnedState, ACommandThatCannotBecomeTheOwnerStopsWithOneLineAndTouchesNothing) {
  // Root of a user namespace where only root is mapped: the owner shows as the overflow user,
  // whom no process there can become.
  const std::string unshare = "/usr/bin/unshare";
  if (::access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << unshare;
  Finished probe = run(unshare, {"-r", "true"}, {});
  if (probe.status != 0) GTEST_SKIP() << "no user namespace here: " << probe.err;
  for (const char* role : {"-once", "-enroll", "-dry-run"}) {
    Finished refused = run(unshare, {"-r", kAgent, role}, env());
    EXPECT_EQ(refused.status, 1) << role;
    EXPECT_EQ(refused.err, "identité du propriétaire de " + state +
                               " (uid 65534, gid 65534): setgroups 0: Operation not permitted\n")
        << role;
    EXPECT_EQ(refused.out, "") << role;
  }
  EXPECT_TRUE(owners().empty());
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace korvane
