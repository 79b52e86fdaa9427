// The real executable's standard error as the package keeps it, a regular file: one bounded line
// per failure whatever the error holds, and a log that stays small however long failures last.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/text.h"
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

// An agent whose every tick fails at once with an error of more than 1024 bytes, retried after
// 1 ms: each tick writes one line of exactly 1024 bytes and its line break.
struct FailingTicks : testing::Test {
  Environment env() const {
    return {{"KORVANE_HOME_STATE_DIR", state},
            {"KORVANE_HOME_VOLUMES", std::string(2000, 'v')},
            {"KORVANE_HOME_TEST_RETRY_MS", "1"}};
  }
  // Ticks taken so far, by the sequence file.
  int64_t ticks() const { return parseInt64(slurp(state + "/sequence")).value_or(-1) + 1; }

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
  const int64_t enough = 5 * kMiB / 1025 + 1;
  ASSERT_TRUE(eventually([&] { return ticks() >= enough; }, 120s)) << ticks() << " ticks";
  ASSERT_EQ(::kill(agent.child.pid, SIGSTOP), 0);  // the files hold still while they are read

  const std::string log = agent.child.errPath, previous = log + ".1";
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
  const int64_t past = kMiB / 1025 + 100;
  ASSERT_TRUE(eventually([&] { return ticks() >= past; }, 60s)) << ticks() << " ticks";
  int64_t then = ticks();
  ASSERT_TRUE(eventually([&] { return ticks() >= then + 100; }, 20s)) << "the ticks stopped";
  EXPECT_GT(sizeOf(agent.child.errPath), kMiB);
  EXPECT_FALSE(std::filesystem::exists(agent.child.errPath + ".1"));
  Finished stopped = agent.stop();
  EXPECT_EQ(stopped.status, 0);
  expectWholeLines(stopped.err);
}

}  // namespace
}  // namespace korvane
