#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// Kills whatever is left of the program's process group (the program itself is still unreaped, so
// its id cannot have been reused) and reaps the program. Returns its wait status.
Result<int> killAndReap(pid_t pid, const std::string& path) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(systemError("waitpid", path, errno));
  }
  return status;
}

// Waits without reaping until the program has ended or the deadline passes. Kernels of the NAS
// models we run on predate pidfd, so this checks every few milliseconds; it only runs once the
// program has closed its output, which it does as it exits.
Result<void> waitForExit(pid_t pid, const ProgramRun& run) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("waitid", run.Path, errno));
    }
    if (info.si_pid != 0) return {};
    if (Clock::now() >= run.Deadline) return fail(run.Path + ": délai dépassé");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reads the program's standard output until it closes; fails once the cap is passed or the
// deadline comes.
Result<std::string> readOutput(int fd, const ProgramRun& run) {
  std::string out;
  char buffer[8192];
  for (;;) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    int waited = ::poll(&ready, 1, millisecondsUntil(run.Deadline));
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) return fail(systemError("poll", run.Path, errno));
    if (waited == 0) {
      // poll's time-out is capped: only the deadline itself ends the wait.
      if (Clock::now() >= run.Deadline) return fail(run.Path + ": délai dépassé");
      continue;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read", run.Path, errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > run.OutputCap) {
      return fail(run.Path + ": sortie de plus de " + std::to_string(run.OutputCap) + " octets");
    }
  }
}

}  // namespace

Result<void> actAsOwnerOf(const std::string& stateDir) {
  if (::geteuid() != 0) return {};
  // The directory itself may be a link: on DSM the package's var directory is one, into a volume.
  struct stat info {};
  if (::stat(stateDir.c_str(), &info) != 0 || info.st_uid == 0) return {};
  const uid_t uid = info.st_uid;
  const gid_t gid = info.st_gid;
  const std::string who = "identité du propriétaire de " + stateDir + " (uid " +
                          std::to_string(uid) + ", gid " + std::to_string(gid) + "): ";
  // Groups first: once the user is no longer root, neither can be changed.
  if (::setgroups(0, nullptr) != 0) return fail(who + systemError("setgroups", "0", errno));
  if (::setgid(gid) != 0) return fail(who + systemError("setgid", std::to_string(gid), errno));
  if (::setuid(uid) != 0) return fail(who + systemError("setuid", std::to_string(uid), errno));
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  bool held = ::getresuid(&ruid, &euid, &suid) == 0 && ::getresgid(&rgid, &egid, &sgid) == 0 &&
              ruid == uid && euid == uid && suid == uid && rgid == gid && egid == gid &&
              sgid == gid && ::getgroups(0, nullptr) == 0 && ::setuid(0) != 0;
  if (!held) return fail(who + "identité non vérifiée");
  return {};
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void closeInheritedDescriptors() {
  if (::close_range(3, ~0U, 0) == 0) return;
  // Kernels before 5.9 (DSM's among them) lack close_range: close what /proc lists.
  std::vector<int> open;
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(listing);
    while (dirent* entry = ::readdir(listing)) {
      std::optional<int64_t> fd = parseInt64(entry->d_name);
      if (fd && *fd > 2 && *fd != own) open.push_back(static_cast<int>(*fd));
    }
    ::closedir(listing);
  } else {
    for (int fd = 3; fd < 1024; ++fd) open.push_back(fd);
  }
  for (int fd : open) ::close(fd);
}

Result<std::string> runProgram(const ProgramRun& run) {
  // Nothing starts once the time is up, even when this process was too busy to notice earlier.
  if (Clock::now() >= run.Deadline) return fail(run.Path + ": délai dépassé");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("pipe", run.Path, errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    sigaddset(&defaults, signal);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<std::string> env = run.Environment;
  std::vector<char*> envp;
  for (std::string& variable : env) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = run.Path;
  char* argv[] = {program.data(), nullptr};

  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, run.Path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return fail(systemError("posix_spawn", run.Path, spawned));
  }

  Result<std::string> out = readOutput(fds[0], run);
  Result<void> ended = out ? waitForExit(pid, run) : Result<void>();
  ::close(fds[0]);
  Result<int> status = killAndReap(pid, run.Path);
  if (!out) return out;
  if (!ended) return fail(ended.error());
  if (!status) return fail(status.error());
  if (WIFSIGNALED(*status)) {
    return fail(run.Path + ": tué par le signal " + std::to_string(WTERMSIG(*status)));
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return fail(run.Path + ": code de sortie " + std::to_string(WEXITSTATUS(*status)));
  }
  return out;
}

}  // namespace korvane
