// Who listens on the agent's port: the kernel's socket-diagnostics replies, its socket tables as
// it prints them (addresses in this little-endian machine's order), the whole check over tables
// and an executable in a scratch tree, and both ways of asking on this machine.
#include "cgi/loopback_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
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

constexpr uint16_t kPort = 18791;  // 4967 in the tables
// listenerOwners() drops the first line of a table unread, so each table built here must start
// with a heading; otherwise its first socket would be lost.
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
const std::string kHeader6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One socket's line: its local address and port in the kernel's hex, its state and its owner.
std::string socketLine(std::string local, std::string state, uid_t uid) {
  // The remote address must be as wide as the local one: without the 5 characters of ":4967", that
  // leaves 8 zeros for IPv4 and 32 for IPv6.
  std::string remote(local.size() - 5, '0');
  // The uid has to be the eighth field, after the slot, both addresses, the state, the queues, the
  // timer and the retransmits, because the parser finds it by counting.
  return "   3: " + local + " " + remote + ":0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
         "        0 258257 1 0000000056e15f65 100 0 0 10 0\n";
}

// An error prints as its bare text, so one expected string can stand for either a list such as
// "{1026,}" or a failure.
std::string show(const Result<std::vector<uid_t>>& owners) {
  if (!owners) return owners.error();
  std::string out = "{";
  for (uid_t uid : *owners) out += std::to_string(uid) + ",";
  return out + "}";
}

TEST(ListenerOwners, ListenersThatTakeConnectionsToTheLoopbackPort) {
  struct Case {
    const char* what;
    SocketTable kind;
    std::string lines;
    std::string owners;
  } cases[] = {
      {"127.0.0.1", SocketTable::kTcp, socketLine("0100007F:4967", "0A", 1026), "{1026,}"},
      {"0.0.0.0", SocketTable::kTcp, socketLine("00000000:4967", "0A", 0), "{0,}"},
      {"two sharing the port", SocketTable::kTcp,
       socketLine("0100007F:4967", "0A", 1026) + socketLine("0100007F:4967", "0A", 65534),
       "{1026,65534,}"},
      {"another loopback address", SocketTable::kTcp, socketLine("0200007F:4967", "0A", 7), "{}"},
      {"another address", SocketTable::kTcp, socketLine("0101A8C0:4967", "0A", 7), "{}"},
      {"another port", SocketTable::kTcp, socketLine("0100007F:4968", "0A", 7), "{}"},
      {"a connection, not a listener", SocketTable::kTcp, socketLine("0100007F:4967", "01", 7),
       "{}"},
      {"nothing", SocketTable::kTcp, "", "{}"},
      {"::", SocketTable::kTcp6, socketLine(std::string(32, '0') + ":4967", "0A", 1026), "{1026,}"},
      {"::ffff:127.0.0.1", SocketTable::kTcp6,
       socketLine("0000000000000000FFFF00000100007F:4967", "0A", 9), "{9,}"},
      {"::ffff:0.0.0.0", SocketTable::kTcp6,
       socketLine("0000000000000000FFFF000000000000:4967", "0A", 9), "{9,}"},
      {"::1", SocketTable::kTcp6, socketLine("00000000000000000000000001000000:4967", "0A", 9),
       "{}"},
      {"::ffff:192.168.1.1", SocketTable::kTcp6,
       socketLine("0000000000000000FFFF00000101A8C0:4967", "0A", 9), "{}"},
      {"an IPv4 line in the IPv6 table", SocketTable::kTcp6, socketLine("0100007F:4967", "0A", 9),
       "table des sockets illisible:    3: 0100007F:4967 00000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000 9        0 258257 1 0000000056e15f65 100 0 0 10 0"},
      {"a uid that is no number", SocketTable::kTcp,
       "   0: 0100007F:4967 00000000:0000 0A 00000000:00000000 00:00000000 00000000 x 0 1\n",
       "table des sockets illisible:    0: 0100007F:4967 00000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000 x 0 1"},
      {"a cut line", SocketTable::kTcp, "   0: 0100007F:4967 00000000:0000 0A\n",
       "table des sockets illisible:    0: 0100007F:4967 00000000:0000 0A"},
  };
  for (const Case& c : cases) {
    std::string table = (c.kind == SocketTable::kTcp ? kHeader : kHeader6) + c.lines;
    EXPECT_EQ(show(listenerOwners(table, c.kind, kPort)), c.owners) << c.what;
  }
}

