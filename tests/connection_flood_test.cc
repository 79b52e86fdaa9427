// The optimised agent's loopback server under what a local program of another user can send it:
// ten thousand connections opened and held (the server keeps few of them, heartbeats keep their
// interval, a fresh status request is answered within a second, and the memory comes back once
// they close); 100 MiB of chunk extension on one connection (no memory kept); two thousand
// requests while the service stalls (no more threads than the handlers' cap, heartbeats on time).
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
constexpr size_t kMiB = 1024 * 1024;
constexpr long kHandlerCap = 16;  // the handlers the agent runs at once

// The times at which the service received heartbeats.
struct Beats {
  void add() {
    std::lock_guard lock(mutex);
    times.push_back(Clock::now());
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return times.size();
  }
  // The gaps between the heartbeats received from `start` to `end`, and one before `start`.
  std::vector<Clock::duration> gaps(Clock::time_point start, Clock::time_point end) {
    std::lock_guard lock(mutex);
    std::vector<Clock::time_point> during;
    for (auto beat : times) {
      if (beat >= start - kInterval && beat <= end) during.push_back(beat);
    }
    std::vector<Clock::duration> found;
    for (size_t i = 1; i < during.size(); ++i) found.push_back(during[i] - during[i - 1]);
    return found;
  }
  std::mutex mutex;
  std::vector<Clock::time_point> times;
};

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

// Each test runs the optimised agent: skipped, saying how to build it, while there is none.
struct ConnectionFlood : testing::Test {
  void SetUp() override {
    if (std::string why = unbuiltReleaseAgent(kReleaseAgent); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(ConnectionFlood, TenThousandHeldConnectionsDelayNoHeartbeatNorAFreshStatusAndCostNoMemory) {
  constexpr int kFlood = 10'000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < kFlood + 500) GTEST_SKIP() << "hard limit " << limit.rlim_max;

  ScratchDir scratch;
  Beats beats;
  FakeService service([&](const RecordedRequest& r) {
    if (r.target == kHeartbeatPath) beats.add();
    return answer(200, "{}");
  });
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
  ASSERT_TRUE(eventually([&] { return beats.count() >= 2; }));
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
  std::vector<Clock::duration> gaps = beats.gaps(start, end);
  ASSERT_GE(gaps.size(), 3u) << "heartbeats during the flood";
  // The interval, counted from the end of a tick, plus that tick: wide margins for a busy
  // machine. A tick that failed (no descriptor left for its connection) would print a line.
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_LE(gaps[i], kInterval + 1500ms) << "heartbeat " << i + 1;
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

TEST_F(ConnectionFlood, AHundredMiBOfChunkExtensionOnOneConnectionCostNoMemory) {
  ScratchDir scratch;
  FakeService service;
  uint16_t port = freePort();
  const std::string status = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
  RunningChild agent(kReleaseAgent, agentEnv({.Url = service.url(),
                                              .StateDir = scratch / "state",
                                              .Volume = scratch.path,
                                              .WebPort = port}));
  ASSERT_TRUE(eventually([&] { return httpCall("GET", status).status == 200; }));
  std::this_thread::sleep_for(500ms);
  long before = vmRssKiB(agent.child.pid);

  // One chunk whose size line never ends: its extension goes on for 100 MiB.
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  timeval patience{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::string bytes =
      "POST /api/enroll HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5;x=";
  const std::string extension(kMiB, 'e');
  size_t sent = 0;
  for (size_t block = 0; block <= 100; ++block) {
    std::string_view left = block == 0 ? std::string_view(bytes) : std::string_view(extension);
    while (!left.empty()) {
      ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
      sent += static_cast<size_t>(n);
    }
    if (!left.empty()) break;
  }
  ::close(fd);
  std::cout << "[          ] " << sent / 1024
            << " KiB sent before the agent closed the connection\n";
  EXPECT_LT(sent, 100 * kMiB) << "the agent took the whole extension";

  EXPECT_EQ(httpCall("GET", status).status, 200);
  std::this_thread::sleep_for(500ms);
  long after = vmRssKiB(agent.child.pid);
  std::cout << "[          ] RSS " << before << " KiB before, " << after << " KiB after\n";
  EXPECT_LE(after - before, 256) << "KiB";
  EXPECT_EQ(agent.stop().status, 0);
}

TEST_F(ConnectionFlood, TwoThousandRequestsWhileTheServiceStallsTakeAtMostTheHandlersCap) {
  constexpr int kRequests = 2'000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < kRequests + 500) GTEST_SKIP() << "hard limit " << limit.rlim_max;

  // The service refuses the credentials at once (so a new pairing may start) and never answers a
  // pairing request or the release manifest: each handler of those waits for its time-out.
  ScratchDir scratch;
  Beats beats;
  FakeService service([&](const RecordedRequest& r) {
    if (r.target == kHeartbeatPath) {
      beats.add();
      return answer(401, R"({"error":"unauthorized"})");
    }
    if (r.target == "/health.php") return answer(200, "{}");
    return ScriptedResponse{.body = "{}", .delay = 60s};
  });
  uint16_t port = freePort();
  const std::string release = service.url() + "/release.json";
  RunningChild agent(kReleaseAgent,
                     agentEnv({.Url = service.url(),
                               .StateDir = scratch / "state",
                               .Volume = scratch.path,
                               .Paired = true,
                               .WebPort = port,
                               .More = {{"KORVANE_HOME_DSM_RELEASE_URL", release},
                                        {"KORVANE_HOME_TEST_HEARTBEAT_MS",
                                         std::to_string(kInterval.count() * 1000)}}}));
  pid_t pid = agent.child.pid;
  // Up, without a request: a request's handler thread would stay a while and count as the
  // agent's own.
  ASSERT_TRUE(eventually([&] {
    int fd = connectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  ASSERT_TRUE(eventually([&] { return beats.count() >= 2; }));
  long own = threadCount(pid);

  ScopedFileLimit room(limit.rlim_max);
  std::atomic<bool> flooding = true;
  std::atomic<long> most = own;
  std::thread counting([&] {
    while (flooding) {
      most = std::max(most.load(), threadCount(pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::string pairing =
      "POST /api/enroll HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nnull";
  const std::string statusRequest =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<int> held;
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    held.push_back(fd);
    const std::string& request = i % 2 == 0 ? pairing : statusRequest;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);  // may find it closed for room
  }
  auto sentAll = Clock::now();
  while (Clock::now() < sentAll + 4 * kInterval) std::this_thread::sleep_for(100ms);
  flooding = false;
  counting.join();
  auto end = Clock::now();

  size_t busy = 0;
  for (int fd : held) {
    char answer[512];
    ssize_t n = ::recv(fd, answer, sizeof answer - 1, MSG_DONTWAIT);
    if (n > 0 && std::string_view(answer, static_cast<size_t>(n)).find("Agent occupé") !=
                     std::string_view::npos) {
      ++busy;
    }
    ::close(fd);
  }
  std::cout << "[          ] " << kRequests << " requests sent in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(sentAll - start).count()
            << " ms; " << busy << " answered busy; threads " << own << " before, at most " << most
            << "\n";
  EXPECT_GT(busy, 0u) << "no request found the handlers all taken";
  EXPECT_LE(most, own + kHandlerCap);
  std::vector<Clock::duration> gaps = beats.gaps(start, end);
  ASSERT_GE(gaps.size(), 3u) << "heartbeats during the flood";
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_LE(gaps[i], kInterval + 1500ms) << "heartbeat " << i + 1;
  }
}

}  // namespace
}  // namespace korvane
