// The real executable under faults of the service, the disk and the processes around it: every
// failed tick costs one line and a retry, memory stays flat, and nothing stored is ever damaged.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "core/sequence.h"
#include "service/credentials.h"
#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAgent = KORVANE_AGENT_PATH;
// The optimised build (with the test hooks), whose memory is the allocator's alone: the
// sanitizers' bookkeeping would hide whether the agent's own use grows.
const std::string kReleaseAgent = KORVANE_RELEASE_AGENT_PATH;
const std::string kHeartbeatPath = "/api/korvane-home/v1/devices/home_abc/heartbeats";
const std::string kStoredPair = R"({"public_id":"home_abc","token":"stored-token"})";
constexpr auto kRetry = 250ms;

// A paired agent's environment: the pair given by the override variables, or read from the
// state directory's file with `storedPair`. Failed ticks are retried after kRetry, good ones
// after a minute, and each failure prints its line: the hour for which an unchanged failure
// stays unprinted is cut to a millisecond.
Environment pairedAgentEnv(const std::string& url, const std::string& stateDir,
                           const std::string& volume, bool storedPair = false) {
  return agentEnv({.Url = url,
                   .StateDir = stateDir,
                   .Volume = volume,
                   .Paired = !storedPair,
                   .More = {{"KORVANE_HOME_TEST_RETRY_MS", std::to_string(kRetry.count())},
                            {"KORVANE_HOME_TEST_LOG_REPEAT_MS", "1"}}});
}

// The heartbeat records the service received, in order.
std::vector<nlohmann::json> heartbeats(const FakeService& service) {
  std::vector<nlohmann::json> records;
  for (const RecordedRequest& r : service.requests()) {
    if (r.method == "POST" && r.target == kHeartbeatPath) {
      records.push_back(nlohmann::json::parse(r.body));
    }
  }
  return records;
}

// ---- The service failing in every way it can ------------------------------------------------

// One way of failing: where the agent is sent and what its error line must begin with.
struct ServiceFault {
  std::string name{};
  std::optional<ScriptedResponse> heartbeatAnswer{};  // none: no scripted service
  std::string lineStart{};                            // each error line begins with this
  size_t lineLength = 0;                              // when not 0, each line's exact length
};

// Test names and failure messages show the fault's name.
void PrintTo(const ServiceFault& fault, std::ostream* out) { *out << fault.name; }

std::string twoMebibytes() { return std::string(2 << 20, 'x'); }

std::vector<ServiceFault> serviceFaults() {
  ScriptedResponse closedMidBody{.status = 200, .body = std::string(100, 'y'), .closeAfter = 10};
  return {
      {.name = "Refused", .lineStart = "Failed to connect to 127.0.0.1 port "},
      {.name = "Untrusted", .lineStart = "SSL certificate problem: self-signed certificate"},
      {.name = "ServerError",
       .heartbeatAnswer = answer(503, "busy"),
       .lineStart = "HTTP 503: busy"},
      // The refusal's text (1 MiB of the body) makes a line cut at 1024 bytes, "…" included.
      {.name = "TwoMebibyteRefusal",
       .heartbeatAnswer = answer(500, twoMebibytes()),
       .lineStart = "HTTP 500: xxxx",
       .lineLength = 1024},
      {.name = "ClosedMidBody",
       .heartbeatAnswer = closedMidBody,
       .lineStart = "transfer closed with 90 bytes remaining to read"},
  };
}

