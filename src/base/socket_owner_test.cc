// Who holds the far end of a loopback connection: the kernel's socket-diagnostics replies, its
// socket tables as it prints them (addresses in this little-endian machine's order), the verdict
// on an owner, and the lookup on this machine, from the kernel and from its tables, for clients
// of root and of other users.
#include "base/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

constexpr uint32_t kLoopback = 0x7F000001;
// The bridge's end 127.0.0.1:41716 (A2F4 in the table), the agent's 127.0.0.1:18791 (4967).
const TcpEnds kEnds{.Near = {.Address = kLoopback, .Port = 41716},
                    .Far = {.Address = kLoopback, .Port = 18791}};
// farEndInTable drops the first line without looking at it, so a table built without this header
// would lose its first socket.
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
// 127.0.0.1 as /proc/net/tcp6 prints it IPv4-mapped.
const std::string kMapped = "0000000000000000FFFF00000100007F";

// One socket's line: its local and remote endpoints in the kernel's hex, its state, owner and
// inode.
std::string socketLine(std::string local, std::string remote, std::string state, uid_t uid,
                       uint64_t inode) {
  // The parser reads by position: slot with its colon, two endpoints, state, three skipped fields,
  // uid, a skipped timeout, inode. What follows the inode is ignored.
  return "   3: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 " +
         std::to_string(inode) + " 1 0000000056e15f65 100 0 0 10 0\n";
}

// Folds the three outcomes into one string that a case can hold: the error text, "(none)", or
// uid/inode such as "1026/5012". Each dereference relies on the check before it.
std::string show(const Result<std::optional<SocketOwner>>& found) {
  if (!found) return found.error();
  if (!*found) return "(none)";
  return std::to_string((*found)->Uid) + "/" + std::to_string((*found)->Inode);
}

