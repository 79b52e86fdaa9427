// A scriptable HTTP/1.1 server on 127.0.0.1 that stands in for the cloud service in tests: it
// records every request byte for byte and answers with whatever the test scripts, faults included.
// Also TLS servers and fronts with certificates made for the test, for the tests that must see them
// refused or trusted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support.h"

namespace korvane::testing_support {

// One request as the server received it.
struct RecordedRequest {
  std::string method{};                    // "GET"
  std::string target{};                    // "/api/x?y", exactly as on the request line
  std::string version{};                   // "HTTP/1.1"
  std::vector<std::string> headerLines{};  // "Accept: application/json", in order, bytes unchanged
  std::string body{};                      // read by Content-Length
  std::string raw{};                       // everything received for this request, body included
  int connection = 0;                      // which connection it came on, counted from 1

  // The value of the first header named `name` (any letter case), white space around it removed;
  // none when there is no such header.
  std::optional<std::string> header(std::string_view name) const;
};

// How the server answers one request. The body goes out with a Content-Length header unless
// `chunked` or `endless` says otherwise; `headers` are sent as given, before it.
struct ScriptedResponse {
  int status = 200;                    // status code on the status line
  std::string reason{};                // reason phrase; empty picks the usual one ("OK", ...)
  std::vector<std::string> headers{};  // whole header lines without CRLF: "Location: /x"
  std::string body{};                  // the answer's body

  std::chrono::milliseconds delay{0};  // wait before sending anything
  std::optional<size_t> pauseAfter{};  // bytes of body sent before a pause...
  std::chrono::milliseconds pause{0};  // ...of this length
  std::optional<size_t> closeAfter{};  // close after this many bytes of the declared body
  bool endless = false;                // repeat `body` (or "x") until the client hangs up
  bool chunked = false;                // Transfer-Encoding: chunked, 1000-byte chunks
  bool reset = false;                  // no answer: the connection reset (TCP RST) after `delay`
};

// A plain answer: answer(404, "inconnu").
inline ScriptedResponse answer(int status, std::string body) {
  return ScriptedResponse{.status = status, .body = std::move(body)};
}

// The HTTP server. Listens on a free port from construction to destruction; every connection
// gets a thread of its own and may carry several requests (keep-alive).
class FakeService {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Answers every request with `handler`, or with 200 and "{}" when none is given.
  explicit FakeService(Handler handler = nullptr);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Replaces the handler for the requests that arrive from now on.
  void setHandler(Handler handler);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", without a final "/".
  std::string url() const;

  // Every request received so far, in order of arrival (complete requests only).
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// How a scripted pairing service answers. Each list is served in turn, its last answer repeating;
// an empty one answers as `other`.
struct PairingScript {
  std::vector<ScriptedResponse> creates{};         // POST <enrollments>: the pairing requests
  std::vector<ScriptedResponse> polls{};           // GET <enrollments>/<id>: the status polls
  ScriptedResponse acknowledge = answer(204, "");  // POST <enrollments>/<id>/acknowledge
  ScriptedResponse other = answer(200, "{}");      // any other request (heartbeats, ...)
  // Runs as each acknowledgement arrives, before it is answered: what was true by then.
  std::function<void()> acknowledged{};
};

// The pairing service that `script` describes, <enrollments> being
// "/api/korvane-home/v1/enrollments".
FakeService::Handler pairingService(PairingScript script);

// The one-answer pairing service: `create` answers every pairing request, `poll` every poll.
FakeService::Handler pairingService(ScriptedResponse create, ScriptedResponse poll,
                                    ScriptedResponse acknowledge = answer(204, ""));

// Sets the proxy variables aside for the life of the object, so that calls to 127.0.0.1 go there
// directly whatever the environment running the tests says.
struct NoProxy {
  ScopedEnv httpProxy{"http_proxy", std::nullopt};
  ScopedEnv httpsProxy{"https_proxy", std::nullopt};
  ScopedEnv allProxy{"all_proxy", std::nullopt};
  ScopedEnv httpProxyUpper{"HTTP_PROXY", std::nullopt};
  ScopedEnv httpsProxyUpper{"HTTPS_PROXY", std::nullopt};
  ScopedEnv allProxyUpper{"ALL_PROXY", std::nullopt};
};

// A TLS server on 127.0.0.1 whose certificate (for CN and IP 127.0.0.1) is self-signed, made at
// construction with the openssl command in a scratch directory; it answers any GET with a page.
// The server is stopped on destruction.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer();
  ~SelfSignedTlsServer();
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  // True when the server came up and accepts connections; `problem` says why not otherwise.
  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }
  // "https://127.0.0.1:<port>".
  std::string url() const;
  // How many handshakes a client has broken off so far because it does not trust the certificate
  // (the server logs the client's "unknown ca" alert for each).
  int refusedHandshakes() const;