struct ServiceFaults : testing::TestWithParam<ServiceFault> {
  void SetUp() override {
    if (std::string why = unbuiltReleaseAgent(kReleaseAgent); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(ServiceFaults, EachTickCostsOneLineTheRetryComesOnTimeAndMemoryStaysFlat) {
  const ServiceFault& fault = GetParam();
  ScratchDir scratch;
  RefusingPort refusing;
  SelfSignedTlsServer untrusted;
  std::optional<FakeService> service;
  std::string url = "http://127.0.0.1:" + std::to_string(refusing.port());
  if (fault.name == "Untrusted") {
    ASSERT_TRUE(untrusted.ready()) << untrusted.problem();
    url = untrusted.url();
  } else if (fault.heartbeatAnswer) {
    ScriptedResponse scripted = *fault.heartbeatAnswer;
    service.emplace([scripted](const RecordedRequest& r) {
      return r.target == kHeartbeatPath ? scripted : answer(200, "ok");
    });
    url = service->url();
  }
  RunningChild agent(kReleaseAgent, pairedAgentEnv(url, scratch / "state", scratch.path));
  LineWatch watch(agent.child.errPath);

  constexpr size_t kWarm = 10, kTotal = 60;
  ASSERT_TRUE(watch.waitFor(kWarm, 60s)) << agent.err().substr(0, 2000);
  long warmRss = vmRssKiB(agent.child.pid);
  ASSERT_TRUE(watch.waitFor(kTotal, 120s)) << watch.lines.size() << " lines";
  long laterRss = vmRssKiB(agent.child.pid);

  for (size_t i = 0; i < watch.lines.size(); ++i) {
    const auto& line = watch.lines[i];
    ASSERT_TRUE(line.start.starts_with(fault.lineStart)) << "line " << i << ": " << line.start;
    if (fault.lineLength != 0) {
      ASSERT_EQ(line.length, fault.lineLength) << "line " << i;
    }
    if (i == 0) continue;
    // The wait after a failed tick is the retry interval, counted from the tick's end; the tick
    // itself is short here, since every fault is answered at once. Each line is seen when the
    // test reads it, which a busy machine may delay: single gaps get a wide margin, the mean a
    // narrow one.
    auto gap = line.seen - watch.lines[i - 1].seen;
    EXPECT_GE(gap, kRetry / 2) << "line " << i;
    EXPECT_LE(gap, kRetry + 1500ms) << "line " << i;
  }
  auto mean = (watch.lines.back().seen - watch.lines.front().seen) / (watch.lines.size() - 1);
  EXPECT_GE(mean, kRetry - 10ms);
  EXPECT_LE(mean, kRetry + 500ms);
  EXPECT_GT(warmRss, 0);
  EXPECT_GT(laterRss, 0) << "the agent is gone";
  EXPECT_LE(laterRss - warmRss, 256) << "KiB after " << kWarm << " then " << kTotal << " ticks";
  if (service) {
    // One line per failed tick: every heartbeat sent has its line, but the one under way.
    watch.waitFor(0, 0ms);
    size_t lines = watch.lines.size(), sent = heartbeats(*service).size();
    EXPECT_GE(sent, lines);
    EXPECT_LE(sent, lines + 1);
  }
  EXPECT_EQ(agent.stop().status, 0);
}

INSTANTIATE_TEST_SUITE_P(Agent, ServiceFaults, testing::ValuesIn(serviceFaults()),
                         [](const auto& info) { return info.param.name; });

TEST(SlowService, AnAnswerAfterTheTimeOutFailsTheTickAtTwentySecondsAndTheLoopGoesOn) {
  ScratchDir scratch;
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  FakeService service([&](const RecordedRequest& r) {
    if (r.target != kHeartbeatPath) return answer(200, "ok");
    std::lock_guard lock(mutex);
    arrivals.push_back(Clock::now());
    if (arrivals.size() == 1) return ScriptedResponse{.status = 200, .delay = 23s};
    // A good answer of 2 MiB, which the agent reads only in part.
    return answer(200, twoMebibytes());
  });
  Environment env = pairedAgentEnv(service.url(), scratch / "state", scratch.path);
  RunningChild agent(kAgent, env);
  LineWatch watch(agent.child.errPath);
  ASSERT_TRUE(watch.waitFor(1, 30s));
  ASSERT_TRUE(eventually([&] { return heartbeats(service).size() >= 2; }, 5s));
  std::this_thread::sleep_for(1s);  // a minute's wait follows a good tick: nothing more comes

  std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), 2u);
  auto timedOut = watch.lines[0].seen - arrivals[0];
  EXPECT_GE(timedOut, 19500ms);
  EXPECT_LE(timedOut, 22s);
  EXPECT_TRUE(watch.lines[0].start.starts_with("Operation timed out after 200"))
      << watch.lines[0].start;
  auto retried = arrivals[1] - watch.lines[0].seen;
  EXPECT_GE(retried, kRetry / 2);
  EXPECT_LE(retried, kRetry + 1500ms);
  watch.waitFor(0, 0ms);
  EXPECT_EQ(watch.lines.size(), 1u) << "the good answer of 2 MiB printed something";
  auto records = heartbeats(service);
  EXPECT_EQ(records[0]["sequence"], 0);
  EXPECT_EQ(records[1]["sequence"], 1);
  EXPECT_EQ(agent.stop().status, 0);
}

// ---- The disk ----------------------------------------------------------------------------------

// A small file system (tmpfs) of its own on a scratch directory, mounted for the life of the
// object, so that a test can fill it or make it read-only. Mounting needs root. The mount is made
// in a mount namespace of the test's own (for this thread and the processes it starts), so a
// test killed midway leaves nothing mounted on the machine.
struct SmallFileSystem {
  explicit SmallFileSystem(std::string at) : path(std::move(at)) {
    std::filesystem::create_directories(path);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      problem = std::string("own mount namespace: ") + std::strerror(errno);
      return;
    }
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
    if (!mounted) problem = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Writes a filler file until the file system has no byte left.
  void fill() {
    std::ofstream filler(path + "/filler", std::ios::binary | std::ios::app);
    std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())).flush()) {
    }
    // What did not fit in whole blocks goes byte by byte.
    filler.clear();
    while (filler.put('f').flush()) {
    }
  }
  void free() { std::filesystem::remove(path + "/filler"); }
  bool makeReadOnly() {
    return ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  std::string path;
  bool mounted = false;
  std::string problem;
};

