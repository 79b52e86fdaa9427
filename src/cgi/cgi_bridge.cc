#include "cgi/cgi_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cgi/dsm_auth.h"
#include "cgi/loopback_listener.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnavailable =
    "Status: 503 Service Unavailable\r\nContent-Type: text/plain\r\n\r\n"
    "Démarrez le paquet Korvane Home.\n";
constexpr std::string_view kBadRequest = "Status: 400 Bad Request\r\n\r\n";
constexpr size_t kMaxHead = 1 << 20;  // an answer header larger than this is no answer

// Writes everything it can on standard output; a reader that went away is not our concern.
void writeOut(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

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

// A header value we can send as is: no control character but tab.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Form decoding of one key or value: "+" is a blank, %XX a byte; none on a malformed escape.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      auto hi = hexValue(s[i + 1]);
      auto lo = hexValue(s[i + 2]);
      if (!hi || !lo) return std::nullopt;
      out += static_cast<char>(*hi * 16 + *lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The loopback connection: a non-blocking socket with the exchange's deadline, and what has
// been received but not used yet.
struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string received;
  bool ended = false;  // the server closed its side, or reading failed or timed out

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }

  bool connectTo(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return false;
    std::vector<pollfd> fds{{.fd = fd, .events = POLLOUT, .revents = 0}};
    if (!waitFor(fds, deadline)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }

  bool answerWaiting() {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
  }

  // Sends all of `data`; false when the connection fails, the deadline passes, or (with
  // `yieldToAnswer`) the server starts answering before everything went out.
  bool send(std::string_view data, bool yieldToAnswer) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      std::vector<pollfd> fds{{.fd = fd,
                               .events = static_cast<short>(POLLOUT | (yieldToAnswer ? POLLIN : 0)),
                               .revents = 0}};
      if (!waitFor(fds, deadline)) return false;
      if (yieldToAnswer && (fds[0].revents & POLLIN)) return false;
    }
    return true;
  }

  // Appends what arrives next to `received`; false (and `ended`) at the end of the stream, on
  // an error or when the deadline passes.
  bool receive() {
    if (ended) return false;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::vector<pollfd> fds{{.fd = fd, .events = POLLIN, .revents = 0}};
        if (waitFor(fds, deadline)) continue;
      }
      ended = true;
      return false;
    }
  }

  // The next line (CRLF removed) of the stream; none when the stream ends first.
  std::optional<std::string> line() {
    size_t end;
    while ((end = received.find("\r\n")) == std::string::npos) {
      if (received.size() > kMaxHead || !receive()) return std::nullopt;
    }
    std::string text = received.substr(0, end);
    received.erase(0, end + 2);
    return text;
  }
};

// How sending the body ended.
enum class BodyEnd {
  kSent,      // all of it and the last chunk went out, or the server answered first
  kCutShort,  // standard input ended or failed before the announced length
  kFailed,    // the connection failed or the deadline passed
};

