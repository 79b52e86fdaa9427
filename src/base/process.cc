#include "base/process.h"

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace korvane {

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

}  // namespace korvane
