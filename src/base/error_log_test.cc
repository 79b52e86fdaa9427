#include "base/error_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace korvane {
namespace {

using testing_support::ScopedUmask;
using testing_support::ScratchDir;
using testing_support::slurp;

TEST(BoundedLine, EscapesControlCharactersAndInvalidBytesAndKeepsTheRest) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"HTTP 500: busy", "HTTP 500: busy"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"C1 \xc2\x9b"
       "2J",
       "C1 \\xc2\\x9b2J"},                   // U+009B, the one-character CSI
      {"é € 😀 \xc2\xa0", "é € 😀 \xc2\xa0"},  // valid UTF-8 is kept, U+00A0 included
      {"\xff \x80 \xc0\xaf \xed\xa0\x80 \xe2\x82",
       "\\xff \\x80 \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
      {"C:\\dossier\\n", "C:\\dossier\\n"},  // a backslash is kept as it is
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(boundedLine(c.text, 1024), c.want) << c.text;
}

TEST(BoundedLine, ALongerTextIsCutAtACharacterOrEscapeBoundaryAndEndsWithTheEllipsis) {
  const std::string a1021(1021, 'a');
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), a1021 + "…"},
      {std::string(1 << 20, 'x'), std::string(1021, 'x') + "…"},
      // "€" takes 3 bytes: 1020 + 3 + 3 would pass 1024, and 1023 leaves no room for "…".
      {std::string(1020, 'a') + "€€", std::string(1020, 'a') + "…"},
      {std::string(1018, 'a') + "€€", std::string(1018, 'a') + "€€"},
      {std::string(1018, 'a') + "€€€", std::string(1018, 'a') + "€…"},
      // An escape is never split: "\n" becomes 2 bytes, a stray byte 4.
      {std::string(1020, 'a') + "\n\n\n", std::string(1020, 'a') + "…"},
      {std::string(1019, 'a') + "\n\n\n", std::string(1019, 'a') + "\\n…"},
      {std::string(1019, 'a') + "\xff\xff", std::string(1019, 'a') + "…"},
      {std::string(1017, 'a') + "\xff\xff", std::string(1017, 'a') + "\\xff…"},
  };
  for (const Case& c : cases) {
    std::string line = boundedLine(c.text, 1024);
    EXPECT_EQ(line, c.want) << c.text.size() << " bytes: " << c.text.substr(1000);
    EXPECT_LE(line.size(), 1024u);
  }
}

// A log file on a descriptor of its own, as the package gives the agent its standard error.
struct LogFile {
  explicit LogFile(std::string at, mode_t mode = 0640) : path(std::move(at)) {
    ScopedUmask open{0};
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  }
  ~LogFile() { ::close(fd); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // The size of the file now open on the descriptor, and whether it still bears `path`.
  off_t size() const {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_size : -1;
  }
  bool named() const {
    struct stat open {
    }, byName{};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &byName) == 0 &&
           open.st_ino == byName.st_ino;
  }

  std::string path;
  int fd = -1;
};

// A line of 29 bytes and its line break: "line 0007 xxxxxxxxxxxxxxxxxx".
std::string numbered(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "line %04d ", n);
  return text + std::string(19, 'x');
}

TEST(WriteLogLine, AFullLogIsRenamedWithDotOneAndANewFileOfTheSameModeTakesItsPlace) {
  ScratchDir scratch;
  LogFile log(scratch / "agent.log", 0640);
  ASSERT_GE(log.fd, 0);
  testing_support::writeText(scratch / "agent.log.1", "an older log\n");
  const LogLimits limits{.Line = 1024, .File = 100};

  std::string all;
  for (int n = 0; n < 10; ++n) {
    writeLogLine(log.fd, numbered(n), limits);
    all += numbered(n) + "\n";
    ASSERT_LE(log.size(), 100) << "after line " << n;
  }
  // 30 bytes a line: three lines fill a file, the fourth starts a new one.
  EXPECT_TRUE(log.named());
  EXPECT_EQ(slurp(scratch / "agent.log"), all.substr(270));
  EXPECT_EQ(slurp(scratch / "agent.log.1"), all.substr(180, 90));
  struct stat info {};
  ASSERT_EQ(::stat((scratch / "agent.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(WriteLogLine, ALogThatCannotBeRenamedGoesOnGrowingAndALineIsNeverLost) {
  ScratchDir scratch;
  LogFile log(scratch / "agent.log");
  ASSERT_GE(log.fd, 0);
  // A deleted log has no name left to rename.
  ASSERT_EQ(::unlink(log.path.c_str()), 0);
  for (int n = 0; n < 10; ++n) writeLogLine(log.fd, numbered(n), {.File = 100});
  EXPECT_EQ(log.size(), 300);
  EXPECT_FALSE(std::filesystem::exists(scratch / "agent.log"));
  EXPECT_FALSE(std::filesystem::exists(scratch / "agent.log.1"));

  // Not a regular file: nothing to keep small.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  writeLogLine(pipeEnds[1], "a\nb", {.File = 1});
  char got[16] = {};
  EXPECT_EQ(::read(pipeEnds[0], got, sizeof got), 5);
  EXPECT_STREQ(got, "a\\nb\n");
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST(WriteLogLine, ConcurrentWritersRotateOnceAndLoseNoLine) {
  ScratchDir scratch;
  LogFile log(scratch / "agent.log");
  ASSERT_GE(log.fd, 0);
  // 4 threads of 100 lines of 30 bytes: 12,000 bytes, so one rotation at 8,000 bytes.
  const LogLimits limits{.File = 8000};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < 100; ++n) writeLogLine(log.fd, numbered(t * 1000 + n), limits);
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::string current = slurp(scratch / "agent.log"), previous = slurp(scratch / "agent.log.1");
  // Each writer checks and writes under the lock: 266 lines fill the first file, the 267th (which
  // would take it to 8,010 bytes) starts the second, whatever the threads' interleaving.
  EXPECT_EQ(previous.size(), 266u * 30u) << "a line that raced the size check";
  EXPECT_EQ(current.size() + previous.size(), 12000u) << "lines lost in a second rotation";
  for (const std::string* text : {&current, &previous}) {
    for (size_t at = 0; at < text->size(); at += 30) {
      ASSERT_EQ(text->substr(at + 10, 20), std::string(19, 'x') + "\n") << "a broken line";
    }
  }
}

TEST(WriteLogLine, ALockAnotherProgramHoldsDelaysALineButNeverStopsIt) {
  ScratchDir scratch;
  LogFile log(scratch / "agent.log");
  ASSERT_GE(log.fd, 0);
  const LogLimits limits{.File = 100};
  for (int n = 0; n < 3; ++n) writeLogLine(log.fd, numbered(n), limits);
  // Anyone who may read the log can lock it; this one holds on while the log must rotate.
  int stranger = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stranger, 0);
  ASSERT_EQ(::flock(stranger, LOCK_EX), 0);
  auto written = std::async(std::launch::async, [&] {
    for (int n = 3; n < 5; ++n) writeLogLine(log.fd, numbered(n), limits);
  });
  bool finished = written.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(stranger);  // releases the lock, so that a writer stuck behind it ends
  written.get();
  EXPECT_TRUE(finished) << "the writer waited on the stranger's lock";
  EXPECT_EQ(slurp(scratch / "agent.log.1"),
            numbered(0) + "\n" + numbered(1) + "\n" + numbered(2) + "\n");
  EXPECT_EQ(slurp(scratch / "agent.log"), numbered(3) + "\n" + numbered(4) + "\n");
}

}  // namespace
}  // namespace korvane
