// Reading index.cgi's request from the variables a web server sets.
#include "cgi/cgi_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

// Every variable the reader looks at, unset unless a test sets it.
class CgiRequestReader : public ::testing::Test {
 protected:
  // The one variable with a value here: without it readCgiRequest returns none before it looks at
  // the others.
  ScopedEnv gateway{"GATEWAY_INTERFACE", "CGI/1.1"};
  ScopedEnv query{"QUERY_STRING", std::nullopt};
  ScopedEnv method{"REQUEST_METHOD", std::nullopt};
  ScopedEnv type{"CONTENT_TYPE", std::nullopt};
  ScopedEnv length{"CONTENT_LENGTH", std::nullopt};
  ScopedEnv site{"HTTP_SEC_FETCH_SITE", std::nullopt};
  ScopedEnv origin{"HTTP_ORIGIN", std::nullopt};
  ScopedEnv host{"HTTP_HOST", std::nullopt};
  ScopedEnv https{"HTTPS", std::nullopt};
  ScopedEnv token{"HTTP_X_SYNO_TOKEN", std::nullopt};
};

TEST_F(CgiRequestReader, ReadsEachVariableOnce) {
  // These locals are destroyed before the fixture's members, in reverse order, so each override
  // ends inside the fixture's own setting of the same variable.
  ScopedEnv setQuery("QUERY_STRING", "route=enroll");
  ScopedEnv setMethod("REQUEST_METHOD", "PATCH");
  ScopedEnv setType("CONTENT_TYPE", "application/json");
  ScopedEnv setLength("CONTENT_LENGTH", "+12");  // as given: the bridge decides
  ScopedEnv setSite("HTTP_SEC_FETCH_SITE", "same-origin");
  ScopedEnv setOrigin("HTTP_ORIGIN", "");  // empty: as if unset
  ScopedEnv setHost("HTTP_HOST", "nas:5001");
  // Upper case on purpose: the comparison with "on" ignores letter case, so Https becomes true.
  ScopedEnv setHttps("HTTPS", "ON");
  ScopedEnv setToken("HTTP_X_SYNO_TOKEN", "abc");
  // The cookie has no field of its own in CgiRequest, so only Environment can show it.
  ScopedEnv setCookie("HTTP_COOKIE", "id=session");
  std::optional<CgiRequest> request = readCgiRequest();
  ASSERT_TRUE(request);
  // The whole environment comes along, for DSM's helpers: the cookie among it.
  std::vector<std::string> environment = std::exchange(request->Environment, {});
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "HTTP_COOKIE=id=session"), 1);
  // The value holds a "=" itself; the entry must keep everything after the first one.
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "QUERY_STRING=route=enroll"), 1);
  // Environment was emptied above because it also holds whatever the test process inherited.
  // Origin is left out here, so the comparison also proves that the empty HTTP_ORIGIN became none.
  EXPECT_EQ(request, (CgiRequest{.Query = "route=enroll",
                                 .Method = "PATCH",
                                 .ContentType = "application/json",
                                 .ContentLength = "+12",
                                 .FetchSite = "same-origin",
                                 .Host = "nas:5001",
                                 .Https = true,
                                 .SynoToken = "abc"}));
}

TEST_F(CgiRequestReader, UnsetAndEmptyAreNone) {
  std::optional<CgiRequest> plainest = readCgiRequest();
  ASSERT_TRUE(plainest);
  plainest->Environment.clear();
  // Ties the reader's fallbacks to the record's own defaults: "GET" stands in both places, and
  // changing one alone fails here.
  EXPECT_EQ(plainest, CgiRequest{});
  ScopedEnv emptyMethod("REQUEST_METHOD", "");
  ScopedEnv emptyQuery("QUERY_STRING", "");
  // HTTPS is present but not "on", so its mere presence must not set the flag.
  ScopedEnv plain("HTTPS", "off");
  std::optional<CgiRequest> request = readCgiRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Method, "GET");
  EXPECT_EQ(request->Query, "");
  EXPECT_FALSE(request->Https);
}

TEST_F(CgiRequestReader, NoGatewayInterfaceIsNoCgiRequest) {
  // Both forms of absence, unset and then empty, must give the same result.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv setGateway("GATEWAY_INTERFACE", value);
    // A usable query is set so that none can only come from the missing gateway variable.
    ScopedEnv setQuery("QUERY_STRING", "route=status");
    EXPECT_EQ(readCgiRequest(), std::nullopt) << (value ? "empty" : "unset");
  }
}

}  // namespace
}  // namespace korvane
