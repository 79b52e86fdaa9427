// The package release check: fetches the maker's release manifest, accepts it only when every
// field passes, and caches the outcome (failures included) for 15 minutes.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "base/settings.h"
#include "base/version.h"
#include "service/service_client.h"

namespace korvane {

// The manifest the maker publishes for the newest package.
struct dsmReleaseManifest {
  std::string Version{};         // "0.6.0": three numbers, not older than agentVersion
  std::string PackageVersion{};  // exactly Version + "-1"
  std::string Architecture{};    // exactly "rtd1296"
  std::string DownloadURL{};     // "https://<web host>/<path>", in RFC 3986's characters alone
  std::string SHA256{};          // 64 lower-case hexadecimal digits
  bool operator==(const dsmReleaseManifest&) const = default;
};

// The update information the status API reports.
struct dsmReleaseStatus {
  std::string CurrentVersion{agentVersion};  // always agentVersion
  std::string LatestVersion{};               // the manifest's version; written when not empty
  std::string PackageVersion{};              // written when not empty
  bool UpdateAvailable = false;              // the manifest's version is newer than ours
  std::string DownloadURL{};                 // written when not empty, as the manifest wrote it
  std::string SHA256{};                      // written when not empty
  bool operator==(const dsmReleaseStatus&) const = default;
};

// {"current_version":...,["latest_version":...,"package_version":...,]"update_available":...,
// ["download_url":...,"sha256":...]}: the empty texts are left out.
void writeJson(JsonWriter& writer, const dsmReleaseStatus& status);

// Compares two versions of three decimal numbers ("1.10.0" > "1.9.9", "01.2.3" == "1.2.3";
// each number may carry a sign, but only "-0" of the negative ones reads as valid): -1 when a is
// older, 0 when equal, 1 when newer; none when either is not such a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// The first JSON value of `body` as a manifest; what follows that value is not looked at. A
// value cut short, a value that is neither an object nor null, or a member of the wrong type
// fails with the reader's words.
Result<dsmReleaseManifest> decodeManifest(std::string_view body);

// True when every field of the manifest is acceptable. The download address must be "https://"
// (the scheme in any letter case), exactly `webHost` (same case, no user information, no port,
// no sub-domain), then "/" and a path with an optional query and fragment made of RFC 3986's
// characters alone: "https://<webHost>/p.spk?v=1#a" passes, and so does "%20", but not a
// backslash, white space, a control character or any other byte.
bool validateDSMRelease(const dsmReleaseManifest& manifest,
                        std::string_view webHost = KORVANE_HOME_WEB_HOST);

// How a check runs; tests shorten the time-out and move the clock.
struct ReleaseCheckSettings {
  std::chrono::milliseconds Timeout = std::chrono::seconds(5);  // the whole fetch
  std::chrono::seconds Lifetime = std::chrono::seconds(900);    // how long a result is reused
  std::function<std::chrono::steady_clock::time_point()> Now = std::chrono::steady_clock::now;
};

// The last release check and what it produced, empty at start. Its mutex is held for a whole
// check, fetch included, so callers that arrive during a check wait for it and share its result.
// Safe to use from several threads at once.
class ReleaseCache {
 public:
  ReleaseCache() = default;
  ReleaseCache(const ReleaseCache&) = delete;
  ReleaseCache& operator=(const ReleaseCache&) = delete;

  // The release status: the cached one when the last check ended less than check.Lifetime ago,
  // otherwise a fresh check of service.Settings.ReleaseUrl (by default
  // https://<web host>/korvane-home-dsm-release.json): a GET with no header of ours, status 200
  // only, at most 4096 bytes decoded as one JSON value (reading ends where that value does; an
  // https address is never redirected to another scheme), then validateDSMRelease. Any failure
  // gives the bare status ({"current_version":<agentVersion>,"update_available":false}), cached
  // like a success. Never fails and prints nothing.
  dsmReleaseStatus latestDSMRelease(const ServiceLink& service,
                                    const ReleaseCheckSettings& check = {});

 private:
  std::mutex Mutex;                                                // held for a whole check
  std::optional<std::chrono::steady_clock::time_point> CheckedAt;  // end of the last check
  dsmReleaseStatus LastStatus;  // what that check produced; both guarded by Mutex
};

}  // namespace korvane
