/*
 * Tests the request id, the exact JSON text and the assembly of a record. The JSON tests compare
 * whole strings made from one hand-built record, so a member added, moved or renamed breaks them.
 * The assembly tests write small system files into a scratch directory, point the sources at them
 * and fix the clock, which makes every measured value predictable. Only the sequence file carries
 * state from one record to the next within a test, and each test starts with a new directory.
 */
#include "core/heartbeat.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/files.h"
#include "tests/support.h"

namespace korvane {
namespace {

using testing_support::kOurs;

// A fresh scratch directory per test.
struct TempDir : testing::Test {
  void put(const std::string& relative, const std::string& content) {
    testing_support::writeText(scratch / relative, content);
  }
  // Dereferences the result unchecked, so it is meant for files that the test knows to exist.
  std::string read(const std::string& relative) { return *readFile(scratch / relative); }

  testing_support::ScratchDir scratch;
  // Must stay below `scratch`: members are initialized in the order of their declaration, and this
  // one copies the other's path.
  const std::string dir = scratch.path;
};

// The form pins the version digit 4 and a variant digit of 8, 9, a or b, the bits that uuid() sets
// by hand. The clock-based fallback would match it as well; the test does not tell the two apart.
TEST(Uuid, IsARandomVersionFourUuid) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string first = uuid(), second = uuid();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(first, second);
}

// The version, the updates and the connectivity are left out, so the expected texts also check
// their defaults. The volume's name holds the three characters that the writer must escape, and
// the kernel version is absent to show a null inside the system block.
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

// The version is spliced in from kOurs, so the raw string is split around it; everything else is
// compared literally.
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

// Covers what the compact test does not: an empty list stays [] on one line, an absent backup
// becomes null, and 45.0 is written as 45 without a decimal part. The text ends at the closing
// brace, with no line break.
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
  // This second is 2025-06-01T08:30:00Z, the time stamp expected below. The function is static
  // because HeartbeatSources::Now is a plain function pointer.
  static std::chrono::system_clock::time_point fixedNow() {
    return std::chrono::system_clock::time_point{std::chrono::seconds(1748766600)};
  }
  void SetUp() override {
    put("VERSION", "productversion=\"7.2.1\"\n");
    put("hw", "DS218play\n");
    put("osrelease", "4.4.302+\n");
    // 2048000 kB are 2000 MB at 1024 kB each, and with 512000 kB available, 1536000 of 2048000 are
    // used, which is 75 percent. Counting MemFree instead would give nearly 100.
    put("meminfo", "MemTotal: 2048000 kB\nMemFree: 100 kB\nMemAvailable: 512000 kB\n");
    put("loadavg", "0.28 0.30 0.31 1/200 4242\n");
    // The fraction is dropped, not rounded: 12345.99 is expected as 12345.
    put("uptime", "12345.99 6789.00\n");
    // In thousandths of a degree: 45678 is expected as 45.7, rounded to one decimal.
    put("temp", "45678\n");
    put("marker", "");
    // Dates the marker 100 s before the fixed clock, so its age comes out as exactly 100. The file
    // is empty; its time is what counts.
    timespec times[2] = {{.tv_sec = 1748766600 - 100, .tv_nsec = 0},
                         {.tv_sec = 1748766600 - 100, .tv_nsec = 0}};
    ::utimensat(AT_FDCWD, (dir + "/marker").c_str(), times, 0);
    // The device tree path names a file that is never created, so the expected model has to come
    // from the hardware file.
    sources.Paths = SystemPaths{.Root = dir,
                                .DsmVersion = dir + "/VERSION",
                                .HardwareVersion = dir + "/hw",
                                .DeviceTreeModel = dir + "/none",
                                .KernelRelease = dir + "/osrelease",
                                .Meminfo = dir + "/meminfo",
                                .Loadavg = dir + "/loadavg",
                                .Uptime = dir + "/uptime"};
    sources.Now = fixedNow;
    // The state directory does not exist yet; taking the first number has to create it.
    settings = Settings{.StateDir = dir + "/state/",
                        .Volumes = "data=" + dir,
                        .ThermalFile = dir + "/temp",
                        .BackupMarker = dir + "/marker"};
  }
  // One heartbeat from `given`, latency measured when asked.
  Result<heartbeat> make(const Settings& given, bool measureLatency) {
    // The trust store is there to complete the link. No test here reaches the network: the one
    // that asks for the latency replaces the call.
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
  // Numbering starts at 0 when there is no sequence file.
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
  // The file holds the number last taken, not the next one.
  EXPECT_EQ(read("state/sequence"), "0");
}

TEST_F(Assembly, MeasuresLatencyOnlyWhenAsked) {
  // A lambda without captures converts to the function pointer that the source expects.
  sources.Latency = [](const ServiceLink&) { return std::optional<int64_t>(17); };
  EXPECT_EQ(make(settings, true)->Connectivity.APILatencyMS, 17);
  EXPECT_EQ(make(settings, false)->Connectivity.APILatencyMS, std::nullopt);
}

// The first record takes 0, the failed one takes 1 before its volumes are read, and so the third
// gets 2.
TEST_F(Assembly, AFailedCollectorAbortsButItsNumberStaysTaken) {
  ASSERT_EQ(make(settings, false)->Sequence, 0);
  Settings broken = settings;
  // An entry without "=" is not a valid volume, which makes the volumes collector fail after the
  // number and the uptime were obtained.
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
  // Uptime is read before the volumes and the backup, so its error is the one returned. The text
  // names the full path and the system's reason.
  sources.Paths.Uptime = dir + "/missing";
  EXPECT_EQ(make(settings, false).error(), "open " + dir + "/missing: No such file or directory");
}

TEST_F(Assembly, WithoutAMarkerThereIsNoBackupBlock) {
  settings.BackupMarker = "";
  // Not a number on purpose: the record still succeeds, which shows that the age limit is not
  // checked when no marker is configured.
  settings.BackupMaxAge = "abc";
  auto record = make(settings, false);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->Backup, std::nullopt);
}

}  // namespace
}  // namespace korvane
