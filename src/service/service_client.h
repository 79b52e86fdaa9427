// The one way the agent calls the maker's cloud service: request().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "base/settings.h"
#include "service/trust_store.h"

namespace korvane {

// What every call to the maker's hosts (the service, the web host of the release manifest) goes
// through: the agent's settings and the trust store that the call's TLS connections verify
// against. Both must outlive every call made with it.
struct ServiceLink {
  const korvane::Settings& Settings;  // the service's address, and the test hooks' trust bundle
  TrustStoreCache& Trust;             // the system's bundle as the process last parsed it
};

// Fills a record from a decoded answer; returns the decoding error, if any.
using Decoder = std::function<Result<void>(const Json& answer)>;

// The kind of a call's failure as the service's answer outside 2xx tells it (the answer decoded
// as one JSON value), or none to keep the kind its status gives.
using RefusalReader = std::function<std::optional<FailureKind>(const Json& answer)>;

// Limits of one call; tests shorten the time-out.
struct RequestLimits {
  std::chrono::milliseconds Timeout = std::chrono::seconds(20);  // the whole exchange
  size_t MaxBody = 1048576;                                      // answer bytes read at most
};

// The service's base URL (settings.ServiceUrl) with every trailing "/" removed.
std::string serviceBaseUrl(const Settings& settings);

// Calls the service: `method` on serviceBaseUrl(service.Settings) + `path` (appended unchanged).
// Sends "Accept: application/json" always, "Content-Type: application/json" and `body` only when
// a body is given, and "Authorization: Bearer <token>" only when `token` is not empty; no other
// header of our own. TLS is verified against the system's trust store (service.Trust); redirects
// are followed; proxies named in the environment are honoured.
//
// Reads at most limits.MaxBody bytes of the answer (the rest is neither read nor kept), then:
// a transport failure or time-out gives the client's error text, of its kind
// (transportFailureKind); a status outside 200-299 gives "HTTP <status>: <body, trimmed>" with
// that status, of kind kRefused for 401 and 403 and kService otherwise, unless `readRefusal`
// gives another from the answer when it decodes as one JSON value; a 2xx answer with a
// non-empty body and a `decode` is parsed as exactly one JSON value (white space around it
// allowed) and handed to `decode`, whose error is returned (the parser's or decode's, kService);
// otherwise success. A method that is not a token or a token that could start a header line
// fails at once (kOther). Connections are reused between calls of the same thread.
Fallible<void> request(const ServiceLink& service, std::string_view method, std::string_view path,
                       std::string_view token, const std::optional<std::string>& body,
                       const Decoder& decode = nullptr, const RequestLimits& limits = {},
                       const RefusalReader& readRefusal = nullptr);

}  // namespace korvane
