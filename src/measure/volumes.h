// Storage volumes: which volumes to measure (the volume spec) and how full each one is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "measure/system_paths.h"

namespace korvane {

// One storage volume of a heartbeat.
struct volumeState {
  std::string Name{};       // the list entry's name, white space around it removed; may be empty
  int64_t UsedPercent = 0;  // share of the blocks in use, whole percent, halves rounded up
  bool operator==(const volumeState&) const = default;
};

// Writes {"name":...,"used_percent":...}.
void writeJson(JsonWriter& writer, const volumeState& record);

// The entries of `paths.Root` named "volume" + a digit + anything (files and links too), sorted
// by byte order of their names, each joined to the root: {"/volume1", "/volume10", "/volume2"}.
// A root that cannot be listed gives no candidates and no error.
std::vector<std::string> volumeCandidates(const SystemPaths& paths);

// The volume list to measure ("name=/path,name=/path"). A setting that is not blank is returned
// unchanged, blanks around it included. Otherwise the list is built from the candidates whose last
// element is "volume" followed by a number above 0: {"/volume1", "/volume0", "/volume1.old"} ->
// "volume1=/volume1". No such candidate gives "".
std::string volumeSpec(std::string_view setting, const std::vector<std::string>& candidates);

// volumeSpec of the volume list setting (KORVANE_HOME_VOLUMES) and the candidates under
// `paths.Root`, listed afresh on every call.
std::string detectedVolumeSpec(std::string_view setting, const SystemPaths& paths = {});

// (100 * used + blocks / 2) / blocks with used = blocks - freeBlocks, all in unsigned 64-bit
// arithmetic (so it wraps for absurd block counts), then taken as signed: 1000/995 -> 1,
// 1000/996 -> 0, 3/1 -> 67. 0 blocks give 0.
int64_t usedPercent(uint64_t blocks, uint64_t freeBlocks);

// Measures every entry of `spec` ("data=/volume1,backup=/volume2") in order with statfs.
// Entries that are blank are skipped, and so are file systems that report 0 blocks. An entry
// without "=" fails with "volume invalide: <entry as written>"; a path that statfs rejects fails
// with the system's reason alone ("No such file or directory"). The path is used exactly as
// written, blanks included.
Result<std::vector<volumeState>> volumes(std::string_view spec);

}  // namespace korvane
