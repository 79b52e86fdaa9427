// The release check: version order, the acceptance rules of a manifest, the status's JSON, and
// whole checks against a scripted manifest server on 127.0.0.1, cache and concurrency included.
#include "web/release_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pins down which releases the update check accepts and what it reports. The rule tests take a
// fresh acceptable manifest per case and alter one part of it, so a refusal points at that part.
// The whole checks go through the ReleaseCheck fixture: a scripted answer is installed,
// latestDSMRelease fetches it over HTTP, and the returned status is compared as JSON text with
// either the accepted status or the bare one. The digest and download address are shared between
// the manifests sent and the statuses expected. Checks that must not see each other's result need
// a new ReleaseCache, because results are cached.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Takes its host from the build setting, so the sample manifest passes the default host rule
// whatever host the build uses.
const std::string kDownload =
    "https://" KORVANE_HOME_WEB_HOST "/packages/korvane-home-0.6.0-rtd1296.spk";

// Comparing the serialized text covers the whole status in one expectation and makes a mismatch
// readable in the test output.
std::string toJson(const dsmReleaseStatus& status) {
  JsonWriter writer;
  writeJson(writer, status);
  return writer.Out;
}

// Gives a refused comparison a text that no order can have, so an invalid version can't be
// mistaken for 0, meaning equal.
std::string describe(std::optional<int> order) {
  return order ? std::to_string(*order) : "(invalid)";
}

// The parts compare as numbers, not as text: "0.5.2" is below "0.5.10" because 2 < 10, although
// "10" sorts before "2" as text. Leading zeros and a single sign don't change the value. The last
// case needs exact 64-bit arithmetic: as doubles, the two major numbers would round to the same
// value, and 0 against 9 in the minor part would then give -1 instead of 1.
TEST(CompareVersions, OrdersByValue) {
  struct Case {
    std::string a, b;
    int order;
  } cases[] = {
      {"0.5.1", "0.5.1", 0},   {"0.5.1", "0.6.0", -1},
      {"0.6.0", "0.5.1", 1},   {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1}, {"0.5.2", "0.5.10", -1},
      {"1.0.0", "0.99.99", 1},  // the major number decides first
      {"0.5.1", "0.5.0", 1},   {"01.2.3", "1.2.3", 0},
      {"0.06.0", "0.6.0", 0},  {"+0.6.0", "0.6.0", 0},
      {"-0.5.1", "0.5.1", 0},  // minus zero is zero
      {"0.-0.+1", "0.0.1", 0}, {"9223372036854775807.0.0", "9223372036854775806.9.9", 1},
  };
  for (const Case& c : cases) {
    // The texts must match exactly, so the order has to be -1, 0 or 1 and not just any number with
    // the right sign.
    EXPECT_EQ(describe(compareVersions(c.a, c.b)), std::to_string(c.order)) << c.a << " vs " << c.b;
  }
}

// A version is exactly three decimal numbers with at most one sign each, and nothing before,
// between or after them. The long numbers test the range: 9223372036854775808 is one more than a
// signed 64-bit integer holds and must be refused, not wrapped or clamped. -9223372036854775808
// does fit, but is refused as negative.
TEST(CompareVersions, RefusesAnythingButThreeNonNegativeNumbers) {
  const std::string invalid[] = {
      "-1.0.0",
      "0.-1.0",
      "0.6",
      "0.6.0.1",
      "a0.6.0",
      " 0.6.0",
      "0.6.0 ",
      "0.6.0\n",
      "",
      "..",
      "0..6",
      "0.6.",
      ".6.0",
      "+.6.0",
      "-.6.0",
      "++0.6.0",
      "+-0.6.0",
      "0.6.x",
      "0x1.0.0",
      "1e2.0.0",
      "0,6,0",
      "0.6.0-1",
      "v0.6.0",
      "0.6.\xD9\xA3",  // an Arabic-Indic three
      "9223372036854775808.0.0",
      "0.0.99999999999999999999",
      "-9223372036854775808.0.0",
  };
  for (const std::string& version : invalid) {
    // The bad text is tried on each side against a valid version, so checking just one of the two
    // arguments isn't enough to pass.
    EXPECT_EQ(describe(compareVersions(version, "0.5.1")), "(invalid)") << version;
    EXPECT_EQ(describe(compareVersions("0.5.1", version)), "(invalid)") << version;
  }
}