 private:
  ScratchDir scratch_;
  Child child_;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::string problem_;
};

// When the certificate of a test server is valid.
enum class CertificateDates {
  kCurrent,      // from now for two days
  kExpired,      // for a day in 2020
  kNotYetValid,  // for a year from 2099
};

// What a TlsFront presents and speaks.
struct TlsFrontSetup {
  std::string AltName = "IP:127.0.0.1";  // its certificate's subjectAltName, in openssl's words
  std::string Key = "ec";                // its certificate's key: "ec" (P-256) or "rsa:BITS"
  std::string Digest = "sha256";         // what its authority signs the certificate with
  CertificateDates Dates = CertificateDates::kCurrent;  // when its certificate is valid
  std::string MinVersion{};  // the oldest protocol it takes ("TLS1.3"); empty: any
  std::string MaxVersion{};  // the newest it speaks ("TLS1", "TLS1.1"); empty: 1.3
  // Served at OpenSSL's security level 0, from TLS 1.0 on: the system's configuration would not
  // let socat offer an old protocol, a SHA-1 signature or a small key.
  bool Weak = false;
};

// A TLS front on 127.0.0.1 (socat) for a plain server such as a FakeService. Its certificate, as
// `setup` says, is signed by a certificate authority (P-256, valid now) made for this front alone,
// which nothing trusts unless given caFile(). Needs socat; ready() says whether it came up.
class TlsFront {
 public:
  explicit TlsFront(uint16_t backendPort, const TlsFrontSetup& setup = {});
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }
  // "https://127.0.0.1:<port>".
  std::string url() const;
  // The authority's certificate, in PEM.
  std::string caFile() const { return scratch_ / "ca.pem"; }

 private:
  ScratchDir scratch_;
  Child child_;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::string problem_;
};

// A TlsFront that this thread and the processes it starts trust while the object lives: in a
// mount namespace of the thread's own, the system's bundle of trusted certificates (the file the
// agent reads) is replaced by the front's authority alone. Needs root and socat; ready() says
// whether it came up.
class TrustedTlsFront {
 public:
  explicit TrustedTlsFront(uint16_t backendPort);
  ~TrustedTlsFront();
  TrustedTlsFront(const TrustedTlsFront&) = delete;
  TrustedTlsFront& operator=(const TrustedTlsFront&) = delete;

  bool ready() const { return mounted_; }
  const std::string& problem() const { return problem_; }
  // "https://127.0.0.1:<port>".
  std::string url() const { return front_.url(); }

 private:
  TlsFront front_;
  bool mounted_ = false;
  std::string problem_;
};

// A port on 127.0.0.1 that refuses connections while this object lives: bound, never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// While this object lives, this thread and the processes it starts resolve host names without
// any network: in a mount namespace of the thread's own, the system's resolver configuration
// names a DNS server on a loopback address where nothing answers, and gives up after one try of
// one second. A name that /etc/hosts does not know then fails to resolve at once, whatever DNS
// the machine has. Needs root; ready() says whether it is in place.
class ResolverWithoutNetwork {
 public:
  ResolverWithoutNetwork();
  ~ResolverWithoutNetwork();
  ResolverWithoutNetwork(const ResolverWithoutNetwork&) = delete;
  ResolverWithoutNetwork& operator=(const ResolverWithoutNetwork&) = delete;

  bool ready() const { return mounted_; }
  const std::string& problem() const { return problem_; }

 private:
  ScratchDir scratch_;
  bool mounted_ = false;
  std::string problem_;
};

}  // namespace korvane::testing_support
