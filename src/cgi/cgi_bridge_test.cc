/*
 * Checks the bridge's two pure lookups, query string to loopback path and status code to reason
 * phrase, by direct calls that need no running agent.
 */
#include "cgi/cgi_bridge.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(CgiPathTest, ChoosesTheLoopbackPath) {
  struct Case {
    std::string_view query;
    std::string_view path;
  };
  // The first `route` wins even when its value is empty, so "route=&route=status" gives "/". A bad
  // escape or a ";" in a later pair still overrides a good route already found. Pairs are cut at
  // the raw "=" before decoding, so "x=route%3Dstatus" has the key "x".
  const Case cases[] = {
      {"", "/"},
      {"route=status", "/api/status"},
      {"route=enroll", "/api/enroll"},
      {"route=heartbeat", "/api/heartbeat"},
      {"route=status&route=enroll", "/api/status"},
      {"route=Status", "/"},
      {"ROUTE=status", "/"},
      {"route=st%61tus", "/api/status"},
      {"rout%65=enroll", "/api/enroll"},
      {"route=status;x=1", "/"},
      {"a=1;b=2&route=status", "/"},
      {"route=status&a=1;b=2", "/"},
      {"route=%zz", "/"},
      {"route=%4", "/"},
      {"route=status&x=%", "/"},
      {"route=stat+us", "/"},
      {"route=status+", "/"},
      {"&&route=enroll&&", "/api/enroll"},
      {"route", "/"},
      {"route=&route=status", "/"},
      {"x=route%3Dstatus", "/"},
      {"other=1&route=status", "/api/status"},
  };
  // The query is printed because all rows fail on this same line.
  for (const auto& c : cases) EXPECT_EQ(cgiPath(c.query), c.path) << "query \"" << c.query << "\"";
}

TEST(CgiPathTest, ReasonPhrasesComeFromTheRegistry) {
  EXPECT_EQ(reasonPhrase(202), "Accepted");
  EXPECT_EQ(reasonPhrase(405), "Method Not Allowed");
  EXPECT_EQ(reasonPhrase(409), "Conflict");
  EXPECT_EQ(reasonPhrase(502), "Bad Gateway");
  EXPECT_EQ(reasonPhrase(413), "Content Too Large");
  EXPECT_EQ(reasonPhrase(418), "");  // marked unused in the registry
  EXPECT_EQ(reasonPhrase(599), "");
}

}  // namespace
}  // namespace korvane
