// The executable as index.cgi behind a real CGI host (lighttpd, configured as DSM's web server
// runs a package's app) in front of a real agent and the stand-in service: the page, the status,
// a whole pairing, the DSM protection (logged-in administrators only, requests from the page only)
// with the environment a web server really hands over, the answer when the agent is not running
// or another user's program holds its port, and the page working beside another user's listener.
// Every answer carries the headers that keep it out of another site's frames.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support.h"
#include "web/setup_page.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kApp = "/webman/3rdparty/KorvaneHome/index.cgi";
// The bodies of the refusals.
const std::string kNotLoggedIn = "Connectez-vous à DSM pour ouvrir Korvane Home.\n";
const std::string kNotAdministrator = "Korvane Home est réservé aux administrateurs du NAS.\n";
const std::string kCrossSite = "Requête refusée : elle ne vient pas de la page Korvane Home.\n";

// lighttpd serving the agent executable as the app's index.cgi on a free loopback port, with
// `cgiEnv` in every CGI run's environment. Stopped when this object dies.
// `executable` is the file run as index.cgi.
struct CgiHost {
  CgiHost(const ScratchDir& scratch, const Environment& cgiEnv,
          const std::string& executable = KORVANE_AGENT_PATH)
      : port(freePort()) {
    std::vector<std::string> args = {std::to_string(port), executable, scratch / "lighttpd"};
    for (const auto& [name, value] : cgiEnv) args.push_back(name + "=" + value);
    server.emplace(KORVANE_CGI_HOST_PATH, Environment{}, args);
    ready = eventually([&] { return httpCall("GET", url("")).status != 0; });
  }

  std::string url(const std::string& query) const {
    return "http://127.0.0.1:" + std::to_string(port) + kApp + query;
  }

  uint16_t port;
  std::optional<RunningChild> server;
  bool ready = false;
};

// Whether a connection to `listener` waits to be accepted, or arrives within `limit`.
bool connectionWaiting(int listener, std::chrono::milliseconds limit) {
  pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
  return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
}

nlohmann::json json(const HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// Whether the answer carries each guarding header once, with the value that keeps it out of
// another site's frames and pages.
bool framed(const HttpReply& reply) {
  auto once = [&](const std::string& line) {
    size_t at = reply.head.find("\r\n" + line + "\r\n");
    return at != std::string::npos && reply.head.find("\r\n" + line.substr(0, line.find(':') + 1),
                                                      at + 2) == std::string::npos;
  };
  return once("X-Frame-Options: SAMEORIGIN") &&
         once("Content-Security-Policy: frame-ancestors 'self'") &&
         once("X-Content-Type-Options: nosniff") &&
         once("Cross-Origin-Resource-Policy: same-origin");
}

// A listener of another user (nobody, or `uid`), as another package's service or a container on
// the host's network would hold one: a child process that takes that user, listens on
// `address`:`port` (IPv6-only when `v6only`), accepts every connection and reports each one
// ("c") and each read that brings bytes ("b") on a pipe. Needs root. Killed when this dies.
struct ForeignListener {
  ForeignListener(const std::string& address, uint16_t port, bool v6only, uid_t uid = 65534) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    in6_addr v6{};
    in_addr v4{};
    bool isV6 = ::inet_pton(AF_INET6, address.c_str(), &v6) == 1;
    if (!isV6 && ::inet_pton(AF_INET, address.c_str(), &v4) != 1) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      serve(fds[1], isV6, v6, v4, port, v6only, uid);
    }
    ::close(fds[1]);
    reports = fds[0];
    char ready = 0;
    listening = ::read(reports, &ready, 1) == 1 && ready == 'l';
    ::fcntl(reports, F_SETFL, O_NONBLOCK);
  }
  ~ForeignListener() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (reports >= 0) ::close(reports);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // The child: system calls only, as after a fork of a threaded process.
  [[noreturn]] static void serve(int report, bool isV6, in6_addr v6, in_addr v4, uint16_t port,
                                 bool v6only, uid_t uid) {
    gid_t none[1] = {uid};
    int listener = ::socket(isV6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int on = 1, v6onlyValue = v6only ? 1 : 0;
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    a6.sin6_addr = v6;
    sockaddr_in a4{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = v4, .sin_zero = {}};
    bool ok = ::setgroups(1, none) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
              listener >= 0 &&
              ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              (!isV6 || ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6onlyValue,
                                     sizeof v6onlyValue) == 0) &&
              (isV6 ? ::bind(listener, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                    : ::bind(listener, reinterpret_cast<sockaddr*>(&a4), sizeof a4)) == 0 &&
              ::listen(listener, 16) == 0;
    if (::write(report, ok ? "l" : "e", 1) != 1 || !ok) ::_exit(1);
    pollfd fds[64] = {{.fd = listener, .events = POLLIN, .revents = 0}};
    nfds_t count = 1;
    for (;;) {
      if (::poll(fds, count, -1) <= 0) continue;
      for (nfds_t i = 1; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        if (::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
          fds[i].fd = -1;  // ended: poll passes over it from now on
        } else if (::write(report, "b", 1) != 1) {
          ::_exit(1);
        }
      }
      if ((fds[0].revents & POLLIN) && count < 64) {
        int accepted = ::accept(listener, nullptr, nullptr);
        if (accepted >= 0 && ::write(report, "c", 1) == 1) {
          fds[count++] = {.fd = accepted, .events = POLLIN, .revents = 0};
        }
      }
    }
  }

  // Connections accepted and reads that brought bytes, so far: "ccb" is two connections and one
  // read with bytes.
  std::string seen() {
    char buffer[256];
    ssize_t n;
    while ((n = ::read(reports, buffer, sizeof buffer)) > 0) {
      reported.append(buffer, static_cast<size_t>(n));
    }
    return reported;
  }

  pid_t pid = -1;
  int reports = -1;
  bool listening = false;
  std::string reported;
};

