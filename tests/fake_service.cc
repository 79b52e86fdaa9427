#include "tests/fake_service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace korvane::testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Different lengths are never equal. The casts matter because std::tolower is undefined for
// negative values, which a plain char can hold.
bool sameLetters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string usualReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Parses the head of a request (request line and header lines, without the blank line).
RecordedRequest parseHead(std::string_view head) {
  // Cuts at the first and the last space: "GET /a HTTP/1.1" gives "GET", "/a" and "HTTP/1.1", and
  // a target that contains spaces stays whole. With fewer than two spaces the three fields stay
  // empty.
  RecordedRequest request;
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  size_t first = requestLine.find(' ');
  size_t last = requestLine.rfind(' ');
  if (first != std::string_view::npos && last > first) {
    request.method = requestLine.substr(0, first);
    request.target = requestLine.substr(first + 1, last - first - 1);
    request.version = requestLine.substr(last + 1);
  }
  // On the last line find() gives npos, so the substring runs to the end of the head and the loop
  // stops after adding it.
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    request.headerLines.emplace_back(head.substr(start, lineEnd - start));
  }
  return request;
}

std::string tlsUrl(uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); }

// Connects and hangs up at once. It serves to probe whether a child process listens yet, and to
// wake the blocking accept in ~FakeService().
bool accepts(uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  return !error;
}

// Tries the directories of PATH in order. When none holds the program the bare name comes back,
// not an empty string, so a caller that needs certainty has to test the result, as TlsFront does.
std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return name;
    start = end + 1;
  }
}

}  // namespace

// Gives the first match when a header is repeated; lines without a colon are passed over.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const std::string& line : headerLines) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && sameLetters(std::string_view(line).substr(0, colon), name)) {
      return std::string(trimBlanks(std::string_view(line).substr(colon + 1)));
    }
  }
  return std::nullopt;
}

struct FakeService::Impl {
  // Never run: all socket calls here are blocking ones, made on the threads below.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable stopped;
  bool stopping = false;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::vector<std::thread> connectionThreads;
  std::vector<std::shared_ptr<tcp::socket>> open;  // shut down on stop to end blocking reads
  int connections = 0;

  // Sleeps for `d`; false when the server started stopping meanwhile.
  bool sleepUnlessStopping(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for() returns the value of the predicate, so true means that the server is stopping,
    // hence the negation. With a zero delay it returns at once.
    return !stopped.wait_for(lock, d, [&] { return stopping; });
  }

