// Who holds the far end of a loopback TCP connection, as the kernel says: the agent serves only
// clients of root and of its own user, and index.cgi talks only to a socket of its executable's
// owner. The kernel is asked through its socket-diagnostics interface, which looks the one socket
// up whatever the number of the machine's connections; where it cannot answer, its socket tables
// (/proc/net/tcp and /proc/net/tcp6) say the same.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/settings.h"

namespace korvane {

// Where to learn who holds a socket; tests point the tables at scratch files.
struct SocketTables {
  bool AskKernel = true;  // ask the socket-diagnostics interface first, the tables only without it
  std::string Tcp = "/proc/net/tcp";    // IPv4 sockets
  std::string Tcp6 = "/proc/net/tcp6";  // IPv6 sockets, among them those of IPv4-mapped addresses
  // Builds with test hooks only: the kernel's reply to every lookup replaced by an error of this
  // number, as a kernel without TCP socket diagnostics answers (ENOENT) or one without the
  // interface (EPROTONOSUPPORT).
  std::optional<int> KernelError{};
  bool operator==(const SocketTables&) const = default;
};

// The tables of the machine, with KORVANE_HOME_TEST_SOCK_DIAG_ERRNO in builds with test hooks.
inline SocketTables socketTables(const Settings& settings) {
  return SocketTables{.KernelError = settings.TestHooks.SockDiagError};
}

// One end of an IPv4 TCP connection.
struct Endpoint4 {
  uint32_t Address = 0;  // in host byte order: 0x7F000001 is 127.0.0.1
  uint16_t Port = 0;
  bool operator==(const Endpoint4&) const = default;
};

// A connection as one of its ends sees it.
struct TcpEnds {
  Endpoint4 Near;  // our own socket
  Endpoint4 Far;   // the other end
};

// The two ends of the connected IPv4 TCP socket `fd`; none when it is not one.
std::optional<TcpEnds> connectionEnds(int fd);

// A socket as the kernel reports it.
struct SocketOwner {
  uid_t Uid = 0;  // its owner
  // Its inode; 0 while no process holds it: a connection its listener has not accepted yet, or
  // one whose holder has closed it. Older kernels then report root as the owner; newer ones the
  // listener's owner, or the closed socket's.
  uint64_t Inode = 0;
  bool operator==(const SocketOwner&) const = default;
};

// The far end of `ends` in the text of /proc/net/tcp or /proc/net/tcp6: the socket whose local
// address is ends.Far and whose remote address is ends.Near (in tcp6, as IPv4-mapped addresses),
// established or half-closed by its holder (states 01, 04 and 05). Addresses are read as the
// kernel prints them, in the byte order of the machine running this. None when there is no such
// socket; fails with "table des sockets illisible: <line>" on a line that is not a socket's.
//   "   0: 0100007F:4967 0100007F:A2F4 01 00000000:00000000 00:00000000 00000000  1026 0 5012 ..."
//   -> {.Uid = 1026, .Inode = 5012} for 127.0.0.1:41716 -> 127.0.0.1:18791
Result<std::optional<SocketOwner>> farEndInTable(std::string_view table, const TcpEnds& ends);

// The same from the kernel's reply to an exact socket-diagnostics lookup of that socket (netlink
// messages, as recv gives them); an IPv6 socket counts with IPv4-mapped addresses. None when the
// kernel answers with another socket (such as a listener) or none. Fails with "le noyau refuse la
// demande" on any error message, ENOENT included: a kernel answers ENOENT both for a socket it
// does not have and when it has no handler for TCP sockets, which only its tables can tell apart;
// fails with "réponse du noyau tronquée" on a message cut short.
Result<std::optional<SocketOwner>> farEndInDiagReply(std::string_view reply, const TcpEnds& ends);

// Finds the owner of a connection's far end: the kernel's socket diagnostics, or its tables when
// the kernel cannot be asked or does not answer with the socket. A kernel that has shown it cannot
// answer (it failed for a socket that its tables hold) is not asked again by this object: each
// question would make it try to load the missing module once more. The netlink socket it asks
// through stays open from the first question until this object dies, which halves the cost of a
// question. For one thread at a time.
class SocketOwners {
 public:
  explicit SocketOwners(SocketTables tables = {}) : Tables(std::move(tables)) {}
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // The far end of `ends`; none when neither the kernel nor the tables hold it (a connection not
  // accepted yet may be missing for a moment). Fails when the kernel does not answer and
  // /proc/net/tcp cannot be read or parsed (a missing /proc/net/tcp6 counts as empty).
  Result<std::optional<SocketOwner>> farEnd(const TcpEnds& ends);

 private:
  SocketTables Tables;
  bool KernelAnswers = true;  // false once the kernel failed for a socket its tables hold
  int Netlink = -1;           // the socket-diagnostics socket, once opened
};

// What the far end's owner says of it.
enum class PeerVerdict {
  kOurs,     // `owner`'s, or root's when root may be there too
  kForeign,  // another user's
  kUnknown,  // root's, held by no process: not accepted yet, or closed by its holder
};

// kOurs for a socket of `owner` (root's only once it has an inode, when `owner` is root), and of
// root once it has an inode when `rootToo`; kUnknown for root's without an inode; kForeign for
// any other.
PeerVerdict judgePeer(const SocketOwner& far, uid_t owner, bool rootToo);

}  // namespace korvane
