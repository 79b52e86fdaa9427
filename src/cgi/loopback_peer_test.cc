// Who holds the far end of the bridge's connection: the kernel's socket-diagnostics replies, its
// socket table as it prints it (addresses in this little-endian machine's order), the verdict on
// an owner, and both ways of asking on this machine, against listeners of root and of nobody.
#include "cgi/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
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
using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7F000001;
// The bridge's end 127.0.0.1:41716 (A2F4 in the table), the agent's 127.0.0.1:18791 (4967).
const TcpEnds kEnds{.Near = {.Address = kLoopback, .Port = 41716},
                    .Far = {.Address = kLoopback, .Port = 18791}};
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One socket's line: its local and remote endpoints in the kernel's hex, its state, owner and
// inode.
std::string socketLine(std::string local, std::string remote, std::string state, uid_t uid,
                       uint64_t inode) {
  return "   3: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 " +
         std::to_string(inode) + " 1 0000000056e15f65 100 0 0 10 0\n";
}

std::string show(const Result<std::optional<SocketOwner>>& found) {
  if (!found) return found.error();
  if (!*found) return "(none)";
  return std::to_string((*found)->Uid) + "/" + std::to_string((*found)->Inode);
}

TEST(FarEndInTable, TheEstablishedSocketFromTheAgentsPortToOurs) {
  const std::string agent = "0100007F:4967", bridge = "0100007F:A2F4";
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
      {"our own end is not it", socketLine(bridge, agent, "01", 0, 9), "(none)"},
      {"closing", socketLine(agent, bridge, "06", 7, 0), "(none)"},
      {"another loopback address", socketLine("0200007F:4967", bridge, "01", 7, 1), "(none)"},
      {"nothing", "", "(none)"},
      {"a uid that is no number",
       "   0: 0100007F:4967 0100007F:A2F4 01 00000000:00000000 00:00000000 00000000 x 0 1\n",
       "table des sockets illisible:    0: 0100007F:4967 0100007F:A2F4 01 00000000:00000000 "
       "00:00000000 00000000 x 0 1"},
      {"no inode",
       "   0: 0100007F:4967 0100007F:A2F4 01 00000000:00000000 00:00000000 00000000 7\n",
       "table des sockets illisible:    0: 0100007F:4967 0100007F:A2F4 01 00000000:00000000 "
       "00:00000000 00000000 7"},
      {"an IPv6 line", socketLine(std::string(32, '0') + ":4967", bridge, "01", 7, 1),
       "table des sockets illisible:    3: 00000000000000000000000000000000:4967 0100007F:A2F4 01 "
       "00000000:00000000 00:00000000 00000000 7        0 1 1 0000000056e15f65 100 0 0 10 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(farEndInTable(kHeader + c.lines, kEnds)), c.found) << c.what;
  }
}

// One netlink message of `type` around `payload`, padded as the kernel pads it.
std::string netlinkMessage(uint16_t type, const std::string& payload) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(sizeof header + payload.size());
  header.nlmsg_type = type;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out += payload;
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

std::string errorMessage(int error) {
  nlmsgerr refusal{};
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
  struct Case {
    const char* what;
    std::string reply;
    std::string found;
  } cases[] = {
      {"accepted", diagSocket(AF_INET, agent, bridge, 1, 1026, 5012), "1026/5012"},
      {"an IPv6 socket, IPv4-mapped", diagSocket(AF_INET6, agent, bridge, 1, 7, 0), "7/0"},
      {"no such socket", errorMessage(ENOENT), "(none)"},
      {"the listener instead", diagSocket(AF_INET, agent, {}, 10, 7, 1), "(none)"},
      {"a listener on any address", diagSocket(AF_INET, anyAddress, {}, 10, 7, 1), "(none)"},
      {"another connection", diagSocket(AF_INET, agent, {kLoopback, 41717}, 1, 7, 1), "(none)"},
      {"our own end", diagSocket(AF_INET, bridge, agent, 1, 0, 1), "(none)"},
      {"another error", errorMessage(EINVAL), "le noyau refuse la demande"},
      {"a cut header", errorMessage(ENOENT).substr(0, 10), "réponse du noyau tronquée"},
      {"a cut message", diagSocket(AF_INET, agent, bridge, 1, 7, 1).substr(0, 40),
       "réponse du noyau tronquée"},
      {"a message too short for a socket", netlinkMessage(SOCK_DIAG_BY_FAMILY, "abc"),
       "réponse du noyau tronquée"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(farEndInDiagReply(c.reply, kEnds)), c.found) << c.what;
  }
}

