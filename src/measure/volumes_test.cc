#include "measure/volumes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support.h"

namespace korvane {
namespace {

using testing_support::ScratchDir;

namespace fs = std::filesystem;

std::string volumesJson(const volumeState& record) {
  JsonWriter writer;
  writeJson(writer, record);
  return writer.Out;
}

TEST(VolumeJsonTest, WritesNameAndPercentWithEscapes) {
  EXPECT_EQ(R"({"name":"a\u003cb\u0026c","used_percent":42})",
            volumesJson({.Name = "a<b&c", .UsedPercent = 42}));
  // An empty name is written as "", not left out or set to null.
  EXPECT_EQ(R"({"name":"","used_percent":0})", volumesJson({}));
}

// A root that holds what a DSM root may hold: real volumes, a volume0, USB shares, leftovers.
class VolumeDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"volume1", "volume2", "volume0", "volumeUSB1", "volume", "avolume3"}) {
      fs::create_directory(root / name);
    }
    std::ofstream(root / "volume10") << "a file counts too";
    fs::create_symlink(root / "volume1", root / "volume1.old");
    paths.Root = root.path;
  }

  ScratchDir root;
  SystemPaths paths;
};

TEST_F(VolumeDetectionTest, ListsMatchingEntriesInByteOrder) {
  // In byte order "." (0x2E) comes before "0" (0x30), so volume1.old precedes volume10, and
  // volume10 precedes volume2 because names are not compared as numbers.
  std::vector<std::string> expected = {root / "volume0", root / "volume1", root / "volume1.old",
                                       root / "volume10", root / "volume2"};
  EXPECT_EQ(expected, volumeCandidates(paths));
}

TEST_F(VolumeDetectionTest, BlankOrUnsetSettingBuildsSpecFromNumberedVolumes) {
  // Of the five listed entries, volume0 and volume1.old drop out here. The rest keep the order of
  // the listing.
  std::string expected = "volume1=" + (root / "volume1") + ",volume10=" + (root / "volume10") +
                         ",volume2=" + (root / "volume2");
  for (std::string_view setting : {"", "   ", "\t\n"}) {
    EXPECT_EQ(expected, detectedVolumeSpec(setting, paths)) << "setting \"" << setting << "\"";
  }
}

TEST_F(VolumeDetectionTest, SettingWinsOverDetectionUnchanged) {
  EXPECT_EQ(" data=/x ", detectedVolumeSpec(" data=/x ", paths));
}

TEST_F(VolumeDetectionTest, DetectedVolumesAreMeasuredInSpecOrder) {
  auto measured = volumes(detectedVolumeSpec("", paths));
  // Must be an ASSERT: the lines below dereference the result, which holds no list after a
  // failure.
  ASSERT_TRUE(measured) << measured.error();
  ASSERT_EQ(3u, measured->size());
  EXPECT_EQ("volume1", (*measured)[0].Name);
  // volume10 is a regular file and still gets measured, because statfs accepts any path inside a
  // mounted file system.
  EXPECT_EQ("volume10", (*measured)[1].Name);
  EXPECT_EQ("volume2", (*measured)[2].Name);
}

TEST(VolumeCandidatesTest, UnlistableRootGivesNone) {
  ScratchDir dir;
  std::ofstream(dir / "file") << "x";
  for (const std::string& root : {dir / "missing", dir / "file"}) {
    EXPECT_TRUE(volumeCandidates({.Root = root}).empty()) << root;
  }
}

TEST(VolumeCandidatesTest, JoinsNamesToTheRootWithOneSeparator) {
  // With the real root "/" this gives "/volume1", not "//volume1".
  ScratchDir dir;
  fs::create_directory(dir / "volume1");
  EXPECT_EQ(std::vector<std::string>{dir / "volume1"}, volumeCandidates({.Root = dir.path + "/"}));
}

TEST(VolumeSpecTest, KeepsOnlyVolumesNumberedAboveZero) {
  struct Case {
    std::vector<std::string> candidates;
    std::string spec;
  };
  // 9223372036854775807 is the largest signed 64-bit number; one more does not parse, so that
  // volume is dropped instead of wrapping. "volume01" counts as 1 but keeps its spelling in the
  // name.
  const Case cases[] = {
      {{}, ""},
      {{"/volume1"}, "volume1=/volume1"},
      {{"/volume01"}, "volume01=/volume01"},
      {{"/volume0", "/volume00", "/volume1a", "/volume1.old", "/volumeUSB1", "/volume"}, ""},
      {{"/volume9223372036854775807"}, "volume9223372036854775807=/volume9223372036854775807"},
      {{"/volume9223372036854775808"}, ""},
      // The path is used as listed, not cleaned; only the name comes from its last element.
      {{"/mnt//volume3", "/volume4"}, "volume3=/mnt//volume3,volume4=/volume4"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& candidate : c.candidates) shown += candidate + " ";
    EXPECT_EQ(c.spec, volumeSpec("", c.candidates)) << shown;
  }
}