// A manifest that passes every rule; each table below changes one field of it.
dsmReleaseManifest goodManifest() {
  // The version is newer than the running one, and the package version must stay that same text
  // plus "-1": a test that changes one has to change the other, or the manifest is refused for the
  // mismatch.
  return {.Version = "0.6.0",
          .PackageVersion = "0.6.0-1",
          .Architecture = "rtd1296",
          .DownloadURL = kDownload,
          .SHA256 = kDigest};
}

// Two rules meet here. The version must parse and be equal to or above the running one: "0.4.99"
// fails because its minor number decides before the 99 is looked at. The package version must be
// the version's own text followed by "-1", compared as text: "0.06.0" equals "0.6.0" in value, yet
// "0.6.0-1" doesn't go with it. "0.6.0-10" shows that a matching beginning isn't enough.
TEST(ValidateDSMRelease, VersionIsOursOrNewerAndPackageVersionAddsTheRevision) {
  struct Case {
    std::string version, packageVersion;
    bool accepted;
  } cases[] = {
      {kOurs, kOurs + "-1", true},   {"0.6.0", "0.6.0-1", true},      {"10.0.0", "10.0.0-1", true},
      {"0.06.0", "0.06.0-1", true},  // the package version follows the text as written
      {"0.06.0", "0.6.0-1", false},  {"+0.6.0", "+0.6.0-1", true},    {"+0.6.0", "0.6.0-1", false},
      {"-0.6.0", "-0.6.0-1", true},  {"0.6.0", "0.6.0-2", false},     {"0.6.0", "0.6.0", false},
      {"0.6.0", "0.6.0-1 ", false},  {"0.6.0", "0.6.0-1\n", false},   {"0.6.0", "0.6.0-10", false},
      {"0.6.0", "", false},          {"0.5.0", "0.5.0-1", false},     {"0.4.99", "0.4.99-1", false},
      {"0.6", "0.6-1", false},       {"0.6.0.1", "0.6.0.1-1", false}, {"a0.6.0", "a0.6.0-1", false},
      {"-1.0.0", "-1.0.0-1", false}, {" 0.6.0", " 0.6.0-1", false},   {"", "-1", false},
  };
  for (const Case& c : cases) {
    dsmReleaseManifest m = goodManifest();
    // Both fields are set from the case, because the rule under test is how they relate to each
    // other.
    m.Version = c.version;
    m.PackageVersion = c.packageVersion;
    EXPECT_EQ(validateDSMRelease(m), c.accepted) << c.version << " / " << c.packageVersion;
  }
}

// The comparison is byte for byte: no case folding, no trimming, and an empty value doesn't stand
// for any architecture.
TEST(ValidateDSMRelease, ArchitectureIsExactlyTheNASOne) {
  struct Case {
    std::string architecture;
    bool accepted;
  } cases[] = {
      {"rtd1296", true},   {"RTD1296", false}, {"Rtd1296", false}, {"rtd1296 ", false},
      {" rtd1296", false}, {"", false},        {"rtd1619", false}, {"arm64", false},
  };
  for (const Case& c : cases) {
    dsmReleaseManifest m = goodManifest();
    m.Architecture = c.architecture;
    EXPECT_EQ(validateDSMRelease(m), c.accepted) << c.architecture;
  }
}

