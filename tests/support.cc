/*
 * Runs programs for the tests and observes what they do. start spawns a child whose output goes to
 * files in a directory of its own, wait reaps it and turns those files into a Finished, and run
 * joins the two; Devcloud and RunningChild tie the same steps to an object's lifetime. Since wait
 * deletes that directory, a child is waited for once, and its output is read from the files only
 * before then. The rest gives tests an HTTP client, loopback sockets, temporary directories and
 * environment variables, and polls files, /proc and inotify for effects.
 */
#include "tests/support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace korvane::testing_support {

// A file that cannot be opened reads as "", like an empty one, so polling callers need no check
// that it exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

Devcloud::Devcloud(std::vector<std::string> args) {
  args.insert(args.begin(), {"--port", "0"});
  child = start(KORVANE_DEVCLOUD_PATH, args, {});
  eventually([&] { return output().find('\n') != std::string::npos; });
  std::string first = output().substr(0, output().find('\n'));
  const std::string prefix = "listening on ";
  if (first.starts_with(prefix)) url = "http://" + first.substr(prefix.size());
}

Devcloud::~Devcloud() {
  ::kill(child.pid, SIGTERM);
  wait(child, std::chrono::seconds(5));
}

RunningChild::~RunningChild() {
  // A child that stop() reaped must not be signalled again: its pid may already belong to another
  // process.
  if (!stopped) {
    ::kill(child.pid, SIGKILL);
    wait(child, std::chrono::seconds(5));
  }
}

Finished RunningChild::stop() {
  stopped = true;
  ::kill(child.pid, SIGTERM);
  return wait(child, std::chrono::seconds(10));
}

namespace {
// libcurl aborts a transfer when this returns another number than it was handed, so the full size
// is returned. It serves both the body and the header lines.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}
}  // namespace

HttpClient::HttpClient() : handle(curl_easy_init()) {}

HttpClient::~HttpClient() { curl_easy_cleanup(handle); }

// The handle is kept between calls: curl_easy_reset clears its options but not its open
// connections, so newConnections is 0 when a call reused one. When the transfer fails, status is
// not filled in, though body and head keep what had arrived.
HttpReply HttpClient::call(const std::string& method, const std::string& url,
                           const std::optional<std::string>& body,
                           const std::vector<std::string>& headers) {
  HttpReply r;
  curl_slist* lines = nullptr;
  bool typed = std::any_of(headers.begin(), headers.end(), [](const std::string& header) {
    // Header names ignore case, so a caller's "content-type: text/plain" also prevents the JSON
    // default. 13 is the length of "Content-Type:".
    return header.size() >= 13 && strncasecmp(header.c_str(), "Content-Type:", 13) == 0;
  });
  if (body && !typed) lines = curl_slist_append(lines, "Content-Type: application/json");
  for (const std::string& header : headers) lines = curl_slist_append(lines, header.c_str());
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, lines);
  // Keeps a proxy named in the runner's environment from taking requests meant for local servers.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &r.head);
  if (body) {
    // libcurl keeps this pointer without copying the bytes, so body must outlive the transfer. The
    // explicit size below lets a body contain NUL bytes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (curl_easy_perform(handle) == CURLE_OK) {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &r.status);
    // The string belongs to the handle, hence the copy; it stays null when the reply has no
    // Content-Type.
    char* type = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) r.contentType = type;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &r.newConnections);
  }
  // libcurl does not copy the header list either, so it can be freed only once the transfer is
  // over.
  curl_slist_free_all(lines);
  return r;
}

HttpReply httpCall(const std::string& method, const std::string& url,
                   const std::optional<std::string>& body,
                   const std::vector<std::string>& headers) {
  HttpClient client;
  return client.call(method, url, body, headers);
}

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Without a backlog the socket is bound but does not listen: the port is held while connections to
// it are refused. Port 0 lets the kernel choose, and localPort then tells which. The caller closes
// the descriptor; -1 means failure.
int bindLoopback(uint16_t port, std::optional<int> backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  // A listener, as servers do, takes a port whose earlier connections linger in TIME_WAIT; a
  // socket still listening there keeps it refused.
  int reuse = 1;
  if (fd >= 0 && backlog) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                  (backlog && ::listen(fd, *backlog) != 0))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A socket that never had a connection leaves no TIME_WAIT behind, so the caller can bind the port
// again at once. Returns 0 when the bind failed, through localPort's check of the descriptor.
uint16_t freePort() {
  int fd = bindLoopback(0);
  uint16_t port = localPort(fd);
  if (fd >= 0) ::close(fd);
  return port;
}

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array. The directory is created
  // with mode 0700.
  char pattern[] = "/tmp/korvane-test-XXXXXX";
  path = ::mkdtemp(pattern);
}

