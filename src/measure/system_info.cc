/*
 * Collects the host's identity, memory, load and CPU count into one systemState and writes it as
 * JSON. systemInformation reads each file named in SystemPaths and hands its content to a parser
 * that does no I/O itself. A file that cannot be read does not fail the whole: its fields stay
 * empty and the others are still filled. The CPU count comes from the scheduler and is the one
 * value kept between calls.
 */
#include "measure/system_info.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace korvane {

namespace {

constexpr std::string_view kOSName = "Synology DSM";
constexpr size_t kTextLimit = 120;

// NUL bytes turned into blanks, then trimmed.
std::string cleaned(std::string_view raw) {
  std::string copy(raw);
  // The replacement has to come before the trim, so that a terminating NUL goes away with the
  // blanks: "abc\0" becomes "abc ", then "abc".
  std::replace(copy.begin(), copy.end(), '\0', ' ');
  return std::string(trim(copy));
}

// Signed 64-bit arithmetic that wraps around instead of overflowing: /proc content is not ours,
// and a hostile figure must not be undefined behaviour.
int64_t wrappingAdd(int64_t a, int64_t b) {
  // Unsigned arithmetic is modulo 2^64 and the cast back keeps the bits, so INT64_MAX + 1 gives
  // INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrappingMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// The model: the first of the two files whose cleaned content is not empty, else "".
std::string model(const SystemPaths& paths) {
  for (const std::string* path : {&paths.HardwareVersion, &paths.DeviceTreeModel}) {
    Result<std::string> content = readFile(*path);
    if (!content) continue;
    std::string value = cleaned(*content);
    // A file holding only blanks or NUL bytes counts as absent, and the next one is tried.
    if (!value.empty()) return value;
  }
  return "";
}

}  // namespace

void writeJson(JsonWriter& writer, const systemState& record) {
  writer.beginObject();
  writer.key("os_name");
  writer.nullableString(record.OSName);
  writer.key("os_version");
  writer.nullableString(record.OSVersion);
  writer.key("kernel_version");
  writer.nullableString(record.KernelVersion);
  writer.key("architecture");
  // systemInformation does not assign Architecture, so this is systemState's initial value unless
  // a caller changes it.
  writer.string(record.Architecture);
  writer.key("model");
  writer.nullableString(record.Model);
  writer.key("cpu_count");
  writer.integer(record.CPUCount);
  writer.key("load_1m");
  writer.nullableNumber(record.Load1m);
  writer.key("memory_total_mb");
  writer.nullableInteger(record.MemoryTotalMB);
  writer.key("memory_used_percent");
  writer.nullableInteger(record.MemoryUsedPercent);
  writer.endObject();
}

// Splits at the first '=', so a value may contain others: `key = "a=b"` gives a=b. Quotes are
// stripped after the trim, which keeps blanks inside them. Lines without '=' are skipped, and the
// last of several equal keys wins.
std::map<std::string, std::string> parseReleaseValues(std::string_view content) {
  std::map<std::string, std::string> values;
  for (std::string_view line : split(content, '\n')) {
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(equals + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    values[std::string(trim(line.substr(0, equals)))] = std::string(value);
  }
  return values;
}

std::map<std::string, std::string> releaseValues(const std::string& path) {
  Result<std::string> content = readFile(path);
  if (!content) return {};
  return parseReleaseValues(*content);
}

std::optional<std::string> text(std::string_view raw) {
  std::string value = cleaned(raw);
  if (value.empty()) return std::nullopt;
  // The minimum is needed because resize would pad a shorter value with NUL bytes.
  value.resize(std::min(value.size(), kTextLimit));
  return value;
}

memoryFacts parseMeminfo(std::string_view content) {
  // The keys are views into `content`, which is fine only because the map does not outlive this
  // call.
  std::map<std::string_view, int64_t> numbers;
  for (std::string_view line : split(content, '\n')) {
    std::vector<std::string_view> parts = fields(line);
    if (parts.size() < 2) continue;
    std::optional<int64_t> number = parseInt64(parts[1]);
    if (!number) continue;
    std::string_view key = parts[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    numbers[key] = *number;
  }
  auto number = [&](std::string_view key) {
    auto found = numbers.find(key);
    return found == numbers.end() ? int64_t{0} : found->second;
  };
  int64_t total = number("MemTotal");
  // Also keeps the divisions by `total` below from dividing by zero, since a missing MemTotal
  // reads as 0.
  if (total <= 0) return {};
  int64_t available = number("MemAvailable");
  // A missing MemAvailable also reads as 0, and free memory then stands in for it.
  if (available == 0) available = number("MemFree");
  int64_t used = wrappingMul(100, wrappingSub(total, available));
  // Adding half the divisor rounds to nearest. With a total of 1000 and 333 available, used is
  // 66700, and (66700 + 500) / 1000 gives 67 percent; (1000 + 512) / 1024 gives 1 MB.
  return {.MemoryTotalMB = wrappingAdd(total, 512) / 1024,
          .MemoryUsedPercent = wrappingAdd(used, total / 2) / total};
}

std::optional<double> parseLoad(std::string_view content) {
  std::vector<std::string_view> parts = fields(content);
  if (parts.empty()) return std::nullopt;
  std::optional<double> value = parseDouble(parts[0]);
  if (!value) return std::nullopt;
  // One rounding for 100 * value + 0.5: a rounded product would turn 0.004999999999999999 into
  // 0.5 and then into 0.01.
  double rounded = std::fma(100.0, *value, 0.5);
  // A load of 1.236 gives 124.1 above, truncated to 124, so 1.24.
  return static_cast<double>(truncateToInt64(rounded)) / 100.0;
}

int64_t cpuCount() {
  // Computed once, on the first call, so later changes of affinity are not seen. It counts the
  // CPUs this process may run on, which can be fewer than the machine has.
  static const int64_t count = [] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // The call fails where the kernel's mask is larger than cpu_set_t; the count is then 1, so
    // callers never see 0.
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return int64_t{1};
    int64_t counted = CPU_COUNT(&mask);
    return counted > 0 ? counted : int64_t{1};
  }();
  return count;
}

systemState systemInformation(const SystemPaths& paths) {
  systemState state;
  std::map<std::string, std::string> release = releaseValues(paths.DsmVersion);
  auto found = release.find("productversion");
  // A missing key and an empty value are treated alike: the name is then kOSName alone and the
  // version is none.
  std::string version = found == release.end() ? "" : found->second;
  state.OSName =
      text(version.empty() ? std::string(kOSName) : std::string(kOSName) + ' ' + version);
  state.OSVersion = text(version);

  // model returns "" when neither file helps, which text turns into none; text also applies the
  // length limit.
  state.Model = text(model(paths));

  Result<std::string> kernel = readFile(paths.KernelRelease);
  state.KernelVersion = kernel ? text(*kernel) : std::nullopt;

  state.CPUCount = cpuCount();

  if (Result<std::string> meminfo = readFile(paths.Meminfo)) {
    memoryFacts memory = parseMeminfo(*meminfo);
    state.MemoryTotalMB = memory.MemoryTotalMB;
    state.MemoryUsedPercent = memory.MemoryUsedPercent;
  }
  if (Result<std::string> loadavg = readFile(paths.Loadavg)) state.Load1m = parseLoad(*loadavg);
  return state;
}

}  // namespace korvane