TEST(VolumeSpecTest, NonBlankSettingIsReturnedUnchanged) {
  const std::vector<std::string> candidates = {"/volume1"};
  // A lone "," is not blank, so it switches detection off, and volumes then finds no entry to
  // measure in it.
  for (const char* setting : {"volume1", " volume1=/volume1", "a=b ", ",", "\xc2\xa0x"}) {
    EXPECT_EQ(setting, volumeSpec(setting, candidates)) << setting;
  }
  // White space of every kind counts as blank, U+3000 and U+00A0 included.
  EXPECT_EQ("volume1=/volume1", volumeSpec(" \t\n\xe3\x80\x80\xc2\xa0", candidates));
}

TEST(UsedPercent, RoundsHalvesUpInUnsignedArithmetic) {
  struct Case {
    uint64_t blocks, freeBlocks;
    int64_t percent;
  };
  // Half of an odd block count is itself rounded down: for 3 blocks with 2 free, (100 * 1 + 1) / 3
  // = 33, and with 1 free, (200 + 1) / 3 = 67.
  const Case cases[] = {
      {1000, 995, 1},  // 0.5 % rounds up
      {1000, 996, 0},
      {200, 1, 100},  // 99.5 % rounds up
      {3, 1, 67},
      {3, 2, 33},
      {1000, 1000, 0},
      {1000, 0, 100},
      {1, 0, 100},
      {0, 0, 0},
      // 100 * used wraps modulo 2^64: 100 * 2^61 leaves 2^63, plus 2^61, over 2^62 gives 2. A
      // signed product would overflow and a wide one would give 50.
      {uint64_t{1} << 62, uint64_t{1} << 61, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.percent, usedPercent(c.blocks, c.freeBlocks)) << c.blocks << "/" << c.freeBlocks;
  }
}

class VolumeMeasurementTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(VolumeMeasurementTest, MeasuresEntriesInOrderWithTrimmedNames) {
  // A directory with "=" in its name shows that the entry is split at the first one and the rest
  // stays in the path.
  fs::create_directory(dir / "x=y");
  const std::string a = dir.path;
  // The empty entry and the one holding a tab are skipped, while "=" plus a path is kept with an
  // empty name.
  auto measured = volumes("data=" + a + ",, \t,backup=" + a + ", volume1=" + a + ",=" + a +
                          ",n=" + (dir / "x=y"));
  ASSERT_TRUE(measured) << measured.error();
  std::vector<std::string> names;
  for (const volumeState& volume : *measured) names.push_back(volume.Name);
  EXPECT_EQ((std::vector<std::string>{"data", "backup", "volume1", "", "n"}), names);
  for (const volumeState& volume : *measured) {
    // Same file system for all: the same share, and a share that is one.
    EXPECT_EQ((*measured)[0].UsedPercent, volume.UsedPercent) << volume.Name;
    EXPECT_GE(volume.UsedPercent, 0);
    EXPECT_LE(volume.UsedPercent, 100);
  }
}

TEST_F(VolumeMeasurementTest, BlankSpecsGiveAnEmptyList) {
  // Separators and white space alone are a success with no volumes, not an invalid entry.
  for (const char* spec : {"", ",,,", " , \t ,\n"}) {
    auto measured = volumes(spec);
    ASSERT_TRUE(measured) << spec << ": " << measured.error();
    EXPECT_TRUE(measured->empty()) << spec;
  }
}

TEST_F(VolumeMeasurementTest, FileSystemWithoutBlocksIsSkipped) {
  // procfs reports 0 blocks.
  auto measured = volumes("proc=/proc,tmp=" + dir.path);
  ASSERT_TRUE(measured) << measured.error();
  ASSERT_EQ(1u, measured->size());
  EXPECT_EQ("tmp", (*measured)[0].Name);
}

TEST_F(VolumeMeasurementTest, FailsWithTheEntryOrTheSystemsReason) {
  // Put before the faulty entry so that the case shows a volume already measured does not turn the
  // failure into a partial list.
  const std::string ok = "ok=" + dir.path + ",";
  struct Case {
    std::string spec;
    std::string error;
  };
  // The message for a missing "=" quotes the entry with its blanks, hence the two spaces after the
  // colon. An empty path is passed on to statfs, which finds no such file, whereas a NUL is
  // refused before the call, with the text of EINVAL.
  const Case cases[] = {
      {"volume1", "volume invalide: volume1"},
      {ok + " volume1 ,x=/", "volume invalide:  volume1 "},
      {ok + "v=" + dir.path + " ", "No such file or directory"},  // the trailing blank counts
      {ok + "v= " + dir.path, "No such file or directory"},
      {ok + "v=" + (dir / "missing"), "No such file or directory"},
      {"v=", "No such file or directory"},
      {"v=" + dir.path + std::string(1, '\0') + "x", "Invalid argument"},
  };
  for (const Case& c : cases) {
    auto measured = volumes(c.spec);
    ASSERT_FALSE(measured) << c.spec;
    EXPECT_EQ(c.error, measured.error()) << c.spec;
  }
}

}  // namespace
}  // namespace korvane