// The scheme may be in any case, but the host must match exactly, lower case included, and a port
// is refused even when it is 443, the HTTPS default. The case with a zero byte passes its length,
// 38: 33 characters up to "p", the zero byte and ".spk". Without the length the string would end
// before the zero byte, leaving an acceptable address and testing nothing.
TEST(ValidateDSMRelease, DownloadIsHttpsOnExactlyTheWebHostThenAPathOfUriCharacters) {
  // Passed to the validator explicitly, so the addresses in the table hold whatever web host the
  // build is set to.
  const std::string host = "www.lumavertine.example";
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"https://www.lumavertine.example/korvane-home-0.6.0.spk", true},
      {"HTTPS://www.lumavertine.example/korvane-home-0.6.0.spk", true},
      {"hTtPs://www.lumavertine.example/korvane-home-0.6.0.spk", true},
      {"https://www.lumavertine.example/", true},
      {"https://www.lumavertine.example/p?file=0.6.0&a=rtd1296#top", true},
      {"https://www.lumavertine.example/a%20b%2Fc.spk", true},
      {"https://www.lumavertine.example/-._~!$&'()*+,;=:@/?/?#/?:@", true},

      // Nothing but "/" after the host.
      {"https://www.lumavertine.example", false},
      {"https://www.lumavertine.example?file=0.6.0", false},
      {"https://www.lumavertine.example#top", false},
      // No user information, whatever a parser makes of it.
      {"https://u@www.lumavertine.example/x.spk", false},
      {"https://u:p@www.lumavertine.example/x.spk", false},
      {"https://www.lumavertine.example@evil.example/x.spk", false},
      {"https://evil.example\\@www.lumavertine.example/p.spk", false},
      {"https://evil.example\\www.lumavertine.example/p.spk", false},
      // Only RFC 3986's characters in the path, the query and the fragment.
      {"https://www.lumavertine.example/p\\..\\evil.spk", false},
      {"https://www.lumavertine.example/p p.spk", false},
      {"https://www.lumavertine.example/p\tp.spk", false},
      {"https://www.lumavertine.example/x.spk\n", false},
      {std::string("https://www.lumavertine.example/p\0.spk", 38), false},
      {"https://www.lumavertine.example/p\x7f.spk", false},
      {"https://www.lumavertine.example/pé.spk", false},
      {"https://www.lumavertine.example/p\"x.spk", false},
      {"https://www.lumavertine.example/<p>.spk", false},
      {"https://www.lumavertine.example/p{x}.spk", false},
      {"https://www.lumavertine.example/[p].spk", false},
      {"https://www.lumavertine.example/p|x^`.spk", false},
      {"https://www.lumavertine.example/p#a#b", false},
      {"https://www.lumavertine.example/p%2", false},
      {"https://www.lumavertine.example/p%zz.spk", false},

      {"http://www.lumavertine.example/x.spk", false},
      {"ftp://www.lumavertine.example/x.spk", false},
      {"https://www.lumavertine.example:443/x.spk", false},
      {"https://www.lumavertine.example:8443/x.spk", false},
      {"https://www.lumavertine.example:/x.spk", false},
      {"https://WWW.lumavertine.example/x.spk", false},
      {"https://www.Lumavertine.example/x.spk", false},
      {"https://x.www.lumavertine.example/x.spk", false},
      {"https://lumavertine.example/x.spk", false},
      {"https://www.lumavertine.example./x.spk", false},
      {"https://www.lumavertine.example.evil.example/x.spk", false},
      {"https://evil.example/www.lumavertine.example/x.spk", false},
      {"https://www%2elumavertine.example/x.spk", false},
      {"https:/www.lumavertine.example/x.spk", false},
      {"https:///www.lumavertine.example/x.spk", false},
      {"https:www.lumavertine.example/x.spk", false},
      {"//www.lumavertine.example/x.spk", false},
      {"www.lumavertine.example/x.spk", false},
      {" https://www.lumavertine.example/x.spk", false},
      {"http://", false},
      {"https://", false},
      {"", false},
  };
  for (const Case& c : cases) {
    dsmReleaseManifest m = goodManifest();
    m.DownloadURL = c.url;
    EXPECT_EQ(validateDSMRelease(m, host), c.accepted) << c.url;
  }
}

