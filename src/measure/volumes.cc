#include "measure/volumes.h"

#include <dirent.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/text.h"

namespace korvane {

namespace {

constexpr std::string_view kVolumePrefix = "volume";

// The shell pattern volume[0-9]*.
bool looksLikeVolume(std::string_view name) {
  // The size test guards the index: the bare name "volume" has no character at that position.
  return name.size() > kVolumePrefix.size() && name.starts_with(kVolumePrefix) &&
         name[kVolumePrefix.size()] >= '0' && name[kVolumePrefix.size()] <= '9';
}

// The last element of a path, trailing separators ignored: "/a/volume1/" -> "volume1".
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // "/" alone gives an empty name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void writeJson(JsonWriter& writer, const volumeState& record) {
  writer.beginObject();
  writer.key("name");
  writer.string(record.Name);
  writer.key("used_percent");
  writer.integer(record.UsedPercent);
  writer.endObject();
}

std::vector<std::string> volumeCandidates(const SystemPaths& paths) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(paths.Root.c_str());
  if (dir == nullptr) return {};
  while (const dirent* entry = ::readdir(dir)) {
    if (looksLikeVolume(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // std::string compares as unsigned bytes, which is the order the names are listed in.
  std::sort(names.begin(), names.end());
  std::vector<std::string> candidates;
  candidates.reserve(names.size());
  for (const std::string& name : names) candidates.push_back(joinPath(paths.Root, name));
  return candidates;
}

std::string volumeSpec(std::string_view setting, const std::vector<std::string>& candidates) {
  if (!trim(setting).empty()) return std::string(setting);
  std::string spec;
  for (const std::string& candidate : candidates) {
    std::string_view name = lastElement(candidate);
    if (!name.starts_with(kVolumePrefix)) continue;
    // The whole rest must be a number, which drops "volume1a" and "volume1.old".
    std::optional<int64_t> number = parseInt64(name.substr(kVolumePrefix.size()));
    if (!number || *number <= 0) continue;
    if (!spec.empty()) spec += ',';
    spec += name;
    spec += '=';
    spec += candidate;
  }
  return spec;
}

std::string detectedVolumeSpec(std::string_view setting, const SystemPaths& paths) {
  return volumeSpec(setting, volumeCandidates(paths));
}

int64_t usedPercent(uint64_t blocks, uint64_t freeBlocks) {
  if (blocks == 0) return 0;
  uint64_t used = blocks - freeBlocks;
  // Adding half the divisor rounds halves up: 199 of 200 used gives (19900 + 100) / 200 = 100.
  return static_cast<int64_t>((100 * used + blocks / 2) / blocks);
}

Result<std::vector<volumeState>> volumes(std::string_view spec) {
  std::vector<volumeState> measured;
  for (std::string_view entry : split(spec, ',')) {
    if (trim(entry).empty()) continue;
    // Splits at the first "=", so a path may contain more of them, but no comma.
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return fail("volume invalide: " + std::string(entry));
    std::string path(entry.substr(equals + 1));
    // A NUL byte would silently shorten the path handed to the system.
    if (path.find('\0') != std::string::npos) return fail(std::strerror(EINVAL));
    struct statfs stats {};
    // One failure ends the call and discards the entries measured so far.
    if (::statfs(path.c_str(), &stats) != 0) return fail(std::strerror(errno));
    if (stats.f_blocks == 0) continue;
    measured.push_back({.Name = std::string(trim(entry.substr(0, equals))),
                        .UsedPercent = usedPercent(stats.f_blocks, stats.f_bfree)});
  }
  return measured;
}

}  // namespace korvane
