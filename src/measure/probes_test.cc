/*
 * These tests drive each probe with real files in a scratch directory and compare both values and
 * complete error texts. The uptime and temperature cases write a content and read it back through
 * the probe. The backup cases instead fix the marker's modification time and pass `now`
 * explicitly, so that ages do not depend on the clock. Each fixture gets a fresh directory per
 * test, and several tests rely on a file not existing there until they create it.
 */
#include "measure/probes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support.h"

namespace korvane {
namespace {

using testing_support::ScratchDir;

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// Spelled out again instead of shared with probes.cc, so that a change of the message there fails
// a test.
constexpr const char* kMaxAgeError =
    "KORVANE_HOME_BACKUP_MAX_AGE_SECONDS doit être un entier positif";

// The temporary stream is closed at the end of the statement, so the content is complete before a
// probe opens the file. An existing file is replaced, which lets the tables reuse one path.
void write(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(BackupJsonTest, WritesAgeAndStatus) {
  JsonWriter writer;
  writeJson(writer, backupState{.AgeSeconds = 86401, .Status = "late"});
  EXPECT_EQ(R"({"age_seconds":86401,"status":"late"})", writer.Out);
}

class UptimeTest : public ::testing::Test {
 protected:
  // The content read through the file, which must give what the parser alone gives.
  Result<int64_t> read(std::string_view content) {
    write(paths.Uptime, content);
    Result<int64_t> parsed = parseUptime(content);
    // The file version may differ from the parser only by the "parse <path>: " prefix, so success,
    // value and message are compared in turn. EXPECT does not stop the test, hence the guards
    // before either result is dereferenced.
    Result<int64_t> read = uptime(paths);
    EXPECT_EQ(parsed.has_value(), read.has_value()) << content;
    if (parsed && read) {
      EXPECT_EQ(*parsed, *read) << content;
    }
    if (!parsed && !read) {
      EXPECT_EQ("parse " + paths.Uptime + ": " + parsed.error(), read.error());
    }
    return read;
  }

  // `dir` must stay declared before `paths`: members are initialised in declaration order and
  // `paths` is built from it.
  ScratchDir dir;
  SystemPaths paths{.Uptime = dir / "uptime"};
};

// 12345.99 gives 12345, not 12346, and leading blanks or a newline do not count as a field. 1e300
// is a valid double beyond the 64-bit range, so it ends at INT64_MAX.
TEST_F(UptimeTest, TruncatesTheFirstField) {
  struct Case {
    std::string_view content;
    int64_t seconds;
  };
  const Case cases[] = {
      {"12345.99 6789.00\n", 12345}, {"12345.67", 12345}, {"\n  7 8", 7}, {"0.00 0.00\n", 0},
      {"1e300 0", INT64_MAX},  // saturates
  };
  for (const Case& c : cases) {
    auto seconds = read(c.content);
    ASSERT_TRUE(seconds) << c.content << ": " << seconds.error();
    EXPECT_EQ(c.seconds, *seconds) << c.content;
  }
}

// Only the first field is quoted, and a comma is no decimal point. Unlike 1e300, 1e999 does not
// fit a double, so it is refused instead of saturating. The 5001-byte field comes back cut to 40
// bytes.
TEST_F(UptimeTest, ReportsUnparsableContent) {
  const std::string prefix = "parse " + paths.Uptime + ": ";
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"", prefix + "no number"},
      {" \n\t", prefix + "no number"},
      {"up 12.5", prefix + "invalid number \"up\""},
      {"12,5 3", prefix + "invalid number \"12,5\""},
      {"1e999", prefix + "invalid number \"1e999\""},
      {std::string(5000, '9') + "x", prefix + "invalid number \"" + std::string(40, '9') + "\""},
  };
  for (const Case& c : cases) {
    auto seconds = read(c.content);
    ASSERT_FALSE(seconds) << c.content;
    EXPECT_EQ(c.error, seconds.error()) << c.content;
  }
}

TEST_F(UptimeTest, PassesFileErrorsThrough) {
  auto missing = uptime(paths);
  ASSERT_FALSE(missing);
  EXPECT_EQ("open " + paths.Uptime + ": No such file or directory", missing.error());

  // Linux lets a directory be opened for reading and fails only at the read, so the message starts
  // with "read" where the missing file's starts with "open".
  fs::create_directory(paths.Uptime);
  auto directory = uptime(paths);
  ASSERT_FALSE(directory);
  EXPECT_EQ("read " + paths.Uptime + ": Is a directory", directory.error());
}

class TemperatureTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string thermal = dir / "temp";
};

// The sum is reading / 100 + 0.5, truncated, then / 10. 45649 gives 456.99, so 45.6, and 45650
// gives 457, so 45.7. Below zero the added half pulls upward: -5640 gives -55.9, so -5.5, and -400
// gives -3.5, so -0.3.
TEST_F(TemperatureTest, RoundsTenthsTowardZeroAfterAddingAHalf) {
  struct Case {
    std::string content;
    std::optional<double> celsius;
  };
  const Case cases[] = {
      {"45678", 45.7},
      {"45650", 45.7},
      {"45649", 45.6},
      {"45000", 45},
      {"0", 0},
      {"-5650", -5.6},
      {"-5640", -5.5},  // the truncation moves negative readings toward zero
      {"-400", -0.3},
      {"45678\n", 45.7},
      {"\xc2\xa0 45678 \r\n", 45.7},
      {"4.5678e4", 45.7},
      {"hot", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"45678 1", std::nullopt},
      {std::string("45678\0", 6), std::nullopt},
  };
  for (const Case& c : cases) {
    write(thermal, c.content);
    // Exact equality of doubles holds here: 457 / 10.0 is correctly rounded, so it is the same
    // double as the literal 45.7.
    EXPECT_EQ(c.celsius, temperature(thermal)) << c.content;
  }
}