struct CgiHostTest : testing::Test {
  // A running agent paired with nothing yet, talking to `cloud`, on a free port; the package's
  // user's agent when `user` is given, with `more` in its environment.
  void startAgent(const Devcloud& cloud, const PackageUser* user = nullptr,
                  const Environment& more = {}) {
    agentPort = freePort();
    Environment env{{"KORVANE_HOME_URL", cloud.url},
                    {"KORVANE_HOME_STATE_DIR", user ? user->stateDir : scratch / "state"},
                    {"KORVANE_HOME_VOLUMES", "data=" + scratch.path},
                    {"KORVANE_HOME_DSM_RELEASE_URL", cloud.url + "/korvane-home-dsm-release.json"},
                    {"KORVANE_HOME_TEST_WEB_PORT", std::to_string(agentPort)}};
    for (const auto& [name, value] : more) env[name] = value;
    agent.emplace(user ? user->executable : KORVANE_AGENT_PATH, env);
    ASSERT_TRUE(eventually([&] {
      return httpCall("GET", "http://127.0.0.1:" + std::to_string(agentPort) + "/api/status")
                 .status == 200;
    })) << agent->err();
  }

  // Stand-ins for DSM's helpers and group file, as the variables that point a CGI run at them.
  // The authenticate helper names "admin" for the session "s1" with the cross-site token "t1"
  // (which the login helper gives to that session only), "bob" (no administrator) for the
  // session "bob"; for "twice" it names two users, and for "liar" it names admin under a 401
  // status. Each helper run adds a line to "helpers-ran".
  Environment dsmStandIns() const {
    std::string authenticate = scratch / "authenticate.cgi";
    std::string login = scratch / "login.cgi";
    std::string mark = "echo x >> '" + scratch / "helpers-ran" + "'\n";
    writeText(authenticate,
              "#!/bin/sh\n" + mark +
                  "case \"$HTTP_COOKIE\" in\n"
                  "  *id=s1*) [ \"$QUERY_STRING\" = SynoToken=t1 ] && "
                  "printf 'Content-Type: text/plain\\n\\nadmin\\n' ;;\n"
                  "  *id=bob*) echo bob ;;\n"
                  "  *id=twice*) printf 'admin\\nbob\\n' ;;\n"
                  "  *id=liar*) printf 'Status: 401 Unauthorized\\r\\n\\r\\nadmin\\r\\n' ;;\n"
                  "esac\n"
                  "exit 0\n");
    writeText(login,
              "#!/bin/sh\n" + mark +
                  "case \"$HTTP_COOKIE\" in *id=s1*) printf '{\"SynoToken\":\"t1\"}' ;; esac\n");
    ::chmod(authenticate.c_str(), 0755);
    ::chmod(login.c_str(), 0755);
    writeText(scratch / "group",
              "root:x:0:\nadministrators:x:101:admin\nusers:x:100:admin,bob,twice,liar\n");
    return {{"KORVANE_HOME_TEST_DSM_AUTHENTICATE", authenticate},
            {"KORVANE_HOME_TEST_DSM_LOGIN", login},
            {"KORVANE_HOME_TEST_DSM_GROUP_FILE", scratch / "group"}};
  }

