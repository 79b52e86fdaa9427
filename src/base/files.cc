#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace korvane {

namespace {

int linkFlag(Links links) { return links == Links::kRefuse ? O_NOFOLLOW : 0; }

// Writes all of `data`, flushes it to disk and closes `fd`; the first error names `path`.
Result<void> writeSyncAndClose(int fd, const std::string& path, std::string_view data) {
  Result<void> written = writeAll(fd, data, path);
  if (written && ::fsync(fd) != 0) written = fail(systemError("write", path, errno));
  if (::close(fd) != 0 && written) written = fail(systemError("write", path, errno));
  return written;
}

}  // namespace

Result<void> writeAll(int fd, std::string_view data, std::string_view subject) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A descriptor that takes no byte of a write would never take the rest.
    if (n <= 0) return fail(systemError("write", subject, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string systemError(std::string_view operation, std::string_view subject, int err) {
  std::string text(operation);
  text += ' ';
  text += subject;
  text += ": ";
  text += std::strerror(err);
  return text;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    // After the last part this becomes size + 1, which ends the loop; a trailing slash first
    // yields one empty part, which is skipped.
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing left to remove, ".." is kept in a relative path, so "../../a" stays whole,
      // but dropped at the root, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/c" yields "/" and not an empty text, which cleanPath
  // would turn into ".".
  return cleanPath(path.substr(0, slash + 1));
}

namespace {

// The whole content of a file, as readFile; when the open fails, `openError` gets its errno.
Result<std::string> readWhole(const std::string& path, Links links, int& openError) {
  int flags = O_RDONLY | O_CLOEXEC | linkFlag(links);
  // A read that updates the access time writes the inode, and so wakes a sleeping disk. Only the
  // file's owner (or CAP_FOWNER) may ask for this; anyone else reads as usual.
  int fd = -1;
  if (links == Links::kRefuse) fd = ::open(path.c_str(), flags | O_NOATIME);
  if (links == Links::kFollow || (fd < 0 && errno == EPERM)) fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    openError = errno;
    return fail(systemError("open", path, openError));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(systemError("read", path, err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

Result<std::string> readFile(const std::string& path, Links links) {
  int openError = 0;
  return readWhole(path, links, openError);
}

Result<std::optional<std::string>> readFileIfPresent(const std::string& path, Links links) {
  int openError = 0;
  auto content = readWhole(path, links, openError);
  // Nothing at the path, or a part of it that is not a directory: no file can stand there.
  if (!content && (openError == ENOENT || openError == ENOTDIR)) return std::nullopt;
  if (!content) return fail(std::move(content.error()));
  return std::move(*content);
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{.Device = st.st_dev,
                      .Inode = st.st_ino,
                      .Size = st.st_size,
                      .ModifiedSeconds = st.st_mtim.tv_sec,
                      .ModifiedNanoseconds = st.st_mtim.tv_nsec};
}

void stampModificationTime(const std::string& path) {
  // UTIME_OMIT leaves the access time as it is; only the second entry, the modification time, is
  // set.
  timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {}};
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

Result<void> makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, ENOTDIR));
  }
  std::string clean = cleanPath(path);
  std::string parent = dirName(clean);
  // Parents come first: for "/a/b/c" with only "/a" present, the inner call creates "/a/b" and the
  // mkdir below adds "c". The recursion ends at an existing directory, at "/" or at ".".
  if (parent != clean && parent != "." && parent != "/") {
    if (auto made = makeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another thread or process may have created the directory since the stat above; that is
    // success, while a file of that name is not.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, err));
  }
  return {};
}

Result<void> replaceFile(const std::string& path, std::string_view data,
                         const ReplaceWatch& watch) {
  auto reached = [&watch](ReplaceStep step) {
    if (watch) watch(step);
  };
  std::string temporary = path + ".tmp";
  // A temporary file left by an earlier crash would keep its own mode through O_CREAT, and a link
  // planted there would lead the write elsewhere: unlink removes either (a link itself, never its
  // target), and the file is then created only where nothing stands.
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open", temporary, errno));
  reached(ReplaceStep::kCreated);
  if (auto written = writeSyncAndClose(fd, temporary, data); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  reached(ReplaceStep::kWritten);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return fail(systemError("rename", temporary + " " + path, err));
  }
  reached(ReplaceStep::kRenamed);
  // Make the rename itself durable; a directory that cannot be opened for this is no failure of
  // the replacement, which has already happened.
  std::string dir = dirName(path);
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

DirectoryLock::DirectoryLock(const std::string& dir)
    : Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  while (Fd >= 0 && ::flock(Fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

DirectoryLock::~DirectoryLock() {
  if (Fd >= 0) ::close(Fd);
}

}  // namespace korvane
