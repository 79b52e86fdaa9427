// Whether index.cgi's connection reached its own agent, on this machine: listeners of the
// executable's owner, of nobody and of root, accepted or not, beside an executable of the
// package's user and one of root (a development host), the kernel asked or only its tables read.
#include "cgi/loopback_peer.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A listener on a free loopback port owned by `uid` (through this thread's file-system user, which
// a socket takes), and a connection to it, accepted by this process (root) when `accept`; all
// closed when this dies.
struct ListenerAndConnection {
  ListenerAndConnection(uid_t uid, bool accept) {
    int previous = ::setfsuid(uid);
    listener = bindLoopback(0, 4);
    ::setfsuid(static_cast<uid_t>(previous));
    connection = connectLoopback(localPort(listener));
    if (accept && connection >= 0) accepted = ::accept(listener, nullptr, nullptr);
  }
  ~ListenerAndConnection() {
    for (int fd : {accepted, connection, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int listener = -1, connection = -1, accepted = -1;
};

TEST(OwnPeerOnThisMachine, OnlyASocketOfTheExecutablesOwnerAndRootOnlyForRootsExecutable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket owned by another user";
  ScratchDir scratch;
  const std::string package = scratch / "agent", development = scratch / "agent-of-root";
  writeText(package, "");
  writeText(development, "");
  ASSERT_EQ(::chown(package.c_str(), 1026, 1026), 0);
  struct Case {
    const char* what;
    uid_t listener;
    bool accepted;
    bool forPackage;      // whether it is ours beside the package user's executable
    bool forDevelopment;  // and beside root's
  } cases[] = {
      {"the package user's listener", 1026, false, true, false},
      {"nobody's listener", 65534, false, false, false},
      // Root's, held by a process of root's: our agent only on a host where root owns the
      // executable.
      {"root's listener, accepted", 0, true, false, true},
      {"nobody's listener, root's accept", 65534, true, false, true},
      // Not accepted yet: an older kernel names root whoever listens, so nothing is sent until
      // the deadline.
      {"root's listener, not accepted", 0, false, false, false},
  };
  for (const SocketTables& tables :
       {SocketTables{}, SocketTables{.KernelError = ENOENT}, SocketTables{.AskKernel = false}}) {
    SCOPED_TRACE(tables.AskKernel
                     ? tables.KernelError ? "the kernel answering ENOENT" : "socket diagnostics"
                     : "the tables alone");
    for (const Case& c : cases) {
      ListenerAndConnection pair(c.listener, c.accepted);
      ASSERT_GE(pair.connection, 0) << c.what;
      auto soon = [] { return std::chrono::steady_clock::now() + 200ms; };
      EXPECT_EQ(ownPeer(pair.connection, {.Tables = tables, .Executable = package}, soon()),
                c.forPackage)
          << c.what << ", the package user's executable";
      EXPECT_EQ(ownPeer(pair.connection, {.Tables = tables, .Executable = development}, soon()),
                c.forDevelopment)
          << c.what << ", root's executable";
    }
  }
  ListenerAndConnection ours(1026, false);
  EXPECT_FALSE(ownPeer(ours.connection, {.Executable = scratch / "none"},
                       std::chrono::steady_clock::now() + 200ms))
      << "an executable that cannot be read";
  EXPECT_FALSE(ownPeer(-1, {}, std::chrono::steady_clock::now())) << "no connection";
}

}  // namespace
}  // namespace korvane
