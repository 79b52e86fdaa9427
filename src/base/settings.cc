#include "base/settings.h"

#include "base/environment.h"
#include "base/text.h"

namespace korvane {

namespace {

// The variable's value, or none when it is unset or empty.
std::optional<std::string> variable(const char* name) { return environmentValue(name); }

// Reads `name` into `field` when it is set and not empty.
void readInto(const char* name, std::string& field) {
  if (auto value = variable(name)) field = std::move(*value);
}

// A positive number of milliseconds; none when unset or not such a number.
std::optional<std::chrono::milliseconds> positiveMilliseconds(const char* name) {
  std::optional<int64_t> ms = parseInt64(variable(name).value_or(""));
  if (!ms || *ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

// "written" or "renamed:2"; none for anything else.
std::optional<KillPoint> sequenceKill(std::string_view value) {
  std::string_view step = value.substr(0, value.find(':'));
  std::optional<int64_t> write = 1;
  if (step.size() < value.size()) write = parseInt64(value.substr(step.size() + 1));
  if (!write || *write < 1) return std::nullopt;
  for (auto [name, known] :
       {std::pair{"created", ReplaceStep::kCreated}, std::pair{"written", ReplaceStep::kWritten},
        std::pair{"renamed", ReplaceStep::kRenamed}}) {
    if (step == name) return KillPoint{.Step = known, .Write = *write};
  }
  return std::nullopt;
}

TestHookSettings readTestHooks() {
  TestHookSettings hooks;
  if (std::optional<int64_t> port = parseInt64(variable("KORVANE_HOME_TEST_WEB_PORT").value_or(""));
      port && *port >= 0 && *port <= 65535) {
    hooks.WebPort = static_cast<uint16_t>(*port);
  }
  hooks.CgiLimit = positiveMilliseconds("KORVANE_HOME_TEST_CGI_LIMIT_MS");
  hooks.DsmAuthenticate = variable("KORVANE_HOME_TEST_DSM_AUTHENTICATE");
  hooks.DsmLogin = variable("KORVANE_HOME_TEST_DSM_LOGIN");
  hooks.DsmGroupFile = variable("KORVANE_HOME_TEST_DSM_GROUP_FILE");
  hooks.HeartbeatInterval = positiveMilliseconds("KORVANE_HOME_TEST_HEARTBEAT_MS");
  hooks.RetryInterval = positiveMilliseconds("KORVANE_HOME_TEST_RETRY_MS");
  hooks.FailureRepeat = positiveMilliseconds("KORVANE_HOME_TEST_LOG_REPEAT_MS");
  hooks.TickCpu = variable("KORVANE_HOME_TEST_TICK_CPU").has_value();
  hooks.TrustBundle = variable("KORVANE_HOME_TEST_TRUST_BUNDLE");
  hooks.SequenceKill = sequenceKill(variable("KORVANE_HOME_TEST_SEQUENCE_KILL").value_or(""));
  if (std::optional<int64_t> error =
          parseInt64(variable("KORVANE_HOME_TEST_SOCK_DIAG_ERRNO").value_or(""));
      error && *error > 0 && *error < 4096) {
    hooks.SockDiagError = static_cast<int>(*error);
  }
  return hooks;
}

}  // namespace

Result<std::chrono::nanoseconds> intervalSetting(std::string_view name,
                                                 std::optional<std::string_view> value,
                                                 const IntervalBounds& bounds) {
  std::optional<int64_t> seconds = value ? parseInt64(*value) : bounds.Default;
  if (!seconds || *seconds < bounds.Minimum || *seconds > bounds.Maximum) {
    return fail(std::string(name) + " doit être compris entre " + std::to_string(bounds.Minimum) +
                " et " + std::to_string(bounds.Maximum) + " secondes");
  }
  return std::chrono::seconds(*seconds);
}

Result<Settings> readSettings(const SettingsScope& scope) {
  Settings settings;
  if (scope.Intervals) {
    auto heartbeat = intervalSetting("KORVANE_HOME_HEARTBEAT_SECONDS",
                                     variable("KORVANE_HOME_HEARTBEAT_SECONDS"), kHeartbeatSeconds);
    if (!heartbeat) return fail(heartbeat.error());
    auto retry = intervalSetting("KORVANE_HOME_RETRY_SECONDS",
                                 variable("KORVANE_HOME_RETRY_SECONDS"), kRetrySeconds);
    if (!retry) return fail(retry.error());
    settings.HeartbeatInterval = *heartbeat;
    settings.RetryInterval = *retry;
  }
  readInto("KORVANE_HOME_URL", settings.ServiceUrl);
  readInto("KORVANE_HOME_STATE_DIR", settings.StateDir);
  readInto("KORVANE_HOME_PUBLIC_ID", settings.PublicID);
  readInto("KORVANE_HOME_TOKEN", settings.Token);
  readInto("KORVANE_HOME_VOLUMES", settings.Volumes);
  readInto("KORVANE_HOME_THERMAL_FILE", settings.ThermalFile);
  readInto("KORVANE_HOME_BACKUP_MARKER", settings.BackupMarker);
  readInto("KORVANE_HOME_BACKUP_MAX_AGE_SECONDS", settings.BackupMaxAge);
  readInto("KORVANE_HOME_DSM_RELEASE_URL", settings.ReleaseUrl);
  // Only the exact word turns the DSM login check off; a request cannot set this variable, since
  // CGI hands request headers over as HTTP_* variables only.
  settings.CgiAuth = variable("KORVANE_HOME_CGI_AUTH") != "off";
  if (scope.TestHooks) settings.TestHooks = readTestHooks();
  return settings;
}

}  // namespace korvane
