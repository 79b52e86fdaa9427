// The DSM login check: reading the helpers' output, and whole checks against stand-in helper
// scripts that accept a caller by session cookie or by cross-site token, or misbehave.
#include "cgi/dsm_auth.h"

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

// Quotes a present value, so that a failed comparison shows an empty text as "" and an absent one
// as (none), and the two can never compare equal.
std::string show(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : "(none)";
}

// Pins down what counts as the one name. Empty lines around it are dropped, but a line holding a
// single blank is a second line, so "admin\n \n" names nobody. Status is compared as a whole
// number: 2000 begins with 200 and is still refused, and a later "Status: 403" is not hidden by an
// earlier 200. A blank inside the name is kept, as in "jean dupont", while blanks at its start or
// end refuse it.
TEST(DsmAuthOutput, UserIsTheOneLineAfterTheHeaders) {
  struct Case {
    std::string output;
    std::optional<std::string> user;
  } cases[] = {
      {"admin\n", "admin"},
      {"admin", "admin"},
      {"\r\nadmin\r\n\r\n", "admin"},
      {"Content-Type: text/plain\r\n\r\nadmin\r\n", "admin"},
      {"Content-Type: text/plain\nX-Other: 1\n\n\njean dupont\n\n", "jean dupont"},
      {"Status: 200\r\n\r\nadmin\n", "admin"},
      {"status: 200 OK\nContent-Type: text/plain\n\nadmin\n", "admin"},
      // Two names, or a helper whose status says nobody is logged in.
      {"first\nsecond\n", std::nullopt},
      {"admin\n\nadmin\n", std::nullopt},
      {"admin\n \n", std::nullopt},
      {"Status: 401 Unauthorized\r\n\r\nadmin\r\n", std::nullopt},
      {"Status: 2000\n\nadmin\n", std::nullopt},
      {"Status: 200\nStatus: 403\n\nadmin\n", std::nullopt},
      {"Content-Type: text/plain\nStatus 200\n\nadmin\n", std::nullopt},
      // No name, a header block never closed, or a name no account has.
      {"", std::nullopt},
      {"\n\r\n", std::nullopt},
      {"Content-Type: text/plain\r\n\r\n", std::nullopt},
      {"Content-Type: text/plain\n", std::nullopt},
      {"Content-Type: text/plain\nadmin\n", std::nullopt},
      {"  admin \r\n", std::nullopt},
      {"ad\x01min\n", std::nullopt},
      {"ad\tmin\n", std::nullopt},
      {"admin\radmin\n", std::nullopt},
      {"../admin\n", std::nullopt},
  };
  // The raw output is added to the message because these cases carry no description of their own.
  for (const Case& c : cases) {
    EXPECT_EQ(show(userFromAuthenticateOutput(c.output)), show(c.user)) << c.output;
  }
}

