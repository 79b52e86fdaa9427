#include "base/error_log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/text.h"

namespace korvane {

namespace {

constexpr std::string_view kEllipsis = "…";

// Appends the escape that stands for one character or byte of `bytes`.
void appendEscaped(std::string& out, std::string_view bytes) {
  if (bytes.size() == 1) {
    switch (bytes[0]) {
      case '\r':
        out += "\\r";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\t':
        out += "\\t";
        return;
      default:
        break;
    }
  }
  for (char byte : bytes) {
    out += "\\x";
    appendHex(out, static_cast<unsigned char>(byte), 2);
  }
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How long a writer waits for the log file's lock. Writers of the log hold it for one line, a
// few microseconds; a lock held longer is a stranger's (anyone who may read the file can take
// one), and must not stop the agent: the line then goes on unguarded.
constexpr auto kLockWait = std::chrono::seconds(1);

// Takes an exclusive flock on `held`, waiting at most kLockWait; false when it could not.
bool lockWithin(int held) {
  auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::microseconds(50);
  while (::flock(held, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
  return true;
}

// Locks the file open on `fd` through a description of its own, whose descriptor it returns (to
// close, which releases the lock), or -1 with no lock to be had: no /proc, no access to the file,
// a stranger's lock. flock excludes other open descriptions of a file, those of this process
// included: each thread waits for the others as other processes do. Once it returns, `fd` stays
// on the locked file until the lock is released, since only a holder of a file's lock replaces
// that file on `fd`.
int lockFileOf(int fd, const std::string& self) {
  for (;;) {
    int held = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (held < 0) return -1;
    struct stat locked {};
    struct stat now {};
    if (!lockWithin(held) || ::fstat(held, &locked) != 0 || ::fstat(fd, &now) != 0) {
      ::close(held);
      return -1;
    }
    if (sameFile(locked, now)) return held;
    // Another writer replaced the file while this one waited: its lock guards the new one.
    ::close(held);
  }
}

// With the file's lock held (or none to be had): replaces the file open on `fd` when `incoming`
// more bytes would take it past `limit`.
void rotateLocked(int fd, const std::string& self, size_t incoming, off_t limit) {
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_size + static_cast<off_t>(incoming) <= limit) return;
  char target[PATH_MAX];
  ssize_t length = ::readlink(self.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return;
  std::string path(target, static_cast<size_t>(length));
  // A deleted file reads "<path> (deleted)", and its name may stand for another file by now:
  // only the file that still bears its name is renamed.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !sameFile(named, now)) return;
  std::string previous = path + ".1";
  if (::rename(path.c_str(), previous.c_str()) != 0) return;
  int fresh =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
             now.st_mode & 0666);
  if (fresh < 0) {
    // Without a new file the old one goes on under its own name.
    ::rename(previous.c_str(), path.c_str());
    return;
  }
  while (::dup2(fresh, fd) < 0 && errno == EINTR) {
  }
  ::close(fresh);
}

}  // namespace

std::string boundedLine(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 4);
  size_t cut = 0;  // the longest whole prefix that leaves room for the ellipsis
  std::string piece;
  for (size_t i = 0; i < text.size();) {
    piece.clear();
    utf8Char c = decodeUtf8(text, i);
    size_t length = c.Length == 0 ? 1 : c.Length;
    std::string_view bytes = text.substr(i, length);
    if (c.Length == 0 || isControl(c.CodePoint)) {
      appendEscaped(piece, bytes);
    } else {
      piece = bytes;
    }
    i += length;
    if (out.size() + piece.size() > limit) {
      out.resize(cut);
      out += kEllipsis;
      return out;
    }
    out += piece;
    if (out.size() + kEllipsis.size() <= limit) cut = out.size();
  }
  return out;
}

void writeLogLine(int fd, std::string_view text, const LogLimits& limits) {
  std::string line = boundedLine(text, limits.Line);
  line += '\n';
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    (void)writeAll(fd, line, "standard error");
    return;
  }
  // The size is checked and the line written under one hold of the lock: no other writer can
  // pass the check in between, so none takes the file past its limit. One write for the whole
  // line (only a short one is continued): lines never mix. Errors are ignored, as the log has
  // nowhere to report them.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  int held = lockFileOf(fd, self);
  rotateLocked(fd, self, line.size(), limits.File);
  (void)writeAll(fd, line, "standard error");
  if (held >= 0) ::close(held);  // releases the lock
}

void printErrorLine(std::string_view text) { writeLogLine(STDERR_FILENO, text); }

}  // namespace korvane
