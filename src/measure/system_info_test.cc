#include "measure/system_info.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support.h"

namespace korvane {
namespace {

using testing_support::ScratchDir;

namespace fs = std::filesystem;

using Values = std::map<std::string, std::string>;

// In the form a two-bay ARM NAS writes them, cut down to the lines that matter and a few others.
constexpr std::string_view kVersionFile =
    "majorversion=\"7\"\n"
    "minorversion=\"2\"\n"
    "major=\"7\"\n"
    "productversion=\"7.2.1\"\n"
    "buildphase=\"GM\"\n"
    "buildnumber=\"69057\"\n"
    "smallfixnumber=\"5\"\n"
    "os_name=\"DSM\"\n";

// Gives 2048000 / 1024 = 2000 MB and (2048000 - 512000) / 2048000 = 75 % used. Counting from
// MemFree instead would give 95 %, so the figures also show which line the share comes from.
constexpr std::string_view kMeminfo =
    "MemTotal:        2048000 kB\n"
    "MemFree:          103120 kB\n"
    "MemAvailable:     512000 kB\n"
    "Buffers:           21544 kB\n"
    "Cached:           640312 kB\n"
    "HugePages_Total:       0\n"
    "Hugepagesize:       2048 kB\n";

TEST(ParseReleaseValuesTest, ReadsKeyValueLines) {
  struct Case {
    std::string_view content;
    Values values;
  };
  // White space around key and value goes first, then the double quotes at the ends, however many
  // there are: blanks inside the quotes therefore survive, as in " 1 ". U+00A0 and U+3000 count as
  // white space too, and a line that starts with "=" yields an entry with an empty key.
  const Case cases[] = {
      {kVersionFile,
       {{"majorversion", "7"},
        {"minorversion", "2"},
        {"major", "7"},
        {"productversion", "7.2.1"},
        {"buildphase", "GM"},
        {"buildnumber", "69057"},
        {"smallfixnumber", "5"},
        {"os_name", "DSM"}}},
      {" productversion = \"\"7.2.1\"\" ", {{"productversion", "7.2.1"}}},
      {"a=b\r\nc=\"d\"\r\n", {{"a", "b"}, {"c", "d"}}},
      // Quotes go at the ends only; single quotes and what the quotes enclose stay.
      {"a=\"x\"y\"\nb='z'\nc=\" 1 \"\nd=\"\"",
       {{"a", "x\"y"}, {"b", "'z'"}, {"c", " 1 "}, {"d", ""}}},
      // First "=" splits; no "=" means no entry; no comments; case matters; later lines win.
      {"a=b=c\nnothing here\n#k=v\nKey=1\nkey=2\nkey=3",
       {{"a", "b=c"}, {"#k", "v"}, {"Key", "1"}, {"key", "3"}}},
      {"=x\n\xc2\xa0y\xc2\xa0=\xe3\x80\x80z", {{"", "x"}, {"y", "z"}}},
      {"", {}},
      {"\n\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.values, parseReleaseValues(c.content)) << c.content;
}

// A failed read is not reported as an error: the caller gets the same empty map as for an empty
// file.
TEST(ReleaseValuesTest, UnreadableFileGivesAnEmptyMap) {
  ScratchDir dir;
  EXPECT_EQ(Values{}, releaseValues(dir / "missing"));
  EXPECT_EQ(Values{}, releaseValues(dir.path));  // a directory cannot be read as a file
}

// The cases fix the order of the steps: NUL bytes act as blanks, the ends are trimmed, then the
// text is cut to 120 bytes. With two blanks before 125 d's, cutting first would leave 118 d's
// instead of 120. A text with nothing left becomes null, not "".
TEST(TextTest, SanitisesReportedTexts) {
  // One byte short of the limit, so the next character straddles the cut: of the two bytes of
  // "\xc3\xa9" just the first fits.
  const std::string a119(119, 'a');
  struct Case {
    std::string raw;
    std::optional<std::string> text;
  };
  // Texts with a NUL inside need an explicit length, because building a std::string from a bare
  // literal stops at the first NUL.
  const Case cases[] = {
      {"DS218", "DS218"},
      {std::string("\0 DS218\n", 8), "DS218"},
      {std::string("AB\0C", 4), "AB C"},
      {"\xc2\xa0x y\xe2\x80\xa8", "x y"},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {std::string("\0\0", 2), std::nullopt},
      {std::string(120, 'b'), std::string(120, 'b')},
      {std::string(130, 'c'), std::string(120, 'c')},
      // The cut may split a character, and nothing is trimmed after it.
      {a119 + "\xc3\xa9", a119 + "\xc3"},
      {a119 + " tail", a119 + " "},
      {"  " + std::string(125, 'd') + "  ", std::string(120, 'd')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, text(c.raw)) << c.raw;
}

TEST(ParseMeminfoTest, ComputesTotalAndUsedShare) {
  struct Case {
    std::string content;
    memoryFacts facts;
  };
  // Both figures round halves up: 1536 kB is 1.5 MB and gives 2, 1535 kB gives 1. The share comes
  // from MemAvailable when that is above 0, else from MemFree, and with neither the memory counts
  // as fully used. For -49: 100 * (1000 - 1500) + 500 = -49500, divided by 1000 and truncated.
  const Case cases[] = {
      {std::string(kMeminfo), {2000, 75}},
      {"MemTotal: 1536 kB\nMemAvailable: 0 kB\n", {2, 100}},
      {"MemTotal: 1535 kB\nMemAvailable: 1535 kB\n", {1, 0}},
      {"MemTotal: 1000 kB\nMemAvailable: 995 kB\n", {1, 1}},  // 0.5 % rounds up
      {"MemTotal: 1000 kB\nMemAvailable: 996 kB\n", {1, 0}},
      {"MemTotal: 1000 kB\nMemAvailable: 0 kB\nMemFree: 250 kB\n", {1, 75}},
      {"MemTotal: 1000 kB\nMemFree: 250 kB\n", {1, 75}},
      {"MemTotal: 1000 kB\nMemAvailable: 600 kB\nMemFree: 250 kB\n", {1, 40}},
      {"MemTotal: 1000 kB\n", {1, 100}},
      // More available than total: negative, truncated toward zero (-49.5 -> -49).
      {"MemTotal: 1000 kB\nMemAvailable: 1500 kB\n", {1, -49}},
      // Keys with or without their colon; the last line wins; no final line feed.
      {"MemTotal 4096\nMemTotal: 2048 kB\nMemAvailable: 1024", {2, 50}},
      {"MemTotal:\t+2048\tkB\n", {2, 100}},
      // Unparsable lines are ignored, the rest still counts.
      {"MemTotal: 2048 kB\nMemAvailable: 1.5e3 kB\nMemAvailable:\nbroken\n", {2, 100}},
      // A figure beyond 64 bits is ignored like any other unparsable one.
      {"MemTotal: 99999999999999999999 kB\n", {}},
      // The largest total wraps around in signed 64-bit arithmetic instead of trapping.
      {"MemTotal: 9223372036854775807 kB\n", {-9007199254740991, 0}},
  };
  for (const Case& c : cases) {
    memoryFacts facts = parseMeminfo(c.content);
    // Compared field by field, so that a failure names the figure that is off.
    EXPECT_EQ(c.facts.MemoryTotalMB, facts.MemoryTotalMB) << c.content;
    EXPECT_EQ(c.facts.MemoryUsedPercent, facts.MemoryUsedPercent) << c.content;
  }
}

// The share divides by the total, so a total that is missing, zero or negative must leave both
// fields null. The other inputs miss the expected form: one colon at most after the key, the
// number as a word of its own on the same line, and no NUL in place of white space.
TEST(ParseMeminfoTest, NoUsableTotalGivesNulls) {
  const std::string contents[] = {"",
                                  "MemAvailable: 500 kB\nMemFree: 100 kB\n",
                                  "MemTotal: 0 kB\n",
                                  "MemTotal: -1024 kB\nMemAvailable: -2048 kB\n",
                                  "MemTotal:: 1000 kB\n",
                                  "MemTotal: 1000kB\n",
                                  "MemTotal:\n1000\n",
                                  std::string("MemTotal:\0 1000 kB\n", 19)};
  for (const std::string& content : contents) {
    EXPECT_EQ(memoryFacts{}, parseMeminfo(content)) << content;
  }
}

TEST(ParseLoadTest, RoundsToHundredthsWithOneRounding) {
  struct Case {
    std::string_view content;
    std::optional<double> load;
  };
  // Just the first field counts, and whatever follows it is ignored. As a double, 2.675 lies
  // slightly below its decimal value, so rounding the exact binary value would give 2.67; the
  // expected 2.68 comes from rounding after scaling by 100. Exponents are accepted, but
  // hexadecimal, "nan", "inf" and a decimal comma give null.
  const Case cases[] = {
      {"0.28 0.30 0.31 1/123 4567\n", 0.28},
      {"2.675 1 1 1/1 1", 2.68},
      {"12.345", 12.35},
      {"0.995", 1},
      {"0.004999999999999999", 0},  // a separately rounded product would give 0.01
      {"0.00 0.01 0.05 1/99 42\n", 0},
      {"\t 3.14159 \n", 3.14},
      {"1e2", 100},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"hot 0.30 0.31", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.load, parseLoad(c.content)) << c.content;
}

TEST(CpuCountTest, CountsTheAffinityMaskOnce) {
  cpu_set_t original;
  // Kept for two uses: the expected count, and putting the mask back at the end.
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof original, &original));
  const int64_t first = cpuCount();
  EXPECT_EQ(CPU_COUNT(&original), first);
  if (CPU_COUNT(&original) < 2) GTEST_SKIP() << "one processor: narrowing the mask shows nothing";

  // A narrower mask later does not change the count taken before.
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the lowest processor of the original mask, since processor 0 need not be in it and
  // sched_setaffinity rejects a mask without a permitted processor.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(0, ::sched_setaffinity(0, sizeof one, &one));
  // Must stay an EXPECT: an ASSERT that failed here would leave the test before the mask is
  // restored, and later tests in this process would run on one processor.
  EXPECT_EQ(first, cpuCount());
  ASSERT_EQ(0, ::sched_setaffinity(0, sizeof original, &original));
}

// A temporary system tree with every file the reader looks at, captured-style.
class SystemInformationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = {.Root = dir.path,
             .DsmVersion = dir / "VERSION",
             .HardwareVersion = dir / "syno_hw_version",
             .DeviceTreeModel = dir / "model",
             .KernelRelease = dir / "osrelease",
             .Meminfo = dir / "meminfo",
             .Loadavg = dir / "loadavg",
             .Uptime = dir / "uptime"};
    write(paths.DsmVersion, kVersionFile);
    write(paths.HardwareVersion, "DS218play\n");
    write(paths.DeviceTreeModel, std::string_view("RTD1296 board\0", 14));
    write(paths.KernelRelease, "4.4.302+\n");
    write(paths.Meminfo, kMeminfo);
    write(paths.Loadavg, "0.28 0.30 0.31 1/123 4567\n");
  }