// What a state directory holds, file by file, with each file's mode.
std::map<std::string, std::string> stateFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat info {};
    ::stat(entry.path().c_str(), &info);
    files[entry.path().filename()] =
        std::to_string(info.st_mode & 07777) + " " + slurp(entry.path().string());
  }
  return files;
}

// How many acknowledgements of a pairing the service has received.
size_t acknowledgements(const FakeService& service) {
  size_t count = 0;
  for (const RecordedRequest& r : service.requests()) count += r.target.ends_with("/acknowledge");
  return count;
}

struct DiskFaults : testing::Test {
  void SetUp() override {
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system: " << disk.problem;
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
    writeText(state + "/credentials.json", kStoredPair);
    ::chmod((state + "/credentials.json").c_str(), 0600);
  }

  ScratchDir scratch;
  SmallFileSystem disk{scratch / "disk"};
  std::string state = disk.path + "/state";
  // Approves at once with a new pair.
  FakeService service{
      pairingService(answer(201, R"({"enrollment":{"id":"enr-1","claim_token":"claim-1"}})"),
                     answer(200, R"({"status":"approved","credentials":{"public_id":"home_new",)"
                                 R"("token":"new-token"}})"))};
};

TEST_F(DiskFaults, AFullDiskFailsTheTickWithThePlatformsErrorAndDamagesNothing) {
  // A numbering under way: the new number needs room of its own, so the tick fails before it
  // sends, and the file keeps its number whole.
  writeText(state + "/sequence", "41");
  disk.fill();
  Finished once = run(kAgent, {"-once"}, pairedAgentEnv(service.url(), state, scratch.path, true));
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.err, "write " + state + "/sequence.tmp: No space left on device\n");
  EXPECT_EQ(slurp(state + "/sequence"), "41");
  EXPECT_FALSE(std::filesystem::exists(state + "/sequence.tmp"));
  EXPECT_TRUE(heartbeats(service).empty());
  EXPECT_EQ(slurp(state + "/credentials.json"), kStoredPair);

  // No numbering yet: the number cannot be stored, so the tick stops before sending anything,
  // and no empty file is left to restart the numbering from.
  std::filesystem::remove(state + "/sequence");
  disk.fill();
  once = run(kAgent, {"-once"}, pairedAgentEnv(service.url(), state, scratch.path, true));
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.err, "write " + state + "/sequence.tmp: No space left on device\n");
  EXPECT_FALSE(std::filesystem::exists(state + "/sequence"));
  EXPECT_TRUE(heartbeats(service).empty());
  EXPECT_EQ(slurp(state + "/credentials.json"), kStoredPair);

  // A pairing approved while the disk is full: the new pair is not stored, the old one stays
  // whole, and the service is not told it was.
  Finished enroll =
      run(kAgent, {"-enroll"}, pairedAgentEnv(service.url(), state, scratch.path, true));
  EXPECT_EQ(enroll.status, 1);
  EXPECT_EQ(enroll.err, "write " + state + "/credentials.json.tmp: No space left on device\n");
  EXPECT_EQ(slurp(state + "/credentials.json"), kStoredPair);
  EXPECT_FALSE(std::filesystem::exists(state + "/credentials.json.tmp"));
  EXPECT_EQ(acknowledgements(service), 0u);

  // The running agent: one line per tick while the disk is full, heartbeats again once it is not
  // (every 100 ms here, so that several follow).
  disk.free();
  writeText(state + "/sequence", "41");
  disk.fill();
  Environment running = pairedAgentEnv(service.url(), state, scratch.path, true);
  running["KORVANE_HOME_TEST_HEARTBEAT_MS"] = "100";
  auto agent = std::make_unique<RunningChild>(kAgent, running);
  LineWatch watch(agent->child.errPath);
  ASSERT_TRUE(watch.waitFor(3, 20s)) << agent->err();
  for (const auto& line : watch.lines) {
    EXPECT_EQ(line.start, "write " + state + "/sequence.tmp: No space left on device");
  }
  EXPECT_EQ(slurp(state + "/sequence"), "41");
  disk.free();
  ASSERT_TRUE(eventually([&] { return heartbeats(service).size() > 0; }, 10s));
  watch.waitFor(0, 0ms);
  size_t linesThen = watch.lines.size();
  ASSERT_TRUE(eventually([&] { return heartbeats(service).size() > 5; }, 10s));
  watch.waitFor(0, 0ms);
  EXPECT_EQ(watch.lines.size(), linesThen) << "a failure after the disk had room";
  // Stopped while the disk is full again: the last number cannot be written back, and the file
  // keeps the ceiling, whole, above every number sent.
  disk.fill();
  Finished stopped = agent->stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_TRUE(stopped.err.ends_with("write " + state + "/sequence.tmp: No space left on device\n"))
      << stopped.err;
  EXPECT_EQ(slurp(state + "/sequence"), std::to_string(42 + kSequenceReserve));
  disk.free();
  once = run(kAgent, {"-once"}, pairedAgentEnv(service.url(), state, scratch.path, true));
  EXPECT_EQ(once.status, 0) << once.err;

  std::vector<int64_t> sent;
  for (const auto& record : heartbeats(service)) sent.push_back(record["sequence"]);
  EXPECT_EQ(sent.front(), 42);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i], sent[i - 1]) << "heartbeat " << i;
  EXPECT_EQ(slurp(state + "/credentials.json"), kStoredPair);
}

