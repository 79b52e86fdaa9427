// One HTTP exchange over libcurl with a bounded answer: the plumbing shared by the service client
// and the release check. Nothing thrown, every failure a text.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane {

struct HttpExchange {
  std::string Method = "GET";           // sent as given
  std::string Url{};                    // absolute; http or https only, also after redirects
  std::vector<std::string> Headers{};   // whole lines; "Name:" removes libcurl's own header
  std::optional<std::string> Body{};    // sent with its length when given
  std::chrono::milliseconds Timeout{};  // the whole exchange, redirects and body included
  size_t MaxBody = 0;                   // answer bytes kept; the transfer stops there
  std::optional<long> OnlyStatus{};     // when set, a body under another status is not read
  // When set, the transfer ends once this holds for the body read so far: a reader that needs
  // no more never waits for a server that stalls or breaks off after the part it wanted.
  std::function<bool(std::string_view body)> Enough{};
};

struct HttpAnswer {
  long Status = 0;   // the final status code
  std::string Body;  // at most MaxBody bytes of the answer's body
};

// Performs the exchange on `handle` (reset first, so nothing of an earlier call's settings
// remains, while its open connections stay for reuse). Redirects are followed (10 at most); from
// an https URL only to https ones, so that nothing sent under TLS is ever sent again in the clear
// (libcurl's words: "Protocol \"http\" not supported or disabled in libcurl"). Proxies named in the
// environment are honoured, and TLS is verified against the system's trust store. Reaching
// MaxBody, a status other than OnlyStatus, or Enough ends the transfer without failure. Fails
// with libcurl's words when the request cannot be sent or the answer breaks off.
Result<HttpAnswer> httpExchange(CURL* handle, const HttpExchange& exchange);

// The well-known places of a system's bundle of trusted certificates, most common first: Debian,
// Ubuntu and DSM; Fedora and RHEL; openSUSE; Alpine and the BSDs.
inline constexpr const char* kTrustBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// The first of `candidates` that is an existing regular file (links followed); "" when none is.
std::string firstExistingFile(std::span<const char* const> candidates);

// A libcurl handle owned for one scope.
struct CurlHandle {
  CurlHandle() : handle(curl_easy_init()) {}
  ~CurlHandle() { curl_easy_cleanup(handle); }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* handle;
};

}  // namespace korvane
