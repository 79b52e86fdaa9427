// The stand-in service, run as the real executable and driven over HTTP on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using nlohmann::json;

// Tests start the korvane-devcloud binary as a child process on a loopback port and check two
// things: its HTTP replies and the lines it prints. runningCloud owns the child, reads the chosen
// port from its first output line, sends requests through one httpClient and stops the child when
// the test ends. Its create and pair steps bring an enrollment or a device to the state a test
// starts from, while events gives the whole output so far, so a test that wants only new lines
// takes a copy first. rawExchange goes round libcurl for broken requests, and the command-line
// test handles its processes itself.
const std::string kDevcloud = KORVANE_DEVCLOUD_PATH;
const std::string kEnrollments = "/api/korvane-home/v1/enrollments";

// One libcurl handle, so that calls in a row may reuse a kept-alive connection; a call that
// fails fails the test.
struct httpClient {
  // `body` given: a request body with Content-Type application/json. `bearer` not empty: an
  // Authorization header.
  HttpReply call(int port, const std::string& method, const std::string& target,
                 const std::string& bearer = "",
                 const std::optional<std::string>& body = std::nullopt) {
    std::vector<std::string> headers;
    if (!bearer.empty()) headers.push_back("Authorization: Bearer " + bearer);
    HttpReply r =
        client.call(method, "http://127.0.0.1:" + std::to_string(port) + target, body, headers);
    // ADD_FAILURE marks the test failed but does not leave it: the caller still gets the reply,
    // with status 0, and goes on to its own checks.
    if (r.status == 0) ADD_FAILURE() << method << " " << target << ": the call failed";
    return r;
  }

  HttpClient client;
};

