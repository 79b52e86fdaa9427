// System information: DSM version, kernel, model, processors, load and memory, read from DSM's
// version file and /proc. Nothing here fails: what cannot be read or parsed becomes null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "measure/system_paths.h"

namespace korvane {

// Operating-system and hardware facts of a heartbeat. The four texts never hold a NUL byte, are
// never empty and never exceed 120 bytes.
struct systemState {
  std::optional<std::string> OSName{};         // "Synology DSM" or "Synology DSM 7.2.1"
  std::optional<std::string> OSVersion{};      // DSM productversion; null when missing or blank
  std::optional<std::string> KernelVersion{};  // kernel release; null when unreadable or blank
  std::string Architecture = "arm64";          // always "arm64"
  std::optional<std::string> Model{};          // hardware model; null when both sources are blank
  int64_t CPUCount = 1;                        // processors in the affinity mask, at least 1
  std::optional<double> Load1m{};              // one-minute load, two decimals; null when unknown
  std::optional<int64_t> MemoryTotalMB{};      // MemTotal in MiB, rounded; null when unknown
  std::optional<int64_t> MemoryUsedPercent{};  // memory in use, whole percent; null when unknown
  bool operator==(const systemState&) const = default;
};

// Writes every member in field order under os_name, os_version, kernel_version, architecture,
// model, cpu_count, load_1m, memory_total_mb and memory_used_percent; absent values as null.
void writeJson(JsonWriter& writer, const systemState& record);

// The KEY=value lines of a file's content: each line splits at its first "="; key and value are
// trimmed and the value loses every leading and trailing '"'. Lines without "=" are ignored and
// a later key replaces an earlier one: ` productversion = ""7.2"" ` -> {"productversion": "7.2"}.
std::map<std::string, std::string> parseReleaseValues(std::string_view content);

// parseReleaseValues of the file at `path`; an empty map when it cannot be read.
std::map<std::string, std::string> releaseValues(const std::string& path);

// The sanitised form of a reported text: NUL bytes become blanks, white space goes from both
// ends, an empty result is null, and a longer one is cut to its first 120 bytes (even inside a
// multi-byte character; nothing is trimmed after the cut): "\0 DS218\n" -> "DS218".
std::optional<std::string> text(std::string_view raw);

// The two memory facts of a heartbeat.
struct memoryFacts {
  std::optional<int64_t> MemoryTotalMB{};      // (MemTotal + 512) / 1024
  std::optional<int64_t> MemoryUsedPercent{};  // (100 * (total - available) + total / 2) / total
  bool operator==(const memoryFacts&) const = default;
};

// The memory facts from /proc/meminfo's content, in kibibytes: available is MemAvailable, or
// MemFree when that is 0 or missing. Both are null when MemTotal is missing or not above 0.
// Lines whose second field is not a plain decimal integer are ignored. Signed 64-bit arithmetic
// wraps around, so absurd figures give a meaningless but defined result.
memoryFacts parseMeminfo(std::string_view content);

// The one-minute load from /proc/loadavg's content, rounded to two decimals with halves up
// through one fused multiply-add: "2.675 ..." -> 2.68, "0.004999999999999999" -> 0. Null when
// the first field is missing or not a number.
std::optional<double> parseLoad(std::string_view content);

// The number of processors in the process's affinity mask, counted on the first call and kept;
// 1 when the mask cannot be read or counts none.
int64_t cpuCount();

// Reads the version file, the hardware model (the syno_hw_version file, then the device-tree
// model), the kernel release, /proc/meminfo and /proc/loadavg, in that order, afresh each call.
systemState systemInformation(const SystemPaths& paths = {});

}  // namespace korvane
