#include "core/sequence.h"

#include <algorithm>

#include "base/text.h"

namespace korvane {

namespace {

// The number the sequence file holds (white space around it ignored; content that is not a number
// counts as 0), or none when it cannot be read: absent, a link (never followed), not permitted.
std::optional<int64_t> storedSequence(const std::string& path) {
  auto content = readFile(path, Links::kRefuse);
  if (!content) return std::nullopt;
  return parseInt64(trim(*content)).value_or(0);
}

// The number after `previous`. The largest number has no successor: numbering starts again from 0.
int64_t following(int64_t previous) { return previous == INT64_MAX ? 0 : previous + 1; }

}  // namespace

Result<int64_t> nextSequence(const std::string& path) {
  std::string dir = dirName(path);
  if (auto made = makeDirs(dir); !made) return fail(made.error());
  // The file is rewritten in place, so the lock sits on its directory: it then also covers a file
  // that does not exist yet, and two processes can never both start from "no file".
  DirectoryLock lock(dir);

  // A link in place of the file is never followed: it reads as no file, and the write then fails
  // with the platform's error naming it.
  int64_t next = following(storedSequence(path).value_or(-1));
  if (auto written = writeFile(path, std::to_string(next), 0600, Links::kRefuse); !written) {
    return fail(written.error());
  }
  return next;
}

Result<int64_t> takeSequence(const std::string& path, SequenceCounter& counter) {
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
  // Above both the file's number (another process's, or this counter's ceiling once reached) and
  // the last one taken; a file that is gone starts the numbering again, as it does for -once.
  std::optional<int64_t> stored = storedSequence(path);
  int64_t previous = stored ? std::max(*stored, counter.Last.value_or(*stored)) : -1;
  int64_t next = following(previous);
  int64_t ceiling = next > INT64_MAX - kSequenceReserve ? INT64_MAX : next + kSequenceReserve;
  // The ceiling is on disk before the number is used: after a crash the next run starts above it.
  if (auto written = writeFile(path, std::to_string(ceiling), 0600, Links::kRefuse); !written) {
    return fail(written.error());
  }
  stampModificationTime(path);
  counter = {.Last = next, .Ceiling = ceiling, .Written = fileIdentity(path)};
  return next;
}

Result<void> keepLastSequence(const std::string& path, const SequenceCounter& counter) {
  if (!counter.Last) return {};
  DirectoryLock lock(dirName(path));
  std::optional<int64_t> stored = storedSequence(path);
  // A file that is gone was removed to restart the numbering: it stays gone.
  if (!stored) return {};
  bool ours =
      counter.Written && fileIdentity(path) == counter.Written && *stored == counter.Ceiling;
  if (!ours && *stored > *counter.Last) return {};
  return writeFile(path, std::to_string(*counter.Last), 0600, Links::kRefuse);
}

std::string sequencePath(const Settings& settings) {
  return joinPath(settings.StateDir, "sequence");
}

}  // namespace korvane
