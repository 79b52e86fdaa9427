/*
 * Exercises the sequence numbering against real files in a scratch directory: single takes that
 * write every time, the in-memory counter that writes only ceilings, and the write-back at a stop.
 * The tests change the file between calls, as another process or a user would, then compare both
 * the number returned and the text left on disk. Failure cases also check that the counter and the
 * obstacle in the file's place stay untouched. The last tests fork children that kill themselves
 * in the middle of a write, and run several threads on one file.
 */
#include "core/sequence.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "tests/support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The sequence file of a fresh scratch directory.
struct SequenceTest : testing::Test {
  void put(const std::string& relative, const std::string& content) {
    testing_support::writeText(scratch / relative, content);
  }
  // Dereferences the result unchecked, so the file must exist and be readable.
  std::string read(const std::string& relative) { return *readFile(scratch / relative); }

  // Declared before dir, which is initialised from its path; members are initialised in
  // declaration order.
  testing_support::ScratchDir scratch;
  const std::string dir = scratch.path;
};

TEST_F(SequenceTest, TakesTheNextNumberAndWritesItBackBare) {
  // A missing file counts as -1 and so yields 0, while an empty or unparsable one counts as 0 and
  // yields 1.
  struct Case {
    std::optional<std::string> stored;  // none: no file
    int64_t expected;
  } cases[] = {
      {std::nullopt, 0},
      {"41\n", 42},
      {"abc", 1},
      {"", 1},
      {"-5", -4},
      {"+7", 8},
      {" \t12\r\n", 13},
      {"9223372036854775807", 0},  // the largest number restarts the numbering
      {"9223372036854775808", 1},  // beyond the range: not a number
  };
  for (const Case& c : cases) {
    std::string path = dir + "/sequence";
    // Clears the number the previous case wrote; without this the case with no file would find
    // one.
    fs::remove(path);
    if (c.stored) put("sequence", *c.stored);
    auto taken = nextSequence(path);
    ASSERT_TRUE(taken) << c.stored.value_or("<none>") << ": " << taken.error();
    EXPECT_EQ(*taken, c.expected) << c.stored.value_or("<none>");
    EXPECT_EQ(read("sequence"), std::to_string(c.expected)) << c.stored.value_or("<none>");
  }
}

TEST_F(SequenceTest, CreatesMissingDirectoriesPrivately) {
  // With an empty umask the modes checked below are those the code asks for; a strict umask such
  // as 077 would hide a request that is too wide.
  mode_t old = ::umask(0);
  auto taken = nextSequence(dir + "/a/b/sequence");
  ::umask(old);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/a/b/sequence").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SequenceTest, AFileInPlaceOfTheDirectoryFailsAndTakesNoNumber) {
  put("state", "x");
  auto taken = nextSequence(dir + "/state/sequence");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "mkdir " + dir + "/state: Not a directory");
}

TEST_F(SequenceTest, TheRunningCounterWritesOnlyWhenItPassesItsCeiling) {
  const std::string path = dir + "/sequence";
  SequenceCounter counter;
  // No file counts as -1, so the number is 0 and the file receives the ceiling 0 + 1440.
  ASSERT_EQ(takeSequence(path, counter).value_or(-1), 0);
  EXPECT_EQ(read("sequence"), "1440");

  // Watching starts after the first take, whose write would otherwise be reported as a change.
  testing_support::DirectoryChanges changes(dir);
  ASSERT_TRUE(changes.ready);
  for (int64_t n = 1; n <= kSequenceReserve; ++n) ASSERT_EQ(takeSequence(path, counter), n);
  EXPECT_EQ(changes.take(), std::vector<std::string>{}) << "a write below the ceiling";
  // The last number now equals the ceiling, 1440, so memory can give no more: the file is read
  // again, 1441 is taken and 1441 + 1440 is written.
  ASSERT_EQ(takeSequence(path, counter), kSequenceReserve + 1);
  EXPECT_EQ(read("sequence"), "2881");
  EXPECT_FALSE(changes.take().empty());
}