// Each address is accepted with its own host and refused with the other one, which shows that a
// host given as argument replaces the build setting instead of being added to it. The test needs a
// build setting other than downloads.example.org.
TEST(ValidateDSMRelease, WebHostIsTheBuildSettingByDefault) {
  dsmReleaseManifest m = goodManifest();
  EXPECT_TRUE(validateDSMRelease(m));
  EXPECT_FALSE(validateDSMRelease(m, "downloads.example.org"));
  m.DownloadURL = "https://downloads.example.org/x.spk";
  EXPECT_FALSE(validateDSMRelease(m));
  EXPECT_TRUE(validateDSMRelease(m, "downloads.example.org"));
}

// Only the form of the digest is judged here: length and alphabet. Replacing the last digit by "g"
// or a space keeps the length at 64, so those cases can fail only on the character, while an added
// "0" can fail only on the length.
TEST(ValidateDSMRelease, DigestIsSixtyFourLowerCaseHexDigits) {
  std::string upper = kDigest;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold. Digits pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string digest;
    bool accepted;
  } cases[] = {
      {kDigest, true},
      {std::string(64, '0'), true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {upper, false},
      {kDigest.substr(0, 63), false},
      {kDigest + "0", false},
      {kDigest + "\n", false},
      {"\n" + kDigest, false},
      {kDigest.substr(0, 63) + "g", false},
      {kDigest.substr(0, 63) + " ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    dsmReleaseManifest m = goodManifest();
    m.SHA256 = c.digest;
    EXPECT_EQ(validateDSMRelease(m), c.accepted) << c.digest;
  }
}

TEST(ReleaseStatusJson, LeavesOutEmptyTextsOnly) {
  // A status with no member set still writes the running version and the flag: false is a value to
  // report, not an empty text to leave out.
  EXPECT_EQ(toJson({}), R"({"current_version":")" + kOurs + R"(","update_available":false})");
  EXPECT_EQ(toJson({.LatestVersion = "0.6.0",
                    .PackageVersion = "0.6.0-1",
                    .UpdateAvailable = true,
                    .DownloadURL = "https://www.lumavertine.example/p?v=0.6.0&a=rtd1296",
                    .SHA256 = kDigest}),
            R"({"current_version":")" + kOurs +
                R"(","latest_version":"0.6.0","package_version":"0.6.0-1",)"
                R"("update_available":true,"download_url":)"
                R"("https://www.lumavertine.example/p?v=0.6.0\u0026a=rtd1296","sha256":")" +
                kDigest + R"("})");
}

// --- Whole checks against a manifest server on 127.0.0.1 ---

const std::string kManifestPath = "/korvane-home-dsm-release.json";

// The manifest text for `version`, with every other field acceptable.
std::string manifestJson(const std::string& version) {
  // The version goes in without JSON escaping, so pass only text that needs none. The package
  // version is derived from it, which leaves the version itself as the only possible reason for a
  // refusal.
  return R"({"version":")" + version + R"(","package_version":")" + version +
         R"(-1","architecture":"rtd1296","download_url":")" + kDownload + R"(","sha256":")" +
         kDigest + R"("})";
}

// `text` with its first `from` replaced by `to`.
std::string with(std::string text, const std::string& from, const std::string& to) {
  // A missing `from` is reported as a failure, since the case would otherwise run on the unchanged
  // manifest. EXPECT is used because gtest's ASSERT macros can't be used in a function that
  // returns a value.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The manifest for 0.6.0, padded with an unknown member so that its text is exactly `size` bytes.
std::string manifestOfSize(size_t size) {
  std::string plain = manifestJson("0.6.0");
  std::string opening = R"(,"notes":")";
  plain.pop_back();  // the closing brace
  // The trailing 2 is the closing quote and brace, and the opening takes 10 bytes, so the filler
  // is size - plain - 12 bytes long. `size` must be at least plain + 12: below that the unsigned
  // subtraction wraps around and the string constructor throws.
  return plain + opening + std::string(size - plain.size() - opening.size() - 2, 'n') + "\"}";
}

