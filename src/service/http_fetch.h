// One HTTP exchange over libcurl with a bounded answer: the plumbing shared by the service client
// and the release check. Nothing thrown; every failure carries its kind.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "service/trust_store.h"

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
  // The bundle of trusted certificates; empty: the system's, the first of kTrustBundles that
  // exists (tests name a bundle of their own).
  std::string TrustBundle{};
};

struct HttpAnswer {
  long Status = 0;   // the final status code
  std::string Body;  // at most MaxBody bytes of the answer's body
};

// A libcurl handle owned for one scope, with the connections it keeps open between calls.
struct CurlHandle {
  CurlHandle() : Handle(curl_easy_init()) {}
  ~CurlHandle() { curl_easy_cleanup(Handle); }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* Handle;  // null when libcurl could not make one
  // Whether it has made a TLS connection, and the trust store that every one it made was verified
  // against (none when they were verified against different ones).
  bool MadeTls = false;
  std::weak_ptr<const TrustStore> VerifiedWith{};
};

// Performs the exchange on `handle` (reset first, so nothing of an earlier call's settings
// remains, while its open connections stay for reuse). A connection is reused only while the
// trust store on disk is the one it was verified against: once the store has been read again
// (its file changed), the handle's connections are closed first, so that a store replaced
// without the server's authority fails the very next call, whatever the server's keep-alive.
// Redirects are followed (10 at most); from an https URL only to https ones, so that nothing sent
// under TLS is ever sent again in the clear (libcurl's words: "Protocol \"http\" not supported or
// disabled in libcurl"). Proxies named in the environment are honoured, and TLS is verified against
// the store that `trust` holds, which every TLS connection of the process shares: the bundle is
// indexed again only once its file has changed, and a call that finds it missing or unreadable
// fails with why, the next call trying again. Reaching MaxBody, a status other than OnlyStatus, or
// Enough ends the transfer without failure. Fails with libcurl's words when the request cannot be
// sent or the answer breaks off, of the kind that transportFailureKind gives; a trust store that
// cannot be had fails with why, as kCertificate. `trust` must outlive the call.
Fallible<HttpAnswer> httpExchange(CurlHandle& handle, TrustStoreCache& trust,
                                  const HttpExchange& exchange);

// The kind of a transfer that libcurl ended with `code` (not CURLE_OK): kDns when a host name
// does not resolve (CURLE_COULDNT_RESOLVE_HOST, _PROXY); kConnect when no connection could be
// made (CURLE_COULDNT_CONNECT); kTimeout when the time limit passed (CURLE_OPERATION_TIMEDOUT);
// for a certificate refused (CURLE_PEER_FAILED_VERIFICATION), kClock when `datesRefused`
// (certificateDatesRefused), else kCertificate; kCertificate too when no secure connection could
// be set up (every other CURLE_SSL_* code, the trust store included); kService when the server's
// answer cannot be read (nothing, a malformed or broken answer, a connection broken off while
// sending or receiving, too many redirects); kOther otherwise.
FailureKind transportFailureKind(CURLcode code, bool datesRefused);

}  // namespace korvane
