// Who listens on the agent's loopback port, as the kernel says: the CGI bridge sends a request
// only to a listener owned by root or by the owner of its own executable, never to a program that
// took the port while the agent was stopped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane {

// Where to learn who listens; tests point the tables and the executable at a scratch tree.
struct ListenerPaths {
  bool askKernel = true;  // ask the socket-diagnostics interface first, the tables only without it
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

// What a batch of the kernel's socket-diagnostics replies (netlink messages, as recv gives them)
// says about the TCP listeners on a port.
struct DiagReplies {
  std::vector<uid_t> Owners{};  // of the listeners on 127.0.0.1:port, as in listenerOwners
  bool Done = false;            // the batch holds the end of the dump
};

// Reads one batch of replies to a dump of listening sockets. Fails with "le noyau refuse la
// demande" on an error message (a kernel without the interface for that family), and with
// "réponse du noyau tronquée" on a message cut short.
Result<DiagReplies> diagListenerOwners(std::string_view replies, uint16_t port);

// Whether 127.0.0.1:`port` is served by a listener of ours: at least one socket listens there and
// every one that does is owned by root or by the owner of paths.executable. The kernel is asked
// through its socket-diagnostics interface, which costs the same however many connections the
// machine holds; a kernel without it is read through its tables. False when nothing listens, and
// when neither can be read or the executable cannot be, so that nothing is ever sent to a
// listener that could not be checked.
bool ownListenerOn(uint16_t port, const ListenerPaths& paths = {});

}  // namespace korvane