// The status of an accepted manifest for `version`.
dsmReleaseStatus acceptedStatus(const std::string& version, bool newer) {
  // The caller states whether the version is newer, so the expectation doesn't depend on the
  // comparison being tested.
  return {.LatestVersion = version,
          .PackageVersion = version + "-1",
          .UpdateAvailable = newer,
          .DownloadURL = kDownload,
          .SHA256 = kDigest};
}

// What a refused manifest and a failed fetch both have to give. Nothing of the refused manifest
// may show through, not even its version.
const std::string kBare = toJson({});

// gtest builds a new fixture for each test, so the request log starts empty and changed settings
// don't leak into the next test. The order of the members matters: settings needs the service's
// address, and link needs settings and trust, so each must be declared after what it uses.
class ReleaseCheck : public testing::Test {
 protected:
  // One check on an empty cache, answered with `response`.
  std::string checkWith(const ScriptedResponse& response, std::chrono::milliseconds timeout = 2s) {
    // The response is captured by value because the service keeps the handler after this function
    // has returned.
    service.setHandler([response](const RecordedRequest&) { return response; });
    // A new cache per call forces a fetch. With a shared one, a second call in the same test would
    // get the first call's result back.
    ReleaseCache cache;
    return toJson(cache.latestDSMRelease(link, {.Timeout = timeout}));
  }

  NoProxy noProxy;
  FakeService service;
  Settings settings{.ReleaseUrl = service.url() + kManifestPath};
  TrustStoreCache trust;
  // Built once, yet tests change settings afterwards and expect the next check to follow, so link
  // has to go on seeing the fixture's own object.
  ServiceLink link{.Settings = settings, .Trust = trust};
};

// A manifest for the running version is accepted and fills the status, with no update announced.
// An older one is refused outright and gives the bare status, not a filled one with the flag off.
TEST_F(ReleaseCheck, AcceptedManifestFillsEveryMember) {
  EXPECT_EQ(checkWith(answer(200, manifestJson(kOurs))), toJson(acceptedStatus(kOurs, false)));
  // Equal to the running version in value, and reported as written: the leading zero isn't
  // normalized away.
  EXPECT_EQ(checkWith(answer(200, manifestJson("0.05.1"))),
            toJson(acceptedStatus("0.05.1", false)));
  EXPECT_EQ(checkWith(answer(200, manifestJson("0.6.0"))), toJson(acceptedStatus("0.6.0", true)));
  EXPECT_EQ(checkWith(answer(200, manifestJson("1.0.0"))), toJson(acceptedStatus("1.0.0", true)));
  EXPECT_EQ(checkWith(answer(200, manifestJson("0.5.0"))), kBare);
}

TEST_F(ReleaseCheck, SendsAPlainGetWithNoHeaderOfOurs) {
  // The returned status is ignored: this test looks only at the request the service recorded.
  checkWith(answer(200, manifestJson("0.6.0")));
  std::vector<RecordedRequest> all = service.requests();
  // ASSERT stops the test here if nothing arrived, as the lines below would index an empty vector.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].target, kManifestPath);
  EXPECT_EQ(all[0].body, "");
  // The whole list is compared, so a client library's default headers, such as User-Agent or
  // Accept, would fail the test too.
  EXPECT_EQ(all[0].headerLines,
            std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(service.port())});
}

// Apart from the 204 the bodies are acceptable manifests, so only the status code can cause the
// refusal, even for other 2xx codes.
TEST_F(ReleaseCheck, OnlyStatus200IsRead) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {201, manifestJson("0.6.0")}, {204, ""},
      {203, manifestJson("0.6.0")}, {302, manifestJson("0.6.0")},  // no Location to follow
      {404, manifestJson("0.6.0")}, {500, manifestJson("0.6.0")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkWith(answer(c.status, c.body)), kBare) << c.status;
  }
}