TEST_F(DiskFaults, AReadOnlyStateDirectoryFailsEveryWriteAndDamagesNothing) {
  writeText(state + "/sequence", "7");
  ::chmod((state + "/sequence").c_str(), 0600);
  auto stored = stateFiles(state);
  ASSERT_TRUE(disk.makeReadOnly()) << std::strerror(errno);

  Finished once = run(kAgent, {"-once"}, pairedAgentEnv(service.url(), state, scratch.path, true));
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.err, "open " + state + "/sequence.tmp: Read-only file system\n");
  EXPECT_TRUE(heartbeats(service).empty());

  Finished enroll =
      run(kAgent, {"-enroll"}, pairedAgentEnv(service.url(), state, scratch.path, true));
  EXPECT_EQ(enroll.status, 1);
  EXPECT_EQ(enroll.err, "open " + state + "/credentials.json.tmp: Read-only file system\n");
  EXPECT_EQ(acknowledgements(service), 0u);

  RunningChild agent(kAgent, pairedAgentEnv(service.url(), state, scratch.path, true));
  LineWatch watch(agent.child.errPath);
  ASSERT_TRUE(watch.waitFor(3, 20s)) << agent.err();
  for (const auto& line : watch.lines) {
    EXPECT_EQ(line.start, "open " + state + "/sequence.tmp: Read-only file system");
  }
  EXPECT_EQ(agent.stop().status, 0);
  EXPECT_EQ(stateFiles(state), stored);
}