ScratchDir::~ScratchDir() { std::filesystem::remove_all(path); }

PackageUser::PackageUser(const ScratchDir& scratch, const std::string& program)
    : executable(scratch / "korvane-home-agent"), stateDir(scratch / "state") {
  const passwd* user = ::getpwnam("daemon");
  // The scratch directory starts closed to other users; without 0755 this user could reach neither
  // the executable nor the state directory inside it.
  if (user == nullptr || ::chmod(scratch.path.c_str(), 0755) != 0) return;
  uid = user->pw_uid;
  gid = user->pw_gid;
  std::error_code error;
  std::filesystem::copy_file(program, executable, error);
  std::filesystem::create_directory(stateDir, error);
  // Giving files to another user normally takes root, so without it ready does not become true.
  ready = !error && ::chown(executable.c_str(), uid, gid) == 0 &&
          ::chmod(executable.c_str(), 0755) == 0 && ::chown(stateDir.c_str(), uid, gid) == 0 &&
          ::chmod(stateDir.c_str(), 0700) == 0;
}

std::string exchangeAs(uid_t uid, uint16_t port, std::string_view request) {
  // The kernel names as a socket's owner the file system user of the process that made it.
  int previous = ::setfsuid(uid);
  int fd = connectLoopback(port);
  ::setfsuid(static_cast<uid_t>(previous));
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads until the peer closes, an error occurs or the ten seconds are used up, and returns what
  // arrived by then. The time left is computed anew each round, so a peer sending byte by byte
  // cannot extend the total. A server that keeps the connection open costs the full ten seconds.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return received;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name(name) {
  // Copied before the change below, since setenv may invalidate the pointer getenv returned. old
  // stays empty for a variable that was not set, which the destructor tells apart from one set to
  // "".
  if (const char* current = std::getenv(name)) old = current;
  value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() { old ? ::setenv(name, old->c_str(), 1) : ::unsetenv(name); }

void writeText(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string agentUnderTest() {
  const char* named = std::getenv("KORVANE_AGENT_UNDER_TEST");
  return named != nullptr && *named != '\0' ? named : KORVANE_AGENT_PATH;
}

// Output goes to files rather than pipes, so a child never blocks on a reader and its output can
// be read while it runs. The caller must pass the result to wait, which reaps the child and
// removes its directory.
Child start(const std::string& program, const std::vector<std::string>& args,
            const Environment& env, const std::optional<std::string>& input) {
  char pattern[] = "/tmp/korvane-child-XXXXXX";
  // wait deletes the parent directory of outPath, so the child's files must stay directly inside
  // base.
  std::string base = ::mkdtemp(pattern);
  Child child{.outPath = base + "/out", .errPath = base + "/err"};
  std::string inPath = "/dev/null";
  if (input) {
    inPath = base + "/in";
    std::ofstream(inPath, std::ios::binary) << *input;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);

  // The child starts with default signal handling and an empty mask, whatever the test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals and the signal mask survive exec; without this reset, a runner that blocks
  // SIGTERM would make the child deaf to it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argStrings, which must therefore be complete before the loop and
  // unchanged until the spawn. The same holds for envStrings below.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  Environment full = env;
  // Agents started by tests serve on a free port unless the test asks for the real one (by
  // setting this to "" or "18791"); builds with the test hooks honour the variable, the package's
  // build ignores it.
  full.try_emplace("KORVANE_HOME_TEST_WEB_PORT", "0");
  // The child does not inherit the runner's environment: only these four names pass through, and a
  // value given by the test wins over the runner's.
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(keep); value != nullptr && !full.contains(keep)) {
      full[keep] = value;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : full) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn does not search PATH, so program has to be a path.
  posix_spawn(&child.pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return child;
}

Environment agentEnv(const AgentSetup& setup) {
  Environment env;
  if (!setup.Url.empty()) env["KORVANE_HOME_URL"] = setup.Url;
  if (!setup.StateDir.empty()) env["KORVANE_HOME_STATE_DIR"] = setup.StateDir;
  if (!setup.Volume.empty()) env["KORVANE_HOME_VOLUMES"] = "data=" + setup.Volume;
  if (setup.Paired) {
    env["KORVANE_HOME_PUBLIC_ID"] = kTestPublicId;
    env["KORVANE_HOME_TOKEN"] = kTestToken;
  }
  if (setup.WebPort) env["KORVANE_HOME_TEST_WEB_PORT"] = std::to_string(*setup.WebPort);
  // Applied last, so an entry in More replaces a variable set from the fields above.
  for (const auto& [name, value] : setup.More) env[name] = value;
  return env;
}

Finished wait(const Child& child, std::chrono::milliseconds limit) {
  Finished done;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG keeps the loop in control of the limit. Past it the child is killed and then reaped
    // with a blocking call, so no zombie remains.
    pid_t got = ::waitpid(child.pid, &status, WNOHANG);
    if (got == child.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Follows the shell's convention: exit code 3 gives 3, and a child killed by SIGKILL (9), as on
  // a timeout, gives 137.
  done.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  done.out = slurp(child.outPath);
  done.err = slurp(child.errPath);
  std::filesystem::remove_all(std::filesystem::path(child.outPath).parent_path());
  return done;
}

Finished run(const std::string& program, const std::vector<std::string>& args,
             const Environment& env, const std::optional<std::string>& input,
             std::chrono::milliseconds limit) {
  return wait(start(program, args, env, input), limit);
}

std::string errSoFar(const Child& child) { return slurp(child.errPath); }

namespace {

// The number after `field` in /proc/<pid>/status; -1 when it cannot be read.
long statusNumber(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks before the number and stops at the unit: "VmRSS:   5120 kB" gives
    // 5120.
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

long vmRssKiB(pid_t pid) { return statusNumber(pid, "VmRSS:"); }

long threadCount(pid_t pid) { return statusNumber(pid, "Threads:"); }

// count is the total since the watch began, not the number of new lines: offset, partial and lines
// carry over between calls, so each byte is read once. The file is reopened each round and so may
// appear late.
bool LineWatch::waitFor(size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    char buffer[65536];
    // The last read of a file falls short and fails but still delivers its bytes, which gcount
    // reveals; the read after it gets none and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      // The moment the line was seen, not written: lines found in one chunk share it, and the 5 ms
      // sleep between rounds adds to the delay.
      auto now = std::chrono::steady_clock::now();
      size_t got = static_cast<size_t>(in.gcount());
      offset += got;
      for (size_t i = 0; i < got; ++i) {
        if (buffer[i] == '\n') {
          lines.push_back({.seen = now, .length = partialSize, .start = partial});
          partial.clear();
          partialSize = 0;
        } else {
          // Only the first 200 characters are kept while the length counts them all: a line of
          // 1000 gives a start of 200 and a length of 1000, newline excluded.
          if (partial.size() < 200) partial += buffer[i];
          ++partialSize;
        }
      }
    }
    if (lines.size() >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ready uses fd, so fd must stay declared before it in the class. Opens and reads are not in the
// mask, and IN_NONBLOCK lets take() return once the queue is empty.
DirectoryChanges::DirectoryChanges(const std::string& dir)
    : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      ready(fd >= 0 && ::inotify_add_watch(fd, dir.c_str(),
                                           IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE |
                                               IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                               IN_DELETE_SELF | IN_MOVE_SELF) >= 0) {}

DirectoryChanges::~DirectoryChanges() {
  if (fd >= 0) ::close(fd);
}

// Empties the queue, so each call reports what happened since the previous one, as in "sequence
// IN_MOVED_TO". IN_Q_OVERFLOW is listed too, so that events the kernel dropped cannot pass for an
// untouched directory.
std::vector<std::string> DirectoryChanges::take() {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {IN_MODIFY, "IN_MODIFY"},       {IN_CLOSE_WRITE, "IN_CLOSE_WRITE"},
      {IN_ATTRIB, "IN_ATTRIB"},       {IN_CREATE, "IN_CREATE"},
      {IN_DELETE, "IN_DELETE"},       {IN_MOVED_FROM, "IN_MOVED_FROM"},
      {IN_MOVED_TO, "IN_MOVED_TO"},   {IN_DELETE_SELF, "IN_DELETE_SELF"},
      {IN_MOVE_SELF, "IN_MOVE_SELF"}, {IN_Q_OVERFLOW, "IN_Q_OVERFLOW"}};
  std::vector<std::string> changes;
  alignas(inotify_event) char buffer[16384];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      // Events about the directory itself carry no name and appear as ".". The name is padded with
      // NULs, so it is read as a C string and not by len.
      std::string name = event->len > 0 ? std::string(event->name) : ".";
      for (auto [mask, text] : kNames) {
        if (event->mask & mask) changes.push_back(name + " " + text);
      }
      // len includes that padding, which makes this step land exactly on the next event.
      at += sizeof(inotify_event) + event->len;
    }
  }
  return changes;
}

std::string maskUtcTimes(const std::string& text) {
  // Matches whole seconds in UTC only: a time ending in "05.250Z" or "+02:00" is left as it is.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  return std::regex_replace(text, stamp, "<time>");
}

std::string unbuiltReleaseAgent(const std::string& path) {
  if (std::filesystem::exists(path)) return "";
  return "no optimised agent at " + path +
         ": build it with cmake --preset release && cmake --build --preset release";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Asks once more after the deadline, so a condition that came true during the last sleep still
    // counts. The condition is called repeatedly and must bear that.
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace korvane::testing_support