TEST(JudgePeer, RootAndOurOwnerOnlyAndRootOnceItsSocketIsHeld) {
  struct Case {
    SocketOwner far;
    uid_t ours;
    PeerVerdict verdict;
  } cases[] = {
      {{.Uid = 1026, .Inode = 7}, 1026, PeerVerdict::kOurs},
      // A newer kernel names the listener's owner before the accept.
      {{.Uid = 1026, .Inode = 0}, 1026, PeerVerdict::kOurs},
      {{.Uid = 65534, .Inode = 7}, 1026, PeerVerdict::kForeign},
      {{.Uid = 65534, .Inode = 0}, 1026, PeerVerdict::kForeign},
      {{.Uid = 65534, .Inode = 7}, 0, PeerVerdict::kForeign},
      {{.Uid = 0, .Inode = 7}, 1026, PeerVerdict::kOurs},
      {{.Uid = 0, .Inode = 7}, 0, PeerVerdict::kOurs},
      // An older kernel names root for a connection nobody has accepted yet, whoever listens.
      {{.Uid = 0, .Inode = 0}, 1026, PeerVerdict::kUnknown},
      {{.Uid = 0, .Inode = 0}, 0, PeerVerdict::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgePeer(c.far, c.ours), c.verdict)
        << c.far.Uid << "/" << c.far.Inode << " for " << c.ours;
  }
}

// A listener on a free loopback port owned by `uid` (through this thread's file-system user, which
// a socket takes), and a connection to it; both closed when this dies.
struct ListenerAndConnection {
  explicit ListenerAndConnection(uid_t uid) {
    int previous = ::setfsuid(uid);
    listener = bindLoopback(0, 4);
    ::setfsuid(static_cast<uid_t>(previous));
    connection = connectLoopback(localPort(listener));
  }
  ~ListenerAndConnection() {
    for (int fd : {accepted, connection, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int listener = -1, connection = -1, accepted = -1;
};

TEST(OwnPeerOnThisMachine, TheKernelAndItsTableJudgeTheSameSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket owned by another user";
  ScratchDir scratch;
  std::string executable = scratch / "agent";
  writeText(executable, "");
  ASSERT_EQ(::chown(executable.c_str(), 1026, 1026), 0);
  for (bool askKernel : {true, false}) {
    SCOPED_TRACE(askKernel ? "socket diagnostics" : "/proc/net/tcp");
    PeerPaths paths{.AskKernel = askKernel, .Executable = executable};
    auto soon = [] { return std::chrono::steady_clock::now() + 200ms; };
    ListenerAndConnection ours(1026), nobody(65534), root(0);
    for (auto* pair : {&ours, &nobody, &root}) ASSERT_GE(pair->connection, 0);
    EXPECT_TRUE(ownPeer(ours.connection, paths, soon()));
    EXPECT_FALSE(ownPeer(nobody.connection, paths, soon()));
    EXPECT_FALSE(ownPeer(root.connection, paths, soon()))
        << "root's, not accepted yet: an older kernel would name root whoever listens";
    // Once accepted, a socket is its holder's: this process's, root's.
    root.accepted = ::accept(root.listener, nullptr, nullptr);
    EXPECT_TRUE(ownPeer(root.connection, paths, soon())) << "root's, accepted";
    nobody.accepted = ::accept(nobody.listener, nullptr, nullptr);
    EXPECT_TRUE(ownPeer(nobody.connection, paths, soon())) << "nobody's listener, root's accept";
    EXPECT_FALSE(
        ownPeer(ours.connection, {.AskKernel = askKernel, .Executable = scratch / "none"}, soon()))
        << "an executable that cannot be read";
  }
  EXPECT_FALSE(ownPeer(-1, {}, std::chrono::steady_clock::now())) << "no connection";
}

}  // namespace
}  // namespace korvane