TEST_F(SequenceTest, TheRunningCounterGoesOnAboveAnotherWriterAndRestartsWhenTheFileIsGone) {
  const std::string path = dir + "/sequence";
  SequenceCounter counter;
  for (int64_t n = 0; n < 5; ++n) ASSERT_EQ(takeSequence(path, counter), n);

  // The steps share one counter and build on each other, so their order matters. The smaller
  // number 7 loses to the 1442 taken in the step before, which gives 1443 and the ceiling 2883.
  struct Step {
    const char* what;
    std::function<void()> meanwhile;
    int64_t taken;
    std::string stored;  // the file afterwards
  } steps[] = {
      // A -once beside the agent takes the number above the ceiling, 1441.
      {"another process's number", [&] { ASSERT_TRUE(nextSequence(path)); }, 1442, "2882"},
      {"a smaller number", [&] { put("sequence", "7"); }, 1443, "2883"},
      {"no file", [&] { fs::remove(path); }, 0, "1440"},
      {"the largest number", [&] { put("sequence", "9223372036854775807"); }, 0, "1440"},
  };
  for (const Step& step : steps) {
    step.meanwhile();
    EXPECT_EQ(takeSequence(path, counter), step.taken) << step.what;
    EXPECT_EQ(read("sequence"), step.stored) << step.what;
  }
}

TEST_F(SequenceTest, AStopKeepsTheLastNumberAndACrashSkipsAtMostTheReserve) {
  const std::string path = dir + "/sequence";
  SequenceCounter first;
  for (int64_t n = 0; n < 10; ++n) ASSERT_EQ(takeSequence(path, first), n);

  // Killed: the next run starts above the ceiling written with number 0.
  SequenceCounter afterCrash;
  // A new counter has no memory of the ten numbers taken. It reads the ceiling 1440 and takes
  // 1441, so 10 to 1440 are skipped.
  EXPECT_EQ(takeSequence(path, afterCrash), kSequenceReserve + 1);
  ASSERT_TRUE(takeSequence(path, afterCrash));
  // Stopped: the file takes back the last number, and the next run goes on from it.
  ASSERT_TRUE(keepLastSequence(path, afterCrash));
  // The file held 2881, this counter's own ceiling, and is lowered to the last number taken; only
  // a file recognised as the counter's own may go down.
  EXPECT_EQ(read("sequence"), "1442");
  SequenceCounter afterStop;
  EXPECT_EQ(takeSequence(path, afterStop), 1443);

  // A larger number that another process took since is kept; so is a file that is gone.
  ASSERT_EQ(nextSequence(path), 2884);
  // The 2884 on disk is neither the ceiling this counter wrote, 1443 + 1440 = 2883, nor below its
  // last number, 1443, so the call succeeds without writing.
  ASSERT_TRUE(keepLastSequence(path, afterStop));
  EXPECT_EQ(read("sequence"), "2884");
  fs::remove(path);
  ASSERT_TRUE(keepLastSequence(path, afterStop));
  EXPECT_FALSE(fs::exists(path));
  // A counter that took nothing leaves the file alone.
  put("sequence", "3");
  ASSERT_TRUE(keepLastSequence(path, SequenceCounter{}));
  EXPECT_EQ(read("sequence"), "3");
}

TEST_F(SequenceTest, TheRunningCounterFailsAsTheFileDoesAndThenTakesNoNumber) {
  const std::string path = dir + "/sequence";
  put("outside", "5");
  ASSERT_EQ(::symlink((dir + "/outside").c_str(), path.c_str()), 0);
  SequenceCounter counter;
  auto taken = takeSequence(path, counter);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "open " + path + ": Too many levels of symbolic links");
  // The counter is assigned only after a successful write, so a failure leaves it as it was, and
  // the same counter can start at 0 below.
  EXPECT_EQ(counter, SequenceCounter{});
  EXPECT_EQ(read("outside"), "5");

  fs::remove(path);
  EXPECT_EQ(takeSequence(path, counter), 0);
  put("state", "x");
  SequenceCounter elsewhere;
  taken = takeSequence(dir + "/state/sequence", elsewhere);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "mkdir " + dir + "/state: Not a directory");
}

TEST_F(SequenceTest, AFileThatCannotBeReadIsLeftAsItIsAndTakesNoNumber) {
  // Numbering afresh over it would hand out numbers already sent.
  const std::string path = dir + "/sequence";
  fs::create_directory(path);
  // A directory with content cannot be removed or replaced by a plain rename, and the content
  // shows afterwards that nothing touched it.
  put("sequence/inside", "x");
  auto taken = nextSequence(path);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "read " + path + ": Is a directory");
  SequenceCounter counter;
  taken = takeSequence(path, counter);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "read " + path + ": Is a directory");
  EXPECT_EQ(counter, SequenceCounter{});
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(read("sequence/inside"), "x");
  // The read fails before any replacement begins, so no temporary file appears.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Runs `write` in a child process that is killed with SIGKILL when the sequence file's
