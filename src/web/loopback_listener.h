// Who listens on the agent's loopback port, read from the kernel's socket tables: the CGI bridge
// sends a request only to a listener owned by root or by the owner of its own executable, never to
// a program that took the port while the agent was stopped.
//
// Layering: web/ depends on service/ and base/.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane {

// Where the socket tables and the running executable are; tests point them at a scratch tree.
struct ListenerPaths {
  std::string tcp = "/proc/net/tcp";          // IPv4 sockets; must be readable
  std::string tcp6 = "/proc/net/tcp6";        // IPv6 sockets; a kernel without IPv6 has none
  std::string executable = "/proc/self/exe";  // the file whose owner may listen
};

// Which of the kernel's socket tables a text comes from.
enum class SocketTable { kTcp, kTcp6 };

// The owners (the uid column) of the listening sockets (state 0A) in a /proc/net/tcp or
// /proc/net/tcp6 text that take connections to 127.0.0.1:`port`: bound to 127.0.0.1 or 0.0.0.0,
// or in the IPv6 table to ::, ::ffff:127.0.0.1 or ::ffff:0.0.0.0. The addresses are read as the
// kernel prints them, in the byte order of the machine running this. Fails with
// "table des sockets illisible: <line>" on a line that is not a socket's.
//   "   0: 0100007F:4967 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1026 ..."
//   -> {1026} for port 18791
Result<std::vector<uid_t>> listenerOwners(std::string_view table, SocketTable kind, uint16_t port);

// Whether 127.0.0.1:`port` is served by a listener of ours: at least one socket listens there and
// every one that does is owned by root or by the owner of paths.executable. False when nothing
// listens, and when a table or the executable cannot be read, so that nothing is ever sent to a
// listener that could not be checked.
bool ownListenerOn(uint16_t port, const ListenerPaths& paths = {});

}  // namespace korvane
