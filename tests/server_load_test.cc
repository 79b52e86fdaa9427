// The real agent's loopback server under many clients that never finish their request header:
// it holds the 64 heard from last, closes the rest, and serves fresh requests all the while.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAgent = KORVANE_AGENT_PATH;

// A connection to 127.0.0.1:`port` that has sent `bytes`; -1 when it could not be made.
int connectAndSend(uint16_t port, std::string_view bytes) {
  int fd = connectLoopback(port);
  if (fd < 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server has closed the connection: it reads as ended (or reset).
bool closedByServer(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(ServerLoad, FiveHundredHalfHeadersLeaveTheNewest64HeldUntilFiveSecondsAndFreshRequestsServed) {
  ScratchDir scratch;
  RefusingPort noService;
  uint16_t port = freePort();
  RunningChild agent(kAgent,
                     {{"KORVANE_HOME_TEST_WEB_PORT", std::to_string(port)},
                      {"KORVANE_HOME_URL", "http://127.0.0.1:" + std::to_string(noService.port())},
                      {"KORVANE_HOME_STATE_DIR", scratch / "state"},
                      {"KORVANE_HOME_VOLUMES", "data=" + scratch.path}});
  const std::string status = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
  ASSERT_TRUE(eventually([&] { return httpCall("GET", status).status == 200; }));
  // The probe's connection has ended: the server holds none.
  std::this_thread::sleep_for(200ms);

  constexpr size_t kClients = 500, kHeld = 64;
  std::vector<int> halfHeaders;
  auto firstSent = Clock::now();
  for (size_t i = 0; i < kClients; ++i) {
    int fd = connectAndSend(port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: ");
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    halfHeaders.push_back(fd);
  }
  auto lastSent = Clock::now();

  // Each new connection beyond 64 closes the one quiet the longest: the oldest.
  std::vector<Clock::time_point> closedAt(halfHeaders.size());
  auto watch = [&] {
    for (size_t i = 0; i < halfHeaders.size(); ++i) {
      if (closedAt[i] == Clock::time_point{} && closedByServer(halfHeaders[i])) {
        closedAt[i] = Clock::now();
      }
    }
  };
  EXPECT_TRUE(eventually(
      [&] {
        watch();
        return std::all_of(closedAt.begin(), closedAt.end() - kHeld,
                           [](auto at) { return at != Clock::time_point{}; });
      },
      2s))
      << "the oldest " << kClients - kHeld << " are not all closed";
  watch();
  for (size_t i = kClients - kHeld; i < kClients; ++i) {
    EXPECT_EQ(closedAt[i], Clock::time_point{}) << "connection " << i << " closed before its time";
  }

  // While 64 are held, fresh requests on fresh connections are answered at once.
  int answered = 0;
  while (Clock::now() < firstSent + 4s) {
    auto asked = Clock::now();
    HttpReply reply = httpCall("GET", status);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.newConnections, 1);
    EXPECT_LT(Clock::now() - asked, 1s) << "answer " << answered;
    ++answered;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(answered, 20);

  // Those left are closed once their header has taken 5 s (the first fresh request took the place
  // of one of them).
  watch();
  std::vector<size_t> waiting;
  for (size_t i = 0; i < kClients; ++i) {
    if (closedAt[i] == Clock::time_point{}) waiting.push_back(i);
  }
  EXPECT_GE(waiting.size(), kHeld - 1);
  while (Clock::now() < lastSent + 8s) {
    watch();
    std::this_thread::sleep_for(10ms);
  }
  for (size_t i : waiting) {
    ASSERT_NE(closedAt[i], Clock::time_point{}) << "connection " << i << " still open at 8 s";
    EXPECT_GE(closedAt[i] - firstSent, 4900ms) << "connection " << i;
    EXPECT_LE(closedAt[i] - lastSent, 6500ms) << "connection " << i;
  }
  for (int fd : halfHeaders) ::close(fd);

  EXPECT_EQ(httpCall("GET", status).status, 200);
  EXPECT_EQ(agent.stop().status, 0);
}

}  // namespace
}  // namespace korvane
