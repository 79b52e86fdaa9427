#include "web/release_check.h"

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/result.h"
#include "base/text.h"
#include "service/http_fetch.h"

namespace korvane {

namespace {

constexpr size_t kManifestLimit = 4096;  // bytes of the answer read at most
constexpr std::string_view kArchitecture = "rtd1296";
constexpr std::string_view kPackageRevision = "-1";

// "1.10.0" -> {1, 10, 0}; none unless there are exactly three parts, each a signed 64-bit
// decimal that is not negative ("-0" is zero).
std::optional<std::array<int64_t, 3>> parseVersion(std::string_view text) {
  std::vector<std::string_view> parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  std::array<int64_t, 3> numbers{};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::optional<int64_t> number = parseInt64(parts[i]);
    if (!number || *number < 0) return std::nullopt;
    numbers[i] = *number;
  }
  return numbers;
}

// ^[a-f0-9]{64}$, end of text included: a final newline fails.
bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The host and port of `url` exactly as written, user information left out: libcurl's parser
// tidies these ("host:" loses its empty port, "%2e" is decoded, "https:/host" gains a slash),
// so the text itself has to be looked at as well. None when no "//" follows the scheme.
std::optional<std::string_view> writtenHostPart(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL; none when the URL lacks it.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

// An https URL on exactly `webHost`: same case, no port, no sub-domain. User information is no
// part of the host and is not looked at.
bool isDownloadUrl(const std::string& text, std::string_view webHost) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (url == nullptr || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  std::optional<std::string> scheme = urlPart(url.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST);
  return scheme && equalsIgnoreCase(*scheme, "https") && host == webHost &&
         !urlPart(url.get(), CURLUPART_PORT) && writtenHostPart(text) == webHost;
}

// GETs `url` with no header of ours and returns at most kManifestLimit bytes of a 200 answer's
// body; the body of any other status is not read. Reading stops as soon as the first JSON value
// is whole, so an answer that then stalls or breaks off still gives its manifest. Fails with the
// client's error text or "HTTP <status>".
Result<std::string> fetchManifest(const std::string& url, std::chrono::milliseconds timeout) {
  CurlHandle handle;
  auto answer =
      httpExchange(handle.handle, HttpExchange{// The request carries only what HTTP requires:
                                               // libcurl's own "Accept: */*" is dropped.
                                               .Url = url,
                                               .Headers = {"Accept:"},
                                               .Timeout = timeout,
                                               .MaxBody = kManifestLimit,
                                               .OnlyStatus = 200,
                                               .Enough = [](std::string_view body) {
                                                 return firstJsonValueEnd(body).has_value();
                                               }});
  if (!answer) return fail(answer.error());
  if (answer->Status != 200) return fail("HTTP " + std::to_string(answer->Status));
  return std::move(answer->Body);
}

// One check, start to end; any failure gives the bare status.
dsmReleaseStatus checkRelease(const std::string& url, std::chrono::milliseconds timeout) {
  dsmReleaseStatus status;
  Result<std::string> body = fetchManifest(url, timeout);
  if (!body) return status;
  Result<dsmReleaseManifest> manifest = decodeManifest(*body);
  if (!manifest || !validateDSMRelease(*manifest)) return status;
  status.LatestVersion = manifest->Version;
  status.PackageVersion = manifest->PackageVersion;
  status.UpdateAvailable = compareVersions(agentVersion, manifest->Version) == -1;
  status.DownloadURL = manifest->DownloadURL;
  status.SHA256 = manifest->SHA256;
  return status;
}

}  // namespace

Result<dsmReleaseManifest> decodeManifest(std::string_view body) {
  auto value = parseJson(body, /*allowTrailing=*/true);
  if (!value) return fail(value.error());
  if (auto r = expectObject(*value, "dsmReleaseManifest"); !r) return fail(r.error());
  dsmReleaseManifest manifest;
  std::pair<std::string_view, std::string*> fields[] = {
      {"version", &manifest.Version},
      {"package_version", &manifest.PackageVersion},
      {"architecture", &manifest.Architecture},
      {"download_url", &manifest.DownloadURL},
      {"sha256", &manifest.SHA256},
  };
  for (auto& [key, field] : fields) {
    if (auto r = readText(*value, key, *field); !r) return fail(r.error());
  }
  return manifest;
}

void writeJson(JsonWriter& writer, const dsmReleaseStatus& status) {
  writer.beginObject();
  writer.key("current_version");
  writer.string(status.CurrentVersion);
  writer.stringIfNotEmpty("latest_version", status.LatestVersion);
  writer.stringIfNotEmpty("package_version", status.PackageVersion);
  writer.key("update_available");
  writer.boolean(status.UpdateAvailable);
  writer.stringIfNotEmpty("download_url", status.DownloadURL);
  writer.stringIfNotEmpty("sha256", status.SHA256);
  writer.endObject();
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  std::optional<std::array<int64_t, 3>> left = parseVersion(a);
  std::optional<std::array<int64_t, 3>> right = parseVersion(b);
  if (!left || !right) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if ((*left)[i] != (*right)[i]) return (*left)[i] < (*right)[i] ? -1 : 1;
  }
  return 0;
}

bool validateDSMRelease(const dsmReleaseManifest& manifest, std::string_view webHost) {
  std::optional<int> order = compareVersions(agentVersion, manifest.Version);
  return order && *order <= 0 &&
         manifest.PackageVersion == manifest.Version + std::string(kPackageRevision) &&
         manifest.Architecture == kArchitecture && isDownloadUrl(manifest.DownloadURL, webHost) &&
         isLowerHexDigest(manifest.SHA256);
}

dsmReleaseStatus latestDSMRelease(const Settings& settings, ReleaseCache& cache,
                                  const ReleaseCheckSettings& check) {
  std::lock_guard lock(cache.Mutex);
  if (cache.CheckedAt && check.now() - *cache.CheckedAt < check.lifetime) {
    return cache.LastStatus;
  }
  dsmReleaseStatus status = checkRelease(settings.ReleaseUrl, check.timeout);
  cache.CheckedAt = check.now();
  cache.LastStatus = status;
  return status;
}

}  // namespace korvane
