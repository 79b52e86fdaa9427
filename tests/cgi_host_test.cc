// The executable as index.cgi behind a real CGI host (lighttpd, configured as DSM's web server
// runs a package's app) in front of a real agent and the stand-in service: the page, the status,
// a whole pairing, the DSM login check with the environment a web server really hands over, and
// the answer when the agent is not running.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support.h"
#include "web/dsm_auth.h"
#include "web/setup_page.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kApp = "/webman/3rdparty/KorvaneHome/index.cgi";

// lighttpd serving the agent executable as the app's index.cgi on a free loopback port, with
// `cgiEnv` in every CGI run's environment. Stopped when this object dies.
struct CgiHost {
  CgiHost(const ScratchDir& scratch, const Environment& cgiEnv) : port(freePort()) {
    std::vector<std::string> args = {std::to_string(port), KORVANE_AGENT_PATH,
                                     scratch / "lighttpd"};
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

nlohmann::json json(const HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

struct CgiHostTest : testing::Test {
  // A running agent paired with nothing yet, talking to `cloud`, on a free port.
  void startAgent(const Devcloud& cloud) {
    agentPort = freePort();
    agent.emplace(
        KORVANE_AGENT_PATH,
        Environment{{"KORVANE_HOME_URL", cloud.url},
                    {"KORVANE_HOME_STATE_DIR", scratch / "state"},
                    {"KORVANE_HOME_VOLUMES", "data=" + scratch.path},
                    {"KORVANE_HOME_DSM_RELEASE_URL", cloud.url + "/korvane-home-dsm-release.json"},
                    {"KORVANE_HOME_TEST_WEB_PORT", std::to_string(agentPort)}});
    ASSERT_TRUE(eventually([&] {
      return httpCall("GET", "http://127.0.0.1:" + std::to_string(agentPort) + "/api/status")
                 .status == 200;
    })) << agent->err();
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
  }

  HttpReply status = httpCall("GET", host.url("?route=status"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.contentType, "application/json; charset=utf-8");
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
  nlohmann::json after;
  EXPECT_TRUE(eventually(
      [&] {
        return (after = json(httpCall("GET", host.url("?route=status"))))["associated"] == true;
      },
      10s))
      << after.dump();
  EXPECT_EQ(after["enrollment"]["status"], "approved");
  EXPECT_TRUE(eventually([&] { return cloud.output().find("heartbeat ") != std::string::npos; }))
      << "the paired agent sends at once";
}

TEST_F(CgiHostTest, OnlyCallersDsmNamesReachTheAgent) {
  // Stand-ins for DSM's helpers: the session "s1" goes with the cross-site token "t1", which the
  // login helper gives to that session only.
  std::string authenticate = scratch / "authenticate.cgi";
  std::string login = scratch / "login.cgi";
  writeText(
      authenticate,
      "#!/bin/sh\n"
      "case \"$HTTP_COOKIE\" in *id=s1*) ;; *) exit 0 ;; esac\n"
      "[ \"$QUERY_STRING\" = SynoToken=t1 ] && printf 'Content-Type: text/plain\\n\\nadmin\\n'\n");
  writeText(login,
            "#!/bin/sh\n"
            "case \"$HTTP_COOKIE\" in *id=s1*) printf '{\"SynoToken\":\"t1\"}' ;; esac\n");
  ::chmod(authenticate.c_str(), 0755);
  ::chmod(login.c_str(), 0755);

  Devcloud cloud({"--approve-after", "-1"});
  startAgent(cloud);
  CgiHost host(scratch, cgiEnv({{"KORVANE_HOME_TEST_DSM_AUTHENTICATE", authenticate},
                                {"KORVANE_HOME_TEST_DSM_LOGIN", login}}));
  ASSERT_TRUE(host.ready);

  struct Case {
    const char* what;
    std::vector<std::string> headers;
    bool allowed;
  } cases[] = {
      {"no session", {}, false},
      {"session, token in the header", {"Cookie: id=s1", "X-SYNO-TOKEN: t1"}, true},
      {"session, token from the login helper", {"Cookie: lang=fr; id=s1"}, true},
      {"session, wrong token in the header", {"Cookie: id=s1", "X-SYNO-TOKEN: t2"}, false},
      {"token without a session", {"X-SYNO-TOKEN: t1"}, false},
      {"a request cannot switch the check off",
       {"KORVANE-HOME-CGI-AUTH: off", "Korvane_Home_Cgi_Auth: off"},
       false},
  };
  for (const Case& c : cases) {
    HttpReply page = httpCall("GET", host.url(""), std::nullopt, c.headers);
    HttpReply pairing = httpCall("POST", host.url("?route=enroll"), R"({"name":"x"})", c.headers);
    if (c.allowed) {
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
      std::string refusal(kUnauthorizedResponse.substr(kUnauthorizedResponse.find("\r\n\r\n") + 4));
      EXPECT_EQ(page.status, 401) << c.what;
      EXPECT_EQ(page.contentType, "text/plain; charset=utf-8") << c.what;
      EXPECT_EQ(page.body, refusal) << c.what;
      EXPECT_EQ(pairing.status, 401) << c.what;
      EXPECT_EQ(pairing.body, refusal) << c.what;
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
  EXPECT_EQ(enrollments, 2u) << "only the two callers DSM named started a pairing\n" << events;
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
    EXPECT_EQ(reply.contentType, "text/plain") << query;
    EXPECT_EQ(reply.body, "Démarrez le paquet Korvane Home.\n") << query;
  }
}

}  // namespace
}  // namespace korvane
