// Who holds the far end of the CGI bridge's connection to the agent's port, as the kernel says: the
// bridge sends a request only when that socket belongs to root or to the owner of its own
// executable, never to another user's program, whether that program took the port while the agent
// was stopped or listens beside the agent on an address that never gets the bridge's connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane {

// Where to learn who holds a socket; tests point the table and the executable at a scratch tree.
struct PeerPaths {
  bool AskKernel = true;  // ask the socket-diagnostics interface first, the table only without it
  std::string Tcp = "/proc/net/tcp";          // IPv4 sockets; read when the kernel cannot be asked
  std::string Executable = "/proc/self/exe";  // the file whose owner may answer
};

// One end of an IPv4 TCP connection.
struct Endpoint4 {
  uint32_t Address = 0;  // in host byte order: 0x7F000001 is 127.0.0.1
  uint16_t Port = 0;
  bool operator==(const Endpoint4&) const = default;
};

// A connection as the bridge sees it.
struct TcpEnds {
  Endpoint4 Near;  // the bridge's own socket
  Endpoint4 Far;   // the end it connected to
};

// A socket as the kernel reports it.
struct SocketOwner {
  uid_t Uid = 0;  // its owner
  // Its inode; 0 while no process holds it, as for a connection its listener has not accepted
  // yet. Older kernels then report root as the owner, newer ones the listener's owner.
  uint64_t Inode = 0;
  bool operator==(const SocketOwner&) const = default;
};

// The far end of `ends` in a /proc/net/tcp text: the established socket (state 01) whose local
// address is ends.Far and whose remote address is ends.Near. Addresses are read as the kernel
// prints them, in the byte order of the machine running this. None when there is no such socket;
// fails with "table des sockets illisible: <line>" on a line that is not a socket's.
//   "   0: 0100007F:4967 0100007F:A2F4 01 00000000:00000000 00:00000000 00000000  1026 0 5012 ..."
//   -> {.Uid = 1026, .Inode = 5012} for 127.0.0.1:41716 -> 127.0.0.1:18791
Result<std::optional<SocketOwner>> farEndInTable(std::string_view table, const TcpEnds& ends);

// The same from the kernel's reply to an exact socket-diagnostics lookup of that socket (netlink
// messages, as recv gives them); an IPv6 socket counts with IPv4-mapped addresses. None when the
// kernel has no such socket (ENOENT) or answers with another one (such as a listener). Fails with
// "le noyau refuse la demande" on any other error message and with "réponse du noyau tronquée"
// on a message cut short.
Result<std::optional<SocketOwner>> farEndInDiagReply(std::string_view reply, const TcpEnds& ends);

// What the far end's owner says of it, given the owner of our executable.
enum class PeerVerdict {
  kOurs,     // root's or our owner's
  kForeign,  // another user's
  kUnknown,  // not accepted yet on a kernel that then names root: ask again
};

// kOurs for our owner; kOurs for root once the socket has an inode, kUnknown before; kForeign
// for any other user.
PeerVerdict judgePeer(const SocketOwner& far, uid_t ours);

// Whether the far end of the connected IPv4 TCP socket `fd` belongs to root or to the owner of
// paths.executable. The kernel is asked through its socket-diagnostics interface, which looks the
// one socket up whatever the number of the machine's connections; a kernel without it is read
// through its table. While the far end is not there yet or cannot be judged (judgePeer), asks
// again until `until`. False when it belongs to another user, when `until` passes first, and
// when neither the kernel nor the executable can be read, so that nothing is ever sent to a
// socket that could not be checked.
bool ownPeer(int fd, const PeerPaths& paths, std::chrono::steady_clock::time_point until);

}  // namespace korvane