TEST_F(ReleaseCheck, FollowsRedirects) {
  service.setHandler([](const RecordedRequest& r) {
    // The target decides the answer: the configured path redirects, and the path it names serves
    // the manifest. The Location is relative, so it resolves to this same service.
    if (r.target == kManifestPath) {
      return ScriptedResponse{.status = 302, .headers = {"Location: /moved/release.json"}};
    }
    return answer(200, manifestJson("0.6.0"));
  });
  ReleaseCache cache;
  EXPECT_EQ(toJson(cache.latestDSMRelease(link)), toJson(acceptedStatus("0.6.0", true)));
  ASSERT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(service.requests()[1].target, "/moved/release.json");
}

// Decoding stops at the end of the first value, so what follows it can't spoil a good manifest.
// Member names match in any case and unknown members are skipped, while a wrong type is refused. A
// null gives the bare status as well, whether it is refused while decoding or later as an empty
// text.
TEST_F(ReleaseCheck, DecodesTheFirstJsonValueOnly) {
  const std::string good = manifestJson("0.6.0");
  const std::string accepted = toJson(acceptedStatus("0.6.0", true));
  struct Case {
    std::string body;
    bool accepted;
  } cases[] = {
      {good, true},
      {" \r\n\t" + good + "\n", true},
      {good + "<html>not read</html>", true},
      {good + good, true},
      {good.substr(0, good.size() - 1) + R"(,"notes":[1,{"a":null}],"size":12})", true},
      {R"({"VERSION":"0.6.0","Package_Version":"0.6.0-1","ARCHITECTURE":"rtd1296",)"
       R"("Download_URL":")" +
           kDownload + R"(","Sha256":")" + kDigest + R"("})",
       true},
      {"", false},
      {"<html>manifest</html>", false},
      {"null", false},
      {"[" + good + "]", false},
      {R"("0.6.0")", false},
      {"600", false},
      {good.substr(0, good.size() - 1), false},
      {with(good, R"("version":"0.6.0")", R"("version":6)"), false},
      {with(good, R"("version":"0.6.0")", R"("version":["0.6.0"])"), false},
      {with(good, R"("sha256":")" + kDigest + "\"", R"("sha256":true)"), false},
      {with(good, R"("sha256":")" + kDigest + "\"", R"("sha256":null)"), false},
      {with(good, R"("version":"0.6.0")", R"("version":null)"), false},
      {with(good, "rtd1296", "RTD1296"), false},
  };
  for (const Case& c : cases) {
    // The body is printed on failure, as it is the only thing that tells the cases apart.
    EXPECT_EQ(checkWith(answer(200, c.body)), c.accepted ? accepted : kBare) << c.body;
  }
}

TEST_F(ReleaseCheck, ReadsAtMost4096Bytes) {
  const std::string accepted = toJson(acceptedStatus("0.6.0", true));
  // The cases below depend on the padding being exact to the byte, so the helper is checked first.
  ASSERT_EQ(manifestOfSize(4096).size(), 4096u);
  EXPECT_EQ(checkWith(answer(200, manifestOfSize(4096))), accepted);
  // The manifest's closing brace is byte 4096, so the junk begins just past the limit.
  EXPECT_EQ(checkWith(answer(200, manifestOfSize(4096) + "junk that is never read")), accepted);
  // One byte longer, and the closing brace falls outside the limit: what was read is an unfinished
  // object and is refused.
  EXPECT_EQ(checkWith(answer(200, manifestOfSize(4097))), kBare);
  EXPECT_EQ(checkWith(answer(200, manifestOfSize(100000))), kBare);
  // An answer that never ends is cut at the limit, not by the time-out.
  ScriptedResponse endless = answer(200, manifestJson("0.6.0"));
  // Keeps the server sending after the manifest, so the check has to end the transfer itself.
  endless.endless = true;
  EXPECT_EQ(checkWith(endless, 10s), accepted);
}