// The cases separate real membership from a mere text match. With "users:x:100:users\n" put before
// the sample, "users" is a group's name and a member of that group, yet no administrator. "ali"
// and "alice2" show that a member must match in full, and the second "administrators" line naming
// admin has no effect because the first one decides.
TEST(DsmAuthGroups, OnlyMembersListedInAdministrators) {
  // The administrators line stands between other groups, so the search has to pass lines that
  // don't match and must not run on into the members of the next one.
  const std::string dsm =
      "root:x:0:\n"
      "administrators:x:101:admin,alice\n"
      "users:x:100:bob,carol\n"
      "http:x:1023:\n";
  struct Case {
    const char* what;
    std::string groups;
    std::string user;
    // Whether the user must be admitted; a malformed administrators line is expected to give
    // false, the same as a group without members.
    bool admin;
  } cases[] = {
      {"first member", dsm, "admin", true},
      {"last member", dsm, "alice", true},
      {"member of another group", dsm, "bob", false},
      {"named like a group", dsm, "administrators", false},
      {"named like a group it belongs to", "users:x:100:users\n" + dsm, "users", false},
      {"a prefix of a member", dsm, "ali", false},
      {"a member with a prefix", dsm, "alice2", false},
      {"a member in another letter case", dsm, "Alice", true},
      {"a member in capitals", dsm, "ADMIN", true},
      {"a member with a suffix", dsm, "alicex", false},
      {"letter case beyond ASCII is not folded", "administrators:x:101:élodie\n", "Élodie", false},
      {"no members", "administrators:x:101:\n", "admin", false},
      {"empty members", "administrators:x:101:,,admin,\n", "admin", true},
      {"blanks are part of the name", "administrators:x:101: admin ,alice\n", "admin", false},
      {"blank before the colon", "administrators :x:101:admin\n", "admin", false},
      {"another letter case", "Administrators:x:101:admin\n", "admin", false},
      {"the first line decides", "administrators:x:101:alice\nadministrators:x:101:admin\n",
       "admin", false},
      {"a fifth field admits nobody", "administrators:x:101:admin:x\n", "admin", false},
      {"a group id that is no number", "administrators:x:abc:admin\n", "admin", false},
      {"no line end", "administrators:x:101:admin", "admin", true},
      {"a CR at the line's end is no blank", "administrators:x:101:admin\r\n", "admin", false},
      {"a very long line", "administrators:x:101:" + std::string(1 << 20, 'u') + ",admin\n",
       "admin", true},
      {"no such group", "users:x:100:admin\n", "admin", false},
      {"an empty file", "", "admin", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAdministrator(c.groups, c.user), c.admin) << c.what;
  }
}

// A request for the page itself passes from anywhere, since it carries no data of the agent; a
// route with data needs a fitting Sec-Fetch-Site or none at all; other methods also need the JSON
// content type. The cases that set no Method rely on CgiRequest's default being a GET.
TEST(DsmAuthCrossSite, OnlyThePagesOwnRequestsPass) {
  // What Chromium sends when the page posts its JSON: Sec-Fetch-Site and Origin.
  const CgiRequest page{.Method = "POST",
                        .ContentType = "application/json",
                        .FetchSite = "same-origin",
                        .Origin = "http://nas:5000",
                        .Host = "nas:5000"};
  // Copies the valid POST and changes it in one respect, so that a refusal can only come from that
  // change. The lambda works on a copy, and page stays valid for the next case.
  auto with = [&](auto change) {
    CgiRequest request = page;
    change(request);
    return request;
  };
  using R = CgiRequest;
  struct Case {
    const char* what;
    CgiRequest request;
    bool passes;
  } cases[] = {
      {"the page's click", page, true},
      {"the page from anywhere", R{.FetchSite = "cross-site"}, true},
      {"the page's HEAD from anywhere", R{.Method = "HEAD", .FetchSite = "cross-site"}, true},
      {"the page asked for by an unknown route", R{.Query = "route=x", .FetchSite = "cross-site"},
       true},
      // Another site's page that loads the NAS's data as a script or an image.
      {"the status from another site", R{.Query = "route=status", .FetchSite = "cross-site"},
       false},
      {"the record from a sibling site", R{.Query = "route=heartbeat", .FetchSite = "same-site"},
       false},
      {"the status's HEAD from another site",
       R{.Query = "route=status", .Method = "HEAD", .FetchSite = "cross-site"}, false},
      {"the status, Sec-Fetch-Site in capitals",
       R{.Query = "route=status", .FetchSite = "Same-Origin"}, false},
      {"the status from the page", R{.Query = "route=status", .FetchSite = "same-origin"}, true},
      {"the record typed in the address bar", R{.Query = "route=heartbeat", .FetchSite = "none"},
       true},
      {"the status from a browser that sends no Sec-Fetch-Site", R{.Query = "route=status"}, true},
      {"JSON with a charset",
       with([](R& r) { r.ContentType = "Application/JSON ; charset=utf-8"; }), true},
      {"text/plain", with([](R& r) { r.ContentType = "text/plain"; }), false},
      {"a form", with([](R& r) { r.ContentType = "application/x-www-form-urlencoded"; }), false},
      {"no content type", with([](R& r) { r.ContentType.reset(); }), false},
      {"JSON's cousin", with([](R& r) { r.ContentType = "application/json-patch+json"; }), false},
      {"a lower-case get is no GET", with([](R& r) {
         // Method names are case-sensitive. Taken for a GET of the page, this request would pass;
         // as another method it needs JSON, and text/plain refuses it although Sec-Fetch-Site is
         // still "same-origin".
         r.Method = "get";
         r.ContentType = "text/plain";
       }),
       false},
      {"PUT with the page's headers", with([](R& r) { r.Method = "PUT"; }), true},
      {"cross-site", with([](R& r) { r.FetchSite = "cross-site"; }), false},
      {"same-site", with([](R& r) { r.FetchSite = "same-site"; }), false},
      {"none", with([](R& r) { r.FetchSite = "none"; }), false},
      {"Same-Origin", with([](R& r) { r.FetchSite = "Same-Origin"; }), false},
      {"Sec-Fetch-Site decides over Origin", with([](R& r) { r.Origin = "http://evil"; }), true},
      {"neither header: the content type decides", with([](R& r) {
         // With both headers gone only application/json is left to decide, and it is enough.
         r.FetchSite.reset();
         r.Origin.reset();
       }),
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fromOwnPage(c.request), c.passes) << c.what;
  }
}

