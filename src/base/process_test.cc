// Running a helper program: its output, how each failure reads, and the deadline, which no
// program outlives, nor its children.
#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/text.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Programs as shell scripts in a scratch directory, run with PATH alone as their environment.
class RunProgram : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir / name;
    writeText(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), mode);
    return path;
  }

  ProgramRun within(const std::string& path, std::chrono::milliseconds limit = 5s) {
    return {.Path = path,
            .Environment = {"PATH=/usr/bin:/bin"},
            .Deadline = Clock::now() + limit,
            .OutputCap = 100};
  }

  static std::string show(const Result<std::string>& r) { return r ? "ok: " + *r : r.error(); }

  ScratchDir dir;
};

TEST_F(RunProgram, GivesWhatTheProgramPrintedOnStandardOutput) {
  // Only the environment given, the program itself as its one argument, nothing on standard input,
  // and standard error not part of the output.
  ProgramRun run = within(script(
      "p", "printf '%s,' \"$GREETING\" \"${HOME-none}\" \"$0\" \"$#\"\ncat\necho lost >&2\n"));
  run.Environment.push_back("GREETING=bonjour");
  EXPECT_EQ(show(runProgram(run)), "ok: bonjour,none," + run.Path + ",0,");
  // Exactly the cap is not past it.
  EXPECT_EQ(show(runProgram(within(script("cap", "head -c 100 /dev/zero | tr '\\0' x\n")))),
            "ok: " + std::string(100, 'x'));
}

TEST_F(RunProgram, EachFailureSaysWhatWentWrong) {
  std::string missing = dir / "missing";
  std::string plain = script("plain", "echo x\n", 0644);
  std::string directory = dir / "directory";
  ::mkdir(directory.c_str(), 0755);
  std::string failing = script("failing", "echo x\nexit 3\n");
  std::string killed = script("killed", "echo x\nkill -9 $$\n");
  std::string talkative = script("talkative", "yes | head -c 4000000\n");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "posix_spawn " + missing + ": No such file or directory"},
      {plain, "posix_spawn " + plain + ": Permission denied"},
      {directory, "posix_spawn " + directory + ": Permission denied"},
      {failing, failing + ": code de sortie 3"},
      {killed, killed + ": tué par le signal 9"},
      {talkative, talkative + ": sortie de plus de 100 octets"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(runProgram(within(c.path))), c.error) << c.path;
}

TEST_F(RunProgram, NothingStartsOnceTheDeadlineHasPassed) {
  std::string ran = dir / "ran";
  std::string path = script("p", "touch '" + ran + "'\n");
  ProgramRun run = within(path);
  run.Deadline = Clock::now() - 1ms;
  EXPECT_EQ(show(runProgram(run)), path + ": délai dépassé");
  EXPECT_EQ(::access(ran.c_str(), F_OK), -1) << "the program ran";
}

TEST_F(RunProgram, ALateProgramIsKilledAtTheDeadline) {
  // Whether it keeps its output open or closes it first, and whatever it printed before.
  for (std::string body : {"echo x\nsleep 30\n", "echo x\nexec >&-\nsleep 30\n"}) {
    std::string path = script("late", body);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(show(runProgram(within(path, 1s))), path + ": délai dépassé") << body;
    // Far below the program's 30 s, with room for a loaded machine.
    EXPECT_LT(Clock::now() - start, 2500ms) << body;
  }
}

TEST_F(RunProgram, ALateProgramTakesItsChildrenWithIt) {
  std::string path = script("p", "sleep 30 &\necho $! > '" + dir / "child" + "'\nwait\n");
  EXPECT_EQ(show(runProgram(within(path, 500ms))), path + ": délai dépassé");
  std::string child(trim(slurp(dir / "child")));
  ASSERT_FALSE(child.empty());
  // Gone, or a zombie waiting for whoever inherited it.
  EXPECT_TRUE(eventually(
      [&] {
        std::string stat = slurp("/proc/" + child + "/stat");
        size_t end = stat.rfind(')');
        return stat.empty() || (end != std::string::npos && stat.substr(end + 2, 1) == "Z");
      },
      2s))
      << "pid " << child;
}

}  // namespace
}  // namespace korvane