TEST_F(TemperatureTest, UnreadableFileGivesNone) {
  EXPECT_EQ(std::nullopt, temperature(thermal));
  fs::create_directory(thermal);
  EXPECT_EQ(std::nullopt, temperature(thermal));
}

// A marker file whose modification time is set to a fixed instant, so ages are exact.
class BackupTest : public ::testing::Test {
 protected:
  // backup looks only at the marker's existence and modification time, so the content does not
  // matter.
  void SetUp() override { write(marker, "done"); }

  // Flags of 0 make utimensat follow links, so a link passed here would have its target changed. A
  // failed ASSERT_EQ leaves this helper only, not the test that called it.
  static void setModified(const std::string& path, timespec when) {
    timespec times[2] = {when, when};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
  }

  static constexpr time_t kModified = 1'700'000'000;
  const system_clock::time_point modified{seconds(kModified)};
  ScratchDir dir;
  std::string marker = dir / "last-backup";
};

// An empty marker succeeds with an empty optional, even for maxima such as "abc" that would fail
// with a marker set.
TEST_F(BackupTest, NoMarkerMeansNoBlockWhateverTheMaximum) {
  for (const char* maxAge : {"86400", "abc", "", "0"}) {
    auto state = backup("", maxAge, system_clock::now());
    ASSERT_TRUE(state) << maxAge << ": " << state.error();
    EXPECT_EQ(std::nullopt, *state) << maxAge;
  }
}

TEST_F(BackupTest, RefusesAMaximumThatIsNotAPositiveInteger) {
  for (const char* maxAge :
       {"0", "-5", "-0", "abc", " 3600", "3600 ", "3600s", "", "1.5", "99999999999999999999"}) {
    // The setting is checked before the marker, so a missing marker does not hide it.
    for (const std::string& path : {marker, dir / "missing"}) {
      auto state = backup(path, maxAge, system_clock::now());
      ASSERT_FALSE(state) << maxAge;
      EXPECT_EQ(kMaxAgeError, state.error()) << "\"" << maxAge << "\" " << path;
    }
  }
}

// The limit itself is still "ok": 86400 s against 86400 passes and 86401 is late. One nanosecond
// less than 86401 s truncates to 86400, so it passes too. Negative ages are raised to 0.
TEST_F(BackupTest, AgeAndVerdict) {
  setModified(marker, {kModified, 0});
  struct Case {
    system_clock::duration sinceModified;
    std::string maxAge;
    backupState state;
  };
  const Case cases[] = {
      {seconds(86400), "86400", {86400, "ok"}},
      {seconds(86401), "86400", {86401, "late"}},
      {seconds(86401) - std::chrono::nanoseconds(1), "86400", {86400, "ok"}},
      {seconds(3601), "+3600", {3601, "late"}},
      {seconds(1), "1", {1, "ok"}},
      {seconds(0), "1", {0, "ok"}},
      {seconds(-10), "1", {0, "ok"}},  // modified in the future
      {std::chrono::milliseconds(-1500), "1", {0, "ok"}},
  };
  for (const Case& c : cases) {
    auto state = backup(marker, c.maxAge, modified + c.sinceModified);
    ASSERT_TRUE(state) << c.sinceModified.count() << ": " << state.error();
    EXPECT_EQ(c.state, state->value()) << c.sinceModified.count() << " ns, max " << c.maxAge;
  }
}

TEST_F(BackupTest, SecondsGoThroughADouble) {
  // 999999999.999999999 s is not representable: the sum rounds up to the next whole second.
  setModified(marker, {kModified, 1});
  // The marker is one nanosecond younger than the round figure, so the exact age would be within
  // the limit of 999999999. The rounding alone makes it 1000000000 and "late".
  auto state = backup(marker, "999999999", modified + seconds(1'000'000'000));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((backupState{1'000'000'000, "late"}), state->value());
}

TEST_F(BackupTest, FollowsLinksAndAcceptsDirectories) {
  setModified(marker, {kModified, 0});
  std::string link = dir / "link";
  fs::create_symlink(marker, link);  // the link itself is modified now, years later
  // If the link's own time were used, it would lie after the given `now` and the age would be 0.
  // An age of 100 shows that the target was examined.
  auto viaLink = backup(link, "3600", modified + seconds(100));
  ASSERT_TRUE(viaLink) << viaLink.error();
  EXPECT_EQ((backupState{100, "ok"}), viaLink->value());

  std::string folder = dir / "folder";
  fs::create_directory(folder);
  setModified(folder, {kModified, 0});
  auto viaFolder = backup(folder, "60", modified + seconds(100));
  ASSERT_TRUE(viaFolder) << viaFolder.error();
  EXPECT_EQ((backupState{100, "late"}), viaFolder->value());
}

// A dangling link exists itself, but stat follows it and reports the missing target under the
// link's path. A path below a regular file gives "Not a directory" instead.
TEST_F(BackupTest, MarkerThatCannotBeExaminedFails) {
  std::string dangling = dir / "dangling";
  fs::create_symlink(dir / "gone", dangling);
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {dir / "missing", "stat " + (dir / "missing") + ": No such file or directory"},
      {dangling, "stat " + dangling + ": No such file or directory"},
      {marker + "/inside", "stat " + marker + "/inside: Not a directory"},
  };
  for (const Case& c : cases) {
    auto state = backup(c.path, "86400", system_clock::now());
    ASSERT_FALSE(state) << c.path;
    EXPECT_EQ(c.error, state.error()) << c.path;
  }
}

}  // namespace
}  // namespace korvane
