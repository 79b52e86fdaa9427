#include "base/error_log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// With the file's lock held (or none to be had): replaces the file open on `fd` when `incoming`
// more bytes would take it past `limit`, unless another writer has just done so.
void rotateLocked(int fd, int held, const std::string& self, size_t incoming, off_t limit) {
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_size + static_cast<off_t>(incoming) <= limit) return;
  struct stat locked {};
  if (held >= 0 && (::fstat(held, &locked) != 0 || !sameFile(now, locked))) return;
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

// Makes room for `incoming` bytes in the regular file open on `fd` (see writeLogLine).
void rotateIfFull(int fd, size_t incoming, off_t limit) {
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return;
  if (before.st_size + static_cast<off_t>(incoming) <= limit) return;
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  // flock excludes other open descriptions of a file, those of this process included: on a
  // description of its own, each thread waits for the others as other processes do. Without one
  // (no /proc, no access to the file) the rotation goes unguarded.
  int held = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (held >= 0) {
    while (::flock(held, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  rotateLocked(fd, held, self, incoming, limit);
  if (held >= 0) ::close(held);  // releases the lock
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
  rotateIfFull(fd, line.size(), limits.File);
  // One write for the whole line (only a short one is continued): lines never mix. Errors are
  // ignored, as the log has nowhere to report them.
  (void)writeAll(fd, line, "standard error");
}

void printErrorLine(std::string_view text) { writeLogLine(STDERR_FILENO, text); }

}  // namespace korvane
