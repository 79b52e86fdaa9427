// The CGI bridge's HTTP/1.1 client for the agent's loopback server: one connection with one
// deadline, the request's head and its body sent chunked, the answer's head read and its body
// copied, decoded when it comes chunked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

// A connection to 127.0.0.1: a non-blocking socket, the deadline of every wait on it, and what has
// been received but not used yet. Closes its socket when destroyed.
struct LoopbackConnection {
  int Fd = -1;                                       // the socket, non-blocking
  std::chrono::steady_clock::time_point Deadline{};  // of every wait on the socket
  std::string Received{};                            // received and not used yet
  bool Ended = false;  // the server closed its side, or reading failed or timed out

  LoopbackConnection() = default;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection();

  // Connects to 127.0.0.1:`port`; false when that fails or the deadline passes first.
  bool connectTo(uint16_t port);

  // Whether the server has answered (or closed, or failed) already, without waiting.
  bool answerWaiting();

  // Sends all of `data`; false when the connection fails, the deadline passes, or (with
  // `yieldToAnswer`) the server starts answering before everything went out.
  bool send(std::string_view data, bool yieldToAnswer);

  // Appends what arrives next to Received; false (and Ended) at the end of the stream, on an
  // error or when the deadline passes.
  bool receive();

  // The next line of the stream, its CRLF removed; none when the stream ends first or no CRLF
  // comes within 1 MiB.
  std::optional<std::string> line();
};

// Whether a header value can be sent as it is: no control character but tab.
bool isFieldValue(std::string_view value);

// The head of a request with no body, or with a chunked one: "POST /api/enroll HTTP/1.1\r\n
// Host: 127.0.0.1:18791\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n
// Connection: close\r\n\r\n". The method and the content type must be checked before.
std::string requestHead(std::string_view method, std::string_view path, uint16_t port,
                        const std::optional<std::string>& contentType, bool chunked);

// How sending the body ended.
enum class BodyEnd {
  kSent,      // all of it and the last chunk went out, or the server answered first
  kCutShort,  // the input ended or failed before the announced length
  kFailed,    // the connection failed or the deadline passed
};

// Streams the body from the descriptor `in` to the server in chunks, then the last chunk: with
// `length`, exactly that many bytes of input, not waiting for more; without, the input to its
// end. Stops early, without the last chunk, when the server answers first, and when input ends
// short of `length`: the server then never sees a finished request.
BodyEnd streamBody(LoopbackConnection& connection, int in, std::optional<uint64_t> length);

// The answer's head once it is parsed.
struct AnswerHead {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers{};  // in the order received
};

// Reads a status line ("HTTP/1.x 200 OK" or "HTTP/1.x 200") and header lines up to the empty one;
// none when they are missing, malformed or larger than 1 MiB together.
std::optional<AnswerHead> readHead(LoopbackConnection& connection);

// Whether a Transfer-Encoding value ends with the chunked coding: "gzip, chunked" -> true.
bool hasChunkedCoding(std::string_view value);

// Copies `length` bytes of the body to the descriptor `out`, or (without one) everything to the
// end of the stream; less when the stream ends first.
void copyBody(LoopbackConnection& connection, std::optional<uint64_t> length, int out);

// Decodes a chunked body onto the descriptor `out`; stops quietly at the first malformed byte.
// Trailers are not copied.
void copyChunkedBody(LoopbackConnection& connection, int out);

}  // namespace korvane