  void acceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code error;
      acceptor.accept(*socket, error);
      std::lock_guard lock(mutex);
      // Tested under the same lock that covers adding the socket and the thread. Once the
      // destructor has set `stopping`, neither list can grow, and it can join the threads without
      // missing one.
      if (stopping) return;
      if (error) continue;
      // Listed before its thread starts, so the destructor can always reach a socket that is
      // blocked in a read.
      open.push_back(socket);
      int connection = ++connections;
      connectionThreads.emplace_back([this, socket, connection] {
        serve(*socket, connection);
        std::lock_guard lock(mutex);
        // Taken off the list before it is closed, under the lock: otherwise the destructor could
        // call shutdown() on a descriptor number that already belongs to something else.
        std::erase(open, socket);
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
      });
    }
  }

  // Answers the requests of one connection until it breaks, a fault closes it or we stop.
  void serve(tcp::socket& socket, int connection) {
    std::string buffer;
    char chunk[65536];
    // False on an error as well as at the end of the stream; the shutdown() in the destructor ends
    // a blocked read this way too.
    auto readMore = [&] {
      boost::system::error_code error;
      size_t n = socket.read_some(asio::buffer(chunk), error);
      if (error) return false;
      buffer.append(chunk, n);
      return true;
    };
    for (;;) {
      size_t headEnd;
      // Bytes left from the previous round are searched first, so a second request that arrived
      // together with the first is served without another read.
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) return;
      }
      RecordedRequest request = parseHead(std::string_view(buffer).substr(0, headEnd));
      request.connection = connection;
      // Fails the running test, but the request is still answered. The next check has to end the
      // connection instead, because this loop cannot tell where a chunked body ends.
      if (auto expect = request.header("Expect")) {
        ADD_FAILURE() << "the client sent \"Expect: " << *expect << "\" for " << request.target;
      }
      if (auto encoding = request.header("Transfer-Encoding")) {
        ADD_FAILURE() << "the client sent \"Transfer-Encoding: " << *encoding << "\" for "
                      << request.target << "; its body has a known length";
        return;
      }
      size_t length = 0;
      if (auto declared = request.header("Content-Length")) {
        auto [end, error] =
            std::from_chars(declared->data(), declared->data() + declared->size(), length);
        // The number has to fill the whole value: "12x" parses as 12 but stops before the x, and
        // is refused.
        if (error != std::errc() || end != declared->data() + declared->size()) {
          ADD_FAILURE() << "bad Content-Length \"" << *declared << "\"";
          return;
        }
      }
      // The 4 is the blank line that ends the head: a head of 50 bytes with a body of 2 gives 56.
      // Bytes beyond that belong to the next request and stay in the buffer.
      size_t total = headEnd + 4 + length;
      while (buffer.size() < total) {
        if (!readMore()) return;
      }
      request.raw = buffer.substr(0, total);
      request.body = buffer.substr(headEnd + 4, length);
      buffer.erase(0, total);

      Handler current;
      {
        std::lock_guard lock(mutex);
        // Recorded before it is answered, so a client that has its answer can count on finding the
        // request in requests(). The handler is copied and called without the lock, so it may be
        // slow or call back into the service.
        requests.push_back(request);
        current = handler;
      }
      ScriptedResponse response = current ? current(request) : answer(200, "{}");
      if (!respond(socket, response)) return;
      if (auto c = request.header("Connection"); c && sameLetters(*c, "close")) return;
      for (const std::string& line : response.headers) {
        if (sameLetters(line, "Connection: close")) return;
      }
    }
  }

  // Sends one answer; false when the connection must end (a fault, or the client went away).
  bool respond(tcp::socket& socket, const ScriptedResponse& r) {
    if (!sleepUnlessStopping(r.delay)) return false;
    if (r.reset) {
      // Closed here with no linger time, so that the kernel sends RST, and no FIN comes first.
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      return false;
    }
    auto send = [&](std::string_view bytes) {
      boost::system::error_code error;
      asio::write(socket, asio::buffer(bytes.data(), bytes.size()), error);
      return !error;
    };

    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? usualReason(r.status) : r.reason) + "\r\n";
    for (const std::string& line : r.headers) head += line + "\r\n";
    bool bodyless = r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (r.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (r.endless) {
      head += "Connection: close\r\n";
    } else if (!bodyless || !r.body.empty()) {
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    head += "\r\n";
    if (!send(head)) return false;

    // Body bytes, counted without the chunk framing, with the scripted pause and cut.
    size_t sent = 0;
    bool paused = false;
    auto emit = [&](std::string_view data) {
      while (!data.empty()) {
        if (r.pauseAfter && !paused && sent >= *r.pauseAfter) {
          paused = true;
          if (!sleepUnlessStopping(r.pause)) return false;
        }
        size_t n = data.size();
        if (r.pauseAfter && !paused) n = std::min(n, *r.pauseAfter - sent);
        if (r.closeAfter) {
          if (sent >= *r.closeAfter) return false;
          n = std::min(n, *r.closeAfter - sent);
        }
        if (!send(data.substr(0, n))) return false;
        sent += n;
        data.remove_prefix(n);
      }
      return !(r.closeAfter && sent >= *r.closeAfter);
    };
    auto emitChunked = [&](std::string_view data) {
      while (!data.empty()) {
        std::string_view piece = data.substr(0, 1000);
        char size[32];
        auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
        if (!send(std::string(size, end) + "\r\n") || !emit(piece) || !send("\r\n")) return false;
        data.remove_prefix(piece.size());
      }
      return true;
    };

    if (r.endless) {
      std::string unit = r.body.empty() ? std::string("x") : r.body;
      std::string block;
      while (block.size() < 65536) block += unit;
      for (;;) {
        if (!(r.chunked ? emitChunked(block) : emit(block))) return false;
        std::lock_guard lock(mutex);
        if (stopping) return false;
      }
    }
    if (r.chunked) return emitChunked(r.body) && send("0\r\n\r\n");
    return emit(r.body);
  }
};

FakeService::FakeService(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, which is read back after bind(). The socket listens
  // before the constructor returns, so a client can connect at once, even before the thread
  // reaches accept().
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Shut down but not closed, since the connection threads still use these sockets. The lock is
    // released before the joins: each connection thread takes it at its end and would otherwise
    // wait for ever.
    for (const auto& socket : impl_->open) ::shutdown(socket->native_handle(), SHUT_RDWR);
  }
  impl_->stopped.notify_all();
  accepts(port_);  // wakes the blocking accept, which then sees `stopping`
  impl_->acceptThread.join();
  // No thread is added once `stopping` is set, so the list is stable from here on.
  for (std::thread& t : impl_->connectionThreads) t.join();
}

// Applies from the next request on, also on connections already open; a request being answered
// keeps the handler it copied.
void FakeService::setHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