// Sends `bytes` on a fresh connection and returns all that comes back until the server closes.
std::string rawExchange(int port, const std::string& bytes) {
  int fd = connectLoopback(static_cast<uint16_t>(port));
  std::string answer;
  // A failed connection or a partial send skips the reading and leaves the answer empty, which no
  // caller's starts_with check accepts.
  if (fd >= 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    // Bounds each recv, so a server that never closes the connection ends the loop after ten
    // silent seconds instead of hanging the test.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char chunk[4096];
    // The loop ends on 0 (closed by the server) as well as on -1 (error or time-out); whatever
    // arrived before that is kept.
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, n);
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

// Seconds since the epoch of an RFC 3339 UTC stamp ("2025-06-01T08:30:00Z"); none when malformed.
std::optional<std::time_t> parseUtc(const std::string& stamp) {
  // The pattern must match the whole stamp, so text after the "Z", a numeric offset or fractions
  // of a second are refused before get_time reads the fields.
  if (!std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) return {};
  std::tm fields{};
  std::istringstream(stamp) >> std::get_time(&fields, "%Y-%m-%dT%H:%M:%SZ");
  // timegm takes the fields as UTC, where mktime would apply the machine's time zone:
  // "1970-01-01T00:01:40Z" gives 100 everywhere.
  return ::timegm(&fields);
}

// A running korvane-devcloud, stopped with SIGTERM at the end of the test.
struct runningCloud {
  explicit runningCloud(std::vector<std::string> flags) {
    // Port 0 makes the system pick a free port, so several clouds can run side by side in one
    // test. The pair goes in front of the test's own flags.
    flags.insert(flags.begin(), {"--port", "0"});
    child = start(kDevcloud, flags, {});
    std::smatch m;
    // The matches in m point into this string, so it lives outside the lambda and must not change
    // between the successful search and the reading of m[1].
    std::string out;
    bool started = eventually([&] {
      out = slurp(child.outPath);
      return std::regex_search(out, m, std::regex("^listening on 127\\.0\\.0\\.1:(\\d+)\n"));
    });
    if (started) port = std::stoi(m[1]);
    // A constructor cannot use the fatal ASSERT macros, so a failed start is recorded here and the
    // test goes on with port 0.
    EXPECT_TRUE(started) << "stdout: " << out << "\nstderr: " << errSoFar(child);
  }
  ~runningCloud() {
    ::kill(child.pid, SIGTERM);
    // Every test that uses this object therefore also checks that SIGTERM ends the service with
    // status 0.
    Finished done = wait(child);
    EXPECT_EQ(done.status, 0) << done.err;
  }

  // Standard output after the "listening on" line.
  std::string events() {
    std::string out = slurp(child.outPath);
    // Before the first newline is there, find returns npos and npos + 1 wraps to 0, so the whole
    // output is returned rather than substr throwing.
    return out.substr(out.find('\n') + 1);
  }

  HttpReply call(const std::string& method, const std::string& target,
                 const std::string& bearer = "",
                 const std::optional<std::string>& body = std::nullopt) {
    return client.call(port, method, target, bearer, body);
  }

  // Creates an enrollment for `name` and returns its enrollment object.
  json create(const std::string& name) {
    HttpReply r = call("POST", kEnrollments, "",
                       json{{"agent_name", name}, {"architecture", "arm64"}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    // An object without "enrollment" yields an empty object, so callers that read its fields with
    // value() get their defaults.
    return json::parse(r.body, nullptr, false).value("enrollment", json::object());
  }

  // Pairs a device through create, approval by code and one poll; returns its credentials.
  json pair(const std::string& name) {
    json e = create(name);
    // Approval needs the manual code alone; the poll that follows must present the claim token as
    // its bearer.
    EXPECT_EQ(call("POST", "/dev/approve?code=" + e.value("manual_code", "")).status, 200);
    HttpReply poll =
        call("GET", kEnrollments + "/" + e.value("id", ""), e.value("claim_token", ""));
    return json::parse(poll.body, nullptr, false).value("credentials", json::object());
  }

  Child child;
  // Stays 0 until the constructor has read the "listening on" line.
  int port = 0;
  // Lives as long as the cloud, which lets the manifest test check that a second request opens no
  // new connection.
  httpClient client;
};

TEST(Devcloud, PairingGoesFromPendingToApprovedByCodeAndIsAcknowledged) {
  // With -1 no delay approves the enrollment, so it is still pending when the refusals below have
  // run.
  runningCloud cloud({"--approve-after", "-1"});
  std::time_t before = std::time(nullptr);
  HttpReply created = cloud.call("POST", kEnrollments, "",
                                 R"({"agent_name":"NAS du salon","architecture":"arm64"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.contentType, "application/json");
  json e = json::parse(created.body)["enrollment"];
  const std::string id = e["id"], claim = e["claim_token"], code = e["manual_code"];
  EXPECT_TRUE(std::regex_match(id, std::regex("enr_[0-9a-f]{16}"))) << id;
  EXPECT_TRUE(std::regex_match(claim, std::regex("[0-9a-f]{32}"))) << claim;
  // The alphabet leaves out I, O, 0 and 1: 24 letters and 8 digits remain.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}"))) << code;
  auto expires = parseUtc(e["expires_at"]);
  ASSERT_TRUE(expires) << e["expires_at"];
  // The clock is read before and after the creation, so the stamp must fall between the two, with
  // one second of slack below. Read as 1000 and then 1001, the times allow an expiry from 1599 to
  // 1601.
  EXPECT_GE(*expires, before + 600 - 1);
  EXPECT_LE(*expires, std::time(nullptr) + 600);

  const std::string status = kEnrollments + "/" + id;
  // The first three show that a missing token, the right token with one character added, and a
  // wrong one of the right length are all refused. The last sends a valid claim token to an
  // unknown id, which is 404 and not 401.
  struct Refusal {
    std::string target, bearer;
    long code;
  } refusals[] = {
      {status, "", 401},
      {status, claim + "0", 401},
      {status, std::string(32, '0'), 401},
      {kEnrollments + "/enr_0000000000000000", claim, 404},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(cloud.call("GET", r.target, r.bearer).status, r.code) << r.target << " " << r.bearer;
  }

  HttpReply pending = cloud.call("GET", status, claim);
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, R"({"status":"pending"})");

  // This code fits the pattern above, so it is turned down as unknown, not as malformed.
  EXPECT_EQ(cloud.call("POST", "/dev/approve?code=ZZZZ-ZZZZ").status, 404);
  HttpReply approved = cloud.call("POST", "/dev/approve?code=" + code);
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body, R"({"approved":")" + id + R"("})");

  json first = json::parse(cloud.call("GET", status, claim).body);
  EXPECT_EQ(first["status"], "approved");
  const std::string publicId = first["credentials"]["public_id"],
                    token = first["credentials"]["token"];
  EXPECT_TRUE(std::regex_match(publicId, std::regex("home_[0-9a-f]{16}"))) << publicId;
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  // The whole reply is compared: a poll that issued a new token or changed the status would show
  // here.
  EXPECT_EQ(json::parse(cloud.call("GET", status, claim).body), first) << "same pair on every poll";

  EXPECT_EQ(cloud.call("POST", status + "/acknowledge", "wrong", "{}").status, 401);
  HttpReply ack = cloud.call("POST", status + "/acknowledge", claim, "{}");
  EXPECT_EQ(ack.status, 204);
  EXPECT_EQ(ack.body, "");

  // Comparing the full output also proves that refused calls, the unknown code and repeated polls
  // print nothing, and that approval is reported once.
  EXPECT_EQ(cloud.events(), "enrollment " + id + " for \"NAS du salon\": code " + code +
                                "\nenrollment " + id + " approved\nenrollment " + id +
                                " acknowledged\n");
}

TEST(Devcloud, EnrollmentsApproveThemselvesAfterTheDelayAndExpireOtherwise) {
  runningCloud automatic({"--approve-after", "1"});
  // Approval is switched off here so that only the one-second expiry can end the pending state.
  runningCloud manual({"--approve-after", "-1", "--expire-after", "1"});
  json a = automatic.create("a"), m = manual.create("m");
  const std::string aStatus = kEnrollments + "/" + a.value("id", "");
  const std::string mStatus = kEnrollments + "/" + m.value("id", "");
  // Both first polls have to arrive within a second of the creation, before the delay or the
  // expiry takes effect.
  EXPECT_EQ(automatic.call("GET", aStatus, a["claim_token"]).body, R"({"status":"pending"})");
  EXPECT_EQ(manual.call("GET", mStatus, m["claim_token"]).body, R"({"status":"pending"})");

  // A tenth of a second beyond the one-second settings of both clouds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  HttpReply approved = automatic.call("GET", aStatus, a["claim_token"]);
  EXPECT_EQ(json::parse(approved.body, nullptr, false).value("status", ""), "approved")
      << approved.body;
  EXPECT_EQ(automatic.events(), "enrollment " + a.value("id", "") + " for \"a\": code " +
                                    a.value("manual_code", "") + "\nenrollment " +
                                    a.value("id", "") + " approved\n");

  HttpReply expired = manual.call("GET", mStatus, m["claim_token"]);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body, R"({"status":"expired"})");
  // Approves by id where the other tests use the code; the enrollment is still known, hence 410
  // and not 404.
  EXPECT_EQ(manual.call("POST", "/dev/approve?id=" + m.value("id", "")).status, 410)
      << "an expired enrollment cannot be approved any more";
}

TEST(Devcloud, HeartbeatsAreTakenOnlyWithTheDevicesOwnToken) {
  runningCloud cloud({"--approve-after", "-1"});
  // The second device exists to supply a token that is valid, but for another device.
  json first = cloud.pair("one"), second = cloud.pair("two");
  const std::string publicId = first.value("public_id", ""), token = first.value("token", "");
  ASSERT_FALSE(publicId.empty());
  const std::string path = "/api/korvane-home/v1/devices/" + publicId + "/heartbeats";
  // Pairing has already printed its lines; they are kept as a prefix, so the comparisons below add
  // only what a heartbeat prints.
  std::string events = cloud.events();

  const std::string record = R"({"request_id":"x","sequence":42,"uptime_seconds":12345,)"
                             R"("volumes":[{"name":"data","used_percent":67},)"
                             R"({"name":"backup","used_percent":3}],"temperature_celsius":45.7,)"
                             R"("backup":null,"system":{"load_1m":0.28,"memory_used_percent":75},)"
                             R"("connectivity":{"api_latency_ms":null}})";
  HttpReply accepted = cloud.call("POST", path, token, record);
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, "");
  // The printed id is cut to nine characters, "home_" and four hex digits: home_0123456789abcdef
  // becomes home_0123…. The null latency prints as "-", while the request id and the null backup
  // leave no trace in the line.
  EXPECT_EQ(cloud.events(), events + "heartbeat " + publicId.substr(0, 9) +
                                "… #42 uptime=12345s volumes=data:67%,backup:3% temp=45.7°C "
                                "load=0.28 mem=75% latency=-\n");
  events = cloud.events();

  // The 401 and 404 cases carry a good record, so only the token or the id can be the cause. The
  // 400 cases carry the right token: an array instead of an object, a second JSON value after the
  // first, and an empty body.
  struct Refusal {
    std::string path, bearer, body;
    long code;
  } refusals[] = {
      {path, "", record, 401},
      {path, second.value("token", ""), record, 401},
      {"/api/korvane-home/v1/devices/home_0000000000000000/heartbeats", token, record, 404},
      {path, token, "[1,2]", 400},
      {path, token, R"({"sequence":1} {})", 400},
      {path, token, "", 400},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(cloud.call("POST", r.path, r.bearer, r.body).status, r.code)
        << r.path << " " << r.bearer << " " << r.body;
  }
  EXPECT_EQ(cloud.events(), events) << "refused heartbeats print nothing";
}

