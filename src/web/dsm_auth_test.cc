// The DSM login check: reading the helpers' output, and whole checks against stand-in helper
// scripts that accept a caller by session cookie or by cross-site token, or misbehave.
#include "web/dsm_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/text.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string show(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : "(none)";
}

TEST(DsmAuthOutput, UserIsTheLastNonEmptyLineOfTheBody) {
  struct Case {
    std::string output;
    std::optional<std::string> user;
  } cases[] = {
      {"admin\n", "admin"},
      {"admin", "admin"},
      {"  admin \r\n\r\n", "admin"},
      {"Content-Type: text/plain\r\n\r\nadmin\r\n", "admin"},
      {"Content-Type: text/plain\nX-Other: 1\n\n\njean dupont\n\n", "jean dupont"},
      {"first\nsecond\n", "second"},
      {"", std::nullopt},
      {"\n \r\n\t\n", std::nullopt},
      {"Content-Type: text/plain\r\n\r\n", std::nullopt},
      {"Content-Type: text/plain\r\n\r\n\r\n", std::nullopt},
      {"Content-Type: text/plain\n", std::nullopt},  // a header line is no name
      {"ad\x01min\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(userFromAuthenticateOutput(c.output)), show(c.user)) << c.output;
  }
}

TEST(DsmAuthOutput, TokenIsTheSynoTokenMemberOfTheJsonBody) {
  struct Case {
    std::string output;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"SynoToken":"abc"})", "abc"},
      {"Content-Type: application/json\n\n{\"SynoToken\":\"abc\"}", "abc"},
      {"Content-Type: application/json\r\nP3P: CP=\"x\"\r\n\r\n{\"success\":true,\n"
       "\"SynoToken\":\"a&b=c\"}\r\n",
       "a&b=c"},
      {"\n  {\"SynoToken\":\"abc\"}\n", "abc"},
      {R"({"SynoToken":"abc"} trailing)", "abc"},
      {R"({"success":true})", std::nullopt},
      {R"({"SynoToken":""})", std::nullopt},
      {R"({"SynoToken":5})", std::nullopt},
      {R"({"synotoken":"abc"})", std::nullopt},
      {R"(["SynoToken","abc"])", std::nullopt},
      {"Content-Type: application/json\n\n", std::nullopt},
      {"Content-Type: application/json\n\nnot json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(tokenFromLoginOutput(c.output)), show(c.token)) << c.output;
  }
}

TEST(DsmAuthOutput, PercentEncodesAllButUnreservedBytes) {
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percentEncode("a&b=c+d e%f;g/h\xc3\xa9"), "a%26b%3Dc%2Bd%20e%25f%3Bg%2Fh%C3%A9");
  EXPECT_EQ(percentEncode(std::string("\0\n", 2)), "%00%0A");
}

TEST(DsmAuthOutput, RefusalIsACompleteCgiResponse) {
  std::string_view response = kUnauthorizedResponse;
  EXPECT_TRUE(response.starts_with("Status: 401 Unauthorized\r\n"));
  size_t end = response.find("\r\n\r\n");
  ASSERT_NE(end, std::string_view::npos);
  EXPECT_NE(response.substr(0, end).find("\r\nContent-Type: text/plain; charset=utf-8"),
            std::string_view::npos);
  EXPECT_EQ(response.substr(end + 4), "Connectez-vous à DSM pour ouvrir Korvane Home.\n");
}

// The request's CGI variables, unset unless given, and the helpers as scripts in a scratch
// directory. The stand-in authenticate helper names "admin" when the query string carries the
// token "abc" or the cookie holds the session marker, and prints nothing otherwise.
class DsmAuth : public ::testing::Test {
 protected:
  DsmAuth() {
    paths.authenticate = dir / "authenticate.cgi";
    paths.login = dir / "login.cgi";
    paths.limit = 2s;
  }

