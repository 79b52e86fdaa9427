// Whether the far end of the CGI bridge's connection to the agent's port is our own agent: the
// bridge sends a request only when that socket belongs to the owner of its own executable (root
// only when the executable is root's), never to another user's program, whether that program took
// the port while the agent was stopped or listens beside the agent on an address that never gets
// the bridge's connection.
#pragma once

#include <chrono>
#include <string>

#include "base/socket_owner.h"

namespace korvane {

// Where to learn who holds the far end, and who may; tests point the executable at a scratch
// file.
struct PeerPaths {
  SocketTables Tables{};                      // the kernel's socket tables
  std::string Executable = "/proc/self/exe";  // the file whose owner may answer
};

// Whether the far end of the connected IPv4 TCP socket `fd` belongs to the owner of
// paths.Executable (judgePeer, root counting only as that owner). While the far end is not there
// yet or cannot be judged (a connection the agent has not accepted, on a kernel that then names
// root), asks again until `until`, 50 µs later at first and doubling up to 8 ms. False when it
// belongs to another user, when `until` passes first, and when neither the kernel nor the
// executable can be read, so that nothing is ever sent to a socket that could not be checked.
bool ownPeer(int fd, const PeerPaths& paths, std::chrono::steady_clock::time_point until);

}  // namespace korvane