// The tables and an executable in a scratch tree. The executable belongs to the user running the
// test; "another" is a uid that is neither root nor that user.
class OwnListener : public ::testing::Test {
 protected:
  OwnListener() {
    // With askKernel off, ownListenerOn() reads the scratch tables, and the machine's real sockets
    // cannot change the outcome.
    paths = {
        .askKernel = false, .tcp = dir / "tcp", .tcp6 = dir / "tcp6", .executable = dir / "agent"};
    writeText(paths.executable, "");
    writeText(paths.tcp, kHeader);
    writeText(paths.tcp6, kHeader6);
  }

  std::string v4(uid_t uid) { return socketLine("0100007F:4967", "0A", uid); }
  std::string v6(uid_t uid) { return socketLine(std::string(32, '0') + ":4967", "0A", uid); }

  ScratchDir dir;
  ListenerPaths paths;
  // The effective uid is used because it becomes the owner of the files the fixture creates, the
  // executable included.
  uid_t ours = ::geteuid();
  uid_t another = ::geteuid() + 1;
};

// One foreign listener is enough for a refusal, in whichever table it stands, since connections
// could reach it. The last case has a good listener before the garbage: "garbage" has no slot
// ending in a colon, so the whole table is rejected and the good line does not count.
TEST_F(OwnListener, OnlyRootOrTheExecutablesOwnerMayHoldThePort) {
  struct Case {
    const char* what;
    std::string tcp, tcp6;
    bool own;
  } cases[] = {
      {"root", v4(0), "", true},
      {"the executable's owner", v4(ours), "", true},
      {"the owner on IPv6", "", v6(ours), true},
      {"another user", v4(another), "", false},
      {"another user beside ours", v4(ours) + v4(another), "", false},
      {"another user on IPv6 beside ours on IPv4", v4(ours), v6(another), false},
      {"nobody listens", socketLine("0100007F:4968", "0A", ours), "", false},
      {"an unreadable table", v4(ours) + "garbage\n", "", false},
  };
  for (const Case& c : cases) {
    writeText(paths.tcp, kHeader + c.tcp);
    writeText(paths.tcp6, kHeader6 + c.tcp6);
    EXPECT_EQ(ownListenerOn(kPort, paths), c.own) << c.what;
  }
}

TEST_F(OwnListener, WhatCannotBeReadIsNeverTrusted) {
  writeText(paths.tcp, kHeader + v4(ours));
  // This first success is the reference: the refusals below then come from the one thing each of
  // them changes.
  ASSERT_TRUE(ownListenerOn(kPort, paths));

  // A kernel without IPv6 has no IPv6 table: the IPv4 one decides.
  ::unlink(paths.tcp6.c_str());
  // The file is absent for access() too, which is what separates a kernel without IPv6 from a
  // table that fails to read.
  EXPECT_TRUE(ownListenerOn(kPort, paths));
  // An IPv6 table that is there but cannot be read, a missing IPv4 table or executable: no.
  ::mkdir(paths.tcp6.c_str(), 0700);
  // A directory in the table's place exists but cannot be read as a file. Unlike permission bits,
  // this also works when root runs the test.
  EXPECT_FALSE(ownListenerOn(kPort, paths));
  ::rmdir(paths.tcp6.c_str());
  // The directory is gone again, so the IPv6 table is merely absent, as in the accepted case
  // above, and the missing IPv4 table alone causes the refusal.
  ListenerPaths noTable = paths;
  noTable.tcp = dir / "none";
  EXPECT_FALSE(ownListenerOn(kPort, noTable));
  ListenerPaths noExecutable = paths;
  noExecutable.executable = dir / "none";
  // The table still lists our listener, but without the executable's owner there is nobody to
  // compare it with.
  EXPECT_FALSE(ownListenerOn(kPort, noExecutable));
}

