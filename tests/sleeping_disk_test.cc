// The running agent beside disks that sleep: its state directory lives on a data volume, so a
// healthy agent writes nothing there from one tick to the next, and its numbering still only
// increases across stops, crashes and a -once beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kAgent = KORVANE_AGENT_PATH;

std::string heartbeatPath(const std::string& publicId) {
  return "/api/korvane-home/v1/devices/" + publicId + "/heartbeats";
}

// The sequence numbers the service received for `publicId`, in order of arrival.
std::vector<int64_t> numbers(const FakeService& service, const std::string& publicId) {
  std::vector<int64_t> taken;
  for (const RecordedRequest& r : service.requests()) {
    if (r.method == "POST" && r.target == heartbeatPath(publicId)) {
      taken.push_back(nlohmann::json::parse(r.body)["sequence"].get<int64_t>());
    }
  }
  return taken;
}

// Each file of the directory with its modification time, to the nanosecond.
std::map<std::string, std::pair<int64_t, int64_t>> modificationTimes(const std::string& dir) {
  std::map<std::string, std::pair<int64_t, int64_t>> times;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    times[entry.path().filename()] = {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  }
  return times;
}

TEST(SleepingDisk, HealthyTicksLeaveTheStateDirectoryUntouchedAfterTheFirst) {
  ScratchDir scratch;
  const std::string state = scratch / "state";
  const std::string credentials = state + "/credentials.json";
  writeText(credentials, R"({"public_id":"home_abc","token":"stored-token"})");
  ::chmod(state.c_str(), 0700);
  ::chmod(credentials.c_str(), 0600);
  // Read two days after it was last read: a read that updates the access time would now.
  timespec aged[2] = {{.tv_sec = ::time(nullptr) - 2 * 86400, .tv_nsec = 0},
                      {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, credentials.c_str(), aged, 0), 0);
  struct stat before {};
  ::stat(credentials.c_str(), &before);

  FakeService service([](const RecordedRequest&) { return answer(202, ""); });
  DirectoryChanges changes(state);
  ASSERT_TRUE(changes.ready);
  RunningChild agent(kAgent, agentEnv({.Url = service.url(),
                                       .StateDir = state,
                                       .Volume = scratch.path,
                                       .More = {{"KORVANE_HOME_TEST_HEARTBEAT_MS", "20"}}}));
  // The first tick writes the sequence file's ceiling, once, before it sends: a temporary file
  // written, then renamed in its place.
  ASSERT_TRUE(eventually([&] { return !numbers(service, "home_abc").empty(); })) << agent.err();
  std::vector<std::string> first = changes.take();
  auto afterFirst = modificationTimes(state);
  EXPECT_EQ(std::count(first.begin(), first.end(), "sequence.tmp IN_CLOSE_WRITE"), 1);
  EXPECT_EQ(std::count(first.begin(), first.end(), "sequence IN_MOVED_TO"), 1);
  for (const std::string& change : first) EXPECT_TRUE(change.starts_with("sequence")) << change;

  // A hundred ticks later, nothing more was written.
  ASSERT_TRUE(eventually([&] { return numbers(service, "home_abc").size() >= 101; }, 60s))
      << agent.err();
  EXPECT_EQ(changes.take(), std::vector<std::string>{});
  EXPECT_EQ(modificationTimes(state), afterFirst);
  EXPECT_EQ(slurp(state + "/sequence"), "1440");
  struct stat after {};
  ::stat(credentials.c_str(), &after);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec) << "credentials.json read with its time";

  std::vector<int64_t> sent = numbers(service, "home_abc");
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], static_cast<int64_t>(i));
  Finished stopped = agent.stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.err, "");
}

TEST(SleepingDisk, NumbersIncreaseAcrossAStopACrashAndAOnceBesideTheAgent) {
  ScratchDir scratch;
  const std::string state = scratch / "state";
  FakeService service([](const RecordedRequest&) { return answer(202, ""); });
  const Environment env = agentEnv({.Url = service.url(),
                                    .StateDir = state,
                                    .Volume = scratch.path,
                                    .Paired = true,
                                    .More = {{"KORVANE_HOME_TEST_HEARTBEAT_MS", "20"}}});
  auto sent = [&] { return numbers(service, kTestPublicId); };
  auto runUntil = [&](size_t count) {
    auto agent = std::make_unique<RunningChild>(kAgent, env);
    EXPECT_TRUE(eventually([&] { return sent().size() >= count; })) << agent->err();
    return agent;
  };

  // Stopped by SIGTERM: the file takes back the last number, and the next run goes on from it.
  EXPECT_EQ(runUntil(5)->stop().status, 0);
  EXPECT_EQ(slurp(state + "/sequence"), std::to_string(sent().back()));
  // Killed (SIGKILL): the next run starts above the ceiling, at most 1440 numbers ahead.
  runUntil(sent().size() + 5).reset();
  auto running = runUntil(sent().size() + 5);
  std::vector<int64_t> jumps;
  std::vector<int64_t> before = sent();
  for (size_t i = 1; i < before.size(); ++i) {
    if (before[i] != before[i - 1] + 1) jumps.push_back(before[i] - before[i - 1]);
  }
  ASSERT_EQ(jumps.size(), 1u) << "one gap, after the crash";
  EXPECT_LE(jumps[0], 1441);

  // A -once beside the running agent, under another name: the agent goes on above its number.
  Environment other = env;
  other["KORVANE_HOME_PUBLIC_ID"] = "home_once";
  Finished once = run(kAgent, {"-once"}, other);
  ASSERT_EQ(once.status, 0) << once.err;
  ASSERT_EQ(numbers(service, "home_once").size(), 1u);
  const int64_t onceNumber = numbers(service, "home_once")[0];
  const size_t seen = sent().size();
  ASSERT_TRUE(eventually([&] { return sent().size() >= seen + 2; }));
  EXPECT_GT(sent().back(), onceNumber);
  EXPECT_EQ(running->stop().status, 0);

  std::vector<int64_t> all = sent();
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_GT(all[i], all[i - 1]) << "heartbeat " << i;
    EXPECT_NE(all[i], onceNumber) << "heartbeat " << i;
  }
}

}  // namespace
}  // namespace korvane