TEST(Devcloud, RevokedTokensGetTheirHeartbeatsRefused) {
  runningCloud cloud({"--approve-after", "-1"});
  json first = cloud.pair("one"), second = cloud.pair("two");
  const std::string one = first.value("public_id", ""), two = second.value("public_id", "");
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  // Returns only the status. The record holds nothing but a sequence number, so each accepted beat
  // prints "-" for every other reading.
  auto beat = [&](const json& device) {
    return cloud
        .call("POST",
              "/api/korvane-home/v1/devices/" + device.value("public_id", "") + "/heartbeats",
              device.value("token", ""), R"({"sequence":1})")
        .status;
  };
  std::string events = cloud.events();

  EXPECT_EQ(cloud.call("POST", "/dev/revoke?id=home_0000000000000000").status, 404);
  // A GET on this route must not revoke anything: the beat on the next line is still accepted.
  EXPECT_EQ(cloud.call("GET", "/dev/revoke?id=" + one).status, 404);
  EXPECT_EQ(beat(first), 202);

  HttpReply revoked = cloud.call("POST", "/dev/revoke?id=" + one);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"revoked":[")" + one + R"("]})");
  HttpReply refused = cloud.call("POST", "/api/korvane-home/v1/devices/" + one + "/heartbeats",
                                 first["token"], "{}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(beat(second), 202) << "the other device keeps its token";

  // Without an id, every device; one already revoked is named again but not reported again.
  HttpReply all = cloud.call("POST", "/dev/revoke");
  EXPECT_EQ(all.status, 200);
  json ids = json::parse(all.body)["revoked"];
  // Compared as sets, because the order in which the devices are named does not matter.
  EXPECT_EQ(ids.get<std::set<std::string>>(), (std::set<std::string>{one, two}));
  EXPECT_EQ(beat(first), 401);
  EXPECT_EQ(beat(second), 401);

  std::string beatTwo =
      "heartbeat " + two.substr(0, 9) + "… #1 uptime=- volumes=- temp=- load=- mem=- latency=-\n";
  // One accepted beat and one revocation for each device, in that order; the refused beats and the
  // two 404 calls add nothing.
  EXPECT_EQ(cloud.events(), events + "heartbeat " + one.substr(0, 9) +
                                "… #1 uptime=- volumes=- temp=- load=- mem=- latency=-\n"
                                "device " +
                                one + " revoked\n" + beatTwo + "device " + two + " revoked\n");
}

