// Small probes of every heartbeat: uptime, temperature and backup freshness.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Seconds since boot from /proc/uptime's content: its first field truncated toward zero
// ("12345.99 6789.00" -> 12345). Fails with "no number" when there is no field, or with
// "invalid number \"<field>\"" (the field cut to 40 bytes) when the first is not a number.
Result<int64_t> parseUptime(std::string_view content);

// parseUptime of the file `paths.Uptime`. Fails with the file error unchanged, or with
// "parse <path>: " followed by the parser's error.
Result<int64_t> uptime(const SystemPaths& paths = {});

// Degrees Celsius with one decimal, from the thermal file at `path` (the setting
// KORVANE_HOME_THERMAL_FILE), in thousandths of a degree: 45678 -> 45.7, -5650 -> -5.6, since
// rounding goes through a truncation toward zero. Null when it is unreadable or its trimmed
// content is not a number.
std::optional<double> temperature(const std::string& path);

// The freshness of the backup `marker` (a file or directory, links followed) at `now`. An empty
// marker gives none without looking at `maxAge`. Otherwise `maxAge` must be a decimal integer
// above 0 ("+3600" is fine, " 3600" and "3600s" are not), else the result is the error
// "KORVANE_HOME_BACKUP_MAX_AGE_SECONDS doit être un entier positif"; a marker that cannot be
// examined fails with "stat <marker>: <reason>". A modification time after `now` gives age 0.
Result<std::optional<backupState>> backup(const std::string& marker, const std::string& maxAge,
                                          std::chrono::system_clock::time_point now);

}  // namespace korvane