// Streams the body to the server in chunks, then the last chunk: with `length`, exactly that many
// bytes of standard input, not waiting for more; without, standard input to its end. Stops early,
// without the last chunk, when the server answers first, and when input ends short of `length`:
// the server then never sees a finished request.
BodyEnd streamBody(Connection& connection, std::optional<uint64_t> length) {
  auto finish = [&] {
    return connection.send("0\r\n\r\n", true) || connection.answerWaiting() ? BodyEnd::kSent
                                                                            : BodyEnd::kFailed;
  };
  char buffer[65536];
  for (;;) {
    if (length && *length == 0) return finish();
    std::vector<pollfd> fds{{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                            {.fd = connection.fd, .events = POLLIN, .revents = 0}};
    if (!waitFor(fds, connection.deadline)) return BodyEnd::kFailed;
    if (fds[1].revents) return BodyEnd::kSent;  // the answer (or the end) is already there
    size_t wanted =
        length ? static_cast<size_t>(std::min<uint64_t>(*length, sizeof buffer)) : sizeof buffer;
    ssize_t n = 0;
    if (!(fds[0].revents & POLLNVAL)) n = ::read(STDIN_FILENO, buffer, wanted);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return length ? BodyEnd::kCutShort : finish();
    if (length) *length -= static_cast<uint64_t>(n);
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

// CONTENT_LENGTH's value: decimal digits only ("12" -> 12); none for anything else ("+1", " 1",
// "1e3", a number past 64 bits).
std::optional<uint64_t> declaredLength(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The answer's head once it is parsed.
struct AnswerHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
};

// Reads a status line and header lines; none when they are missing or malformed.
std::optional<AnswerHead> readHead(Connection& connection) {
  auto statusLine = connection.line();
  if (!statusLine) return std::nullopt;
  std::string_view s = *statusLine;
  // "HTTP/1.x 200 OK" or "HTTP/1.x 200"
  if (s.size() < 12 || !s.starts_with("HTTP/1.") || s[8] != ' ' ||
      (s.size() > 12 && s[12] != ' ')) {
    return std::nullopt;
  }
  AnswerHead head;
  for (char c : s.substr(9, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    head.status = head.status * 10 + (c - '0');
  }
  if (head.status < 100) return std::nullopt;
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
    head.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
}

// Copies `length` bytes of the body, or (without one) everything to the end of the stream.
void copyBody(Connection& connection, std::optional<uint64_t> length) {
  for (;;) {
    if (!connection.received.empty()) {
      size_t take = connection.received.size();
      if (length) take = static_cast<size_t>(std::min<uint64_t>(take, *length));
      writeOut(std::string_view(connection.received).substr(0, take));
      connection.received.erase(0, take);
      if (length) *length -= take;
    }
    if (length && *length == 0) return;
    if (!connection.receive()) return;
  }
}

// Decodes a chunked body onto standard output; stops quietly at the first malformed byte.
void copyChunkedBody(Connection& connection) {
  for (;;) {
    auto sizeLine = connection.line();
    if (!sizeLine) return;
    std::string_view digits = *sizeLine;
    digits = trimBlanks(digits.substr(0, digits.find(';')));
    if (digits.empty() || digits.size() > 15) return;
    uint64_t size = 0;
    for (char c : digits) {
      auto d = hexValue(c);
      if (!d) return;
      size = size * 16 + static_cast<uint64_t>(*d);
    }
    if (size == 0) return;  // trailers, if any, are not part of the answer we pass on
    copyBody(connection, size);
    auto end = connection.line();
    if (!end || !end->empty()) return;
  }
}

bool hasChunkedCoding(std::string_view value) {
  size_t comma = value.rfind(',');
  std::string_view last =
      trimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
  return equalsIgnoreCase(last, "chunked");
}

std::string statusText(int status) {
  return "Status: " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
}

}  // namespace

std::string cgiPath(std::string_view query) {
  std::optional<std::string> route;
  for (std::string_view pair : split(query, '&')) {
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return "/";
    size_t equals = pair.find('=');
    auto key = formDecode(pair.substr(0, equals));
    auto value = formDecode(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    if (!key || !value) return "/";
    if (!route && *key == "route") route = std::move(*value);
  }
  if (route == "status") return "/api/status";
  if (route == "enroll") return "/api/enroll";
  return "/";
}

std::string_view reasonPhrase(int code) {
  // The IANA HTTP status code registry; codes it marks unused or leaves unassigned have none.
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [known, phrase] : kPhrases) {
    if (known == code) return phrase;
  }
  return "";
}

std::chrono::milliseconds cgiLimit(const Settings& settings) {
  return settings.TestHooks.CgiLimit.value_or(kCgiLimit);
}

void runCGI(const CgiRequest& request, const Settings& settings, uint16_t port,
            std::chrono::milliseconds limit, const DsmAuthPaths& auth,
            const ListenerPaths& listener) {
  // A browser that goes away must not turn into a signal: writes just fail, and are ignored.
  std::signal(SIGPIPE, SIG_IGN);

  std::string path = cgiPath(request.Query);
  const std::string& method = request.Method;
  const std::optional<std::string>& contentType = request.ContentType;
  bool hasBody = method == "PUT" || method == "POST" || method == "PATCH";
  // The body is exactly CONTENT_LENGTH bytes when the host announces it: a host may keep standard
  // input open after the body.
  std::optional<uint64_t> bodyLength;
  std::optional<std::string> declared = hasBody ? request.ContentLength : std::nullopt;
  if (declared) bodyLength = declaredLength(*declared);
  if (!isHttpToken(method) || (contentType && !isFieldValue(*contentType)) ||
      (declared && !bodyLength)) {
    writeOut(kBadRequest);
    return;
  }

  // The DSM protection: the one place where a request that is not the setup page's own, or whose
  // caller is not a logged-in DSM administrator, is turned away before anything reaches the agent.
  if (settings.CgiAuth) {
    if (std::optional<std::string_view> refusal = dsmRefusal(request, auth)) {
      return writeOut(*refusal);
    }
  }

  // Whatever holds the port while the agent is stopped gets nothing, not even a connection: its
  // answer would be served inside DSM's own origin.
  if (!ownListenerOn(port, listener)) return writeOut(kUnavailable);

  Connection connection;
  connection.deadline = Clock::now() + limit;
  if (!connection.connectTo(port)) {
    writeOut(kUnavailable);
    return;
  }
  std::string forwarded =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (contentType) forwarded += "Content-Type: " + *contentType + "\r\n";
  if (hasBody) forwarded += "Transfer-Encoding: chunked\r\n";
  forwarded += "Connection: close\r\n\r\n";
  BodyEnd body = BodyEnd::kSent;
  if (!connection.send(forwarded, false)) {
    body = BodyEnd::kFailed;
  } else if (hasBody) {
    body = streamBody(connection, bodyLength);
  }
  // The request is abandoned unfinished: the connection closes without its last chunk.
  if (body == BodyEnd::kCutShort) return writeOut(kBadRequest);
  // The server may have answered and hung up before taking everything: use its answer.
  if (body == BodyEnd::kFailed && !connection.answerWaiting()) {
    writeOut(kUnavailable);
    return;
  }

  std::optional<AnswerHead> head;
  do {
    head = readHead(connection);
    // Interim answers (100 Continue and the like) are followed by the real one.
  } while (head && head->status < 200 && head->status != 101);
  if (!head) {
    writeOut(kUnavailable);
    return;
  }

  // The body we write is the decoded one and the connection is ours alone, so the transfer
  // coding and the connection options of the loopback answer are not passed on.
  // A chunked answer's length, if it gives one too, says nothing about the body.
  bool chunked = false;
  for (const auto& [name, value] : head->headers) {
    if (equalsIgnoreCase(name, "Transfer-Encoding")) chunked = hasChunkedCoding(value);
  }
  std::optional<uint64_t> length;
  std::string out = head->status == 200 ? "" : statusText(head->status);
  for (const auto& [name, value] : head->headers) {
    if (equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection")) {
      continue;
    }
    if (chunked && equalsIgnoreCase(name, "Content-Length")) continue;
    if (equalsIgnoreCase(name, "Content-Length")) {
      auto declared = parseInt64(value);
      if (!declared || *declared < 0 || value.front() == '+' ||
          (length && *length != static_cast<uint64_t>(*declared))) {
        writeOut(kUnavailable);
        return;
      }
      length = static_cast<uint64_t>(*declared);
    }
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  writeOut(out);

  bool bodiless =
      method == "HEAD" || head->status == 204 || head->status == 304 || head->status == 101;
  if (bodiless) return;
  if (chunked) {
    copyChunkedBody(connection);
  } else {
    copyBody(connection, length);
  }
}

}  // namespace korvane