// The bound of 1500 ms lies between the check's 200 ms limit and the server's 2 s wait: wide
// enough for a slow machine, yet too short for a check that sat the wait out.
TEST_F(ReleaseCheck, TimeOutGivesTheBareStatusQuickly) {
  ScriptedResponse slow = answer(200, manifestJson("0.6.0"));
  slow.delay = 2s;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(checkWith(slow, 200ms), kBare);
  EXPECT_LT(Clock::now() - start, 1500ms);

  ScriptedResponse stalls = answer(200, manifestJson("0.6.0"));
  // Here the answer has begun when it stalls, 20 bytes in, so the time limit must cover the whole
  // transfer and not just the wait for a first byte.
  stalls.pauseAfter = 20;
  stalls.pause = 2s;
  start = Clock::now();
  EXPECT_EQ(checkWith(stalls, 200ms), kBare);
  EXPECT_LT(Clock::now() - start, 1500ms);
}

// The check may not wait for the end of the body. The stall of 8 s outlasts the 5 s time limit, so
// a check that waited would time out with the bare status, and the bound of 2 s rules out a late
// success.
TEST_F(ReleaseCheck, AManifestIsReadAsSoonAsItIsWholeWhateverTheAnswerDoesNext) {
  const std::string good = manifestJson("0.6.0");
  const std::string accepted = toJson(acceptedStatus("0.6.0", true));
  // The declared body goes on past the manifest; the server then stalls or breaks off.
  ScriptedResponse stalls = answer(200, good + std::string(3000, ' '));
  stalls.pauseAfter = good.size();
  stalls.pause = 8s;
  ScriptedResponse breaksOff = answer(200, good + "\n" + good);
  // The connection closes after the manifest and its newline, short of the declared length. That
  // transport error must not discard a manifest already complete.
  breaksOff.closeAfter = good.size() + 1;
  ScriptedResponse chunked = answer(200, good + std::string(50000, ' '));
  chunked.chunked = true;
  // The close comes with the manifest's last byte, before the rest of the chunked body has been
  // sent.
  chunked.closeAfter = good.size();
  for (const ScriptedResponse& response : {stalls, breaksOff, chunked}) {
    Clock::time_point start = Clock::now();
    // The three bodies differ in length, so the printed size tells which response failed.
    EXPECT_EQ(checkWith(response, 5s), accepted) << response.body.size();
    EXPECT_LT(Clock::now() - start, 2s) << response.body.size();
  }
  // Cut short before it closes, it is no manifest.
  ScriptedResponse cut = answer(200, good);
  // Leaves out just the closing brace.
  cut.closeAfter = good.size() - 1;
  EXPECT_EQ(checkWith(cut), kBare);
}

// A port that refuses, an address that doesn't parse and a scheme other than HTTP must end like
// any other failed check, without an exception reaching the caller.
TEST_F(ReleaseCheck, TransportFailuresGiveTheBareStatus) {
  RefusingPort refusing;
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(refusing.port()) + kManifestPath,
      "http://[127.0.0.1/release.json",
      "file:///etc/hostname",
  };
  for (const std::string& address : urls) {
    settings.ReleaseUrl = address;
    EXPECT_EQ(checkWith(answer(200, manifestJson("0.6.0"))), kBare) << address;
  }
  // The service would have served a good manifest, so an empty log shows that no check fell back
  // to it.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ReleaseCheck, DefaultAddressIsTheWebHostThroughTheProxy) {
  // By default the manifest comes from the web host over HTTPS; a proxy named in the environment
  // is asked to reach it, so the request never leaves this machine.
  settings = Settings{};
  ScopedEnv proxy("https_proxy", service.url());
  // A host listed in either spelling of this variable would be reached directly, past the proxy,
  // so neither may hold a value here.
  ScopedEnv noProxyList("no_proxy", std::nullopt);
  ScopedEnv noProxyListUpper("NO_PROXY", std::nullopt);
  // For an HTTPS address the client first asks the proxy for a tunnel with CONNECT. The 403
  // refuses it, so the exchange ends there and the check fails.
  EXPECT_EQ(checkWith(answer(403, "")), kBare);
  std::vector<RecordedRequest> all = service.requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method, "CONNECT");
  EXPECT_EQ(all[0].target, KORVANE_HOME_WEB_HOST ":443");
}

