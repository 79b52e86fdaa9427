// The loopback client's reading of answers: heads and chunked bodies as a server might send them,
// through a socket pair whose other end has said everything.
#include "cgi/loopback_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// A connection whose server sends `answer` and closes its side.
struct Answered {
  explicit Answered(std::string answer) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
      return;
    }
    connection.Fd = fds[0];
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    connection.Deadline = std::chrono::steady_clock::now() + 5s;
    server = std::jthread([fd = fds[1], answer = std::move(answer)] {
      std::string_view rest = answer;
      while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the client has stopped reading
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }

  std::jthread server;  // joined last, once the connection has closed and stopped its writes
  LoopbackConnection connection;
};

// The head as "<status> name=value|name=value", or "(none)".
std::string show(const std::optional<AnswerHead>& head) {
  if (!head) return "(none)";
  std::string out = std::to_string(head->Status);
  for (const auto& [name, value] : head->Headers) out += " " + name + "=" + value + "|";
  return out;
}

TEST(LoopbackClient, ReadsTheAnswersHead) {
  struct Case {
    std::string answer;
    std::string head;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: 1\r\nB: \t two words \t\r\nC:\r\n\r\nbody",
       "200 A=1| B=two words| C=|"},
      {"HTTP/1.0 404\r\n\r\n", "404"},
      {"HTTP/1.1 599 Whatever it says\r\n\r\n", "599"},
      {"HTTP/1.1 200OK\r\n\r\n", "(none)"},
      {"HTTP/2 200 OK\r\n\r\n", "(none)"},
      {"HTTP/1.1 099 Low\r\n\r\n", "(none)"},
      {"HTTP/1.1 2x0 Bad\r\n\r\n", "(none)"},
      {"HTTP/1.1 200 OK\nA: 1\n\n", "(none)"},
      {"HTTP/1.1 200 OK\r\nNo Token: 1\r\n\r\n", "(none)"},
      {"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", "(none)"},
      {"HTTP/1.1 200 OK\r\nA: 1\x01\r\n\r\n", "(none)"},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n", "(none)"},
      {"HTTP/1.1 200 OK\r\nA: " + std::string(1 << 20, 'a') + "\r\n\r\n", "(none)"},
  };
  for (const Case& c : cases) {
    Answered answered(c.answer);
    // Only the first 80 bytes label a failure, since one answer holds a value of 1048576 letters.
    EXPECT_EQ(show(readHead(answered.connection)), c.head) << c.answer.substr(0, 80);
  }
}

// Sizes are hexadecimal, so "A" announces 10 bytes. What came before a fault stays written: "abcX"
// yields "abc", although the CRLF after the data is wrong. The last size is 2^60, and nothing is
// copied for it.
TEST(LoopbackClient, DecodesChunkedBodiesUpToTheFirstFault) {
  struct Case {
    std::string chunked;
    std::string body;
  } cases[] = {
      {"3\r\nabc\r\n2;name=value\r\nde\r\n0\r\nTrailer: not copied\r\n\r\n", "abcde"},
      {"A\r\n0123456789\r\n 1 \r\n!\r\n0\r\n\r\n", "0123456789!"},
      {"3\r\nabc\r\nzz\r\nde\r\n0\r\n\r\n", "abc"},
      {"3\r\nabcX\r\n2\r\nde\r\n0\r\n\r\n", "abc"},
      {"5\r\nab", "ab"},
      {"\r\nabc\r\n", ""},
      {"1000000000000000\r\nabc\r\n", ""},
  };
  for (const Case& c : cases) {
    Answered answered(c.chunked);
    int out = ::memfd_create("body", MFD_CLOEXEC);
    ASSERT_GE(out, 0);
    copyChunkedBody(answered.connection, out);
    // The 16 spare bytes let surplus output show up as a mismatch instead of being cut off to the
    // expected length.
    std::string body(c.body.size() + 16, '\0');
    // Reading at offset 0 is needed because the writes have moved the descriptor's own position to
    // the end.
    ssize_t n = ::pread(out, body.data(), body.size(), 0);
    ::close(out);
    ASSERT_GE(n, 0);
    body.resize(static_cast<size_t>(n));
    EXPECT_EQ(body, c.body) << c.chunked;
  }
}

TEST(LoopbackClient, ChunkedIsTheLastCoding) {
  EXPECT_TRUE(hasChunkedCoding("chunked"));
  EXPECT_TRUE(hasChunkedCoding("gzip, Chunked \t"));
  EXPECT_FALSE(hasChunkedCoding("chunked, gzip"));
  EXPECT_FALSE(hasChunkedCoding("xchunked"));
  EXPECT_FALSE(hasChunkedCoding(""));
}

}  // namespace
}  // namespace korvane