TEST(DsmAuthCrossSite, WithoutSecFetchSiteOriginMustBeTheRequestsOwn) {
  struct Case {
    std::string origin;
    std::string host;
    bool https;
    bool passes;
  } cases[] = {
      {"http://nas:5000", "nas:5000", false, true},
      {"http://NAS:5000", "nas:5000", false, true},
      {"https://nas:5001", "nas:5001", true, true},
      {"http://nas", "nas", false, true},
      {"http://nas", "nas:80", false, true},
      {"http://nas:80", "nas", false, true},
      {"https://nas", "nas:443", true, true},
      {"http://192.168.1.10:5000", "192.168.1.10:5000", false, true},
      {"http://[fe80::1]:5000", "[fe80::1]:5000", false, true},
      {"http://nas:5001", "nas:5000", false, false},
      {"http://nas", "nas:443", false, false},
      {"https://nas:5000", "nas:5000", false, false},
      {"http://nas:5000", "nas:5000", true, false},
      {"ftp://nas:5000", "nas:5000", false, false},
      {"HTTP://nas:5000", "nas:5000", false, false},
      {"http://other:5000", "nas:5000", false, false},
      {"http://nas.evil:5000", "nas:5000", false, false},
      {"null", "nas:5000", false, false},
      {"http://admin@nas:5000", "nas:5000", false, false},
      {"http://admin:pw@nas:5000", "nas:5000", false, false},
      {"http://nas:5000/", "nas:5000", false, false},
      {"http://nas:5000/webman", "nas:5000", false, false},
      {"http://nas:", "nas:80", false, false},
      {"http://nas:+80", "nas:80", false, false},
      {"http://nas:0", "nas:0", false, false},
      {"http://nas:70000", "nas:70000", false, false},
      {"http://:5000", ":5000", false, false},
      {"http://[fe80::1:5000", "[fe80::1:5000", false, false},
      {"http://nas:5000", "", false, false},
      {"nas:5000", "nas:5000", false, false},
  };
  for (const Case& c : cases) {
    CgiRequest request{
        .Method = "POST", .ContentType = "application/json", .Origin = c.origin, .Https = c.https};
    // An empty host in the table stands for a request without a Host, which leaves Origin nothing
    // to match, so it is refused.
    if (!c.host.empty()) request.Host = c.host;
    EXPECT_EQ(fromOwnPage(request), c.passes)
        << c.origin << " for " << c.host << (c.https ? " over https" : "");
  }
}

// The object may follow header lines, empty lines or blanks, and text after its closing brace is
// ignored. The member's name is matched exactly, so "synotoken" yields nothing. An empty token
// counts as none, as does a number or a body that isn't an object.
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

