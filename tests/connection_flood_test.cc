// The optimised agent's loopback server under ten thousand connections that a local program opens
// and holds: the server keeps few of them, heartbeats keep their interval, a fresh status request
// is answered within a second, and the memory comes back once they close.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The optimised build, whose memory is the allocator's alone (see faults_test.cc).
const std::string kReleaseAgent = KORVANE_RELEASE_AGENT_PATH;
const std::string kHeartbeatPath = "/api/korvane-home/v1/devices/home_abc/heartbeats";
constexpr auto kInterval = 1s;

size_t openDescriptors(pid_t pid) {
  std::error_code error;
  auto listing = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? 0 : static_cast<size_t>(std::distance(listing, {}));
}

// The "Max open files" line of /proc/<pid>/limits, blanks collapsed: "Max open files 20000 20000
// files".
std::string openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::string collapsed;
    for (char c : line) {
      if (c != ' ' || (!collapsed.empty() && collapsed.back() != ' ')) collapsed += c;
    }
    while (collapsed.ends_with(' ')) collapsed.pop_back();
    return collapsed;
  }
  return "";
}

// Sets this process's soft limit on descriptors for the life of the object.
struct ScopedFileLimit {
  explicit ScopedFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit changed = old;
    changed.rlim_cur = std::min(soft, old.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &changed);
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old); }
  rlimit old{};
};

TEST(ConnectionFlood, TenThousandHeldConnectionsDelayNoHeartbeatNorAFreshStatusAndCostNoMemory) {
  constexpr int kFlood = 10'000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < kFlood + 500) GTEST_SKIP() << "hard limit " << limit.rlim_max;
  ASSERT_TRUE(std::filesystem::exists(kReleaseAgent)) << kReleaseAgent << ": run ./scripts/test";

  ScratchDir scratch;
  std::mutex mutex;
  std::vector<Clock::time_point> beats;
  FakeService service([&](const RecordedRequest& r) {
    if (r.target == kHeartbeatPath) {
      std::lock_guard lock(mutex);
      beats.push_back(Clock::now());
    }
    return answer(200, "{}");
  });
  auto beatCount = [&] {
    std::lock_guard lock(mutex);
    return beats.size();
  };
  uint16_t port = freePort();
  const std::string status = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
  Environment env = agentEnv(
      {.Url = service.url(),
       .StateDir = scratch / "state",
       .Volume = scratch.path,
       .Paired = true,
       .WebPort = port,
       .More = {{"KORVANE_HOME_DSM_RELEASE_URL", service.url() + "/release.json"},
                {"KORVANE_HOME_TEST_HEARTBEAT_MS", std::to_string(kInterval.count() * 1000)}}});
  // Started with a soft limit far below its hard one, the agent raises it.
  std::optional<RunningChild> agent;
  {
    ScopedFileLimit low(256);
    agent.emplace(kReleaseAgent, env);
  }
  pid_t pid = agent->child.pid;
  ASSERT_TRUE(eventually([&] { return httpCall("GET", status).status == 200; }));
  EXPECT_EQ(openFileLimits(pid), "Max open files " + std::to_string(limit.rlim_max) + " " +
                                     std::to_string(limit.rlim_max) + " files");
  ASSERT_TRUE(eventually([&] { return beatCount() >= 2; }));
  std::this_thread::sleep_for(500ms);
  long before = vmRssKiB(pid);

  // The flood, from a program of our own: most connections send nothing, every tenth half a
  // request header. Meanwhile fresh status requests, each on a connection of its own.
  ScopedFileLimit room(limit.rlim_max);
  std::vector<int> held;
  std::atomic<bool> flooding = true;
  std::vector<Clock::duration> answers;
  std::vector<long> statuses;
  std::thread asker([&] {
    while (flooding) {
      auto asked = Clock::now();
      statuses.push_back(httpCall("GET", status).status);
      answers.push_back(Clock::now() - asked);
      std::this_thread::sleep_for(200ms);
    }
  });
  auto start = Clock::now();
  size_t mostHeld = 0;
  for (int i = 0; i < kFlood; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    held.push_back(fd);
    if (i % 10 == 0) {
      // The server may have closed it already to make room: the send may fail.
      constexpr std::string_view kHalf = "GET /api/status HTTP/1.1\r\nHost: 127";
      ::send(fd, kHalf.data(), kHalf.size(), MSG_NOSIGNAL);
    }
    if (i % 500 == 0) mostHeld = std::max(mostHeld, openDescriptors(pid));
  }
  auto opened = Clock::now();
  // Held for a few heartbeats more.
  while (Clock::now() < opened + 4 * kInterval) {
    mostHeld = std::max(mostHeld, openDescriptors(pid));
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  asker.join();
  auto end = Clock::now();
  std::cout << "[          ] " << kFlood << " connections opened in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(opened - start).count()
            << " ms; the agent held at most " << mostHeld << " descriptors\n";

  EXPECT_LE(mostHeld, 64u + 16u) << "descriptors of the agent during the flood";
  ASSERT_GE(answers.size(), 10u);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(statuses[i], 200) << "status request " << i;
    EXPECT_LT(answers[i], 1s) << "status request " << i;
  }
  {
    std::lock_guard lock(mutex);
    std::vector<Clock::time_point> during;
    for (auto beat : beats) {
      if (beat >= start - kInterval && beat <= end) during.push_back(beat);
    }
    ASSERT_GE(during.size(), 4u) << "heartbeats during the flood";
    // The interval, counted from the end of a tick, plus that tick: wide margins for a busy
    // machine. A tick that failed (no descriptor left for its connection) would print a line.
    for (size_t i = 1; i < during.size(); ++i) {
      EXPECT_LE(during[i] - during[i - 1], kInterval + 1500ms) << "heartbeat " << i;
    }
  }
  EXPECT_EQ(agent->err(), "");

  for (int fd : held) ::close(fd);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(httpCall("GET", status).status, 200);
  std::this_thread::sleep_for(500ms);
  long after = vmRssKiB(pid);
  std::cout << "[          ] RSS " << before << " KiB before, " << after << " KiB after\n";
  EXPECT_LE(after - before, 256) << "KiB";
  EXPECT_EQ(agent->stop().status, 0);
}

}  // namespace
}  // namespace korvane