TEST(Devcloud, ServesHealthAndAManifestBuiltFromItsFlags) {
  // The first case expects the values built into the tests when no flag is given; the second
  // passes one flag as two arguments and the other with "=", so both spellings are covered.
  struct Case {
    std::vector<std::string> flags;
    std::string version, host;
  } cases[] = {
      {{}, kOurs, KORVANE_HOME_WEB_HOST},
      {{"--release-version", "0.7.12", "--web-host=dl.example.test"}, "0.7.12", "dl.example.test"},
  };
  // Flags are given at start, so each case needs a cloud of its own, stopped at the end of the
  // iteration.
  for (const Case& c : cases) {
    runningCloud cloud(c.flags);
    HttpReply health = cloud.call("GET", "/health.php");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");

    HttpReply manifest = cloud.call("GET", "/korvane-home-dsm-release.json");
    // Holds because the health request just before went through the same client; as the first call
    // it would have to open a connection.
    EXPECT_EQ(manifest.newConnections, 0) << "the connection is kept alive";
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.contentType, "application/json");
    json m = json::parse(manifest.body);
    EXPECT_EQ(m["version"], c.version) << manifest.body;
    EXPECT_EQ(m["package_version"], c.version + "-1") << manifest.body;
    EXPECT_EQ(m["architecture"], "rtd1296") << manifest.body;
    // The file name carries the package version, not the bare one: 0.7.12 gives
    // KorvaneHome-rtd1296-0.7.12-1.spk.
    EXPECT_EQ(m["download_url"],
              "https://" + c.host + "/downloads/KorvaneHome-rtd1296-" + c.version + "-1.spk");
    EXPECT_TRUE(std::regex_match(m.value("sha256", ""), std::regex("[0-9a-f]{64}"))) << m;
    EXPECT_EQ(cloud.events(), "") << "serving files prints nothing";
  }
}

