#include "core/heartbeat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "base/files.h"
#include "tests/support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing_support::kOurs;

// A fresh scratch directory per test.
struct TempDir : testing::Test {
  void put(const std::string& relative, const std::string& content) {
    testing_support::writeText(scratch / relative, content);
  }
  std::string read(const std::string& relative) { return *readFile(scratch / relative); }

  testing_support::ScratchDir scratch;
  const std::string dir = scratch.path;
};

using SequenceTest = TempDir;

TEST_F(SequenceTest, TakesTheNextNumberAndWritesItBackBare) {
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
    fs::remove(path);
    if (c.stored) put("sequence", *c.stored);
    auto taken = nextSequence(path);
    ASSERT_TRUE(taken) << c.stored.value_or("<none>") << ": " << taken.error();
    EXPECT_EQ(*taken, c.expected) << c.stored.value_or("<none>");
    EXPECT_EQ(read("sequence"), std::to_string(c.expected)) << c.stored.value_or("<none>");
  }
}

TEST_F(SequenceTest, CreatesMissingDirectoriesPrivately) {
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
  ASSERT_EQ(takeSequence(path, counter).value_or(-1), 0);
  EXPECT_EQ(read("sequence"), "1440");

  testing_support::DirectoryChanges changes(dir);
  ASSERT_TRUE(changes.ready);
  for (int64_t n = 1; n <= kSequenceReserve; ++n) ASSERT_EQ(takeSequence(path, counter), n);
  EXPECT_EQ(changes.take(), std::vector<std::string>{}) << "a write below the ceiling";
  ASSERT_EQ(takeSequence(path, counter), kSequenceReserve + 1);
  EXPECT_EQ(read("sequence"), "2881");
  EXPECT_FALSE(changes.take().empty());
}

TEST_F(SequenceTest, TheRunningCounterGoesOnAboveAnotherWriterAndRestartsWhenTheFileIsGone) {
  const std::string path = dir + "/sequence";
  SequenceCounter counter;
  for (int64_t n = 0; n < 5; ++n) ASSERT_EQ(takeSequence(path, counter), n);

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
  EXPECT_EQ(takeSequence(path, afterCrash), kSequenceReserve + 1);
  ASSERT_TRUE(takeSequence(path, afterCrash));
  // Stopped: the file takes back the last number, and the next run goes on from it.
  ASSERT_TRUE(keepLastSequence(path, afterCrash));
  EXPECT_EQ(read("sequence"), "1442");
  SequenceCounter afterStop;
  EXPECT_EQ(takeSequence(path, afterStop), 1443);

  // A larger number that another process took since is kept; so is a file that is gone.
  ASSERT_EQ(nextSequence(path), 2884);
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

TEST_F(SequenceTest, ConcurrentTakersNeverShareANumber) {
  std::string path = dir + "/sequence";
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::vector<int64_t>> taken(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) taken[t].push_back(*nextSequence(path));
      });
    }
  }
  std::set<int64_t> all;
  for (auto& list : taken) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);
}

TEST(Uuid, IsARandomVersionFourUuid) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string first = uuid(), second = uuid();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(first, second);
}

heartbeat sampleRecord() {
  return heartbeat{
      .RequestID = "0b8f1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d",
      .Sequence = 42,
      .SentAt = "2025-06-01T08:30:00Z",
      .UptimeSeconds = 12345,
      .Volumes = {{.Name = "data<&>", .UsedPercent = 67}},
      .TemperatureCelsius = 45.7,
      .Backup = backupState{.AgeSeconds = 10, .Status = "ok"},
      .System = {.OSName = "Synology DSM 7.2.1",
                 .OSVersion = "7.2.1",
                 .KernelVersion = std::nullopt,
                 .Architecture = "arm64",
                 .Model = "DS218play",
                 .CPUCount = 4,
                 .Load1m = 0.5,
                 .MemoryTotalMB = 2000,
                 .MemoryUsedPercent = 75},
  };
}

TEST(HeartbeatJson, CompactFormHasEveryMemberInOrder) {
  EXPECT_EQ(
      heartbeatJson(sampleRecord(), 0),
      R"({"request_id":"0b8f1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d","sequence":42,)"
      R"("sent_at":"2025-06-01T08:30:00Z","agent_version":")" +
          kOurs +
          R"(","uptime_seconds":12345,)"
          R"("volumes":[{"name":"data\u003c\u0026\u003e","used_percent":67}],)"
          R"("temperature_celsius":45.7,"backup":{"age_seconds":10,"status":"ok"},)"
          R"("system":{"os_name":"Synology DSM 7.2.1","os_version":"7.2.1","kernel_version":null,)"
          R"("architecture":"arm64","model":"DS218play","cpu_count":4,"load_1m":0.5,)"
          R"("memory_total_mb":2000,"memory_used_percent":75},)"
          R"("updates":{"status":"unknown","available_count":null,"security_count":null,)"
          R"("reboot_required":null,"checked_at":null},"connectivity":{"api_latency_ms":null}})");
}