  static constexpr const char* kAccepting =
      "#!/bin/sh\n"
      "if [ \"$QUERY_STRING\" = 'SynoToken=abc' ] || [ \"$HTTP_COOKIE\" = 'id=session' ]; then\n"
      "  printf 'Content-Type: text/plain\\r\\n\\r\\nadmin\\r\\n'\n"
      "fi\n";

  void helper(const std::string& path, const std::string& script) {
    writeText(path, script);
    ::chmod(path.c_str(), 0755);
  }

  // A login helper printing `json` after a CGI header, as DSM's does.
  void loginPrints(const std::string& json) {
    helper(paths.login,
           "#!/bin/sh\nprintf 'Content-Type: application/json\\n\\n%s' '" + json + "'\n");
  }

  ScratchDir dir;
  DsmAuthPaths paths;
  ScopedEnv cookie{"HTTP_COOKIE", std::nullopt};
  ScopedEnv header{"HTTP_X_SYNO_TOKEN", std::nullopt};
  ScopedEnv query{"QUERY_STRING", std::nullopt};
  ScopedEnv method{"REQUEST_METHOD", std::nullopt};
  ScopedEnv length{"CONTENT_LENGTH", std::nullopt};
};

TEST_F(DsmAuth, NamesTheCallerBySessionOrToken) {
  struct Case {
    const char* what;
    std::optional<std::string> cookie, header, loginJson;  // no login JSON: no login helper
    std::optional<std::string> user;
  } cases[] = {
      {"session cookie", "id=session", std::nullopt, std::nullopt, "admin"},
      {"session cookie, login helper without token", "id=session", std::nullopt,
       R"({"success":false})", "admin"},
      {"token from the header", std::nullopt, "abc", std::nullopt, "admin"},
      {"header preferred to the login helper", std::nullopt, "abc", R"({"SynoToken":"zzz"})",
       "admin"},
      {"token from the login helper", std::nullopt, std::nullopt,
       R"({"success":true,"SynoToken":"abc"})", "admin"},
      {"wrong token in the header", std::nullopt, "abd", R"({"SynoToken":"abc"})", std::nullopt},
      {"wrong token from the login helper", "id=other", std::nullopt, R"({"SynoToken":"abd"})",
       std::nullopt},
      {"no session, no token", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  helper(paths.authenticate, kAccepting);
  for (const Case& c : cases) {
    ScopedEnv setCookie("HTTP_COOKIE", c.cookie);
    ScopedEnv setHeader("HTTP_X_SYNO_TOKEN", c.header);
    ::unlink(paths.login.c_str());
    if (c.loginJson) loginPrints(*c.loginJson);
    EXPECT_EQ(show(dsmUser(paths)), show(c.user)) << c.what;
  }
}

TEST_F(DsmAuth, HelpersSeeOurQueryStringNotTheCallers) {
  // A caller cannot hand the authenticate helper a query string of its own choosing.
  helper(paths.authenticate, kAccepting);
  ScopedEnv callersQuery("QUERY_STRING", "SynoToken=abc");
  EXPECT_EQ(show(dsmUser(paths)), show(std::nullopt));

  // The login helper is asked with an empty query string, as for a plain GET.
  helper(paths.login,
         "#!/bin/sh\n"
         "[ -z \"$QUERY_STRING\" ] && [ \"$REQUEST_METHOD\" = GET ] && [ -z \"$CONTENT_LENGTH\" ] "
         "&& printf '{\"SynoToken\":\"abc\"}'\n");
  ScopedEnv post("REQUEST_METHOD", "POST");
  ScopedEnv body("CONTENT_LENGTH", "12");
  EXPECT_EQ(show(dsmUser(paths)), show("admin"));
}

TEST_F(DsmAuth, TokenArrivesPercentEncoded) {
  helper(paths.authenticate,
         "#!/bin/sh\n"
         "[ \"$QUERY_STRING\" = 'SynoToken=a%26b%3Dc%2B%20d%25' ] && echo admin\n");
  {
    ScopedEnv setHeader("HTTP_X_SYNO_TOKEN", "a&b=c+ d%");
    EXPECT_EQ(show(dsmUser(paths)), show("admin"));
  }
  loginPrints(R"({"SynoToken":"a&b=c+ d%"})");
  EXPECT_EQ(show(dsmUser(paths)), show("admin"));
}

TEST_F(DsmAuth, AnyHelperFailureMeansNotLoggedIn) {
  // Each would name "admin" if its failure were overlooked: the session cookie is valid.
  struct Case {
    const char* what;
    std::optional<std::string> script;  // none: no file at all
    mode_t mode = 0755;
  } cases[] = {
      {"prints nothing", "#!/bin/sh\nexit 0\n"},
      {"missing", std::nullopt},
      {"not executable", kAccepting, 0644},
      {"a directory", std::nullopt, 0},
      {"non-zero exit", "#!/bin/sh\necho admin\nexit 1\n"},
      {"killed", "#!/bin/sh\necho admin\nkill -9 $$\n"},
      {"prints megabytes", "#!/bin/sh\nyes admin | head -c 4000000\n"},
  };
  ScopedEnv setCookie("HTTP_COOKIE", "id=session");
  for (const Case& c : cases) {
    ScratchDir own;
    paths.authenticate = own / "authenticate.cgi";
    if (c.script) {
      writeText(paths.authenticate, *c.script);
      ::chmod(paths.authenticate.c_str(), c.mode);
    } else if (c.mode == 0) {
      ::mkdir(paths.authenticate.c_str(), 0755);
    }
    EXPECT_EQ(show(dsmUser(paths)), show(std::nullopt)) << c.what;
  }
}

TEST_F(DsmAuth, SlowHelpersAreKilledAtTheLimit) {
  // The limit covers both helpers together; a late helper's children die with it.
  struct Case {
    const char* what;
    std::string authenticate, login;
  } cases[] = {
      {"authenticate sleeps", "#!/bin/sh\necho admin\nsleep 30\n", ""},
      {"authenticate closes its output, then sleeps", "#!/bin/sh\necho admin\nexec >&-\nsleep 30\n",
       ""},
      {"login sleeps", kAccepting, "#!/bin/sh\nsleep 30\n"},
      {"login takes most of the time", "#!/bin/sh\nsleep 1\necho admin\n",
       "#!/bin/sh\nsleep 1.8\necho '{\"SynoToken\":\"abc\"}'\n"},
  };
  ScopedEnv setCookie("HTTP_COOKIE", "id=session");
  paths.limit = 2s;
  for (const Case& c : cases) {
    helper(paths.authenticate, c.authenticate);
    ::unlink(paths.login.c_str());
    if (!c.login.empty()) helper(paths.login, c.login);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(show(dsmUser(paths)), show(std::nullopt)) << c.what;
    // Far below the helpers' 30 s, with room for a loaded machine.
    EXPECT_LT(Clock::now() - start, paths.limit + 1500ms) << c.what;
  }
}

TEST_F(DsmAuth, LateHelperTakesItsChildrenWithIt) {
  helper(paths.authenticate, "#!/bin/sh\nsleep 30 &\necho $! > '" + dir / "child" + "'\nwait\n");
  ScopedEnv setCookie("HTTP_COOKIE", "id=session");
  paths.limit = 500ms;
  EXPECT_EQ(show(dsmUser(paths)), show(std::nullopt));
  std::string child(trim(slurp(dir / "child")));
  ASSERT_FALSE(child.empty());
  // Gone, or a zombie waiting for whoever inherited it.
  EXPECT_TRUE(eventually(
      [&] {
        std::string stat = slurp("/proc/" + child + "/stat");
        size_t end = stat.rfind(')');
        return stat.empty() || (end != std::string::npos && stat.substr(end + 2, 1) == "Z");
      },
      2s))
      << "pid " << child;
}

}  // namespace
}  // namespace korvane
