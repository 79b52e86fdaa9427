#include "cgi/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/text.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 1 << 20;  // an answer header larger than this is no answer

// Waits for `events` on each fd until the deadline; false when it passed first.
bool waitFor(std::vector<pollfd>& fds, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return false;
    for (auto& fd : fds) fd.revents = 0;
    int n = ::poll(fds.data(), fds.size(), millisecondsUntil(deadline));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

LoopbackConnection::~LoopbackConnection() {
  if (Fd >= 0) ::close(Fd);
}

bool LoopbackConnection::connectTo(uint16_t port) {
  Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  std::vector<pollfd> fds{{.fd = Fd, .events = POLLOUT, .revents = 0}};
  if (!waitFor(fds, Deadline)) return false;
  // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded or, say, was
  // refused.
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Looks without waiting. A hang-up or an error counts too, so true can also mean that the peer
// closed without answering, which readHead then finds out.
bool LoopbackConnection::answerWaiting() {
  pollfd p{.fd = Fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// False covers a lost connection, the deadline and, with yieldToAnswer, an answer that arrives
// while the socket takes no more; part of data may be sent by then. streamBody tells the cases
// apart with answerWaiting. MSG_NOSIGNAL turns writing to a closed peer into an error instead of a
// SIGPIPE, which by default ends the process.
bool LoopbackConnection::send(std::string_view data, bool yieldToAnswer) {
  while (!data.empty()) {
    ssize_t n = ::send(Fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    std::vector<pollfd> fds{{.fd = Fd,
                             .events = static_cast<short>(POLLOUT | (yieldToAnswer ? POLLIN : 0)),
                             .revents = 0}};
    if (!waitFor(fds, Deadline)) return false;
    if (yieldToAnswer && (fds[0].revents & POLLIN)) return false;
  }
  return true;
}

// Appends what one recv yields. End of stream, an error and the deadline all set Ended, after
// which calls return false at once; bytes already in Received stay usable.
bool LoopbackConnection::receive() {
  if (Ended) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      Received.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::vector<pollfd> fds{{.fd = Fd, .events = POLLIN, .revents = 0}};
      if (waitFor(fds, Deadline)) continue;
    }
    Ended = true;
    return false;
  }
}

std::optional<std::string> LoopbackConnection::line() {
  size_t end;
  while ((end = Received.find("\r\n")) == std::string::npos) {
    if (Received.size() > kMaxHead || !receive()) return std::nullopt;
  }
  std::string text = Received.substr(0, end);
  Received.erase(0, end + 2);
  return text;
}

bool isFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string requestHead(std::string_view method, std::string_view path, uint16_t port,
                        const std::optional<std::string>& contentType, bool chunked) {
  std::string head = std::string(method) + " " + std::string(path) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (contentType) head += "Content-Type: " + *contentType + "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

// The body goes out in chunks even when length is known; length says how much to expect from in.
// With length 10 and an input that ends after 4 bytes the result is kCutShort and no closing chunk
// is sent, so the peer cannot take the body for complete.
BodyEnd streamBody(LoopbackConnection& connection, int in, std::optional<uint64_t> length) {
  auto finish = [&] {
    return connection.send("0\r\n\r\n", true) || connection.answerWaiting() ? BodyEnd::kSent
                                                                            : BodyEnd::kFailed;
  };
  char buffer[65536];
  for (;;) {
    if (length && *length == 0) return finish();
    std::vector<pollfd> fds{{.fd = in, .events = POLLIN, .revents = 0},
                            {.fd = connection.Fd, .events = POLLIN, .revents = 0}};
    if (!waitFor(fds, connection.Deadline)) return BodyEnd::kFailed;
    if (fds[1].revents) return BodyEnd::kSent;  // the answer (or the end) is already there
    size_t wanted =
        length ? static_cast<size_t>(std::min<uint64_t>(*length, sizeof buffer)) : sizeof buffer;
    ssize_t n = 0;
    if (!(fds[0].revents & POLLNVAL)) n = ::read(in, buffer, wanted);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return length ? BodyEnd::kCutShort : finish();
    if (length) *length -= static_cast<uint64_t>(n);
    // n is at most 65536, hexadecimal 10000, so 16 characters suffice; 26 bytes give the size line
    // "1a".
    char size[16];
    auto [end, ignored] = std::to_chars(size, size + sizeof size, n, 16);
    std::string chunk(size, end);
    chunk += "\r\n";
    chunk.append(buffer, static_cast<size_t>(n));
    chunk += "\r\n";
    if (!connection.send(chunk, true)) {
      return connection.answerWaiting() ? BodyEnd::kSent : BodyEnd::kFailed;
    }
  }
}

std::optional<AnswerHead> readHead(LoopbackConnection& connection) {
  auto statusLine = connection.line();
  if (!statusLine) return std::nullopt;
  std::string_view s = *statusLine;
  // "HTTP/1.x 200 OK" or "HTTP/1.x 200"
  if (s.size() < 12 || !s.starts_with("HTTP/1.") || s[8] != ' ' ||
      (s.size() > 12 && s[12] != ' ')) {
    return std::nullopt;
  }
  std::optional<unsigned> status = parseDigits<unsigned>(s.substr(9, 3));
  if (!status || *status < 100) return std::nullopt;
  AnswerHead head{.Status = static_cast<int>(*status)};
  // Summed over all lines, since line() alone would let a long run of short headers grow without
  // bound.
  size_t headSize = s.size();
  for (;;) {
    auto headerLine = connection.line();
    if (!headerLine) return std::nullopt;
    if (headerLine->empty()) return head;
    headSize += headerLine->size();
    if (headSize > kMaxHead) return std::nullopt;
    std::string_view h = *headerLine;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || !isHttpToken(h.substr(0, colon))) return std::nullopt;
    std::string_view value = trimBlanks(h.substr(colon + 1));
    if (!isFieldValue(value)) return std::nullopt;
    head.Headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
}

// The last coding decides: "gzip, chunked" is chunked, "chunked, gzip" is not.
bool hasChunkedCoding(std::string_view value) {
  size_t comma = value.rfind(',');
  std::string_view last =
      trimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
  return equalsIgnoreCase(last, "chunked");
}

// Takes no more than length bytes from Received: with length 5 and "hello\r\n0" buffered, "\r\n0"
// stays for copyChunkedBody's next line. Without length it copies until the connection ends.
void copyBody(LoopbackConnection& connection, std::optional<uint64_t> length, int out) {
  for (;;) {
    if (!connection.Received.empty()) {
      size_t take = connection.Received.size();
      if (length) take = static_cast<size_t>(std::min<uint64_t>(take, *length));
      // A reader that went away is not the copier's concern: the rest is read and dropped.
      (void)writeAll(out, std::string_view(connection.Received).substr(0, take), "the answer");
      connection.Received.erase(0, take);
      if (length) *length -= take;
    }
    if (length && *length == 0) return;
    if (!connection.receive()) return;
  }
}

void copyChunkedBody(LoopbackConnection& connection, int out) {
  for (;;) {
    auto sizeLine = connection.line();
    if (!sizeLine) return;
    std::string_view digits = *sizeLine;
    digits = trimBlanks(digits.substr(0, digits.find(';')));
    // Fifteen hexadecimal digits stay below 2^60, so the size cannot overflow. A size line
    // "1a;x=y" has been cut to "1a" here, 26 bytes.
    if (digits.size() > 15) return;
    std::optional<uint64_t> size = parseDigits<uint64_t>(digits, 16);
    if (!size) return;
    if (*size == 0) return;  // trailers, if any, are not part of the answer we pass on
    copyBody(connection, *size, out);
    auto end = connection.line();
    if (!end || !end->empty()) return;
  }
}

}  // namespace korvane