TEST(HeartbeatJson, IndentedFormForTheDryRun) {
  heartbeat record = sampleRecord();
  record.Volumes.clear();
  record.Backup.reset();
  record.TemperatureCelsius = 45.0;
  EXPECT_EQ(heartbeatJson(record, 2), R"({
  "request_id": "0b8f1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d",
  "sequence": 42,
  "sent_at": "2025-06-01T08:30:00Z",
  "agent_version": ")" + kOurs + R"(",
  "uptime_seconds": 12345,
  "volumes": [],
  "temperature_celsius": 45,
  "backup": null,
  "system": {
    "os_name": "Synology DSM 7.2.1",
    "os_version": "7.2.1",
    "kernel_version": null,
    "architecture": "arm64",
    "model": "DS218play",
    "cpu_count": 4,
    "load_1m": 0.5,
    "memory_total_mb": 2000,
    "memory_used_percent": 75
  },
  "updates": {
    "status": "unknown",
    "available_count": null,
    "security_count": null,
    "reboot_required": null,
    "checked_at": null
  },
  "connectivity": {
    "api_latency_ms": null
  }
})");
}

// makeHeartbeat over a captured tree, with a fixed clock.
struct Assembly : TempDir {
  static std::chrono::system_clock::time_point fixedNow() {
    return std::chrono::system_clock::time_point{std::chrono::seconds(1748766600)};
  }
  void SetUp() override {
    put("VERSION", "productversion=\"7.2.1\"\n");
    put("hw", "DS218play\n");
    put("osrelease", "4.4.302+\n");
    put("meminfo", "MemTotal: 2048000 kB\nMemFree: 100 kB\nMemAvailable: 512000 kB\n");
    put("loadavg", "0.28 0.30 0.31 1/200 4242\n");
    put("uptime", "12345.99 6789.00\n");
    put("temp", "45678\n");
    put("marker", "");
    timespec times[2] = {{.tv_sec = 1748766600 - 100, .tv_nsec = 0},
                         {.tv_sec = 1748766600 - 100, .tv_nsec = 0}};
    ::utimensat(AT_FDCWD, (dir + "/marker").c_str(), times, 0);
    sources.Paths = SystemPaths{.Root = dir,
                                .DsmVersion = dir + "/VERSION",
                                .HardwareVersion = dir + "/hw",
                                .DeviceTreeModel = dir + "/none",
                                .KernelRelease = dir + "/osrelease",
                                .Meminfo = dir + "/meminfo",
                                .Loadavg = dir + "/loadavg",
                                .Uptime = dir + "/uptime"};
    sources.Now = fixedNow;
    settings = Settings{.StateDir = dir + "/state/",
                        .Volumes = "data=" + dir,
                        .ThermalFile = dir + "/temp",
                        .BackupMarker = dir + "/marker"};
  }
  // One heartbeat from `given`, latency measured when asked.
  Result<heartbeat> make(const Settings& given, bool measureLatency) {
    return makeHeartbeat({.Settings = given, .Trust = trust}, measureLatency, sources);
  }

  HeartbeatSources sources;
  Settings settings;
  TrustStoreCache trust;
};

TEST_F(Assembly, FillsEveryMemberFromItsSource) {
  auto record = make(settings, false);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->RequestID.size(), 36u);
  EXPECT_EQ(record->Sequence, 0);
  EXPECT_EQ(record->SentAt, "2025-06-01T08:30:00Z");
  EXPECT_EQ(record->AgentVersion, agentVersion);
  EXPECT_EQ(record->UptimeSeconds, 12345);
  ASSERT_EQ(record->Volumes.size(), 1u);
  EXPECT_EQ(record->Volumes[0].Name, "data");
  EXPECT_EQ(record->TemperatureCelsius, 45.7);
  EXPECT_EQ(record->Backup, (backupState{.AgeSeconds = 100, .Status = "ok"}));
  EXPECT_EQ(record->System.OSName, "Synology DSM 7.2.1");
  EXPECT_EQ(record->System.Model, "DS218play");
  EXPECT_EQ(record->System.KernelVersion, "4.4.302+");
  EXPECT_EQ(record->System.Load1m, 0.28);
  EXPECT_EQ(record->System.MemoryTotalMB, 2000);
  EXPECT_EQ(record->System.MemoryUsedPercent, 75);
  EXPECT_EQ(record->Updates, updateState{});
  EXPECT_EQ(record->Connectivity.APILatencyMS, std::nullopt);
  EXPECT_EQ(read("state/sequence"), "0");
}

TEST_F(Assembly, MeasuresLatencyOnlyWhenAsked) {
  sources.Latency = [](const ServiceLink&) { return std::optional<int64_t>(17); };
  EXPECT_EQ(make(settings, true)->Connectivity.APILatencyMS, 17);
  EXPECT_EQ(make(settings, false)->Connectivity.APILatencyMS, std::nullopt);
}

TEST_F(Assembly, AFailedCollectorAbortsButItsNumberStaysTaken) {
  ASSERT_EQ(make(settings, false)->Sequence, 0);
  Settings broken = settings;
  broken.Volumes = "volume1";
  auto failed = make(broken, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "volume invalide: volume1");
  EXPECT_EQ(make(settings, false)->Sequence, 2);
}

TEST_F(Assembly, CollectorErrorsPassThroughUnchanged) {
  Settings zeroAge = settings;
  zeroAge.BackupMaxAge = "0";
  EXPECT_EQ(make(zeroAge, false).error(),
            "KORVANE_HOME_BACKUP_MAX_AGE_SECONDS doit être un entier positif");
  sources.Paths.Uptime = dir + "/missing";
  EXPECT_EQ(make(settings, false).error(), "open " + dir + "/missing: No such file or directory");
}

TEST_F(Assembly, WithoutAMarkerThereIsNoBackupBlock) {
  settings.BackupMarker = "";
  settings.BackupMaxAge = "abc";
  auto record = make(settings, false);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->Backup, std::nullopt);
}

}  // namespace
}  // namespace korvane
