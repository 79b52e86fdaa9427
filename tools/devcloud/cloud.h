// The stand-in service's behaviour: its settings, its state, and the answer to one HTTP request.
//
// Nothing here touches the network: the server (http_server.h) hands each request to
// `handleRequest` and writes back what it returns.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/version.h"

namespace korvane::devcloud {

using Clock = std::chrono::system_clock;

// What the command line sets.
struct cloudSettings {
  int Port = 0;                                 // 0: any free port
  std::chrono::seconds ApproveAfter{5};         // negative: never approve by itself
  std::chrono::seconds ExpireAfter{600};        // lifetime of an unapproved enrollment
  std::string ReleaseVersion{agentVersion};     // the manifest's version: ours by default
  std::string WebHost = KORVANE_HOME_WEB_HOST;  // host of the manifest's download_url
};

// One pairing, from its creation on.
struct enrollmentRecord {
  std::string Id;                               // "enr_" + 16 hex digits
  std::string ClaimToken;                       // bearer of the status and acknowledge calls
  std::string ManualCode;                       // "ABCD-2345"
  std::string AgentName;                        // as the agent sent it
  Clock::time_point CreatedAt;                  // when the create call arrived
  Clock::time_point ExpiresAt;                  // CreatedAt + ExpireAfter
  std::optional<Clock::time_point> ApprovedAt;  // set by /dev/approve; none: automatic only
  std::string PublicId;                         // handed out at approval; empty before
  std::string Token;                            // goes with PublicId
};

// All the service's state. Every access holds `Lock`.
struct cloudState {
  std::mutex Lock;
  std::map<std::string, enrollmentRecord> Enrollments;  // by id
  std::map<std::string, std::string> DeviceTokens;      // public id -> token
  std::set<std::string> Revoked;  // public ids whose token /dev/revoke withdrew: heartbeats get 401
};

// The parts of a request that the service looks at.
struct httpRequest {
  std::string Method;         // "GET", "POST"...
  std::string Target;         // path with any query: "/dev/approve?code=ABCD-2345"
  std::string Authorization;  // the header's value, empty when absent
  std::string Body;
};

// The answer, plus the lines to print on standard output for it.
struct httpAnswer {
  int Status = 404;
  std::string ContentType;  // empty: no Content-Type header (empty bodies)
  std::string Body;
  std::vector<std::string> Events;  // one line each, without the line break

  bool operator==(const httpAnswer&) const = default;
};

// Answers one request at the time `now`, holding `state.Lock` while it reads or changes the
// state. Never fails: malformed input and unknown paths get a 4xx answer.
httpAnswer handleRequest(cloudState& state, const cloudSettings& settings,
                         const httpRequest& request, Clock::time_point now);

// The release manifest served at /korvane-home-dsm-release.json, compact JSON:
// {"version":"X.Y.Z","package_version":"X.Y.Z-1","architecture":"rtd1296",
//  "download_url":"https://HOST/downloads/KorvaneHome-rtd1296-X.Y.Z-1.spk","sha256":"..."}.
std::string releaseManifest(const cloudSettings& settings);

// The one-line summary of a heartbeat, e.g. "heartbeat home_ab12… #42 uptime=12345s
// volumes=data:67%,backup:12% temp=45.7°C load=0.28 mem=75% latency=12ms"; "-" stands for a
// value that is absent, null or of the wrong type, and for an empty volume list.
std::string heartbeatSummary(const std::string& publicId, const Json& record);

}  // namespace korvane::devcloud