  // Replaces the whole file if it exists, because ofstream truncates on opening. The stream is a
  // temporary, closed at the end of the statement, so a reader called next finds the full content.
  // NUL bytes in the view are written too.
  static void write(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // What systemInformation must return for the tree of SetUp. Tests that break one file start from
  // this and null the fields concerned. The model is the one from hardwareVersion, which wins over
  // the "RTD1296 board" of the device tree.
  systemState full() const {
    return {.OSName = "Synology DSM 7.2.1",
            .OSVersion = "7.2.1",
            .KernelVersion = "4.4.302+",
            .Architecture = "arm64",
            .Model = "DS218play",
            .CPUCount = cpuCount(),
            .Load1m = 0.28,
            .MemoryTotalMB = 2000,
            .MemoryUsedPercent = 75};
  }

  ScratchDir dir;
  SystemPaths paths;
};

TEST_F(SystemInformationTest, ReadsEveryFact) { EXPECT_EQ(full(), systemInformation(paths)); }

TEST_F(SystemInformationTest, NoFilesLeavesOnlyTheConstants) {
  for (const std::string* path : {&paths.DsmVersion, &paths.HardwareVersion, &paths.DeviceTreeModel,
                                  &paths.KernelRelease, &paths.Meminfo, &paths.Loadavg}) {
    fs::remove(*path);
  }
  EXPECT_EQ(
      (systemState{.OSName = "Synology DSM", .Architecture = "arm64", .CPUCount = cpuCount()}),
      systemInformation(paths));
}

TEST_F(SystemInformationTest, VersionVariants) {
  struct Case {
    std::string content;
    std::optional<std::string> name, version;
  };
  const Case cases[] = {
      {"productversion = \"\"7.2.1\"\"\n", "Synology DSM 7.2.1", "7.2.1"},
      {"productversion=\"\"\n", "Synology DSM", std::nullopt},
      {"productversion=   \n", "Synology DSM", std::nullopt},
      {"productVersion=7.2\n", "Synology DSM", std::nullopt},
      // Blanks kept inside the quotes appear in the name between prefix and version.
      {"productversion=\" 7.2 \"", "Synology DSM  7.2", "7.2"},
      {"productversion=" + std::string(200, '7'), "Synology DSM " + std::string(107, '7'),
       std::string(120, '7')},
  };
  for (const Case& c : cases) {
    write(paths.DsmVersion, c.content);
    systemState state = systemInformation(paths);
    EXPECT_EQ(c.name, state.OSName) << c.content;
    EXPECT_EQ(c.version, state.OSVersion) << c.content;
  }
}

TEST_F(SystemInformationTest, ModelFallsBackToTheDeviceTree) {
  struct Case {
    std::optional<std::string> hardware, deviceTree;  // none: the file is missing
    std::optional<std::string> model;
  };
  const std::string long130 = std::string(119, 'M') + " " + std::string(10, 'x');
  const Case cases[] = {
      {"   \n", std::string("ABC\0", 4), "ABC"},
      {std::string("\0\0", 2), "ABC", "ABC"},
      {std::nullopt, "ABC", "ABC"},
      {"DS218play", "ABC", "DS218play"},
      {std::string("DS\0"
                   "218",
                   6),
       std::nullopt, std::string("DS 218")},
      {" ", " ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {long130, std::nullopt, std::string(119, 'M') + " "},
  };
  for (const Case& c : cases) {
    fs::remove(paths.HardwareVersion);
    fs::remove(paths.DeviceTreeModel);
    if (c.hardware) write(paths.HardwareVersion, *c.hardware);
    if (c.deviceTree) write(paths.DeviceTreeModel, *c.deviceTree);
    EXPECT_EQ(c.model, systemInformation(paths).Model)
        << c.hardware.value_or("<none>") << " / " << c.deviceTree.value_or("<none>");
  }
}

TEST_F(SystemInformationTest, UnreadableModelFileIsSkipped) {
  fs::remove(paths.HardwareVersion);
  fs::create_directory(paths.HardwareVersion);  // exists, but reading it fails
  EXPECT_EQ("RTD1296 board", systemInformation(paths).Model);
}

TEST_F(SystemInformationTest, EachBrokenFileNullsOnlyItsOwnFields) {
  write(paths.KernelRelease, " \n");
  systemState expected = full();
  expected.KernelVersion = std::nullopt;
  EXPECT_EQ(expected, systemInformation(paths));

  write(paths.KernelRelease, "4.4.302+\n");
  write(paths.Loadavg, "hot\n");
  expected = full();
  expected.Load1m = std::nullopt;
  EXPECT_EQ(expected, systemInformation(paths));

  write(paths.Loadavg, "0.28 0.30 0.31 1/123 4567\n");
  write(paths.Meminfo, "MemFree: 100 kB\n");
  expected = full();
  expected.MemoryTotalMB = expected.MemoryUsedPercent = std::nullopt;
  EXPECT_EQ(expected, systemInformation(paths));
}

TEST(SystemStateJsonTest, WritesEveryMemberInOrder) {
  auto json = [](const systemState& state) {
    JsonWriter writer;
    writeJson(writer, state);
    return writer.Out;
  };
  EXPECT_EQ(R"({"os_name":"Synology DSM 7.2.1","os_version":"7.2.1","kernel_version":"4.4.302+",)"
            R"("architecture":"arm64","model":"DS\u003c218\u003e","cpu_count":4,"load_1m":0.5,)"
            R"("memory_total_mb":2000,"memory_used_percent":75})",
            json({.OSName = "Synology DSM 7.2.1",
                  .OSVersion = "7.2.1",
                  .KernelVersion = "4.4.302+",
                  .Model = "DS<218>",
                  .CPUCount = 4,
                  .Load1m = 0.5,
                  .MemoryTotalMB = 2000,
                  .MemoryUsedPercent = 75}));
  EXPECT_EQ(R"({"os_name":null,"os_version":null,"kernel_version":null,"architecture":"arm64",)"
            R"("model":null,"cpu_count":1,"load_1m":null,"memory_total_mb":null,)"
            R"("memory_used_percent":null})",
            json({}));
}

}  // namespace
}  // namespace korvane
