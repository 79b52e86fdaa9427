#include "measure/probes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace korvane {

namespace {

// A bad field is quoted in the parse error only this far, so that a garbage file cannot flood
// standard error.
constexpr size_t kQuotedFieldLimit = 40;

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// a - b, held at the ends of the signed 64-bit range instead of overflowing.
int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? INT64_MAX : INT64_MIN;
  return difference;
}

// A file time as nanoseconds since the epoch, held at the ends of the signed 64-bit range.
int64_t nanosecondsOf(const timespec& time) {
  int64_t nanoseconds = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(time.tv_sec), kNanosecondsPerSecond,
                             &nanoseconds)) {
    return time.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  }
  if (__builtin_add_overflow(nanoseconds, static_cast<int64_t>(time.tv_nsec), &nanoseconds)) {
    return INT64_MAX;
  }
  return nanoseconds;
}

// Whole seconds of a signed nanosecond count, by way of a double: the whole seconds plus the
// remainder's fraction, truncated. Over decades the double's rounding can carry a fraction into
// the next second (999999999.999999999 s gives 1000000000); the age is defined this way.
int64_t wholeSeconds(int64_t nanoseconds) {
  int64_t whole = nanoseconds / kNanosecondsPerSecond;
  int64_t remainder = nanoseconds - whole * kNanosecondsPerSecond;
  double seconds = static_cast<double>(whole) + static_cast<double>(remainder) / 1e9;
  return truncateToInt64(seconds);
}

}  // namespace

void writeJson(JsonWriter& writer, const backupState& record) {
  writer.beginObject();
  writer.key("age_seconds");
  writer.integer(record.AgeSeconds);
  writer.key("status");
  writer.string(record.Status);
  writer.endObject();
}

Result<int64_t> parseUptime(std::string_view content) {
  std::vector<std::string_view> parts = fields(content);
  if (parts.empty()) return fail("no number");
  std::optional<double> seconds = parseDouble(parts[0]);
  if (!seconds) {
    return fail("invalid number \"" + std::string(cutBytes(parts[0], kQuotedFieldLimit)) + "\"");
  }
  return truncateToInt64(*seconds);
}

Result<int64_t> uptime(const SystemPaths& paths) {
  Result<std::string> content = readFile(paths.Uptime);
  if (!content) return fail(content.error());
  Result<int64_t> seconds = parseUptime(*content);
  if (!seconds) return fail("parse " + paths.Uptime + ": " + seconds.error());
  return seconds;
}

std::optional<double> temperature(const std::string& path) {
  Result<std::string> content = readFile(path);
  if (!content) return std::nullopt;
  std::optional<double> reading = parseDouble(trim(*content));
  if (!reading) return std::nullopt;
  // Two separate roundings, then a truncation toward zero: -5640 gives -5.5.
  double tenths = *reading / 100.0;
  double shifted = tenths + 0.5;
  return static_cast<double>(truncateToInt64(shifted)) / 10.0;
}

Result<std::optional<backupState>> backup(const std::string& marker, const std::string& maxAge,
                                          std::chrono::system_clock::time_point now) {
  if (marker.empty()) return std::optional<backupState>();
  std::optional<int64_t> limit = parseInt64(maxAge);
  if (!limit || *limit <= 0) {
    return fail("KORVANE_HOME_BACKUP_MAX_AGE_SECONDS doit être un entier positif");
  }
  // A NUL byte would silently shorten the path handed to the system.
  if (marker.find('\0') != std::string::npos) return fail(systemError("stat", marker, EINVAL));
  struct stat status {};
  if (::stat(marker.c_str(), &status) != 0) return fail(systemError("stat", marker, errno));

  int64_t nowNanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t elapsed = saturatingSub(nowNanoseconds, nanosecondsOf(status.st_mtim));
  int64_t age = std::max<int64_t>(wholeSeconds(elapsed), 0);
  return backupState{.AgeSeconds = age, .Status = age > *limit ? "late" : "ok"};
}

}  // namespace korvane
