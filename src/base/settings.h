// Settings: every KORVANE_HOME_* variable, read once at start into one record that is passed down
// by const reference. Nothing else in the program reads the environment, except the CGI role
// reading its request; both read it through base/environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

namespace korvane {

// The agent's loopback address and port: its web server listens here and index.cgi talks to it.
inline constexpr std::string_view kWebAddress = "127.0.0.1";
inline constexpr uint16_t kWebPort = 18791;

// A setting in whole seconds: its default and the bounds it must keep.
struct IntervalBounds {
  int64_t Default = 0;  // when the variable is unset or empty
  int64_t Minimum = 0;  // the smallest value allowed
  int64_t Maximum = 0;  // the largest, below 292 years so that it fits a duration
};

// KORVANE_HOME_HEARTBEAT_SECONDS, the wait after a good tick, and KORVANE_HOME_RETRY_SECONDS,
// the wait after a failed one.
inline constexpr IntervalBounds kHeartbeatSeconds{.Default = 60, .Minimum = 30, .Maximum = 900};
inline constexpr IntervalBounds kRetrySeconds{.Default = 30, .Minimum = 5, .Maximum = 300};

// Where a test has the process killed while it replaces the sequence file: at `Step` of its
// `Write`th replacement, counted from 1 by the temporary files created.
struct KillPoint {
  ReplaceStep Step = ReplaceStep::kCreated;
  int64_t Write = 1;
  bool operator==(const KillPoint&) const = default;
};

// The hooks that builds with KORVANE_HOME_TEST_HOOKS honour; read only when asked for.
struct TestHookSettings {
  std::optional<uint16_t> WebPort{};  // KORVANE_HOME_TEST_WEB_PORT: the loopback port, 0 to 65535
  std::optional<std::chrono::milliseconds> CgiLimit{};  // KORVANE_HOME_TEST_CGI_LIMIT_MS, above 0
  std::optional<std::string> DsmAuthenticate{};  // KORVANE_HOME_TEST_DSM_AUTHENTICATE: a stand-in
  std::optional<std::string> DsmLogin{};         // KORVANE_HOME_TEST_DSM_LOGIN: a stand-in
  std::optional<std::string> DsmGroupFile{};     // KORVANE_HOME_TEST_DSM_GROUP_FILE: a stand-in
  std::optional<std::chrono::milliseconds> HeartbeatInterval{};  // KORVANE_HOME_TEST_HEARTBEAT_MS
  std::optional<std::chrono::milliseconds> RetryInterval{};      // KORVANE_HOME_TEST_RETRY_MS
  // KORVANE_HOME_TEST_LOG_REPEAT_MS: how long an unchanged failure stays unprinted (an hour)
  std::optional<std::chrono::milliseconds> FailureRepeat{};
  bool TickCpu = false;  // KORVANE_HOME_TEST_TICK_CPU set: print each tick's CPU time
  std::optional<std::string> TrustBundle{};  // KORVANE_HOME_TEST_TRUST_BUNDLE: the service's only
                                             // trusted certificates, in place of the system's
  // KORVANE_HOME_TEST_SEQUENCE_KILL "STEP" or "STEP:N", STEP one of created, written, renamed:
  // SIGKILL at that step of the Nth replacement of the sequence file (the first when no N)
  std::optional<KillPoint> SequenceKill{};
  // KORVANE_HOME_TEST_SOCK_DIAG_ERRNO: a positive error number (2 is ENOENT) that the kernel's
  // socket-diagnostics lookups seem to answer, as on a kernel without TCP socket diagnostics
  std::optional<int> SockDiagError{};
  bool operator==(const TestHookSettings&) const = default;
};

// The agent's settings, each with its default. An empty variable counts as unset.
struct Settings {
  // The wait after a good tick and after a failed one.
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(kHeartbeatSeconds.Default);
  std::chrono::nanoseconds RetryInterval = std::chrono::seconds(kRetrySeconds.Default);
  std::string ServiceUrl = KORVANE_HOME_DEFAULT_URL;  // KORVANE_HOME_URL, the service's base URL
  std::string StateDir = "/var/packages/KorvaneHome/var";  // KORVANE_HOME_STATE_DIR
  std::string PublicID{};  // KORVANE_HOME_PUBLIC_ID; with Token, replaces the credentials file
  std::string Token{};     // KORVANE_HOME_TOKEN; never printed
  std::string Volumes{};   // KORVANE_HOME_VOLUMES: "name=/path,..."; blank means detect them
  std::string ThermalFile = "/sys/class/thermal/thermal_zone0/temp";  // KORVANE_HOME_THERMAL_FILE
  std::string BackupMarker{};          // KORVANE_HOME_BACKUP_MARKER; empty: no backup block
  std::string BackupMaxAge = "86400";  // KORVANE_HOME_BACKUP_MAX_AGE_SECONDS, checked at each tick
  std::string ReleaseUrl =
      "https://" KORVANE_HOME_WEB_HOST "/korvane-home-dsm-release.json";  // ..._DSM_RELEASE_URL
  bool CgiAuth = true;           // KORVANE_HOME_CGI_AUTH: false only when it is exactly "off"
  TestHookSettings TestHooks{};  // honoured only by builds with test hooks
  bool operator==(const Settings&) const = default;
};

// What the role reading the settings needs checked or read beyond the common settings.
struct SettingsScope {
  bool Intervals = false;  // check the two interval settings (the agent role only)
  bool TestHooks = false;  // read the KORVANE_HOME_TEST_* hooks
};

// Reads every setting from the process environment. With scope.Intervals the two intervals are
// read and checked, the heartbeat interval first, and the first that is invalid fails with its
// message; otherwise they keep their defaults unread. Nothing else fails: values that other
// settings take are checked where they are used.
Result<Settings> readSettings(const SettingsScope& scope);

// The loopback port of the web server, which index.cgi talks to: kWebPort, or in builds with test
// hooks KORVANE_HOME_TEST_WEB_PORT, so that tests running many agents at once never compete for it.
inline uint16_t webPort(const Settings& settings) {
  return settings.TestHooks.WebPort.value_or(kWebPort);
}

// A whole number of seconds from a setting's value (bounds.Default when none), as a duration. A
// value that is not an optional sign followed by digits, or lies outside bounds.Minimum to
// bounds.Maximum, fails with "<name> doit être compris entre <minimum> et <maximum> secondes".
Result<std::chrono::nanoseconds> intervalSetting(std::string_view name,
                                                 std::optional<std::string_view> value,
                                                 const IntervalBounds& bounds);

}  // namespace korvane