TEST(FarEndInTable, TheSocketFromTheAgentsPortToOursWhileItsHolderHoldsIt) {
  // The line sought is the agent's socket, so its port stands in the local column and the bridge's
  // in the remote one; the same pair swapped is our own end and must not match.
  const std::string agent = "0100007F:4967", bridge = "0100007F:A2F4";
  // `lines` goes below the header and `found` is in show's form. The 31-digit address fails
  // because its colon stands at neither 8 nor 32, and a missing inode is read as an empty field,
  // which is no number. Such a line fails the lookup instead of being passed over.
  struct Case {
    const char* what;
    std::string lines;
    std::string found;
  } cases[] = {
      {"accepted", socketLine(agent, bridge, "01", 1026, 5012), "1026/5012"},
      {"not accepted yet", socketLine(agent, bridge, "01", 0, 0), "0/0"},
      {"after the listener and another connection",
       socketLine(agent, "00000000:0000", "0A", 7, 1) +
           socketLine(agent, "0100007F:A2F5", "01", 7, 2) +
           socketLine(agent, bridge, "01", 1026, 3),
       "1026/3"},
      {"half-closed by its holder (FIN_WAIT1)", socketLine(agent, bridge, "04", 7, 4), "7/4"},
      {"half-closed by its holder (FIN_WAIT2)", socketLine(agent, bridge, "05", 7, 5), "7/5"},
      {"our own end is not it", socketLine(bridge, agent, "01", 0, 9), "(none)"},
      {"TIME_WAIT", socketLine(agent, bridge, "06", 7, 0), "(none)"},
      {"CLOSE_WAIT", socketLine(agent, bridge, "08", 7, 1), "(none)"},
      {"another loopback address", socketLine("0200007F:4967", bridge, "01", 7, 1), "(none)"},
      {"an IPv6 socket, IPv4-mapped", socketLine(kMapped + ":4967", kMapped + ":A2F4", "01", 7, 6),
       "7/6"},
      {"an IPv6 socket of ::1",
       socketLine("00000000000000000000000001000000:4967", kMapped + ":A2F4", "01", 7, 1),
       "(none)"},
      {"an IPv6 socket of :: mapped to nothing",
       socketLine(std::string(32, '0') + ":4967", bridge, "01", 7, 1), "(none)"},
      {"nothing", "", "(none)"},
      {"a uid that is no number",
       "   0: 0100007F:4967 0100007F:A2F4 01 00000000:00000000 00:00000000 00000000 x 0 1\n",
       "table des sockets illisible:    0: 0100007F:4967 0100007F:A2F4 01 00000000:00000000 "
       "00:00000000 00000000 x 0 1"},
      {"no inode",
       "   0: 0100007F:4967 0100007F:A2F4 01 00000000:00000000 00:00000000 00000000 7\n",
       "table des sockets illisible:    0: 0100007F:4967 0100007F:A2F4 01 00000000:00000000 "
       "00:00000000 00000000 7"},
      {"an address of 31 digits", socketLine(std::string(31, '0') + ":4967", bridge, "01", 7, 1),
       "table des sockets illisible:    3: 0000000000000000000000000000000:4967 0100007F:A2F4 01 "
       "00000000:00000000 00:00000000 00000000 7        0 1 1 0000000056e15f65 100 0 0 10 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(farEndInTable(kHeader + c.lines, kEnds)), c.found) << c.what;
  }
}

// One netlink message of `type` around `payload`, padded as the kernel pads it.
std::string netlinkMessage(uint16_t type, const std::string& payload) {
  nlmsghdr header{};
  // The length counts header and payload but not the padding added at the end. For the payload
  // "ab" it is 16 + 2 = 18, in a buffer of 20 bytes, and the reader then sees two bytes of
  // payload, too few for an error number.
  header.nlmsg_len = static_cast<uint32_t>(sizeof header + payload.size());
  header.nlmsg_type = type;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out += payload;
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

std::string errorMessage(int error) {
  nlmsgerr refusal{};
  // The kernel sends error numbers negated, so ENOENT travels as -2. farEndInDiagReply does not
  // tell the numbers apart.
  refusal.error = -error;
  return netlinkMessage(NLMSG_ERROR,
                        std::string(reinterpret_cast<const char*>(&refusal), sizeof refusal));
}

// The kernel's reply for one socket: its family, local and remote endpoints (IPv4, written
// IPv4-mapped for an IPv6 socket), state (1 is ESTABLISHED), owner and inode.
std::string diagSocket(uint8_t family, Endpoint4 local, Endpoint4 remote, uint8_t state, uid_t uid,
                       uint32_t inode) {
  inet_diag_msg socket{};
  socket.idiag_family = family;
  socket.idiag_state = state;
  socket.id.idiag_sport = htons(local.Port);
  socket.id.idiag_dport = htons(remote.Port);
  int word = family == AF_INET ? 0 : 3;
  if (family == AF_INET6) socket.id.idiag_src[2] = socket.id.idiag_dst[2] = htonl(0xffff);
  socket.id.idiag_src[word] = htonl(local.Address);
  socket.id.idiag_dst[word] = htonl(remote.Address);
  socket.idiag_uid = uid;
  socket.idiag_inode = inode;
  return netlinkMessage(SOCK_DIAG_BY_FAMILY,
                        std::string(reinterpret_cast<const char*>(&socket), sizeof socket));
}

TEST(FarEndInDiagReply, TheSocketTheKernelFoundWhenItIsTheFarEnd) {
  const Endpoint4 agent = kEnds.Far, bridge = kEnds.Near;
  const Endpoint4 anyAddress{.Address = 0, .Port = agent.Port};
  // A listener is passed over because state 10 is not among the held states. Of the cut messages,
  // 10 bytes are less than a 16-byte header, 40 bytes are less than the length the header states,
  // and "abc" is a whole message whose payload is too small for a socket.
  struct Case {
    const char* what;
    std::string reply;
    std::string found;
  } cases[] = {
      {"accepted", diagSocket(AF_INET, agent, bridge, 1, 1026, 5012), "1026/5012"},
      {"an IPv6 socket, IPv4-mapped", diagSocket(AF_INET6, agent, bridge, 1, 7, 0), "7/0"},
      {"half-closed by its holder", diagSocket(AF_INET, agent, bridge, 5, 7, 3), "7/3"},
      {"the listener instead", diagSocket(AF_INET, agent, {}, 10, 7, 1), "(none)"},
      {"a listener on any address", diagSocket(AF_INET, anyAddress, {}, 10, 7, 1), "(none)"},
      {"another connection", diagSocket(AF_INET, agent, {kLoopback, 41717}, 1, 7, 1), "(none)"},
      {"our own end", diagSocket(AF_INET, bridge, agent, 1, 0, 1), "(none)"},
      {"TIME_WAIT", diagSocket(AF_INET, agent, bridge, 6, 0, 0), "(none)"},
      {"done, nothing found", netlinkMessage(NLMSG_DONE, std::string(4, '\0')), "(none)"},
      // No such socket, or no handler for TCP sockets: only the tables can tell.
      {"ENOENT", errorMessage(ENOENT), "le noyau refuse la demande"},
      {"EPROTONOSUPPORT", errorMessage(EPROTONOSUPPORT), "le noyau refuse la demande"},
      {"another error", errorMessage(EINVAL), "le noyau refuse la demande"},
      {"a cut header", errorMessage(ENOENT).substr(0, 10), "réponse du noyau tronquée"},
      {"an error without its number", netlinkMessage(NLMSG_ERROR, "ab"),
       "réponse du noyau tronquée"},
      {"a cut message", diagSocket(AF_INET, agent, bridge, 1, 7, 1).substr(0, 40),
       "réponse du noyau tronquée"},
      {"a message too short for a socket", netlinkMessage(SOCK_DIAG_BY_FAMILY, "abc"),
       "réponse du noyau tronquée"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(farEndInDiagReply(c.reply, kEnds)), c.found) << c.what;
  }
}

TEST(JudgePeer, TheOwnerAndRootWhereRootMayAndRootOnceItsSocketIsHeld) {
  // The first check in judgePeer is for uid 0 without an inode, so that pair is kUnknown even when
  // the owner is root. Otherwise the owner's uid is enough, with or without an inode, and
  // `rootToo` matters only when the far end is root's and the owner is not root.
  struct Case {
    SocketOwner far;
    uid_t owner;
    bool rootToo;
    PeerVerdict verdict;
  } cases[] = {
      {{.Uid = 1026, .Inode = 7}, 1026, false, PeerVerdict::kOurs},
      // A newer kernel names the listener's owner before the accept.
      {{.Uid = 1026, .Inode = 0}, 1026, false, PeerVerdict::kOurs},
      {{.Uid = 65534, .Inode = 7}, 1026, false, PeerVerdict::kForeign},
      {{.Uid = 65534, .Inode = 0}, 1026, true, PeerVerdict::kForeign},
      {{.Uid = 65534, .Inode = 7}, 0, true, PeerVerdict::kForeign},
      // Root's, held: another program where only the owner may be there, else ours.
      {{.Uid = 0, .Inode = 7}, 1026, false, PeerVerdict::kForeign},
      {{.Uid = 0, .Inode = 7}, 1026, true, PeerVerdict::kOurs},
      {{.Uid = 0, .Inode = 7}, 0, false, PeerVerdict::kOurs},
      // An older kernel names root for a socket nobody holds, whoever listens or held it.
      {{.Uid = 0, .Inode = 0}, 1026, false, PeerVerdict::kUnknown},
      {{.Uid = 0, .Inode = 0}, 1026, true, PeerVerdict::kUnknown},
      {{.Uid = 0, .Inode = 0}, 0, false, PeerVerdict::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgePeer(c.far, c.owner, c.rootToo), c.verdict)
        << c.far.Uid << "/" << c.far.Inode << " for " << c.owner << (c.rootToo ? " and root" : "");
  }
}

TEST(SocketOwners, TheTablesWhenTheKernelIsNotAsked) {
  ScratchDir scratch;
  // The two lines describe the same connection with different owners, 1026/5 and 7/6, so the
  // result shows which file it came from.
  const std::string line = socketLine("0100007F:4967", "0100007F:A2F4", "01", 1026, 5);
  const std::string mappedLine = socketLine(kMapped + ":4967", kMapped + ":A2F4", "01", 7, 6);
  writeText(scratch / "tcp", kHeader + line);
  writeText(scratch / "tcp-other", kHeader);
  writeText(scratch / "tcp6", kHeader + mappedLine);
  writeText(scratch / "bad", kHeader + "   0: x\n");
  // "none" is never written. A missing tcp6 counts as empty, but a missing or malformed tcp ends
  // the lookup before tcp6 is opened, even when tcp6 holds the socket. An empty name gives the
  // scratch directory itself, which exists and so does not count as missing: opening it works and
  // reading it fails.
  struct Case {
    std::string tcp, tcp6;
    std::string found;
  } cases[] = {
      {"tcp", "none", "1026/5"},
      {"tcp-other", "tcp6", "7/6"},
      {"tcp-other", "none", "(none)"},
      {"tcp-other", "tcp-other", "(none)"},
      {"none", "tcp6", "open " + scratch / "none" + ": No such file or directory"},
      {"bad", "tcp6", "table des sockets illisible:    0: x"},
      {"tcp-other", "bad", "table des sockets illisible:    0: x"},
      {"tcp-other", "", "read " + scratch.path + "/: Is a directory"},
  };
  for (const Case& c : cases) {
    SocketOwners owners({.AskKernel = false, .Tcp = scratch / c.tcp, .Tcp6 = scratch / c.tcp6});
    EXPECT_EQ(show(owners.farEnd(kEnds)), c.found) << c.tcp << " " << c.tcp6;
  }
}

// A listener on a free loopback port, a client connected to it whose socket belongs to `uid`
// (through this thread's file-system user, which a socket takes), IPv4 or IPv6 to the IPv4-mapped
// address, and the accepted end; all closed when this dies.
struct AcceptedClient {
  AcceptedClient(uid_t uid, bool v6) {
    listener = bindLoopback(0, 4);
    // setfsuid returns the previous user, which is what the restore needs. Only the socket call
    // sits in between, because a socket takes its owner when it is created; connect and accept
    // then run as the usual user.
    int previous = ::setfsuid(uid);
    client = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(static_cast<uid_t>(previous));
    sockaddr_in to4{.sin_family = AF_INET,
                    .sin_port = htons(localPort(listener)),
                    .sin_addr = {htonl(kLoopback)},
                    .sin_zero = {}};
    // An IPv6 socket connected to a mapped address speaks IPv4, so the IPv4 listener accepts it
    // and the accepted end has an IPv4 peer, while the client itself is listed in tcp6.
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = to4.sin_port;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to6.sin6_addr);
    // One thread can connect and then accept because the kernel completes the handshake into the
    // listener's backlog. When connect fails, `accepted` stays -1 and the test's ASSERT_GE reports
    // it.
    bool connected = v6 ? ::connect(client, reinterpret_cast<sockaddr*>(&to6), sizeof to6) == 0
                        : ::connect(client, reinterpret_cast<sockaddr*>(&to4), sizeof to4) == 0;
    if (connected) accepted = ::accept(listener, nullptr, nullptr);
  }
  ~AcceptedClient() {
    for (int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int listener = -1, client = -1, accepted = -1;
};

TEST(SocketOwnersOnThisMachine, TheKernelAndItsTablesNameTheClientsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket owned by another user";
  struct Way {
    const char* what;
    SocketTables tables;
  } ways[] = {
      {"socket diagnostics", {}},
      {"the kernel answering ENOENT", {.KernelError = ENOENT}},
      {"the kernel answering EPROTONOSUPPORT", {.KernelError = EPROTONOSUPPORT}},
      {"the tables alone", {.AskKernel = false}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    // One object serves all six connections of a way, so its state carries over: with a simulated
    // error the first lookup falls back to the tables, finds the socket and sets KernelAnswers to
    // false, and the other five go straight to the tables. While the kernel answers, the netlink
    // socket is reused.
    SocketOwners owners(way.tables);
    for (uid_t uid : {0u, 1026u, 65534u}) {
      for (bool v6 : {false, true}) {
        AcceptedClient connection(uid, v6);
        ASSERT_GE(connection.accepted, 0);
        // Seen from the accepted end, Near is the listener's port and Far is the client, the
        // socket whose owner was chosen.
        std::optional<TcpEnds> ends = connectionEnds(connection.accepted);
        ASSERT_TRUE(ends);
        Result<std::optional<SocketOwner>> found = owners.farEnd(*ends);
        ASSERT_TRUE(found && *found) << show(found) << " for " << uid << (v6 ? " over IPv6" : "");
        EXPECT_EQ((*found)->Uid, uid) << (v6 ? "IPv6" : "IPv4");
        EXPECT_NE((*found)->Inode, 0u) << uid << (v6 ? " over IPv6" : "");
      }
    }
  }
  // A kernel that answers does not need the tables; one that does not, does.
  AcceptedClient connection(1026, false);
  std::optional<TcpEnds> ends = connectionEnds(connection.accepted);
  ASSERT_TRUE(ends);
  // The tcp path does not exist, so success shows that the kernel's answer ended the lookup
  // without opening it; with the simulated ENOENT the same path makes the lookup fail.
  EXPECT_EQ(SocketOwners({.Tcp = "/nonexistent/tcp"}).farEnd(*ends).value()->Uid, 1026u);
  EXPECT_EQ(show(SocketOwners({.Tcp = "/nonexistent/tcp", .KernelError = ENOENT}).farEnd(*ends)),
            "open /nonexistent/tcp: No such file or directory");
  EXPECT_FALSE(connectionEnds(-1)) << "no connection";
  // getsockname works on a listener but getpeername fails, and connectionEnds needs both ends.
  EXPECT_FALSE(connectionEnds(connection.listener)) << "a listener has no far end";
}

}  // namespace
}  // namespace korvane