namespace {

// Makes a self-signed certificate for 127.0.0.1 in `dir`; the error text of openssl otherwise.
std::optional<std::string> makeCertificate(const ScratchDir& dir) {
  // -nodes leaves the key without a passphrase, so s_server can start without asking for one.
  Finished made = run(findProgram("openssl"),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "key.pem",
                       "-out", dir / "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1"},
                      {});
  if (made.status != 0) return "openssl req: " + made.err;
  return std::nullopt;
}

// Makes in `dir` a certificate authority (ca.pem, a P-256 key, which is quick to make, valid now)
// and a certificate signed by it as `setup` says (cert.pem, key.pem); the error text of openssl
// otherwise.
std::optional<std::string> makeCaSignedCertificate(const ScratchDir& dir,
                                                   const TlsFrontSetup& setup) {
  std::string openssl = findProgram("openssl");
  writeText(dir / "server.ext", "subjectAltName=" + setup.AltName + "\n");
  std::vector<std::string> serverKey = {"-newkey", setup.Key};
  if (setup.Key == "ec")
    serverKey.insert(serverKey.end(), {"-pkeyopt", "ec_paramgen_curve:prime256v1"});
  std::vector<std::string> request = {"req"};
  request.insert(request.end(), serverKey.begin(), serverKey.end());
  request.insert(request.end(), {"-nodes", "-keyout", dir / "key.pem", "-out", dir / "server.csr",
                                 "-subj", "/CN=" + setup.AltName});
  std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir / "ca.key", "-out", dir / "ca.pem", "-days", "2", "-subj",
       // Named after the directory, so that every front's authority has a name of its own.
       "/CN=Korvane test authority " + dir.path.substr(dir.path.rfind('/') + 1)},
      request,
  };
  if (setup.Dates == CertificateDates::kCurrent) {
    steps.push_back({"x509", "-req", "-" + setup.Digest, "-in", dir / "server.csr", "-CA",
                     dir / "ca.pem", "-CAkey", dir / "ca.key", "-CAcreateserial", "-days", "2",
                     "-extfile", dir / "server.ext", "-out", dir / "cert.pem"});
  } else {
    // Dates of one's choosing take openssl's small authority, with its database of one.
    writeText(dir / "ca.cnf", "[ca]\ndefault_ca = test\n[test]\ndatabase = " + dir / "index.txt" +
                                  "\nnew_certs_dir = " + dir.path + "\nserial = " + dir / "serial" +
                                  "\ndefault_md = " + setup.Digest +
                                  "\npolicy = any\nunique_subject = no\n"
                                  "[any]\ncommonName = supplied\n");
    writeText(dir / "index.txt", "");
    writeText(dir / "serial", "01\n");
    bool expired = setup.Dates == CertificateDates::kExpired;
    steps.push_back({"ca", "-batch", "-notext", "-config", dir / "ca.cnf", "-cert", dir / "ca.pem",
                     "-keyfile", dir / "ca.key", "-in", dir / "server.csr", "-extfile",
                     dir / "server.ext", "-startdate",
                     expired ? "20200101000000Z" : "20990101000000Z", "-enddate",
                     expired ? "20200102000000Z" : "20991231000000Z", "-out", dir / "cert.pem"});
  }
  for (const auto& step : steps) {
    Finished made = run(openssl, step, {});
    if (made.status != 0) return "openssl " + step[0] + ": " + made.err;
  }
  return std::nullopt;
}

// The OpenSSL configuration of a front that serves what the system's configuration refuses.
constexpr const char* kWeakServerConfig =
    "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = weak\n"
    "[weak]\nCipherString = DEFAULT@SECLEVEL=0\nMinProtocol = TLSv1\n";

void stopChild(const Child& child) {
  // kill() with 0 or a negative number would signal a whole group of processes, so a child that
  // was never started must not get that far.
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  wait(child, std::chrono::seconds(5));
}

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