// One netlink message of `type` around `payload`, padded as the kernel pads it.
std::string netlinkMessage(uint16_t type, const std::string& payload) {
  nlmsghdr header{};
  // The length covers header and payload but not the padding. A payload of 3 bytes gives 16 + 3 =
  // 19, and the message then takes 20 bytes; the parser rounds up the same way to find the next
  // one.
  header.nlmsg_len = static_cast<uint32_t>(sizeof header + payload.size());
  header.nlmsg_type = type;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out += payload;
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

// The kernel's reply for one socket: its family, local address (4 or 16 bytes), port, state
// (10 is LISTEN) and owner.
std::string diagSocket(uint8_t family, std::vector<unsigned char> address, uint16_t port,
                       uint8_t state, uid_t uid) {
  inet_diag_msg socket{};
  socket.idiag_family = family;
  socket.idiag_state = state;
  // The port is stored in network order and the address as plain bytes in that order, unlike the
  // tables' text, which depends on the machine.
  socket.id.idiag_sport = htons(port);
  // The address field has room for 16 bytes. An IPv4 address fills the first 4, and the parser
  // looks at no more than those for AF_INET.
  std::memcpy(socket.id.idiag_src, address.data(), address.size());
  socket.idiag_uid = uid;
  return netlinkMessage(SOCK_DIAG_BY_FAMILY,
                        std::string(reinterpret_cast<const char*>(&socket), sizeof socket));
}

std::string show(const Result<DiagReplies>& replies) {
  if (!replies) return replies.error();
  // The suffix shows whether the batch ended the dump, which is what tells askKernel() to stop
  // receiving.
  return show(Result<std::vector<uid_t>>(replies->Owners)) + (replies->Done ? " done" : "");
}

TEST(DiagListenerOwners, ListenersThatTakeConnectionsToTheLoopbackPort) {
  const std::vector<unsigned char> loopback{127, 0, 0, 1}, any4{0, 0, 0, 0}, lan{192, 168, 1, 1};
  const std::vector<unsigned char> any6(16, 0);
  std::vector<unsigned char> mapped(16, 0), one6(16, 0);
  // Bytes 10 and 11 set to ff, followed by 127, 0, 0, 1, make ::ffff:127.0.0.1.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  one6[15] = 1;
  const std::string done = netlinkMessage(NLMSG_DONE, std::string(4, '\0'));
  nlmsgerr refusal{};
  refusal.error = -ENOENT;
  const std::string error = netlinkMessage(
      NLMSG_ERROR, std::string(reinterpret_cast<const char*>(&refusal), sizeof refusal));
  // The listener with uid 7 placed after the end message must not be reported, because parsing
  // stops there. The cuts hit different checks: 10 bytes are less than a 16-byte header, 40 bytes
  // are less than the length the header announces, and "abc" is a complete message whose payload
  // cannot hold a socket.
  struct Case {
    const char* what;
    std::string replies;
    std::string owners;
  } cases[] = {
      {"127.0.0.1", diagSocket(AF_INET, loopback, kPort, 10, 1026), "{1026,}"},
      {"0.0.0.0, then the end",
       diagSocket(AF_INET, any4, kPort, 10, 0) + done + diagSocket(AF_INET, any4, kPort, 10, 7),
       "{0,} done"},
      {"::, then ::ffff:127.0.0.1",
       diagSocket(AF_INET6, any6, kPort, 10, 5) + diagSocket(AF_INET6, mapped, kPort, 10, 6),
       "{5,6,}"},
      {"::1", diagSocket(AF_INET6, one6, kPort, 10, 5), "{}"},
      {"another address", diagSocket(AF_INET, lan, kPort, 10, 5), "{}"},
      {"another port", diagSocket(AF_INET, loopback, kPort + 1, 10, 5), "{}"},
      {"not listening", diagSocket(AF_INET, loopback, kPort, 1, 5), "{}"},
      {"nothing but the end", done, "{} done"},
      {"an error", error, "le noyau refuse la demande"},
      {"a cut header", done.substr(0, 10), "réponse du noyau tronquée"},
      {"a cut message", diagSocket(AF_INET, loopback, kPort, 10, 5).substr(0, 40),
       "réponse du noyau tronquée"},
      {"a message too short for a socket", netlinkMessage(SOCK_DIAG_BY_FAMILY, "abc"),
       "réponse du noyau tronquée"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(diagListenerOwners(c.replies, kPort)), c.owners) << c.what;
  }
}

TEST(OwnListenerOnThisMachine, TheKernelAndItsTablesAgree) {
  // A listener this test owns, on a port of its own, beside the test binary's own executable.
  int listener = bindLoopback(0, 1);
  ASSERT_GE(listener, 0);
  uint16_t port = localPort(listener);
  struct stat self {};
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  // The expected answer is computed, not assumed to be true: the test binary may belong to a
  // different user than the one running it, and the listener is then rightly refused.
  bool ours = ::geteuid() == 0 || ::geteuid() == self.st_uid;
  // Both ways of asking must give the same answer. On a kernel without socket diagnostics the
  // first falls back to the tables, so the expectation holds there as well.
  for (bool askKernel : {true, false}) {
    EXPECT_EQ(ownListenerOn(port, {.askKernel = askKernel}), ours) << askKernel;
  }
  ::close(listener);
  // With the listener closed neither source reports an owner, and an empty list means false, even
  // for root.
  for (bool askKernel : {true, false}) {
    EXPECT_FALSE(ownListenerOn(port, {.askKernel = askKernel}))
        << askKernel << ": nothing listens there any more";
  }
}

}  // namespace
}  // namespace korvane