TEST(Devcloud, MalformedRequestsAreRefusedAndServiceGoesOn) {
  runningCloud cloud({});
  EXPECT_TRUE(rawExchange(cloud.port, "GARBAGE\r\n\r\n").starts_with("HTTP/1.1 400 "));
  // Only the header is sent, so the 413 has to come from the declared length, without waiting for
  // a body.
  EXPECT_TRUE(rawExchange(cloud.port, "POST /x HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n")
                  .starts_with("HTTP/1.1 413 "));

  // Enrollment bodies that are no JSON, no object, or have a name of the wrong type or none get
  // 400. A known path with the wrong method gets the same 404 as an unknown path.
  struct Case {
    std::string method, target, body;
    long code;
  } cases[] = {
      {"POST", kEnrollments, "not json", 400},
      {"POST", kEnrollments, "[]", 400},
      {"POST", kEnrollments, R"({"agent_name":7,"architecture":"arm64"})", 400},
      {"POST", kEnrollments, R"({"architecture":"arm64"})", 400},
      {"GET", kEnrollments, "", 404},
      {"GET", "/dev/approve?code=ABCD-2345", "", 404},
      {"DELETE", "/health.php", "", 404},
      {"GET", "/nothing/here", "", 404},
  };
  for (const Case& c : cases) {
    // An empty string here means no body at all, unlike in the heartbeat refusals, where an empty
    // body is really sent.
    HttpReply r = cloud.call(c.method, c.target, "",
                             c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(r.status, c.code) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.contentType, "application/json") << c.method << " " << c.target;
  }
  // The same process has taken every bad request above, so this shows that it still serves.
  EXPECT_EQ(cloud.call("GET", "/health.php").status, 200);
  EXPECT_EQ(cloud.events(), "");
}

TEST(Devcloud, CommandLineAndStopSignals) {
  Finished help = run(kDevcloud, {"--help"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: korvane-devcloud")) << help.out;
  EXPECT_EQ(help.err, "");

  // Covers an unknown flag, a missing value, a port one above the highest (65535), a word for a
  // number, a zero expiry and an empty value after "=". Each must put its message before the usage
  // text on standard error and exit with 2.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } errors[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--port"}, "flag needs a value: --port"},
      {{"--port", "65536"}, "invalid value \"65536\" for --port"},
      {{"--approve-after", "soon"}, "invalid value \"soon\" for --approve-after"},
      {{"--expire-after", "0"}, "invalid value \"0\" for --expire-after"},
      {{"--release-version="}, "invalid value \"\" for --release-version"},
  };
  for (const Case& c : errors) {
    Finished done = run(kDevcloud, c.args, {});
    EXPECT_EQ(done.status, 2) << c.args[0];
    EXPECT_TRUE(done.err.starts_with(c.message + "\nUsage: ")) << done.err;
    EXPECT_EQ(done.out, "") << c.args[0];
  }

  // Uses start and wait directly, since runningCloud would send SIGTERM whatever the signal under
  // test.
  for (int sig : {SIGINT, SIGTERM}) {
    Child child = start(kDevcloud, {"--port", "0"}, {});
    // The signal must wait for the complete first line: sent earlier, it could end the child
    // before it printed the text matched below.
    EXPECT_TRUE(eventually([&] { return slurp(child.outPath).ends_with("\n"); }));
    ::kill(child.pid, sig);
    Finished done = wait(child);
    EXPECT_EQ(done.status, 0) << strsignal(sig);
    // The match covers the whole output, so stopping must not print anything more.
    EXPECT_TRUE(std::regex_match(done.out, std::regex("listening on 127\\.0\\.0\\.1:\\d+\n")))
        << done.out;
    EXPECT_EQ(done.err, "");
  }
}

}  // namespace
}  // namespace korvane
