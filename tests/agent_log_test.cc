// The real executable's standard error as the package keeps it, a regular file: one bounded line
// per failure whatever the error holds, and a log that stays small however long failures last.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kAgent = KORVANE_AGENT_PATH;
constexpr off_t kMiB = 1 << 20;

off_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(AgentLog, AMegabyteOfErrorTextPrintsOneEscapedLineOfAtMost1024Bytes) {
  ScratchDir scratch;
  std::string body = std::string("a\r\nb\0c\xff\x1b[2J", 11) + std::string(1 << 20, 'x');
  FakeService service([&](const RecordedRequest&) { return answer(500, body); });
  Finished once = run(kAgent, {"-once"},
                      agentEnv({.Url = service.url(),
                                .StateDir = scratch / "state",
                                .Volume = scratch.path,
                                .Paired = true}));
  EXPECT_EQ(once.status, 1);
  const std::string start = "HTTP 500: a\\r\\nb\\x00c\\xff\\x1b[2J";
  ASSERT_EQ(once.err.size(), 1025u) << once.err.substr(0, 200);
  EXPECT_EQ(once.err, start + std::string(1024 - start.size() - 3, 'x') + "…\n");
}

TEST(AgentLog, AnUnchangedFailurePrintsOnceAChangedOneOrOneAfterASuccessPrintsAgain) {
  ScratchDir scratch;
  const std::string heartbeats = "/api/korvane-home/v1/devices/" + kTestPublicId + "/heartbeats";
  std::atomic<int> sent = 0;
  std::atomic<int> status = 503;
  std::string body = "busy";
  std::mutex bodyLock;
  FakeService service([&](const RecordedRequest& r) {
    if (r.target != heartbeats) return answer(200, "ok");
    std::lock_guard lock(bodyLock);
    ScriptedResponse scripted = answer(status, body);
    ++sent;
    return scripted;
  });
  // Ticks every 20 ms, good or failed, with the hour as it is.
  RunningChild agent(kAgent, agentEnv({.Url = service.url(),
                                       .StateDir = scratch / "state",
                                       .Volume = scratch.path,
                                       .Paired = true,
                                       .More = {{"KORVANE_HOME_TEST_HEARTBEAT_MS", "20"}}}));
  // Answers `code` with `text` from now on, until `ticks` more heartbeats have been answered so.
  auto answerFor = [&](int ticks, int code, const std::string& text) {
    {
      std::lock_guard lock(bodyLock);
      status = code;
      body = text;
    }
    int from = sent;
    return eventually([&] { return sent >= from + ticks + 1; }, 20s);
  };

  ASSERT_TRUE(answerFor(10, 503, "busy"));
  EXPECT_EQ(agent.err(), "HTTP 503: busy\n");
  ASSERT_TRUE(answerFor(10, 503, "down"));
  EXPECT_EQ(agent.err(), "HTTP 503: busy\nHTTP 503: down\n") << "a changed error";
  ASSERT_TRUE(answerFor(3, 202, ""));
  ASSERT_TRUE(answerFor(10, 503, "down"));
  Finished stopped = agent.stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.err, "HTTP 503: busy\nHTTP 503: down\nHTTP 503: down\n")
      << "the same error after a good tick";
}

// An agent whose every tick fails at once with an error of more than 1024 bytes, retried after
// 1 ms: each tick writes one line of exactly 1024 bytes and its line break (the hour for which an
// unchanged failure stays unprinted is cut to a millisecond).
struct FailingTicks : testing::Test {
  Environment env() const {
    return {{"KORVANE_HOME_STATE_DIR", state},
            {"KORVANE_HOME_VOLUMES", std::string(2000, 'v')},
            {"KORVANE_HOME_TEST_RETRY_MS", "1"},
            {"KORVANE_HOME_TEST_LOG_REPEAT_MS", "1"}};
  }

  // Every line of `text` is the tick's.
  static void expectWholeLines(const std::string& text) {
    const std::string line = "volume invalide: " + std::string(1024 - 17 - 3, 'v') + "…\n";
    ASSERT_EQ(text.size() % line.size(), 0u);
    for (size_t at = 0; at < text.size(); at += line.size()) {
      ASSERT_EQ(text.compare(at, line.size(), line), 0) << "at byte " << at;
    }
  }

  ScratchDir scratch;
  std::string state = scratch / "state";
};

TEST_F(FailingTicks, FiveMebibytesOfLinesLeaveTheLogAndItsPredecessorUnderTwoMebibytes) {
  RunningChild agent(kAgent, env());
  const std::string log = agent.child.errPath, previous = log + ".1";
  // Each mebibyte of lines starts the log anew, in a new file: a second of ticks at least, so
  // the test sees every one (one it missed would only make it wait for more).
  ino_t current = inodeOf(log);
  int rotations = 0;
  ASSERT_TRUE(eventually(
      [&] {
        ino_t now = inodeOf(log);
        if (now != 0 && now != current) {
          current = now;
          ++rotations;
        }
        return rotations >= 5;
      },
      120s))
      << rotations << " new logs";
  ASSERT_EQ(::kill(agent.child.pid, SIGSTOP), 0);  // the files hold still while they are read

  EXPECT_LE(sizeOf(log), kMiB);
  EXPECT_GT(sizeOf(previous), kMiB - 1025);
  EXPECT_LE(sizeOf(previous), kMiB);
  EXPECT_LE(sizeOf(log) + sizeOf(previous), 2.1 * kMiB);
  expectWholeLines(slurp(log));
  expectWholeLines(slurp(previous));
  ::kill(agent.child.pid, SIGCONT);
  EXPECT_EQ(agent.stop().status, 0);
}

TEST_F(FailingTicks, ALogThatCannotBeRenamedIsWrittenOnAndTheTicksGoOn) {
  // Run by root on a state directory of another user's, the agent becomes that user, who may not
  // rename the log that root opened for it in a directory of root's own.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chmod(scratch.path.c_str(), 0755), 0);
  std::filesystem::create_directory(state);
  ASSERT_EQ(::chown(state.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  RunningChild agent(kAgent, env());
  const off_t hundredLines = 100 * 1025;
  ASSERT_TRUE(eventually([&] { return sizeOf(agent.child.errPath) >= kMiB + hundredLines; }, 60s))
      << sizeOf(agent.child.errPath) << " bytes";
  off_t then = sizeOf(agent.child.errPath);
  ASSERT_TRUE(eventually([&] { return sizeOf(agent.child.errPath) >= then + hundredLines; }, 20s))
      << "the ticks stopped";
  EXPECT_FALSE(std::filesystem::exists(agent.child.errPath + ".1"));
  Finished stopped = agent.stop();
  EXPECT_EQ(stopped.status, 0);
  expectWholeLines(stopped.err);
}

}  // namespace
}  // namespace korvane