// Encoding works byte by byte with capital hexadecimal digits: the two UTF-8 bytes of é become
// %C3%A9. A blank becomes %20 and a plus sign %2B, so neither can be read back as the other.
TEST(DsmAuthOutput, PercentEncodesAllButUnreservedBytes) {
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percentEncode("a&b=c+d e%f;g/h\xc3\xa9"), "a%26b%3Dc%2Bd%20e%25f%3Bg%2Fh%C3%A9");
  // The length is given because a string built from the bare literal would end at the zero byte
  // and be empty.
  EXPECT_EQ(percentEncode(std::string("\0\n", 2)), "%00%0A");
}

// The helpers as scripts in a scratch directory, run with the request's environment. The stand-in
// authenticate helper names "admin" when the query string carries the token "abc" or the cookie
// holds the session marker, and prints nothing otherwise.
class DsmAuth : public ::testing::Test {
 protected:
  // Only the paths are set here and no script is written: until a test installs a helper, that
  // helper is missing. Groups keeps the build's default, so a test that reaches the administrator
  // check has to set it. The limit is shorter than the default 5 s to keep the slow cases short.
  DsmAuth() {
    paths.Authenticate = dir / "authenticate.cgi";
    paths.Login = dir / "login.cgi";
    paths.Limit = 2s;
  }

  // When the condition fails, the shell's if still ends with status 0, so a refused caller shows
  // as a successful run without output, not as a failing helper. The doubled backslashes leave \r
  // and \n for the shell's printf to turn into line ends.
  static constexpr const char* kAccepting =
      "#!/bin/sh\n"
      "if [ \"$QUERY_STRING\" = 'SynoToken=abc' ] || [ \"$HTTP_COOKIE\" = 'id=session' ]; then\n"
      "  printf 'Content-Type: text/plain\\r\\n\\r\\nadmin\\r\\n'\n"
      "fi\n";

  // Writes or replaces a helper script. It must be executable, since it is started as a program
  // through its #! line.
  void helper(const std::string& path, const std::string& script) {
    writeText(path, script);
    ::chmod(path.c_str(), 0755);
  }

  // A login helper printing `json` after a CGI header, as DSM's does.
  void loginPrints(const std::string& json) {
    // The JSON goes in as an argument of %s, so a percent sign in it is printed as it is. It
    // stands between single quotes in the shell, so it must not contain one itself.
    helper(paths.Login,
           "#!/bin/sh\nprintf 'Content-Type: application/json\\n\\n%s' '" + json + "'\n");
  }

  // The environment of a request whose session cookie is `cookie` (none: no cookie).
  static std::vector<std::string> withCookie(const std::optional<std::string>& cookie) {
    if (!cookie) return {};
    // Entries have the form NAME=value, as in a process environment. With no cookie the variable
    // is missing altogether, which differs from an empty one.
    return {"HTTP_COOKIE=" + *cookie};
  }

  ScratchDir dir;
  DsmAuthPaths paths;
};

// Either a valid cookie or a valid token is enough. The token in the request's header wins over
// the login helper's and there is no second try: header "abd" fails although the helper would have
// offered "abc". A login helper that is missing or gives no token does not spoil a valid session
// cookie.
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
  helper(paths.Authenticate, kAccepting);
  // The previous case's login helper is removed first; otherwise a case without login JSON would
  // still receive the earlier token.
  for (const Case& c : cases) {
    ::unlink(paths.Login.c_str());
    if (c.loginJson) loginPrints(*c.loginJson);
    CgiRequest request{.SynoToken = c.header, .Environment = withCookie(c.cookie)};
    EXPECT_EQ(show(dsmUser(request, paths)), show(c.user)) << c.what;
  }
}

