// Files and directories: whole-file reads, 0600 files, 0700 directories, atomic replacement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane {

// The platform's error text, formed in one place: ("open", "/x", ENOENT) ->
// "open /x: No such file or directory".
std::string systemError(std::string_view operation, std::string_view subject, int err);

// Writes all of `data` on the descriptor `fd`, retrying short writes and interruptions. Fails with
// "write <subject>: <reason>" at the first error, `subject` naming what `fd` is ("/x/sequence",
// "standard output"); what was written stays written.
Result<void> writeAll(int fd, std::string_view data, std::string_view subject);

// Lexically cleans a path: repeated separators collapse, "." elements go, ".." removes the element
// before it, no trailing "/" ("a//b/../c/" -> "a/c", "" -> ".", "/.." -> "/").
std::string cleanPath(std::string_view path);

// Joins two paths with "/" and cleans the result: ("/var/x/", "sequence") -> "/var/x/sequence".
std::string joinPath(std::string_view dir, std::string_view name);

// Whether a file's own name may be a symbolic link. The state directory's files refuse one: a
// link planted there by another user must never make the agent read or write its target.
enum class Links { kFollow, kRefuse };

// The whole content of a file. Fails with "open <path>: <reason>" or "read <path>: <reason>";
// with Links::kRefuse a link is "open <path>: Too many levels of symbolic links". With
// Links::kRefuse, the state directory's files, the read also leaves the file's access time as it
// is where the system allows it (the file's owner, or a process that may act as any owner): a
// read must never become a write to the disk.
Result<std::string> readFile(const std::string& path, Links links = Links::kFollow);

// As readFile, but a file that is not there (no such file or directory, or a part of the path
// that is not a directory) is none rather than a failure; anything else that keeps the file from
// being read still fails: not permitted, a directory, a link refused, an I/O error.
Result<std::optional<std::string>> readFileIfPresent(const std::string& path,
                                                     Links links = Links::kFollow);

// What tells one version of a file from another without opening it: a file replaced, or rewritten
// in place, changes its inode, its size or its modification time.
struct FileIdentity {
  uint64_t Device = 0;              // st_dev
  uint64_t Inode = 0;               // st_ino
  int64_t Size = 0;                 // bytes
  int64_t ModifiedSeconds = 0;      // modification time, whole seconds since the epoch
  int64_t ModifiedNanoseconds = 0;  // and its nanoseconds
  bool operator==(const FileIdentity&) const = default;
};

// The identity of `path` itself, a link included (never followed); none when nothing stands there
// or it cannot be examined. Reads only the directory's entry and the inode: it never opens the
// file, and so never updates any time of it.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// Sets the modification time of `path` itself (never through a link) to the wall clock's time to
// the nanosecond. The kernel stamps a write with a coarser clock (a few milliseconds), so another
// write of as many bytes within that time would otherwise leave the identity as it was. Only the
// file's owner may; errors are ignored, and the kernel's stamp then stays.
void stampModificationTime(const std::string& path);

// Creates `path` and its missing parents with `mode` (before the umask); existing directories
// keep their mode. Fails with "mkdir <path>: <reason>" (for instance when a file stands there).
Result<void> makeDirs(const std::string& path, unsigned mode = 0700);

// The steps of a replacement (replaceFile), in their order.
enum class ReplaceStep {
  kCreated,  // the temporary file exists, still empty
  kWritten,  // it holds the new content, flushed to disk; `path` is as it was
  kRenamed,  // it has taken the place of `path`
};

// Told of each step of a replacement as it is done; tests interrupt a replacement there.
using ReplaceWatch = std::function<void(ReplaceStep)>;

// Replaces `path` as a whole: writes `data` to a fresh `path` + ".tmp" (mode 0600), flushes it,
// renames it over `path` and flushes the directory, so readers and a power cut see the old or the
// new file, never a part. Whatever stood at the temporary name (a file left by a crash, a link)
// is removed, not followed, and the file is created anew there, never opened through a link; a
// link at `path` itself is replaced, its target untouched. On failure `path` is untouched and the
// temporary file is removed; the error is "open|write <path>.tmp: <reason>" or
// "rename <path>.tmp <path>: <reason>". The caller serialises concurrent writers of the same path.
// `watch`, when set, is told of each step as it is done (tests interrupt a replacement there).
Result<void> replaceFile(const std::string& path, std::string_view data,
                         const ReplaceWatch& watch = {});

// Holds an exclusive advisory lock (flock) on a directory for as long as it lives; other
// processes and threads that lock the same directory wait. Writers of the state directory's files
// use it to serialise their updates. When the directory cannot be opened nothing is locked and the
// caller goes on unguarded, as it would on a file system without locks.
struct DirectoryLock {
  explicit DirectoryLock(const std::string& dir);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  int Fd;  // the open directory, or -1
};

// The directory part of a path ("/a/b/c" -> "/a/b", "c" -> ".", "/c" -> "/").
std::string dirName(std::string_view path);

}  // namespace korvane
