// The sequence counter: the number of each heartbeat, kept in the state directory's sequence file
// so that numbers go on across runs and no two heartbeats of a NAS ever share one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/result.h"
#include "base/settings.h"

namespace korvane {

// Takes the next number from the sequence file at `path`: the number stored (white space around
// it ignored) plus one. A file that is absent counts as -1, content that is not a number as 0,
// and the largest 64-bit number restarts the numbering at 0. The new number replaces the file
// whole (replaceFile: a temporary file, flushed, renamed over it, `watch` told of each step), so
// that a crash or a full volume leaves the previous number in place, never an empty file. The
// directory is created (0700) when missing; the file is 0600. An exclusive lock on the directory
// spans the read and the write, so processes that share the state directory never take the same
// number. Fails with the platform's error when the directory cannot be created or the file
// written, and when a file stands there that cannot be read (not permitted, a directory): it is
// then left as it is, since numbering afresh from 0 would repeat numbers already sent. A symbolic
// link in place of the file is never followed and fails with "open <path>: Too many levels of
// symbolic links", its target untouched. A failed call takes no number.
Result<int64_t> nextSequence(const std::string& path, const ReplaceWatch& watch = {});

// How many numbers the running agent may take after the one it writes to the sequence file: a
// day of heartbeats at the default interval, and the most a crash can skip.
inline constexpr int64_t kSequenceReserve = 1440;

// The running agent's numbering, kept in memory so that a healthy agent writes nothing to the
// state directory from one tick to the next (the disks may sleep). The file holds a ceiling: the
// largest number the agent may hand out before it writes again.
struct SequenceCounter {
  std::optional<int64_t> Last{};          // the last number taken; none before the first
  int64_t Ceiling = 0;                    // the number written last; meaningful with Written
  std::optional<FileIdentity> Written{};  // the file as this counter last wrote it
  bool operator==(const SequenceCounter&) const = default;
};

// Takes the running agent's next number. While the file at `path` is as `counter` last wrote it
// (a look at its inode, never an open), the number comes from memory, and the file is written,
// as nextSequence writes it, only when the number passes the ceiling: the new ceiling is the
// number plus kSequenceReserve, on disk before the number is returned, so that no number is ever
// handed out twice, even after a crash. A file written since by another process (-once,
// -dry-run) is read under the lock and the numbering goes on above both its number and the last
// one taken; a file that is gone restarts the numbering at 0. Fails as nextSequence does, and a
// failed call takes no number.
Result<int64_t> takeSequence(const std::string& path, SequenceCounter& counter,
                             const ReplaceWatch& watch = {});

// Writes the last number `counter` took to the file at `path`, in place of its ceiling and as
// nextSequence writes it, so that the next run goes on without a gap; a file that holds a larger
// number (another process's), that is gone or that cannot be read is left as it is, as is one of
// a counter that took no number. Fails with the platform's error; the ceiling then stays.
Result<void> keepLastSequence(const std::string& path, const SequenceCounter& counter,
                              const ReplaceWatch& watch = {});

// The sequence file of the state directory: "/x/var/" -> "/x/var/sequence".
std::string sequencePath(const Settings& settings);

}  // namespace korvane
