// Small probes of every heartbeat: uptime, temperature, backup freshness and service latency.
//
// The latency probe is the one measurement that depends on the service client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "base/result.h"
#include "measure/system_paths.h"

namespace korvane {

// How old the backup marker is, and the verdict on that age.
struct backupState {
  int64_t AgeSeconds = 0;  // whole seconds since the marker was modified, never negative
  std::string Status{};    // "late" when AgeSeconds exceeds the maximum age, else "ok"
  bool operator==(const backupState&) const = default;
};

// Writes {"age_seconds":...,"status":...}.
void writeJson(JsonWriter& writer, const backupState& record);

// Seconds since boot: the first field of `paths.uptime` truncated toward zero ("12345.99 6789.00"
// -> 12345). Fails with the file error unchanged, or with "parse <path>: ..." when the file holds
// no field or its first field is not a number.
Result<int64_t> uptime(const SystemPaths& paths = {});

// Degrees Celsius with one decimal, from a thermal file in thousandths of a degree (45678 ->
// 45.7, -5650 -> -5.6, since rounding goes through a truncation toward zero). The file is
// KORVANE_HOME_THERMAL_FILE when set, else `paths.thermal`. Null when it is unreadable or its
// trimmed content is not a number.
std::optional<double> temperature(const SystemPaths& paths = {});

// The freshness of the backup `marker` (a file or directory, links followed) at `now`. An empty
// marker gives none without looking at `maxAge`. Otherwise `maxAge` must be a decimal integer
// above 0 ("+3600" is fine, " 3600" and "3600s" are not), else the result is the error
// "KORVANE_HOME_BACKUP_MAX_AGE_SECONDS doit être un entier positif"; a marker that cannot be
// examined fails with "stat <marker>: <reason>". A modification time after `now` gives age 0.
Result<std::optional<backupState>> backup(const std::string& marker, const std::string& maxAge,
                                          std::chrono::system_clock::time_point now);

// The duration of one GET /health.php to the service, in whole milliseconds (0 to 60000),
// measured on the monotonic clock around the whole call. None when the call fails in any way;
// the failure is not reported.
std::optional<int64_t> apiLatency();

}  // namespace korvane