  // What every CGI run needs to reach this test's agent, plus `more`.
  Environment cgiEnv(Environment more = {}) const {
    more["KORVANE_HOME_TEST_WEB_PORT"] = std::to_string(agentPort);
    return more;
  }

  ScratchDir scratch;
  uint16_t agentPort = 0;
  std::optional<RunningChild> agent;
};

TEST_F(CgiHostTest, PagesStatusAndAWholePairing) {
  Devcloud cloud({"--approve-after", "-1"});
  startAgent(cloud);
  CgiHost host(scratch, cgiEnv({{"KORVANE_HOME_CGI_AUTH", "off"}}));
  ASSERT_TRUE(host.ready);

  for (std::string query : {"", "?route=nothing", "?route=status;x"}) {
    HttpReply page = httpCall("GET", host.url(query));
    EXPECT_EQ(page.status, 200) << query;
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8") << query;
    EXPECT_EQ(page.body, setupPage) << query;
    EXPECT_TRUE(framed(page)) << page.head;
  }

  HttpReply status = httpCall("GET", host.url("?route=status"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.contentType, "application/json; charset=utf-8");
  EXPECT_TRUE(framed(status)) << status.head;
  EXPECT_EQ(json(status)["associated"], false);
  EXPECT_EQ(json(status)["enrollment"], nlohmann::json({{"status", "idle"}}));

  EXPECT_EQ(httpCall("GET", host.url("?route=enroll")).status, 405);

  HttpReply started = httpCall("POST", host.url("?route=enroll"), R"({"name":"  NAS du salon "})");
  EXPECT_EQ(started.status, 202) << started.body;
  std::string code = json(started).value("manual_code", "");
  ASSERT_FALSE(code.empty()) << started.body;
  EXPECT_NE(cloud.output().find("for \"NAS du salon\": code " + code), std::string::npos)
      << cloud.output();
  EXPECT_EQ(httpCall("POST", host.url("?route=enroll"), R"({"name":"x"})").status, 409);

  ASSERT_EQ(httpCall("POST", cloud.url + "/dev/approve?code=" + code).status, 200);
  // The NAS counts as associated once the credentials are stored; the pairing reads "approved"
  // once the service has had its acknowledgement, a moment later.
  nlohmann::json after;
  EXPECT_TRUE(eventually(
      [&] {
        after = json(httpCall("GET", host.url("?route=status")));
        return after["associated"] == true && after["enrollment"]["status"] == "approved";
      },
      10s))
      << after.dump();
  EXPECT_TRUE(eventually([&] { return cloud.output().find("heartbeat ") != std::string::npos; }))
      << "the paired agent sends at once";
  // The record of that heartbeat, through index.cgi byte for byte as the agent answers it.
  ASSERT_TRUE(eventually([&] {
    return json(httpCall("GET", host.url("?route=status")))["heartbeat"]["state"] == "ok";
  }));
  HttpReply record = httpCall("GET", host.url("?route=heartbeat"));
  EXPECT_EQ(record.status, 200);
  EXPECT_EQ(record.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(
      record.body,
      httpCall("GET", "http://127.0.0.1:" + std::to_string(agentPort) + "/api/heartbeat").body);
  EXPECT_TRUE(json(record).contains("volumes")) << record.body;
}

TEST_F(CgiHostTest, OnlyAdministratorsDsmNamesReachTheAgent) {
  Devcloud cloud({"--approve-after", "-1"});
  startAgent(cloud);
  CgiHost host(scratch, cgiEnv(dsmStandIns()));
  ASSERT_TRUE(host.ready);

  struct Case {
    const char* what;
    std::vector<std::string> headers;
    long status;       // of the page and the pairing, when refused; 0 when both go through
    std::string body;  // the refusal's
  } cases[] = {
      {"no session", {}, 401, kNotLoggedIn},
      {"administrator, token in the header", {"Cookie: id=s1", "X-SYNO-TOKEN: t1"}, 0, ""},
      {"administrator, token from the login helper", {"Cookie: lang=fr; id=s1"}, 0, ""},
      {"session, wrong token in the header",
       {"Cookie: id=s1", "X-SYNO-TOKEN: t2"},
       401,
       kNotLoggedIn},
      {"token without a session", {"X-SYNO-TOKEN: t1"}, 401, kNotLoggedIn},
      {"a request cannot switch the check off",
       {"KORVANE-HOME-CGI-AUTH: off", "Korvane_Home_Cgi_Auth: off"},
       401,
       kNotLoggedIn},
      {"a logged-in user who is not an administrator", {"Cookie: id=bob"}, 403, kNotAdministrator},
      {"a helper that names two users", {"Cookie: id=twice"}, 401, kNotLoggedIn},
      {"a helper whose status says 401", {"Cookie: id=liar"}, 401, kNotLoggedIn},
  };
  for (const Case& c : cases) {
    HttpReply page = httpCall("GET", host.url(""), std::nullopt, c.headers);
    HttpReply pairing = httpCall("POST", host.url("?route=enroll"), R"({"name":"x"})", c.headers);
    HttpReply record = httpCall("GET", host.url("?route=heartbeat"), std::nullopt, c.headers);
    if (c.status == 0) {
      EXPECT_EQ(page.status, 200) << c.what;
      EXPECT_EQ(page.body, setupPage) << c.what;
      EXPECT_EQ(pairing.status, 202) << c.what << ": " << pairing.body;
      ASSERT_EQ(httpCall("POST",
                         cloud.url + "/dev/approve?code=" + json(pairing).value("manual_code", ""))
                    .status,
                200)
          << c.what;
      // Unpaired again for the next case: the credentials go, the web pairing ends.
      EXPECT_TRUE(eventually([&] {
        return json(httpCall("GET", host.url("?route=status"), std::nullopt,
                             c.headers))["enrollment"]["status"] == "approved";
      })) << c.what;
      std::remove((scratch / "state/credentials.json").c_str());
    } else {
      for (const HttpReply& refused : {page, pairing, record}) {
        EXPECT_EQ(refused.status, c.status) << c.what;
        EXPECT_EQ(refused.contentType, "text/plain; charset=utf-8") << c.what;
        EXPECT_EQ(refused.body, c.body) << c.what;
        EXPECT_TRUE(framed(refused)) << c.what << "\n" << refused.head;
      }
    }
  }
  std::smatch found;
  std::string events = cloud.output();
  size_t enrollments = 0;
  for (auto it = events.cbegin();
       std::regex_search(it, events.cend(), found, std::regex("enrollment \\S+ for "));
       it = found.suffix().first) {
    ++enrollments;
  }
  EXPECT_EQ(enrollments, 2u) << "only the two administrators started a pairing\n" << events;
}

TEST_F(CgiHostTest, RefusedRequestsReachNothingAndCrossSiteOnesRunNoHelper) {
  // A bare listener in the agent's place: any connection the bridge makes waits in its queue.
  int listener = bindLoopback(0, 16);
  ASSERT_GE(listener, 0);
  agentPort = localPort(listener);
  Environment env = dsmStandIns();
  env["KORVANE_HOME_TEST_CGI_LIMIT_MS"] = "1000";
  CgiHost host(scratch, cgiEnv(env));
  ASSERT_TRUE(host.ready);
  std::string self = "http://127.0.0.1:" + std::to_string(host.port);
  const std::vector<std::string> admin = {"Cookie: id=s1", "X-SYNO-TOKEN: t1"};
  auto plus = [&](std::vector<std::string> more) {
    more.insert(more.begin(), admin.begin(), admin.end());
    return more;
  };

  struct Case {
    const char* what;
    std::string method;
    std::vector<std::string> headers;
    long status;
    std::string body;
    bool helpersRun;
  } cases[] = {
      // An administrator's browser, made to post by another site's page.
      {"a text/plain POST", "POST", plus({"Content-Type: text/plain"}), 403, kCrossSite, false},
      {"a form POST", "POST", plus({"Content-Type: application/x-www-form-urlencoded"}), 403,
       kCrossSite, false},
      {"a POST with a foreign Origin", "POST", plus({"Origin: http://evil.example"}), 403,
       kCrossSite, false},
      {"a POST with Origin null", "POST", plus({"Origin: null"}), 403, kCrossSite, false},
      {"a POST with this host's Origin on another port", "POST",
       plus({"Origin: http://127.0.0.1:" + std::to_string(host.port + 1)}), 403, kCrossSite, false},
      {"a POST with user information in its Origin", "POST",
       plus({"Origin: http://admin@127.0.0.1:" + std::to_string(host.port)}), 403, kCrossSite,
       false},
      {"a POST with this Origin over https", "POST",
       plus({"Origin: https://127.0.0.1:" + std::to_string(host.port)}), 403, kCrossSite, false},
      {"a POST with Sec-Fetch-Site cross-site", "POST",
       plus({"Sec-Fetch-Site: cross-site", "Origin: " + self}), 403, kCrossSite, false},
      {"a POST with Sec-Fetch-Site same-site", "POST", plus({"Sec-Fetch-Site: same-site"}), 403,
       kCrossSite, false},
      // Callers DSM does not name as an administrator.
      {"a user who is not an administrator",
       "GET",
       {"Cookie: id=bob"},
       403,
       kNotAdministrator,
       true},
      {"a user who is not an administrator, from the page",
       "POST",
       {"Cookie: id=bob", "Sec-Fetch-Site: same-origin"},
       403,
       kNotAdministrator,
       true},
      {"a helper that names two users", "GET", {"Cookie: id=twice"}, 401, kNotLoggedIn, true},
      {"a helper whose status says 401", "GET", {"Cookie: id=liar"}, 401, kNotLoggedIn, true},
  };
  for (const Case& c : cases) {
    std::remove((scratch / "helpers-ran").c_str());
    std::optional<std::string> body;
    if (c.method == "POST") body = R"({"name":"x"})";
    HttpReply reply = httpCall(c.method, host.url("?route=enroll"), body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    EXPECT_EQ(!slurp(scratch / "helpers-ran").empty(), c.helpersRun) << c.what;
  }
  // Another site's page that loads the NAS's data as a script or an image, with the
  // administrator's session.
  for (const char* route : {"status", "heartbeat"}) {
    for (const char* site : {"cross-site", "same-site"}) {
      std::remove((scratch / "helpers-ran").c_str());
      HttpReply reply = httpCall("GET", host.url(std::string("?route=") + route), std::nullopt,
                                 plus({std::string("Sec-Fetch-Site: ") + site}));
      EXPECT_EQ(reply.status, 403) << route << " " << site;
      EXPECT_EQ(reply.body, kCrossSite) << route << " " << site;
      EXPECT_TRUE(framed(reply)) << reply.head;
      EXPECT_EQ(slurp(scratch / "helpers-ran"), "") << route << " " << site;
    }
  }
  EXPECT_FALSE(connectionWaiting(listener, 0ms)) << "a refused request reached the agent's port";

  // The same host forwards the administrator's own click (no agent answers here: 503 at the
  // limit), which is what makes the refusals above mean something.
  HttpReply click = httpCall("POST", host.url("?route=enroll"), R"({"name":"x"})",
                             plus({"Sec-Fetch-Site: same-origin", "Origin: " + self}));
  EXPECT_EQ(click.status, 503) << click.body;
  EXPECT_TRUE(connectionWaiting(listener, 5s)) << "the administrator's click was not forwarded";
  // And the page itself, linked from anywhere, and the status typed in the address bar, go on to
  // DSM's helpers.
  for (auto [query, site] : {std::pair{"", "cross-site"}, std::pair{"?route=status", "none"}}) {
    std::remove((scratch / "helpers-ran").c_str());
    HttpReply reply = httpCall("GET", host.url(query), std::nullopt,
                               plus({std::string("Sec-Fetch-Site: ") + site}));
    EXPECT_EQ(reply.status, 503) << query << " " << site << ": " << reply.body;
    EXPECT_NE(slurp(scratch / "helpers-ran"), "") << query << " " << site;
  }
  ::close(listener);
}

TEST_F(CgiHostTest, AListenerOfAnotherUserGetsTheUnavailableTextAndNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  // As if another program had taken the agent's port while the agent was stopped.
  for (auto [address, v6only] : {std::pair{"127.0.0.1", false}, std::pair{"::", false}}) {
    SCOPED_TRACE(address);
    agentPort = freePort();
    ForeignListener listener(address, agentPort, v6only);
    ASSERT_TRUE(listener.listening);
    CgiHost host(scratch, cgiEnv({{"KORVANE_HOME_CGI_AUTH", "off"}}));
    ASSERT_TRUE(host.ready);
    for (std::string query : {"", "?route=status", "?route=enroll"}) {
      std::optional<std::string> body;
      if (query.ends_with("enroll")) body = R"({"name":"x"})";
      HttpReply reply = httpCall(body ? "POST" : "GET", host.url(query), body);
      EXPECT_EQ(reply.status, 503) << query;
      EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8") << query;
      EXPECT_EQ(reply.body, "Démarrez le paquet Korvane Home.\n") << query;
    }
    // The bridge judged the connection it made, then sent nothing on it.
    std::string seen = listener.seen();
    EXPECT_NE(seen.find('c'), std::string::npos) << "the bridge never reached the listener";
    EXPECT_EQ(seen.find('b'), std::string::npos) << "a byte reached another user's listener";
  }
}

TEST_F(CgiHostTest, AListenerOfAnotherUserBesideTheAgentLeavesThePageWorking) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  Devcloud cloud({"--approve-after", "-1"});
  startAgent(cloud);
  // On the agent's port, where the bridge's connection to 127.0.0.1 never goes.
  ForeignListener v6only("::", agentPort, true);
  ForeignListener otherLoopback("127.0.0.2", agentPort, false);
  ASSERT_TRUE(v6only.listening);
  ASSERT_TRUE(otherLoopback.listening);
  CgiHost host(scratch, cgiEnv({{"KORVANE_HOME_CGI_AUTH", "off"}}));
  ASSERT_TRUE(host.ready);
  HttpReply page = httpCall("GET", host.url(""));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, setupPage);
  HttpReply status = httpCall("GET", host.url("?route=status"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(json(status)["associated"], false) << status.body;
  EXPECT_EQ(v6only.seen(), "");
  EXPECT_EQ(otherLoopback.seen(), "");
}

TEST_F(CgiHostTest, ARootListenerBesideThePackagesExecutableGetsTheUnavailableTextAndNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  // On a NAS the package's user owns index.cgi: a socket of root's on the agent's port is another
  // program's (a daemon, a container on the host's network), never the agent.
  PackageUser user(scratch, KORVANE_AGENT_PATH);
  ASSERT_TRUE(user.ready);
  agentPort = freePort();
  ForeignListener listener("127.0.0.1", agentPort, false, 0);
  ASSERT_TRUE(listener.listening);
  CgiHost host(scratch, cgiEnv({{"KORVANE_HOME_CGI_AUTH", "off"}}), user.executable);
  ASSERT_TRUE(host.ready);
  for (std::string query : {"", "?route=status"}) {
    HttpReply reply = httpCall("GET", host.url(query));
    EXPECT_EQ(reply.status, 503) << query;
    EXPECT_EQ(reply.body, "Démarrez le paquet Korvane Home.\n") << query;
  }
  std::string seen = listener.seen();
  EXPECT_NE(seen.find('c'), std::string::npos) << "the bridge never reached the listener";
  EXPECT_EQ(seen.find('b'), std::string::npos) << "a byte reached root's listener";
}

// Processes of nobody that open a connection to 127.0.0.1:`port` and close it, again and again,
// until this dies; `opened` counts their connections.
struct ConnectionFlood {
  ConnectionFlood(uint16_t port, int processes) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    opened = new (shared) std::atomic<long>(0);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < processes; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {  // system calls only, as after a fork of a threaded process
        gid_t none[1] = {65534};
        if (::setgroups(1, none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
          ::_exit(1);
        }
        for (;;) {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            opened->fetch_add(1, std::memory_order_relaxed);
          }
          if (fd >= 0) ::close(fd);
        }
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~ConnectionFlood() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    if (opened) ::munmap(opened, sizeof(std::atomic<long>));
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  std::vector<pid_t> pids;
  std::atomic<long>* opened = nullptr;
};

TEST_F(CgiHostTest, AnotherUsersConnectionFloodLeavesEveryPageRequestAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs of other users";
  PackageUser user(scratch, KORVANE_AGENT_PATH);
  ASSERT_TRUE(user.ready);
  Devcloud cloud({"--approve-after", "-1"});
  startAgent(cloud, &user);
  CgiHost host(scratch, cgiEnv({{"KORVANE_HOME_CGI_AUTH", "off"}}), user.executable);
  ASSERT_TRUE(host.ready);
  ConnectionFlood flood(agentPort, 16);
  ASSERT_EQ(flood.pids.size(), 16u);
  ASSERT_TRUE(eventually([&] { return flood.opened->load() > 1000; })) << "no flood";
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    std::string query = i % 2 == 0 ? "" : "?route=status";
    HttpReply reply = httpCall("GET", host.url(query));
    answered += reply.status == 200;
    if (reply.status != 200) ADD_FAILURE() << i << ": " << reply.status << " " << reply.body;
  }
  long connections = flood.opened->load();
  EXPECT_EQ(answered, 200);
  std::cout << "[          ] " << connections << " connections of nobody meanwhile\n";
  EXPECT_GT(connections, 2000) << "the flood stopped";
}

TEST_F(CgiHostTest, AKernelWithoutTcpSocketDiagnosticsLeavesThePageWorking) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as the package's user";
  PackageUser user(scratch, KORVANE_AGENT_PATH);
  ASSERT_TRUE(user.ready);
  Devcloud cloud({"--approve-after", "-1"});
  // "No such handler", and a kernel without the interface's TCP part: both read the tables at
  // once, in index.cgi and in the agent alike.
  for (const char* error : {"2", "93"}) {
    SCOPED_TRACE(error);
    const Environment hook{{"KORVANE_HOME_TEST_SOCK_DIAG_ERRNO", error}};
    startAgent(cloud, &user, hook);
    Environment env = cgiEnv({{"KORVANE_HOME_CGI_AUTH", "off"}});
    env.insert(hook.begin(), hook.end());
    CgiHost host(scratch, env, user.executable);
    ASSERT_TRUE(host.ready);
    auto began = std::chrono::steady_clock::now();
    HttpReply page = httpCall("GET", host.url(""));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, setupPage);
    HttpReply status = httpCall("GET", host.url("?route=status"));
    EXPECT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(json(status)["associated"], false) << status.body;
    // Far from the bridge's 2 s wait for a connection not yet accepted.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
    agent.reset();
  }
}

TEST_F(CgiHostTest, WithoutTheAgentEveryRouteSaysToStartThePackage) {
  agentPort = freePort();  // nothing listens there
  CgiHost host(scratch, cgiEnv({{"KORVANE_HOME_CGI_AUTH", "off"}}));
  ASSERT_TRUE(host.ready);
  for (std::string query : {"", "?route=status", "?route=enroll"}) {
    HttpReply reply =
        httpCall(query.ends_with("enroll") ? "POST" : "GET", host.url(query),
                 query.ends_with("enroll") ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(reply.status, 503) << query;
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8") << query;
    EXPECT_EQ(reply.body, "Démarrez le paquet Korvane Home.\n") << query;
    EXPECT_TRUE(framed(reply)) << reply.head;
  }
}

}  // namespace
}  // namespace korvane
