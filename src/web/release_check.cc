#include "web/release_check.h"

#include <array>
#include <cstdint>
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

// Whether `c` may stand as it is in a URL's path, query or fragment (RFC 3986): a letter, a
// digit, one of "-._~" (unreserved), "!$&'()*+,;=" (sub-delims), ":@" or "/?".
bool isUriCharacter(char c) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/?";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && kMarks.find(c) != std::string_view::npos);
}

// "https://" in any letter case, exactly `webHost`, then "/" and a path with an optional query
// and fragment, in RFC 3986's characters alone (a "%" begins two hexadecimal digits): nothing
// that a browser could read as another host, such as user information or a backslash.
bool isDownloadUrl(std::string_view url, std::string_view webHost) {
  constexpr std::string_view kScheme = "https://";
  if (!equalsIgnoreCase(url.substr(0, kScheme.size()), kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  if (!rest.starts_with(webHost) || !rest.substr(webHost.size()).starts_with('/')) return false;
  rest.remove_prefix(webHost.size());
  bool fragment = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      if (i + 2 >= rest.size() || !hexValue(rest[i + 1]) || !hexValue(rest[i + 2])) return false;
      i += 2;
    } else if (rest[i] == '#' && !fragment) {
      fragment = true;
    } else if (!isUriCharacter(rest[i])) {
      return false;
    }
  }
  return true;
}

// GETs `url` with no header of ours and returns at most kManifestLimit bytes of a 200 answer's
// body; the body of any other status is not read. Reading stops as soon as the first JSON value
// is whole, so an answer that then stalls or breaks off still gives its manifest. Fails with the
// client's error text or "HTTP <status>".
Result<std::string> fetchManifest(TrustStoreCache& trust, const std::string& url,
                                  std::chrono::milliseconds timeout) {
  CurlHandle handle;
  auto answer = httpExchange(handle, trust,
                             HttpExchange{// The request carries only what HTTP requires:
                                          // libcurl's own "Accept: */*" is dropped.
                                          .Url = url,
                                          .Headers = {"Accept:"},
                                          .Timeout = timeout,
                                          .MaxBody = kManifestLimit,
                                          .OnlyStatus = 200,
                                          .Enough = [](std::string_view body) {
                                            return firstJsonValueEnd(body).has_value();
                                          }});
  if (!answer) return fail(std::move(answer.error().Text));
  if (answer->Status != 200) return fail("HTTP " + std::to_string(answer->Status));
  return std::move(answer->Body);
}

// One check, start to end; any failure gives the bare status.
dsmReleaseStatus checkRelease(TrustStoreCache& trust, const std::string& url,
                              std::chrono::milliseconds timeout) {
  dsmReleaseStatus status;
  Result<std::string> body = fetchManifest(trust, url, timeout);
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

dsmReleaseStatus ReleaseCache::latestDSMRelease(const ServiceLink& service,
                                                const ReleaseCheckSettings& check) {
  std::lock_guard lock(Mutex);
  if (CheckedAt && check.Now() - *CheckedAt < check.Lifetime) return LastStatus;
  dsmReleaseStatus status = checkRelease(service.Trust, service.Settings.ReleaseUrl, check.Timeout);
  CheckedAt = check.Now();
  LastStatus = status;
  return status;
}

}  // namespace korvane
