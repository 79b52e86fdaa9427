#include "cgi/cgi_bridge.h"

#include <unistd.h>

#include <csignal>
#include <iterator>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "cgi/loopback_client.h"

namespace korvane {
namespace {

constexpr std::string_view kUnavailable =
    "Status: 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
    "Démarrez le paquet Korvane Home.\n";
constexpr std::string_view kBadRequest = "Status: 400 Bad Request\r\n\r\n";

// Writes everything it can on standard output; a reader that went away is not our concern.
void writeOut(std::string_view data) { (void)writeAll(STDOUT_FILENO, data, "standard output"); }

// Writes an answer of the bridge's own, kGuardHeaders after its own header lines.
void writeOwn(std::string_view answer) {
  size_t headEnd = answer.find("\r\n\r\n") + 2;
  std::string out(answer.substr(0, headEnd));
  for (const CgiGuardHeader& guard : kGuardHeaders) out += guard.Line;
  writeOut(out + std::string(answer.substr(headEnd)));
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
  for (const CgiRoute& known : kCgiRoutes) {
    if (route == known.Name) return std::string(known.Path);
  }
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
            std::chrono::milliseconds limit, const DsmAuthPaths& auth, const PeerPaths& peer) {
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
  // CONTENT_LENGTH: decimal digits only; "+1", " 1", "1e3" or a number past 64 bits are none.
  if (declared) bodyLength = parseDigits<uint64_t>(*declared);
  if (!isHttpToken(method) || (contentType && !isFieldValue(*contentType)) ||
      (declared && !bodyLength)) {
    writeOwn(kBadRequest);
    return;
  }

  // The DSM protection: the one place where a request that is not the setup page's own, or whose
  // caller is not a logged-in DSM administrator, is turned away before anything reaches the agent.
  if (settings.CgiAuth) {
    if (std::optional<std::string_view> refusal = dsmRefusal(request, auth)) {
      return writeOwn(*refusal);
    }
  }

  LoopbackConnection connection;
  auto now = std::chrono::steady_clock::now();
  connection.Deadline = now + limit;
  if (!connection.connectTo(port)) return writeOwn(kUnavailable);
  // Whatever holds the other end without being our agent (a program that took the port while the
  // agent was stopped) gets no byte: its answer would be served inside DSM's own origin.
  if (!ownPeer(connection.Fd, peer, std::min(connection.Deadline, now + kAcceptLimit))) {
    return writeOwn(kUnavailable);
  }
  BodyEnd body = BodyEnd::kSent;
  if (!connection.send(requestHead(method, path, port, contentType, hasBody), false)) {
    body = BodyEnd::kFailed;
  } else if (hasBody) {
    body = streamBody(connection, STDIN_FILENO, bodyLength);
  }
  // The request is abandoned unfinished: the connection closes without its last chunk.
  if (body == BodyEnd::kCutShort) return writeOwn(kBadRequest);
  // The server may have answered and hung up before taking everything: use its answer.
  if (body == BodyEnd::kFailed && !connection.answerWaiting()) return writeOwn(kUnavailable);

  std::optional<AnswerHead> head;
  do {
    head = readHead(connection);
    // Interim answers (100 Continue and the like) are followed by the real one.
  } while (head && head->Status < 200 && head->Status != 101);
  if (!head) return writeOwn(kUnavailable);

  // The body we write is the decoded one and the connection is ours alone, so the transfer
  // coding and the connection options of the loopback answer are not passed on.
  // A chunked answer's length, if it gives one too, says nothing about the body.
  bool chunked = false;
  for (const auto& [name, value] : head->Headers) {
    if (equalsIgnoreCase(name, "Transfer-Encoding")) chunked = hasChunkedCoding(value);
  }
  std::optional<uint64_t> length;
  std::string out = head->Status == 200 ? "" : statusText(head->Status);
  bool guarded[std::size(kGuardHeaders)] = {};  // the agent's answer has a header of that name
  for (const auto& [name, value] : head->Headers) {
    if (equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection")) {
      continue;
    }
    if (chunked && equalsIgnoreCase(name, "Content-Length")) continue;
    if (equalsIgnoreCase(name, "Content-Length")) {
      auto declared = parseInt64(value);
      if (!declared || *declared < 0 || value.front() == '+' ||
          (length && *length != static_cast<uint64_t>(*declared))) {
        return writeOwn(kUnavailable);
      }
      length = static_cast<uint64_t>(*declared);
    }
    for (size_t i = 0; i < std::size(kGuardHeaders); ++i) {
      guarded[i] = guarded[i] || equalsIgnoreCase(name, kGuardHeaders[i].Name);
    }
    out += name + ": " + value + "\r\n";
  }
  // The agent's answers carry some of them already; each one missing is ours, never doubled.
  for (size_t i = 0; i < std::size(kGuardHeaders); ++i) {
    if (!guarded[i]) out += kGuardHeaders[i].Line;
  }
  out += "\r\n";
  writeOut(out);

  bool bodiless =
      method == "HEAD" || head->Status == 204 || head->Status == 304 || head->Status == 101;
  if (bodiless) return;
  if (chunked) {
    copyChunkedBody(connection, STDOUT_FILENO);
  } else {
    copyBody(connection, length, STDOUT_FILENO);
  }
}

}  // namespace korvane