TEST_F(DsmAuth, RefusalsComeInTheirOrder) {
  // The stand-in names the user its session cookie carries, and leaves a mark each time it runs.
  std::string ran = dir / "ran";
  // ${HTTP_COOKIE#id=} strips the prefix, so "id=bob" names bob; without a cookie the script
  // prints just an empty line, which names nobody. The mark is written before the name, so it
  // shows that the helper started whatever came of it.
  helper(paths.Authenticate, "#!/bin/sh\necho x >> '" + ran + "'\necho \"${HTTP_COOKIE#id=}\"\n");
  paths.Groups = dir / "group";
  // admin and bob share the group users and only admin is in administrators, so bob's refusal can
  // come from nothing but that membership.
  writeText(paths.Groups, "users:x:100:admin,bob\nadministrators:x:101:admin\n");
  const CgiRequest get{};
  const CgiRequest foreignPost{.Method = "POST", .ContentType = "text/plain"};
  struct Case {
    const char* what;
    CgiRequest request;
    std::optional<std::string> cookie;
    // None means that the request may go to the agent.
    std::optional<std::string_view> refusal;
    // Whether the mark must be there afterwards. It is false for the foreign POST alone, whose
    // refusal has to come before any helper starts.
    bool helperRan;
  } cases[] = {
      {"an administrator", get, "id=admin", std::nullopt, true},
      {"a user who is not one", get, "id=bob", kNotAdministratorResponse, true},
      {"nobody logged in", get, std::nullopt, kUnauthorizedResponse, true},
      {"an administrator's browser, posting for another site", foreignPost, "id=admin",
       kCrossSiteResponse, false},
  };
  for (const Case& c : cases) {
    ::unlink(ran.c_str());
    // A copy, because the cases are const and the cookie has to be put into the request's
    // environment.
    CgiRequest request = c.request;
    request.Environment = withCookie(c.cookie);
    EXPECT_EQ(dsmRefusal(request, paths), c.refusal) << c.what;
    // The mark was deleted before the call. This relies on slurp giving an empty text for a file
    // that does not exist.
    EXPECT_EQ(!slurp(ran).empty(), c.helperRan) << c.what;
  }
  // A group file that cannot be read lists nobody.
  paths.Groups = dir / "missing";
  // The cookie still names admin, so the login succeeds and the answer is the 403 for a user who
  // is no administrator, not the 401.
  EXPECT_EQ(dsmRefusal({.Environment = withCookie("id=admin")}, paths), kNotAdministratorResponse);
}