// ---- Processes around the agent -----------------------------------------------------------------

TEST(CredentialSaves, AKillAtAnyMomentLeavesTheWholeOldOrNewFile) {
  // In memory (/dev/shm), where waiting for the disk costs nothing: a kill ends the process, not
  // the machine, so what matters is what the process leaves, not what the disk keeps.
  std::string shm = "/dev/shm/korvane-kill-XXXXXX";
  ASSERT_NE(::mkdtemp(shm.data()), nullptr) << std::strerror(errno);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{shm};
  const Settings settings{.StateDir = shm + "/state"};
  const std::string path = shm + "/state/credentials.json";
  auto whole = [](long n) {
    return R"({"public_id":"home_kill","token":"token-)" + std::to_string(n) + R"("})";
  };

  // Each saver process stores token-<n> for n = 1, 2, ... from after the last one stored, and
  // reports every whole save on a pipe. It is killed with SIGKILL after a random number of saves
  // (0 to 3) plus a random part of the time a save takes, so kills land at every step of a save;
  // the file must then hold one whole save, none older than the last reported.
  std::mt19937 random(20261216);
  long last = 0;
  int kills = 0;
  while (last < 1000 || kills < 300) {
    ASSERT_LT(kills, 5000) << "saves made no progress; last " << last;
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(reports[0]);
      char byte = 1;
      if (::write(reports[1], &byte, 1) != 1) ::_exit(4);  // started
      for (long n = last + 1;; ++n) {
        if (!saveCredentials(settings, "home_kill", "token-" + std::to_string(n))) ::_exit(3);
        if (::write(reports[1], &byte, 1) != 1) ::_exit(4);
      }
    }
    ::close(reports[1]);
    unsigned wanted = 1 + random() % 4;  // the start, then up to 3 saves
    auto previous = Clock::now();
    auto saveTime = std::chrono::microseconds(0);
    for (unsigned seen = 0; seen < wanted; ++seen) {
      char byte = 0;
      ASSERT_EQ(::read(reports[0], &byte, 1), 1);
      auto now = Clock::now();
      saveTime = std::chrono::duration_cast<std::chrono::microseconds>(now - previous);
      previous = now;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (saveTime.count() + 1)));
    ::kill(pid, SIGKILL);
    ::close(reports[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver failed: " << status;
    ++kills;
    long reported = last + static_cast<long>(wanted) - 1;  // saves the saver said were whole
    if (reported == 0 && !std::filesystem::exists(path)) continue;
    std::string content = slurp(path);
    auto at = content.find("token-");
    ASSERT_NE(at, std::string::npos) << content;
    long n = std::stol(content.substr(at + 6));
    ASSERT_EQ(content, whole(n)) << "after kill " << kills;
    // Saves may have gone on while the kill was on its way, but none reported whole is lost.
    ASSERT_GE(n, reported) << "after kill " << kills;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    ASSERT_EQ(info.st_mode & 0777, 0600u);
    last = n;
  }
  auto loaded = loadCredentials(settings);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->Token, "token-" + std::to_string(last));
  std::cout << "[          ] " << last << " saves, " << kills << " kills\n";
}

