// Test support: scratch directories, scoped environment variables, and running the real
// executable with a chosen environment while capturing what it writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"

namespace korvane::testing_support {

// The agent's own version (agentVersion), for building the texts that tests expect.
inline const std::string kOurs{agentVersion};

// The environment of a child: the variables given here, plus PATH and HOME from the test's own.
using Environment = std::map<std::string, std::string>;

// The agent executable that the tests of what ships run: the one KORVANE_AGENT_UNDER_TEST names
// (ctest registers those tests a second time with the static build's there), this build's own
// otherwise.
std::string agentUnderTest();

// The test device's credentials, as a service hands them out.
inline const std::string kTestPublicId = "home_abc";
inline const std::string kTestToken = "secret-token";

// What an agent started by a test is given.
struct AgentSetup {
  std::string Url{};                  // KORVANE_HOME_URL, the service; none when empty
  std::string StateDir{};             // KORVANE_HOME_STATE_DIR; none when empty
  std::string Volume{};               // KORVANE_HOME_VOLUMES "data=<Volume>"; none when empty
  bool Paired = false;                // the test device's credentials by the environment
  std::optional<uint16_t> WebPort{};  // KORVANE_HOME_TEST_WEB_PORT (start() gives 0 otherwise)
  Environment More{};                 // any other variable; these win
};

// The environment of an agent run: {.Url = u, .StateDir = s, .Volume = v, .Paired = true} ->
// KORVANE_HOME_URL=u KORVANE_HOME_STATE_DIR=s KORVANE_HOME_VOLUMES=data=v
// KORVANE_HOME_PUBLIC_ID=home_abc KORVANE_HOME_TOKEN=secret-token.
Environment agentEnv(const AgentSetup& setup);

struct Finished {
  int status = -1;  // exit status, or 128 + signal number when a signal ended it
  std::string out;  // everything written on standard output
  std::string err;  // everything written on standard error
};

// A child started in the background; its output goes to files until it is collected.
struct Child {
  pid_t pid = -1;
  std::string outPath;  // standard output so far
  std::string errPath;  // standard error so far
};

// Starts `program` with `args` (program name excluded) and exactly `env` (plus PATH/HOME, and
// KORVANE_HOME_TEST_WEB_PORT=0 unless `env` sets it, so that agents never compete for the real
// loopback port).
// Standard input is `input` when given, /dev/null otherwise.
Child start(const std::string& program, const std::vector<std::string>& args,
            const Environment& env, const std::optional<std::string>& input = std::nullopt);

// Waits for the child to end (killing it with SIGKILL after `limit`) and collects its output.
Finished wait(const Child& child, std::chrono::milliseconds limit = std::chrono::seconds(30));

// start() then wait().
Finished run(const std::string& program, const std::vector<std::string>& args,
             const Environment& env, const std::optional<std::string>& input = std::nullopt,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

// What the child has written to standard error so far.
std::string errSoFar(const Child& child);

// Everything in the file at `path`; "" when it cannot be read.
std::string slurp(const std::string& path);

// The stand-in service (korvane-devcloud) running on a free port with `args`, stopped when this
// object dies; its standard output is read through the file it goes to.
struct Devcloud {
  explicit Devcloud(std::vector<std::string> args);
  ~Devcloud();
  Devcloud(const Devcloud&) = delete;
  Devcloud& operator=(const Devcloud&) = delete;

  std::string output() const { return slurp(child.outPath); }

  Child child;
  std::string url;  // "http://127.0.0.1:<port>"
};

// A child that is killed with SIGKILL when this object dies, unless stop() ended it first.
struct RunningChild {
  RunningChild(const std::string& program, const Environment& env,
               const std::vector<std::string>& args = {})
      : child(start(program, args, env)) {}
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // Ends it with SIGTERM, as the package's stop script does, and collects its output.
  Finished stop();
  std::string err() const { return errSoFar(child); }

  Child child;
  bool stopped = false;
};

// The answer to one HTTP call; status 0 when the call failed.
struct HttpReply {
  long status = 0;
  std::string contentType;  // empty when the answer has none
  std::string head;         // the status line and header lines as received, CRLFs included
  std::string body;
  long newConnections = 0;  // connections opened for this call (0: an open one was reused)
};

// One libcurl handle, so that calls in a row may reuse a kept-alive connection. Calls go without
// any proxy and are limited to 10 s. With `body`, it is sent with the header
// "Content-Type: application/json" unless `headers` name another; `headers` are further request
// header lines ("Name: value").
struct HttpClient {
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpReply call(const std::string& method, const std::string& url,
                 const std::optional<std::string>& body = std::nullopt,
                 const std::vector<std::string>& headers = {});

  void* handle;  // the CURL handle
};

// One call on a fresh HttpClient.
HttpReply httpCall(const std::string& method, const std::string& url,
                   const std::optional<std::string>& body = std::nullopt,
                   const std::vector<std::string>& headers = {});

// A loopback port that nothing listened on a moment ago.
uint16_t freePort();

// A TCP socket connected to 127.0.0.1:`port` (blocking, close-on-exec); -1 when the connection
// is refused or the socket cannot be made. The caller closes it.
int connectLoopback(uint16_t port);

// A TCP socket bound to 127.0.0.1:`port` (0: a free one) and, with a backlog, listening (with
// SO_REUSEADDR, so connections of an earlier listener in TIME_WAIT do not keep the port); -1 when
// the system refuses, as when another socket listens there. The caller closes it.
int bindLoopback(uint16_t port, std::optional<int> backlog = std::nullopt);

// The local port of a bound socket; 0 when it cannot be read.
uint16_t localPort(int fd);

// The resident memory of a running process (VmRSS), in KiB; -1 when it cannot be read.
long vmRssKiB(pid_t pid);

// The threads of a running process; -1 when they cannot be counted.
long threadCount(pid_t pid);

// Follows what a child writes on standard error, line by line, reading only what is new: when
// each line appeared, its length and its first bytes (lines may be megabytes long).
struct LineWatch {
  struct Line {
    std::chrono::steady_clock::time_point seen;  // when the line's break was first read
    size_t length = 0;                           // without the line break
    std::string start;                           // its first 200 bytes
  };

  explicit LineWatch(std::string path) : path(std::move(path)) {}
  // Reads until `count` whole lines have been seen or `limit` has passed (checking every 5 ms);
  // returns whether they were.
  bool waitFor(size_t count, std::chrono::milliseconds limit);

  std::string path;
  std::vector<Line> lines{};
  size_t offset = 0;       // bytes of the file read so far
  std::string partial{};   // the first bytes of the line under way
  size_t partialSize = 0;  // its length so far
};

// Every change that the kernel reports in a directory (its own entries, not deeper) from the
// moment this object is made: writes, closes after writing, attribute changes (modes, times),
// creations, removals and renames, by any process. Reads and looks are not changes.
struct DirectoryChanges {
  explicit DirectoryChanges(const std::string& dir);
  ~DirectoryChanges();
  DirectoryChanges(const DirectoryChanges&) = delete;
  DirectoryChanges& operator=(const DirectoryChanges&) = delete;

  // The changes reported since the last call, one "<name> <event>" each, in order:
  // {"sequence IN_CREATE", "sequence IN_MODIFY", "sequence IN_CLOSE_WRITE"}; the directory itself
  // is named ".". Empty when the watch could not be set (see `ready`).
  std::vector<std::string> take();

  int fd;      // the inotify descriptor
  bool ready;  // whether the directory is watched
};

// `text` with every UTC time stamp of the form 2025-06-01T08:30:00Z replaced by "<time>", for
// comparing texts that hold the time of day: {"at":"2025-06-01T08:30:00Z"} -> {"at":"<time>"}.
std::string maskUtcTimes(const std::string& text);

// Why a test of the optimised agent at `path` (the release preset's, which the sanitizers' own
// memory cannot blur) cannot run: empty when it is built, otherwise one line naming the build.
std::string unbuiltReleaseAgent(const std::string& path);

// Polls `condition` every 10 ms until it holds or `limit` passes; returns its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A fresh directory under /tmp, removed with everything in it when this object dies.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }

  std::string path;
};

// Sets (or, with none, unsets) an environment variable and puts the old value back on exit.
struct ScopedEnv {
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  const char* name;
  std::optional<std::string> old;
};

// Sets the process's file-creation mask and puts the old one back on exit.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

  mode_t old;
};

// Writes `content` to `path`, creating missing parent directories.
void writeText(const std::string& path, std::string_view content);

// The package's user as on a NAS, for tests run as root: a system user that every Debian system
// has (daemon), which the agent becomes when its state directory is that user's (as the package
// runs it), with its own copy of an executable (as index.cgi belongs to the package's user) and
// that state directory, in a scratch directory made crossable by every user.
struct PackageUser {
  PackageUser(const ScratchDir& scratch, const std::string& program);

  uid_t uid = 0;
  gid_t gid = 0;
  std::string executable;  // the copy of `program`, the user's, mode 0755
  std::string stateDir;    // the user's, mode 0700
  bool ready = false;      // whether all of it was made
};

// What came back on one connection to 127.0.0.1:`port` whose socket belongs to `uid` (made under
// that file-system user, so the kernel names that user as its owner), after `request` was sent
// on it: every byte until the server closed the connection or 10 s passed; "" when it could not
// connect.
std::string exchangeAs(uid_t uid, uint16_t port, std::string_view request);

}  // namespace korvane::testing_support