TEST_F(DsmAuth, HelpersSeeOurQueryStringNotTheCallers) {
  // A caller cannot hand the authenticate helper a query string of its own choosing.
  helper(paths.Authenticate, kAccepting);
  // The environment holds exactly the query string kAccepting looks for. There is no cookie,
  // header token or login helper, so naming admin would mean that the caller's QUERY_STRING had
  // reached the authenticate helper.
  EXPECT_EQ(show(dsmUser({.Environment = {"QUERY_STRING=SynoToken=abc"}}, paths)),
            show(std::nullopt));

  // The login helper is asked with an empty query string, as for a plain GET.
  helper(paths.Login,
         "#!/bin/sh\n"
         "[ -z \"$QUERY_STRING\" ] && [ \"$REQUEST_METHOD\" = GET ] && [ -z \"$CONTENT_LENGTH\" ] "
         "&& printf '{\"SynoToken\":\"abc\"}'\n");
  // The login script gives its token only when the query string is empty, the method is GET and
  // the content length is empty or unset. The POST's own variables would fail two of these tests,
  // so "admin" proves that they were replaced or removed before the helper ran.
  CgiRequest post{.Environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=12"}};
  EXPECT_EQ(show(dsmUser(post, paths)), show("admin"));
}

// Sent raw, the & in this token would end the parameter and the + could be read as a blank. The
// authenticate script compares the encoded query string literally, so any other encoding names
// nobody.
TEST_F(DsmAuth, TokenArrivesPercentEncoded) {
  helper(paths.Authenticate,
         "#!/bin/sh\n"
         "[ \"$QUERY_STRING\" = 'SynoToken=a%26b%3Dc%2B%20d%25' ] && echo admin\n");
  // The token comes from the header here, with no login helper installed; the second check takes
  // the same token from the helper and must arrive at the same query string.
  EXPECT_EQ(show(dsmUser(CgiRequest{.SynoToken = "a&b=c+ d%"}, paths)), show("admin"));
  loginPrints(R"({"SynoToken":"a&b=c+ d%"})");
  EXPECT_EQ(show(dsmUser({}, paths)), show("admin"));
}

TEST_F(DsmAuth, AnyHelperFailureMeansNotLoggedIn) {
  // Each would name "admin" if its failure were overlooked: the session cookie is valid. How a
  // program fails to run is base/process's concern; these are the failures of DSM's helpers.
  struct Case {
    const char* what;
    std::optional<std::string> script;  // none: no file at all
  } cases[] = {
      {"prints nothing", "#!/bin/sh\nexit 0\n"},
      {"missing", std::nullopt},
      {"non-zero exit", "#!/bin/sh\necho admin\nexit 1\n"},
      {"prints more than 64 KiB", "#!/bin/sh\nyes admin | head -c 65537\n"},
  };
  const CgiRequest session{.Environment = withCookie("id=session")};
  // 65537 bytes, in the last case, is one more than 64 KiB.
  for (const Case& c : cases) {
    // A fresh directory for each case; in a shared one the "missing" case would find the script of
    // the case before it.
    ScratchDir own;
    paths.Authenticate = own / "authenticate.cgi";
    if (c.script) helper(paths.Authenticate, *c.script);
    EXPECT_EQ(show(dsmUser(session, paths)), show(std::nullopt)) << c.what;
  }
}

// The login helper runs first, since authenticate needs its token. In the last case it uses 1.8 s
// of the 2 s, and authenticate, needing 1 s more, is killed about 0.2 s after its start; with a
// limit of its own each would have finished and named admin. In the first case "admin" is already
// printed when the time runs out, and output of a killed helper does not count.
TEST_F(DsmAuth, BothHelpersShareTheLimit) {
  // The limit covers both helpers together: each is killed at it, and none starts after it.
  struct Case {
    const char* what;
    // An empty login text means that no login helper is installed.
    std::string authenticate, login;
  } cases[] = {
      {"authenticate sleeps", "#!/bin/sh\necho admin\nsleep 30\n", ""},
      {"login sleeps", kAccepting, "#!/bin/sh\nsleep 30\n"},
      {"login takes most of the time", "#!/bin/sh\nsleep 1\necho admin\n",
       "#!/bin/sh\nsleep 1.8\necho '{\"SynoToken\":\"abc\"}'\n"},
  };
  const CgiRequest session{.Environment = withCookie("id=session")};
  paths.Limit = 2s;
  for (const Case& c : cases) {
    helper(paths.Authenticate, c.authenticate);
    ::unlink(paths.Login.c_str());
    if (!c.login.empty()) helper(paths.Login, c.login);
    // Taken once the scripts are in place, so that only the check itself is timed.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(show(dsmUser(session, paths)), show(std::nullopt)) << c.what;
    // Far below the helpers' 30 s, with room for a loaded machine.
    EXPECT_LT(Clock::now() - start, paths.Limit + 1500ms) << c.what;
  }
}

TEST(DsmAuthPathsTest, TheBuildsPathsUnlessTestsBringStandIns) {
  DsmAuthPaths built = dsmAuthPaths(Settings{});
  EXPECT_EQ(built.Authenticate, KORVANE_HOME_DSM_AUTHENTICATE);
  EXPECT_EQ(built.Login, KORVANE_HOME_DSM_LOGIN);
  EXPECT_EQ(built.Groups, KORVANE_HOME_DSM_GROUP_FILE);
  DsmAuthPaths standIns = dsmAuthPaths(Settings{
      .TestHooks = {.DsmAuthenticate = "/t/auth", .DsmLogin = "/t/login", .DsmGroupFile = "/t/g"}});
  EXPECT_EQ(standIns.Authenticate, "/t/auth");
  EXPECT_EQ(standIns.Login, "/t/login");
  EXPECT_EQ(standIns.Groups, "/t/g");
  EXPECT_EQ(standIns.Limit, built.Limit);
}

}  // namespace
}  // namespace korvane
