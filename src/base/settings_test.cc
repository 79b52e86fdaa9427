/*
 * Checks how environment values become settings: which strings an interval accepts, which defaults
 * apply, and which groups of variables are read at all. The interval tests pass a value straight
 * to intervalSetting, without going through the environment. The readSettings tests share a
 * fixture that first unsets a list of variables and then holds a test's overrides, so a test sets
 * its variables before it calls the reader. The options given to readSettings decide whether
 * intervals are checked and test hooks are read. A last test compares hostname() with /proc.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/host.h"
#include "tests/support.h"

namespace korvane {
namespace {

using std::chrono::seconds;
using testing_support::ScopedEnv;

constexpr std::string_view kName = "KORVANE_HOME_TEST_SECONDS";

// A value of kName with the heartbeat interval's bounds, or others.
Result<std::chrono::nanoseconds> interval(std::optional<std::string_view> value,
                                          const IntervalBounds& bounds = kHeartbeatSeconds) {
  return intervalSetting(kName, value, bounds);
}

TEST(IntervalSettingTest, AcceptedValues) {
  // An unset value gives the bounds' default of 60, and both ends, 30 and 900, are accepted. A
  // single leading plus is allowed, and leading zeros do not switch to octal: "0000120" is 120
  // seconds, not 80.
  const std::pair<std::optional<std::string_view>, seconds> cases[] = {
      {std::nullopt, seconds(60)}, {"30", seconds(30)},       {"900", seconds(900)},
      {"+45", seconds(45)},        {"0000120", seconds(120)},
  };
  for (const auto& [value, expected] : cases) {
    Result<std::chrono::nanoseconds> got = interval(value);
    ASSERT_TRUE(got) << value.value_or("(unset)") << ": " << got.error();
    EXPECT_EQ(*got, expected) << value.value_or("(unset)");
  }
  // Whole seconds become nanoseconds.
  EXPECT_EQ(interval("300", kRetrySeconds).value().count(), 300'000'000'000);
}

TEST(IntervalSettingTest, RejectedValues) {
  const std::string message =
      "KORVANE_HOME_TEST_SECONDS doit être compris entre 30 et 900 secondes";
  // "29" and "901" lie one step outside the bounds; "0" and "-60" are valid numbers below the
  // minimum; the next group is not plain decimal text. The last three probe the edge of a signed
  // 64-bit integer: the first of them fits as seconds but would overflow once multiplied into
  // nanoseconds.
  const std::string_view cases[] = {
      "29",
      "901",
      "0",
      "-60",
      "60s",
      " 60",
      "60 ",
      "abc",
      "0x3c",
      "6e1",
      "60.0",
      "+",
      "-",
      "++60",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775809",
  };
  for (std::string_view value : cases) {
    Result<std::chrono::nanoseconds> got = interval(value);
    ASSERT_FALSE(got) << value;
    EXPECT_EQ(got.error(), message) << value;
  }
}

TEST(IntervalSettingTest, MessageNamesTheBounds) {
  EXPECT_EQ(interval("4", kRetrySeconds).error(),
            "KORVANE_HOME_TEST_SECONDS doit être compris entre 5 et 300 secondes");
  EXPECT_EQ(interval("301", kRetrySeconds).error(),
            "KORVANE_HOME_TEST_SECONDS doit être compris entre 5 et 300 secondes");
  // A value is given, so the default of 0 plays no part although it lies outside these bounds; -11
  // fails for being one below -10, and the message keeps the minus signs.
  EXPECT_EQ(interval("-11", {.Default = 0, .Minimum = -10, .Maximum = -1}).error(),
            "KORVANE_HOME_TEST_SECONDS doit être compris entre -10 et -1 secondes");
  // The fallback passes the same checks as a value that was set.
  EXPECT_EQ(interval(std::nullopt, {.Default = 1000, .Minimum = 30, .Maximum = 900}).error(),
            "KORVANE_HOME_TEST_SECONDS doit être compris entre 30 et 900 secondes");
}

// The settings reader over a controlled environment: every variable it reads starts unset.
class ReadSettingsTest : public ::testing::Test {
 protected:
  void set(const char* name, std::optional<std::string> value) {
    scoped.emplace_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  void SetUp() override {
    // Runs before each test body, so that values of these variables in the developer's shell
    // cannot change the results.
    for (const char* name : {"KORVANE_HOME_HEARTBEAT_SECONDS",
                             "KORVANE_HOME_RETRY_SECONDS",
                             "KORVANE_HOME_URL",
                             "KORVANE_HOME_STATE_DIR",
                             "KORVANE_HOME_PUBLIC_ID",
                             "KORVANE_HOME_TOKEN",
                             "KORVANE_HOME_VOLUMES",
                             "KORVANE_HOME_THERMAL_FILE",
                             "KORVANE_HOME_BACKUP_MARKER",
                             "KORVANE_HOME_BACKUP_MAX_AGE_SECONDS",
                             "KORVANE_HOME_DSM_RELEASE_URL",
                             "KORVANE_HOME_CGI_AUTH",
                             "KORVANE_HOME_TEST_WEB_PORT",
                             "KORVANE_HOME_TEST_CGI_LIMIT_MS",
                             "KORVANE_HOME_TEST_DSM_AUTHENTICATE",
                             "KORVANE_HOME_TEST_DSM_LOGIN",
                             "KORVANE_HOME_TEST_DSM_GROUP_FILE",
                             "KORVANE_HOME_TEST_HEARTBEAT_MS",
                             "KORVANE_HOME_TEST_RETRY_MS",
                             "KORVANE_HOME_TEST_LOG_REPEAT_MS",
                             "KORVANE_HOME_TEST_TICK_CPU",
                             "KORVANE_HOME_TEST_TRUST_BUNDLE",
                             "KORVANE_HOME_TEST_SOCK_DIAG_ERRNO"}) {
      set(name, std::nullopt);
    }
  }
  // GoogleTest builds a new fixture object for each test, so the overrides collected here last for
  // one test only.
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
};

TEST_F(ReadSettingsTest, DefaultsWhenUnsetOrEmpty) {
  // The defaults are first compared with literal values; otherwise the equality below would accept
  // a wrong default present on both sides.
  Settings expected;
  EXPECT_EQ(expected.ServiceUrl, KORVANE_HOME_DEFAULT_URL);
  EXPECT_EQ(expected.StateDir, "/var/packages/KorvaneHome/var");
  EXPECT_EQ(expected.ThermalFile, "/sys/class/thermal/thermal_zone0/temp");
  EXPECT_EQ(expected.BackupMaxAge, "86400");
  EXPECT_EQ(expected.ReleaseUrl, "https://" KORVANE_HOME_WEB_HOST "/korvane-home-dsm-release.json");
  EXPECT_EQ(expected.HeartbeatInterval, seconds(60));
  EXPECT_EQ(expected.RetryInterval, seconds(30));
  EXPECT_TRUE(expected.CgiAuth);
  EXPECT_EQ(readSettings({.Intervals = true, .TestHooks = true}), expected);

  for (const char* name :
       {"KORVANE_HOME_URL", "KORVANE_HOME_STATE_DIR", "KORVANE_HOME_THERMAL_FILE",
        "KORVANE_HOME_BACKUP_MAX_AGE_SECONDS", "KORVANE_HOME_DSM_RELEASE_URL",
        "KORVANE_HOME_HEARTBEAT_SECONDS", "KORVANE_HOME_TEST_WEB_PORT"}) {
    set(name, "");
  }
  // An empty string counts as unset, also for an interval, where other non-numeric text is an
  // error: "" for the heartbeat gives 60 seconds.
  EXPECT_EQ(readSettings({.Intervals = true, .TestHooks = true}), expected);
}

TEST_F(ReadSettingsTest, ValuesAreTakenAsWritten) {
  set("KORVANE_HOME_HEARTBEAT_SECONDS", "+45");
  set("KORVANE_HOME_RETRY_SECONDS", "5");
  set("KORVANE_HOME_URL", "http://127.0.0.1:1///");
  set("KORVANE_HOME_STATE_DIR", "/tmp/state/");
  set("KORVANE_HOME_PUBLIC_ID", "id");
  set("KORVANE_HOME_TOKEN", " t ");
  set("KORVANE_HOME_VOLUMES", "   ");
  set("KORVANE_HOME_THERMAL_FILE", "/x/temp");
  set("KORVANE_HOME_BACKUP_MARKER", "/x/marker");
  set("KORVANE_HOME_BACKUP_MAX_AGE_SECONDS", "abc");
  set("KORVANE_HOME_DSM_RELEASE_URL", "http://127.0.0.1:2/m.json");
  set("KORVANE_HOME_CGI_AUTH", "off");
  Result<Settings> got = readSettings({.Intervals = true});
  ASSERT_TRUE(got) << got.error();
  // Text settings come through untouched: trailing slashes and blanks stay, and "abc" is accepted
  // as the backup age because it is kept as a string here. Only the intervals and the login switch
  // are interpreted, "+45" as 45 seconds.
  EXPECT_EQ(*got, (Settings{.HeartbeatInterval = seconds(45),
                            .RetryInterval = seconds(5),
                            .ServiceUrl = "http://127.0.0.1:1///",
                            .StateDir = "/tmp/state/",
                            .PublicID = "id",
                            .Token = " t ",
                            .Volumes = "   ",
                            .ThermalFile = "/x/temp",
                            .BackupMarker = "/x/marker",
                            .BackupMaxAge = "abc",
                            .ReleaseUrl = "http://127.0.0.1:2/m.json",
                            .CgiAuth = false}));
}

TEST_F(ReadSettingsTest, OnlyTheExactWordTurnsTheLoginCheckOff) {
  EXPECT_TRUE(readSettings({}).value().CgiAuth);  // unset
  // Other letter cases, surrounding blanks and other words all leave the check on, so a misspelt
  // value cannot disable it by accident.
  for (const char* value : {"", "OFF", "Off", "off ", " off", "0", "no", "false", "on"}) {
    set("KORVANE_HOME_CGI_AUTH", value);
    EXPECT_TRUE(readSettings({}).value().CgiAuth) << '"' << value << '"';
  }
  set("KORVANE_HOME_CGI_AUTH", "off");
  // Without this, a reader that ignored the variable would pass the loop above.
  EXPECT_FALSE(readSettings({}).value().CgiAuth);
}

TEST_F(ReadSettingsTest, IntervalsAreCheckedOnlyWhenAsked) {
  set("KORVANE_HOME_HEARTBEAT_SECONDS", "29");
  set("KORVANE_HOME_RETRY_SECONDS", "301");
  // The enrollment and CGI roles never look at them.
  Result<Settings> unchecked = readSettings({});
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->HeartbeatInterval, seconds(60));
  // When both are wrong, the heartbeat interval's message alone.
  EXPECT_EQ(readSettings({.Intervals = true}).error(),
            "KORVANE_HOME_HEARTBEAT_SECONDS doit être compris entre 30 et 900 secondes");
  set("KORVANE_HOME_HEARTBEAT_SECONDS", "900");
  // With 900 accepted, the check moves on to the retry interval and 301 is reported.
  EXPECT_EQ(readSettings({.Intervals = true}).error(),
            "KORVANE_HOME_RETRY_SECONDS doit être compris entre 5 et 300 secondes");
}

TEST_F(ReadSettingsTest, TestHooksOnlyWhenAsked) {
  set("KORVANE_HOME_TEST_WEB_PORT", "0");
  set("KORVANE_HOME_TEST_CGI_LIMIT_MS", "250");
  set("KORVANE_HOME_TEST_DSM_AUTHENTICATE", "/x/auth");
  set("KORVANE_HOME_TEST_DSM_GROUP_FILE", "/x/group");
  set("KORVANE_HOME_TEST_HEARTBEAT_MS", "0");
  set("KORVANE_HOME_TEST_RETRY_MS", "40");
  set("KORVANE_HOME_TEST_LOG_REPEAT_MS", "1500");
  set("KORVANE_HOME_TEST_TICK_CPU", "1");
  set("KORVANE_HOME_TEST_TRUST_BUNDLE", "/x/ca.pem");
  set("KORVANE_HOME_TEST_SEQUENCE_KILL", "written:2");
  set("KORVANE_HOME_TEST_SOCK_DIAG_ERRNO", "2");
  EXPECT_EQ(readSettings({}).value().TestHooks, TestHookSettings{});
  // The heartbeat hook is missing from the expected value: "0" milliseconds leaves it at its
  // default, while port "0" is kept as a real value. "written:2" splits into the step and the
  // number of the write.
  EXPECT_EQ(readSettings({.TestHooks = true}).value().TestHooks,
            (TestHookSettings{.WebPort = 0,
                              .CgiLimit = std::chrono::milliseconds(250),
                              .DsmAuthenticate = "/x/auth",
                              .DsmGroupFile = "/x/group",
                              .RetryInterval = std::chrono::milliseconds(40),
                              .FailureRepeat = std::chrono::milliseconds(1500),
                              .TickCpu = true,
                              .TrustBundle = "/x/ca.pem",
                              .SequenceKill = KillPoint{.Step = ReplaceStep::kWritten, .Write = 2},
                              .SockDiagError = 2}));
  set("KORVANE_HOME_TEST_WEB_PORT", "65536");
  // 65536 is one past the largest 16-bit port. It must be dropped, not truncated, since its low 16
  // bits are 0 and port 0 is an accepted value.
  EXPECT_EQ(readSettings({.TestHooks = true}).value().TestHooks.WebPort, std::nullopt);
  // An unusable number leaves the hook unset without making readSettings fail.
  for (const char* error : {"0", "-2", "x", "4096"}) {
    set("KORVANE_HOME_TEST_SOCK_DIAG_ERRNO", error);
    EXPECT_EQ(readSettings({.TestHooks = true}).value().TestHooks.SockDiagError, std::nullopt)
        << error;
  }
  // Without a suffix the kill point means write 1, and writes count from 1, so "renamed:0" is
  // refused, as is an empty number. Step names are matched with their case.
  struct Case {
    const char* value;
    std::optional<KillPoint> kill;
  } kills[] = {
      {"created", KillPoint{.Step = ReplaceStep::kCreated, .Write = 1}},
      {"renamed:3", KillPoint{.Step = ReplaceStep::kRenamed, .Write = 3}},
      {"renamed:0", std::nullopt},
      {"renamed:", std::nullopt},
      {"Renamed", std::nullopt},
      {"later", std::nullopt},
  };
  for (const Case& c : kills) {
    set("KORVANE_HOME_TEST_SEQUENCE_KILL", c.value);
    EXPECT_EQ(readSettings({.TestHooks = true}).value().TestHooks.SequenceKill, c.kill) << c.value;
  }
}

TEST(HostnameTest, MatchesTheKernel) {
  Result<std::string> kernel = readFile("/proc/sys/kernel/hostname");
  ASSERT_TRUE(kernel) << kernel.error();
  std::string expected = *kernel;
  // The kernel's file ends in a newline that is not part of the name; back() needs a non-empty
  // string, hence the first test.
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(hostname(), expected);
}

}  // namespace
}  // namespace korvane
