#include "core/sequence.h"

#include <algorithm>

#include "base/text.h"

namespace korvane {

namespace {

// The number the sequence file holds (white space around it ignored; content that is not a number
// counts as 0), or none when there is no file. Fails when a file stands there that cannot be read:
// not permitted, a directory, a link (never followed).
Result<std::optional<int64_t>> storedSequence(const std::string& path) {
  auto content = readFileIfPresent(path, Links::kRefuse);
  if (!content) return fail(std::move(content.error()));
  if (!*content) return std::nullopt;
  return parseInt64(trim(**content)).value_or(0);
}

// The number after `previous`. The largest number has no successor: numbering starts again from 0.
int64_t following(int64_t previous) { return previous == INT64_MAX ? 0 : previous + 1; }

// Replaces the file with `number`; the caller holds the directory's lock.
Result<void> store(const std::string& path, int64_t number, const ReplaceWatch& watch) {
  return replaceFile(path, std::to_string(number), watch);
}

}  // namespace

Result<int64_t> nextSequence(const std::string& path, const ReplaceWatch& watch) {
  std::string dir = dirName(path);
  if (auto made = makeDirs(dir); !made) return fail(made.error());
  // The lock sits on the directory: it then also covers a file that does not exist yet, and two
  // processes can never both start from "no file".
  DirectoryLock lock(dir);
  auto stored = storedSequence(path);
  if (!stored) return fail(std::move(stored.error()));
  int64_t next = following(stored->value_or(-1));
  if (auto written = store(path, next, watch); !written) return fail(written.error());
  return next;
}

Result<int64_t> takeSequence(const std::string& path, SequenceCounter& counter,
                             const ReplaceWatch& watch) {
  // The file still holds this counter's own ceiling and the next number lies below it: nothing
  // to read or write. A look at the inode costs the disk nothing.
  if (counter.Last && *counter.Last < counter.Ceiling && counter.Written &&
      fileIdentity(path) == counter.Written) {
    counter.Last = *counter.Last + 1;
    return *counter.Last;
  }

  std::string dir = dirName(path);
  if (auto made = makeDirs(dir); !made) return fail(made.error());
  DirectoryLock lock(dir);
  auto stored = storedSequence(path);
  if (!stored) return fail(std::move(stored.error()));
  // Above both the file's number (another process's, or this counter's ceiling once reached) and
  // the last one taken; a file that is gone starts the numbering again, as it does for -once.
  int64_t previous = *stored ? std::max(**stored, counter.Last.value_or(**stored)) : -1;
  int64_t next = following(previous);
  int64_t ceiling = next > INT64_MAX - kSequenceReserve ? INT64_MAX : next + kSequenceReserve;
  // The ceiling is on disk before the number is used: after a crash the next run starts above it.
  if (auto written = store(path, ceiling, watch); !written) return fail(written.error());
  // The identity is the renamed file's, taken after its time is stamped: from now on only a look
  // at it tells whether anyone else has written the file since.
  stampModificationTime(path);
  counter = {.Last = next, .Ceiling = ceiling, .Written = fileIdentity(path)};
  return next;
}

Result<void> keepLastSequence(const std::string& path, const SequenceCounter& counter,
                              const ReplaceWatch& watch) {
  if (!counter.Last) return {};
  DirectoryLock lock(dirName(path));
  auto stored = storedSequence(path);
  // A file that is gone was removed to restart the numbering: it stays gone. One that cannot be
  // read is not ours to replace.
  if (!stored || !*stored) return {};
  bool ours =
      counter.Written && fileIdentity(path) == counter.Written && **stored == counter.Ceiling;
  if (!ours && **stored > *counter.Last) return {};
  return store(path, *counter.Last, watch);
}

std::string sequencePath(const Settings& settings) {
  return joinPath(settings.StateDir, "sequence");
}

}  // namespace korvane
