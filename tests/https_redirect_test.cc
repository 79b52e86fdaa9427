// Redirects of calls made over https: followed to https, never to plain http, for the service's
// calls, the release manifest and the real executable's heartbeat alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "service/service_client.h"
#include "tests/fake_service.h"
#include "tests/support.h"
#include "web/release_check.h"

namespace korvane {
namespace {

using namespace testing_support;

// Each test scripts one fake service to redirect a first request either to its TLS front or to its
// plain port, then judges the client by its result and by the targets recorded. Both addresses
// lead to the same service, so a hop that was followed leaves "/end" in that record whichever
// scheme carried it. A refused hop therefore shows up as a missing "/end" as well as an error or
// an empty result.
const std::string kAgent = agentUnderTest();

class HttpsRedirects : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test meets a front that is not
    // ready.
    if (!tls.ready()) GTEST_SKIP() << tls.problem();
  }

  // The service answers `first` with a redirect to `to` + "/end", and "/end" with `end`.
  void redirect(const std::string& first, const std::string& to, ScriptedResponse end) {
    service.setHandler([first, to, end](const RecordedRequest& r) {
      if (r.target == first) {
        // 307 keeps the method and body, so a client that followed it would repeat a POST with its
        // payload.
        return ScriptedResponse{.status = 307, .headers = {"Location: " + to + "/end"}};
      }
      // Any target but `first` gets `end`, so the answer alone does not prove which path was
      // asked; targets() does.
      return end;
    });
  }

  // The targets the service was asked for, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> all;
    for (const RecordedRequest& r : service.requests()) all.push_back(r.target);
    return all;
  }

  NoProxy noProxy;
  FakeService service;
  // Needs the port of `service`, which must stay declared above it.
  TrustedTlsFront tls{service.port()};
  TrustStoreCache trust;
};

TEST_F(HttpsRedirects, TheServiceIsFollowedToHttpsAndNeverToHttp) {
  Settings settings{.ServiceUrl = tls.url()};
  ServiceLink link{.Settings = settings, .Trust = trust};
  // The 404 text can only come from the end of the redirect, so seeing it in the error proves the
  // hop was made.
  redirect("/start", tls.url(), answer(404, "absent"));
  Fallible<void> secure = request(link, "GET", "/start", "", std::nullopt);
  ASSERT_FALSE(secure);
  EXPECT_EQ(secure.error().Text, "HTTP 404: absent");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/start", "/end"}));

  redirect("/again", service.url(), answer(200, "{}"));
  Fallible<void> downgraded = request(link, "POST", "/again", "token", "{}");
  ASSERT_FALSE(downgraded) << "a redirect from https to http was followed";
  EXPECT_EQ(downgraded.error().Text, "Protocol \"http\" not supported or disabled in libcurl");
  // The record grows through the whole test: the first two entries are from the https case, and
  // "/again" has no "/end" after it.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/start", "/end", "/again"}));

  // From http, both stay allowed.
  settings.ServiceUrl = service.url();
  redirect("/plain", tls.url(), answer(200, "{}"));
  EXPECT_TRUE(request(link, "GET", "/plain", "", std::nullopt));
}

TEST_F(HttpsRedirects, TheReleaseManifestIsFollowedToHttpsAndNeverToHttp) {
  const std::string manifest =
      R"({"version":"0.6.0","package_version":"0.6.0-1","architecture":"rtd1296",)"
      R"("download_url":"https://)" KORVANE_HOME_WEB_HOST R"(/p.spk","sha256":")" +
      std::string(64, 'a') + R"("})";
  Settings settings{.ReleaseUrl = tls.url() + "/release.json"};
  ServiceLink link{.Settings = settings, .Trust = trust};
  redirect("/release.json", tls.url(), answer(200, manifest));
  ReleaseCache secure;
  EXPECT_EQ(secure.latestDSMRelease(link).LatestVersion, "0.6.0");

  redirect("/release.json", service.url(), answer(200, manifest));
  // A fresh cache, so the version found above cannot answer for this lookup.
  ReleaseCache downgraded;
  EXPECT_EQ(downgraded.latestDSMRelease(link), dsmReleaseStatus{});
  EXPECT_EQ(targets(), (std::vector<std::string>{"/release.json", "/end", "/release.json"}));
}

TEST_F(HttpsRedirects, TheAgentsHeartbeatIsNotSentInTheClear) {
  if (::access(kAgent.c_str(), X_OK) != 0) {
    GTEST_SKIP() << kAgent << " is missing: build it first (scripts/test does)";
  }
  ScratchDir scratch;
  const std::string heartbeats = "/api/korvane-home/v1/devices/home_abc/heartbeats";
  redirect(heartbeats, service.url(), answer(204, ""));
  // Started from this thread, the agent trusts the front's certificate too.
  Finished once = run(kAgent, {"-once"},
                      agentEnv({.Url = tls.url(),
                                .StateDir = scratch / "state",
                                .Volume = scratch.path,
                                .Paired = true}));
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.err, "Protocol \"http\" not supported or disabled in libcurl\n");
  std::vector<std::string> asked = targets();
  // Exactly one: 0 would mean the agent never reached the redirect, 2 that it retried.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), heartbeats), 1) << "heartbeat sent twice";
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/end"), 0) << "sent again over http";
}

}  // namespace
}  // namespace korvane
