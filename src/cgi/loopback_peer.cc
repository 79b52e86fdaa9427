#include "cgi/loopback_peer.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace korvane {
namespace {

// Between two questions to the kernel while the agent has not accepted the connection yet: the
// agent usually takes it within a fraction of a millisecond, so the first waits are short; they
// double up to the longest, so that an agent that never takes it costs few questions.
constexpr std::chrono::microseconds kFirstWait{50};
constexpr std::chrono::microseconds kLongestWait{8000};

}  // namespace

bool ownPeer(int fd, const PeerPaths& paths, std::chrono::steady_clock::time_point until) {
  std::optional<TcpEnds> ends = connectionEnds(fd);
  struct stat executable {};
  if (!ends || ::stat(paths.Executable.c_str(), &executable) != 0) return false;
  SocketOwners owners(paths.Tables);
  for (std::chrono::microseconds wait = kFirstWait;; wait = std::min(wait * 2, kLongestWait)) {
    Result<std::optional<SocketOwner>> found = owners.farEnd(*ends);
    if (!found) return false;
    // Root counts only where the executable is root's: on a NAS the package's user owns it and
    // runs the agent, and a socket of root's there is another program's (a daemon, a container
    // on the host's network).
    PeerVerdict verdict =
        *found ? judgePeer(**found, executable.st_uid, /*rootToo=*/false) : PeerVerdict::kUnknown;
    if (verdict != PeerVerdict::kUnknown) return verdict == PeerVerdict::kOurs;
    // Not there yet: the far end of a connection that its listener has not taken.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace korvane