TEST(SequenceNumbers, SingleTicksBesideTheRunningAgentNeverTakeANumberTwice) {
  ScratchDir scratch;
  FakeService service;
  Environment env = pairedAgentEnv(service.url(), scratch / "state", scratch.path);
  Environment fast = env;
  fast["KORVANE_HOME_TEST_HEARTBEAT_MS"] = "5";  // the agent ticks as fast as it can
  RunningChild agent(kAgent, fast);
  ASSERT_TRUE(eventually([&] { return heartbeats(service).size() >= 5; }));
  auto largestSent = [&] {
    int64_t largest = -1;
    for (const auto& record : heartbeats(service)) {
      largest = std::max(largest, record["sequence"].get<int64_t>());
    }
    return largest;
  };

  std::vector<int64_t> taken;
  for (int i = 0; i < 40; ++i) {
    // Two at a time beside the agent: one sends its record, one prints it.
    Child once = start(kAgent, {"-once"}, env);
    Finished dry = run(kAgent, {"-dry-run"}, env);
    Finished sent = wait(once);
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_EQ(dry.status, 0) << dry.err;
    taken.push_back(nlohmann::json::parse(dry.out)["sequence"].get<int64_t>());
    // Each single tick took a number above the agent's ceiling: a number of the agent's above
    // both shows that it read the file they wrote. One in every round, whatever the ticks' pace.
    int64_t above = std::max(largestSent(), taken.back());
    ASSERT_TRUE(eventually([&] { return largestSent() > above; }))
        << "the agent sent nothing above " << above << " after round " << i;
  }
  EXPECT_EQ(agent.stop().status, 0);

  for (const auto& record : heartbeats(service)) taken.push_back(record["sequence"]);
  std::set<int64_t> distinct(taken.begin(), taken.end());
  EXPECT_EQ(distinct.size(), taken.size()) << "numbers taken twice";
  // 40 printed; sent: 5 before the rounds, 40 by -once and at least one by the agent each round.
  EXPECT_GE(taken.size(), 40u + 5u + 40u + 40u);
  EXPECT_EQ(slurp(scratch / "state/sequence"), std::to_string(*distinct.rbegin()));
}

TEST(SequenceNumbers, AKillAtEachStepOfEachWriteNeverEmptiesTheFileNorRepeatsANumber) {
  for (const char* step : {"created", "written", "renamed"}) {
    SCOPED_TRACE(step);
    ScratchDir scratch;
    FakeService service;
    const std::string file = scratch / "state/sequence";
    Environment env = pairedAgentEnv(service.url(), scratch / "state", scratch.path);
    env["KORVANE_HOME_TEST_HEARTBEAT_MS"] = "20";
    auto killedAt = [&](const std::string& write) {
      Environment killed = env;
      killed["KORVANE_HOME_TEST_SEQUENCE_KILL"] = std::string(step) + ":" + write;
      return killed;
    };
    // What each run leaves: a whole number, whatever step it was killed at.
    std::vector<std::string> left;
    auto keep = [&] { left.push_back(slurp(file)); };
    auto runFor = [&](const Environment& with, size_t more) {
      size_t until = heartbeats(service).size() + more;
      RunningChild agent(kAgent, with);
      EXPECT_TRUE(eventually([&] { return heartbeats(service).size() >= until; })) << agent.err();
      return agent.stop();
    };

    EXPECT_EQ(runFor(env, 3).status, 0);
    keep();
    // The running agent at its first write (the ceiling, before any number is sent) and at its
    // stop (the last number written back); -once at its only write.
    EXPECT_EQ(run(kAgent, {}, killedAt("1")).status, 128 + SIGKILL);
    keep();
    EXPECT_EQ(runFor(killedAt("2"), 3).status, 128 + SIGKILL);
    keep();
    EXPECT_EQ(run(kAgent, {"-once"}, killedAt("1")).status, 128 + SIGKILL);
    keep();
    Finished once = run(kAgent, {"-once"}, env);
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(runFor(env, 3).status, 0);
    keep();

    for (const std::string& content : left) {
      EXPECT_TRUE(parseInt64(content).has_value()) << "the file held \"" << content << "\"";
    }
    std::vector<int64_t> sent;
    for (const auto& record : heartbeats(service)) sent.push_back(record["sequence"]);
    EXPECT_GE(sent.size(), 10u);
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_GT(sent[i], sent[i - 1])
          << "heartbeat " << i << " of " << testing::PrintToString(sent);
    }
  }
}

}  // namespace
}  // namespace korvane