SelfSignedTlsServer::SelfSignedTlsServer() {
  if (auto failed = makeCertificate(scratch_)) {
    problem_ = *failed;
    return;
  }
  port_ = freePort();
  child_ = start(findProgram("openssl"),
                 {"s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                  scratch_ / "cert.pem", "-key", scratch_ / "key.pem", "-www"},
                 {});
  // The child needs time to load its files and listen, so the port is probed until it accepts a
  // connection.
  ready_ = eventually([&] { return accepts(port_); });
  if (!ready_) problem_ = "openssl s_server did not start: " + errSoFar(child_);
}

SelfSignedTlsServer::~SelfSignedTlsServer() { stopChild(child_); }

// `front_` is already running when this body starts, so its process stays outside the new mount
// namespace.
TrustedTlsFront::TrustedTlsFront(uint16_t backendPort) : front_(backendPort) {
  if (::geteuid() != 0) {
    problem_ = "needs root";
    return;
  }
  if (!front_.ready()) {
    problem_ = front_.problem();
    return;
  }
  // The order matters: a mount namespace of our own comes first, then private propagation so that
  // nothing spreads back to the rest of the system, and then the test authority is laid over the
  // whole bundle. The chain stops at the first failure, so errno belongs to that call.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(front_.caFile().c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
    problem_ = std::string("bind mount over the trust bundle: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TrustedTlsFront::~TrustedTlsFront() {
  // MNT_DETACH takes the mount away even while a file under it is still open. The separate
  // namespace itself remains.
  if (mounted_) ::umount2(kSystemBundle, MNT_DETACH);
}

TlsFront::TlsFront(uint16_t backendPort, const TlsFrontSetup& setup) {
  std::string socat = findProgram("socat");
  if (::access(socat.c_str(), X_OK) != 0) {
    problem_ = "needs socat (scripts/setup)";
    return;
  }
  if (auto failed = makeCaSignedCertificate(scratch_, setup)) {
    problem_ = *failed;
    return;
  }
  port_ = freePort();
  std::string listen = "OPENSSL-LISTEN:" + std::to_string(port_) +
                       ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + scratch_ / "cert.pem" +
                       ",key=" + scratch_ / "key.pem";
  if (!setup.MinVersion.empty()) listen += ",min-version=" + setup.MinVersion;
  if (!setup.MaxVersion.empty()) listen += ",max-version=" + setup.MaxVersion;
  Environment env;
  if (setup.Weak) {
    writeText(scratch_ / "weak.cnf", kWeakServerConfig);
    env["OPENSSL_CONF"] = scratch_ / "weak.cnf";
  }
  child_ = start(socat, {listen, "TCP:127.0.0.1:" + std::to_string(backendPort)}, env);
  ready_ = eventually([&] { return accepts(port_); });
  if (!ready_) problem_ = "socat did not start: " + errSoFar(child_);
}

TlsFront::~TlsFront() { stopChild(child_); }

std::string TlsFront::url() const { return tlsUrl(port_); }

FakeService::Handler pairingService(PairingScript script) {
  static const std::string enrollments = "/api/korvane-home/v1/enrollments";
  // Shared counters, because serve() copies the handler for each request and the copies have to
  // advance together. They are atomic since several connections may ask at once.
  auto created = std::make_shared<std::atomic<size_t>>(0);
  auto polled = std::make_shared<std::atomic<size_t>>(0);
  return [script = std::move(script), created, polled](const RecordedRequest& r) {
    auto next = [&script](const std::vector<ScriptedResponse>& list, std::atomic<size_t>& served) {
      if (list.empty()) return script.other;
      // The last answer repeats: with two in the list the indexes run 0, 1, 1, 1.
      return list[std::min(served.fetch_add(1), list.size() - 1)];
    };
    if (r.method == "POST" && r.target == enrollments) return next(script.creates, *created);
    if (r.target.starts_with(enrollments + "/")) {
      if (r.method == "POST" && r.target.ends_with("/acknowledge")) {
        // Called before the answer is handed back, so the hook sees the state of things while the
        // acknowledgement is still unanswered.
        if (script.acknowledged) script.acknowledged();
        return script.acknowledge;
      }
      if (r.method == "GET") return next(script.polls, *polled);
    }
    return script.other;
  };
}

// One answer for each call, repeated however often it is asked for.
FakeService::Handler pairingService(ScriptedResponse create, ScriptedResponse poll,
                                    ScriptedResponse acknowledge) {
  return pairingService({.creates = {std::move(create)},
                         .polls = {std::move(poll)},
                         .acknowledge = std::move(acknowledge)});
}

std::string SelfSignedTlsServer::url() const { return tlsUrl(port_); }

// Counts the alerts that clients sent on refusing the certificate, as s_server logs them on its
// error output; each search goes on one character past the last match.
int SelfSignedTlsServer::refusedHandshakes() const {
  std::string log = errSoFar(child_);
  int count = 0;
  for (size_t at = log.find("alert unknown ca"); at != std::string::npos;
       at = log.find("alert unknown ca", at + 1)) {
    ++count;
  }
  return count;
}

// The descriptor stays open for the life of the object, which keeps the port from being handed to
// another program meanwhile.
RefusingPort::RefusingPort() {
  fd_ = bindLoopback(0);
  port_ = localPort(fd_);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

ResolverWithoutNetwork::ResolverWithoutNetwork() {
  if (::geteuid() != 0) {
    problem_ = "needs root";
    return;
  }
  const std::string conf = scratch_ / "resolv.conf";
  writeText(conf, "nameserver 127.0.0.254\noptions timeout:1 attempts:1\n");
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    problem_ = std::string("bind mount over /etc/resolv.conf: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

ResolverWithoutNetwork::~ResolverWithoutNetwork() {
  if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
}

}  // namespace korvane::testing_support