// replacement reaches `step`; true when the child died there.
bool killedAt(ReplaceStep step, const std::function<void(const ReplaceWatch&)>& write) {
  // The child works on a copy of this process's memory: counters it advances are lost with it, and
  // only its changes to files reach the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    write([step](ReplaceStep reached) {
      if (reached == step) ::kill(::getpid(), SIGKILL);
    });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that never reaches the step exits with status 0 and gives false, so a write that skips
  // a step fails the test instead of passing unnoticed.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(SequenceTest, AKillAtAnyStepOfAnyWriteLeavesAWholeNumberAndNoneIsTakenTwice) {
  const std::string path = dir + "/sequence";
  struct Write {
    const char* what;
    std::function<void(const ReplaceWatch&)> write;  // run in the child
    int64_t used;  // the largest number in use when the write began: sent, or handed out
  };
  // Each write starts from a file that holds 99, as a stopped agent leaves it at number 99.
  std::vector<Write> writes = {
      {"-once", [&](const ReplaceWatch& w) { (void)nextSequence(path, w); }, 99},
      {"the agent's first number",
       [&](const ReplaceWatch& w) {
         SequenceCounter counter;
         (void)takeSequence(path, counter, w);
       },
       99},
      {"the agent passing its ceiling",
       [&](const ReplaceWatch& w) {
         // The takes before the last get no watch, so the kill can only strike the write that
         // passes the ceiling. From 99 the counter takes 100, writes 1540 and counts up to it,
         // which makes 1540 the largest number used.
         SequenceCounter counter;
         (void)takeSequence(path, counter);
         while (counter.Last < counter.Ceiling) (void)takeSequence(path, counter);
         (void)takeSequence(path, counter, w);
       },
       100 + kSequenceReserve},
      {"the agent's stop",
       [&](const ReplaceWatch& w) {
         // Takes 100, 101 and 102 under the ceiling 1540. Whether the kill leaves 1540 or 102 in
         // the file, the next number lies above 102.
         SequenceCounter counter;
         for (int i = 0; i < 3; ++i) (void)takeSequence(path, counter);
         (void)keepLastSequence(path, counter, w);
       },
       102},
  };
  for (ReplaceStep step : {ReplaceStep::kCreated, ReplaceStep::kWritten, ReplaceStep::kRenamed}) {
    for (const Write& w : writes) {
      SCOPED_TRACE(std::string(w.what) + ", step " + std::to_string(static_cast<int>(step)));
      // Each combination of step and write starts from 99 again, since the run before has left a
      // ceiling in the file.
      put("sequence", "99");
      ASSERT_TRUE(killedAt(step, w.write));
      std::optional<int64_t> left = parseInt64(read("sequence"));
      ASSERT_TRUE(left) << "not a whole number: \"" << read("sequence") << "\"";
      // The next run starts above every number the killed one may have used.
      SequenceCounter next;
      auto taken = takeSequence(path, next);
      ASSERT_TRUE(taken) << taken.error();
      EXPECT_GT(*taken, w.used);
      EXPECT_FALSE(fs::exists(path + ".tmp")) << "the next write clears what the kill left";
    }
  }
}

TEST_F(SequenceTest, ConcurrentTakersNeverShareANumber) {
  std::string path = dir + "/sequence";
  constexpr int kThreads = 4, kEach = 100;
  // One list per thread, all created beforehand, so the threads append without sharing a vector or
  // needing a lock of their own.
  std::vector<std::vector<int64_t>> taken(kThreads);
  {
    // The threads join when this inner block ends, so the lists are complete before they are
    // merged.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) taken[t].push_back(*nextSequence(path));
      });
    }
  }
  std::set<int64_t> all;
  for (auto& list : taken) all.insert(list.begin(), list.end());
  // 400 distinct numbers with 0 as the smallest and 399 as the largest leave no room for a gap:
  // every number was taken exactly once.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);
}

}  // namespace
}  // namespace korvane
