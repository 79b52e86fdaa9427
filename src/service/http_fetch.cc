#include "service/http_fetch.h"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "base/text.h"
#include "service/trust_store.h"

namespace korvane {

namespace {

struct BodySink {
  CURL* Handle = nullptr;
  const HttpExchange* Exchange = nullptr;
  std::string Data{};
  bool Stopped = false;  // the transfer was ended on purpose
};

size_t collectBody(char* bytes, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t length = size * count;
  if (sink->Exchange->OnlyStatus) {
    long status = 0;
    curl_easy_getinfo(sink->Handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != *sink->Exchange->OnlyStatus) {
      sink->Stopped = true;
      return 0;  // anything but `length` ends the transfer
    }
  }
  size_t room = sink->Exchange->MaxBody - sink->Data.size();
  size_t taken = std::min(length, room);
  // Grown by doubling, but never past MaxBody: a large answer then costs the same memory whatever
  // the sizes its bytes arrive in.
  if (size_t wanted = sink->Data.size() + taken; wanted > sink->Data.capacity()) {
    sink->Data.reserve(
        std::min(sink->Exchange->MaxBody, std::max(wanted, 2 * sink->Data.capacity())));
  }
  sink->Data.append(bytes, taken);
  const auto& enough = sink->Exchange->Enough;
  if (taken < length || (enough && enough(sink->Data))) {
    sink->Stopped = true;
    return 0;  // anything but `length` ends the transfer
  }
  return length;
}

// Whether `url` is an https one ("HTTPS://" included): its redirects must stay under TLS.
bool isHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() && equalsIgnoreCase(url.substr(0, kScheme.size()), kScheme);
}

// What one call's TLS connections verify against.
struct TlsSetup {
  TrustStoreCache& Trust;                     // the process's store
  std::span<const char* const> Candidates{};  // where the bundle may be, in order
  CurlHandle* Handle = nullptr;               // learns what its connections were verified against
  // What each connection of this call verifies against, alive until the call ends whatever
  // reload another thread makes meanwhile.
  std::vector<std::shared_ptr<const void>> InUse{};
  std::string Problem{};  // why a connection got no store
};

// libcurl's SSL context callback, run for each new TLS connection before its handshake.
CURLcode setUpTls(CURL*, void* tlsConfig, void* user) {
  auto* setup = static_cast<TlsSetup*>(user);
  auto store = setup->Trust.current(setup->Candidates);
  if (!store) {
    setup->Problem = store.error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  CurlHandle& handle = *setup->Handle;
  if (!handle.MadeTls) {
    handle.VerifiedWith = *store;
  } else if (handle.VerifiedWith.lock() != *store) {
    handle.VerifiedWith.reset();  // connections of two stores: none is kept past this call
  }
  handle.MadeTls = true;
  auto configured = configureTls(tlsConfig, std::move(*store));
  if (!configured) {
    setup->Problem = configured.error();
    return CURLE_SSL_CERTPROBLEM;
  }
  setup->InUse.push_back(std::move(*configured));
  return CURLE_OK;
}

// Closes the connections `handle` keeps, TLS ones verified against an older store among them:
// libcurl offers no other way than a handle of its own.
void dropConnections(CurlHandle& handle) {
  curl_easy_cleanup(handle.Handle);
  handle.Handle = curl_easy_init();
  handle.MadeTls = false;
  handle.VerifiedWith.reset();
}

struct HeaderList {
  ~HeaderList() { curl_slist_free_all(List); }
  curl_slist* List = nullptr;
};

}  // namespace

FailureKind transportFailureKind(CURLcode code, bool datesRefused) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::kDns;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
      return datesRefused ? FailureKind::kClock : FailureKind::kCertificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return FailureKind::kCertificate;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    // The connection was made, then broke off mid-exchange (a reset): no answer to be read.
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return FailureKind::kService;
    default:
      return FailureKind::kOther;
  }
}

Fallible<HttpAnswer> httpExchange(CurlHandle& handle, TrustStoreCache& trust,
                                  const HttpExchange& exchange) {
  const char* const named[] = {exchange.TrustBundle.c_str()};
  std::span<const char* const> candidates = exchange.TrustBundle.empty()
                                                ? std::span<const char* const>(kTrustBundles)
                                                : std::span<const char* const>(named);
  // Connections kept from a store that is no longer the one on disk are not used again (a missing
  // or unreadable store keeps none either: the next connection fails with why).
  if (handle.MadeTls) {
    auto store = trust.current(candidates);
    if (!store || *store != handle.VerifiedWith.lock()) dropConnections(handle);
  }
  // A handle that could not be made (at first, or again after a drop) is tried again at each call.
  if (handle.Handle == nullptr) handle.Handle = curl_easy_init();
  CURL* curl = handle.Handle;
  if (curl == nullptr) return failWith(FailureKind::kOther, "curl: cannot create a handle");
  curl_easy_reset(curl);
  HeaderList headers;
  for (const std::string& line : exchange.Headers) {
    curl_slist* grown = curl_slist_append(headers.List, line.c_str());
    if (grown == nullptr) {
      return failWith(FailureKind::kOther, "curl: cannot build the header list");
    }
    headers.List = grown;
  }

  BodySink sink{.Handle = curl, .Exchange = &exchange};
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, exchange.Url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                   isHttps(exchange.Url) ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.Timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.List);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  // libcurl loads no trust store of its own (it would read and parse the bundle again for every
  // connection): each connection is handed the store of `trust`. Should the callback not run, a
  // connection has no trusted certificate at all and fails verification.
  TlsSetup tls{.Trust = trust, .Candidates = candidates, .Handle = &handle};
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // No TLS session is resumed: a resumed session skips the server's certificate, so its
  // connection would be verified against no store at all, and a store changed on disk would not
  // apply to it. Every new connection verifies the server (a tick's two requests share one).
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, setUpTls) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &tls) != CURLE_OK) {
    return failWith(FailureKind::kOther,
                    "curl: this libcurl cannot hand over its TLS configuration");
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (exchange.Body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(exchange.Body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, exchange.Body->data());
  }
  if (exchange.Method != (exchange.Body ? "POST" : "GET")) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, exchange.Method.c_str());
  }

  CURLcode code = curl_easy_perform(curl);
  // Ending the transfer on purpose is no failure: the part read is the answer. (libcurl closes a
  // connection whose transfer was ended, so its unread bytes never reach another call.)
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.Stopped)) {
    // The callback refused the connection: without a trust store, no secure connection.
    if (!tls.Problem.empty()) return failWith(FailureKind::kCertificate, tls.Problem);
    long verifyResult = 0;
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    }
    return failWith(transportFailureKind(code, certificateDatesRefused(verifyResult)),
                    errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(code));
  }
  HttpAnswer answer{.Body = std::move(sink.Data)};
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.Status);
  return answer;
}

}  // namespace korvane