// The 900 s lifetime counts from the end of a check, not its start. The first ends at 1003, so
// 1902 is still covered and 1903 is not. The failed check ends at 1906 and is kept just as long:
// 2805 is 899 s later and cached, 2806 is 900 s later and fetches again. Counted from the start,
// the result would already have expired at 1902.
TEST_F(ReleaseCheck, CacheKeepsEachResultForItsLifetime) {
  // A clock the test moves by hand; each fetch also moves it, as a slow fetch would.
  std::atomic<int64_t> fakeSeconds{0};
  std::atomic<int> serve{200};
  service.setHandler([&serve, &fakeSeconds](const RecordedRequest&) {
    fakeSeconds += 3;  // the check ends 3 s after it started
    return answer(serve.load(), manifestJson("0.6.0"));
  });
  const std::string accepted = toJson(acceptedStatus("0.6.0", true));
  struct Step {
    int64_t at;        // the clock when the call starts
    int serve;         // the status the server answers with from then on
    size_t fetches;    // requests received after the call
    std::string json;  // the status returned
  } steps[] = {
      {1000, 200, 1, accepted},  // first call: checks; the check ends at 1003
      {1013, 500, 1, accepted},  // 10 s later: cached
      {1902, 500, 1, accepted},  // 899 s after the end of the check
      {1903, 500, 2, kBare},     // 900 s: checks again, fails; ends at 1906
      {1916, 200, 2, kBare},     // a failure is cached too
      {2805, 200, 2, kBare},    {2806, 200, 3, accepted},
  };
  // One cache for the whole table, unlike checkWith: each step depends on what the steps before it
  // left there.
  ReleaseCache cache;
  ReleaseCheckSettings check{.Timeout = 2s, .Now = [&fakeSeconds] {
                               return Clock::time_point(std::chrono::seconds(fakeSeconds.load()));
                             }};
  for (const Step& s : steps) {
    // Sets an absolute time, which overwrites the 3 s added by an earlier fetch. Clock and server
    // status must both be in place before the call.
    fakeSeconds = s.at;
    serve = s.serve;
    EXPECT_EQ(toJson(cache.latestDSMRelease(link, check)), s.json) << "at " << s.at;
    // The count is cumulative, so an unchanged number proves that the answer came from the cache.
    EXPECT_EQ(service.requests().size(), s.fetches) << "at " << s.at;
  }
}

// Callers that arrive during a fetch must wait for its result instead of starting their own. The
// 300 ms delay keeps the fetch running while the others come in, and their 3 s time limit is far
// above it.
TEST_F(ReleaseCheck, ConcurrentCallersShareOneFetch) {
  ScriptedResponse slow = answer(200, manifestJson("0.6.0"));
  slow.delay = 300ms;
  service.setHandler([slow](const RecordedRequest&) { return slow; });
  ReleaseCache cache;
  constexpr int kCallers = 8;
  // Sized in advance so that each thread writes its own element without a lock. The elements are
  // read only after the joins.
  std::vector<std::string> seen(kCallers);
  std::latch ready(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Holds each thread until the eighth has started, so the calls overlap instead of following
      // one another.
      ready.arrive_and_wait();
      seen[i] = toJson(cache.latestDSMRelease(link, {.Timeout = 3s}));
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(service.requests().size(), 1u);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(seen[i], toJson(acceptedStatus("0.6.0", true))) << "caller " << i;
  }
}

}  // namespace
}  // namespace korvane
