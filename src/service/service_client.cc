#include "service/service_client.h"

#include "base/text.h"
#include "service/http_fetch.h"

namespace korvane {

namespace {

// One libcurl handle per thread, kept between calls: each call resets its settings but keeps its
// open connections, so the health probe and the heartbeat post of one tick share one TLS
// connection.
CurlHandle& threadHandle() {
  thread_local CurlHandle cached;
  return cached;
}

// A header value must not be able to start a new header line.
bool isSafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string serviceBaseUrl(const Settings& settings) {
  std::string base = settings.ServiceUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Fallible<void> request(const ServiceLink& service, std::string_view method, std::string_view path,
                       std::string_view token, const std::optional<std::string>& body,
                       const Decoder& decode, const RequestLimits& limits,
                       const RefusalReader& readRefusal) {
  if (!isHttpToken(method)) {
    return failWith(FailureKind::kOther, "invalid method \"" + std::string(method) + "\"");
  }
  if (!isSafeHeaderValue(token)) {
    return failWith(FailureKind::kOther, "invalid header field value for \"Authorization\"");
  }
  HttpExchange exchange{.Method = std::string(method),
                        .Url = serviceBaseUrl(service.Settings) + std::string(path),
                        .Headers = {"Accept: application/json"},
                        .Body = body,
                        .Timeout = limits.Timeout,
                        .MaxBody = limits.MaxBody,
                        .TrustBundle = service.Settings.TestHooks.TrustBundle.value_or("")};
  if (body) exchange.Headers.push_back("Content-Type: application/json");
  if (!token.empty()) exchange.Headers.push_back("Authorization: Bearer " + std::string(token));
  exchange.Headers.push_back(
      "Expect:");  // never wait for "100 Continue": the body goes out at once

  auto answer = httpExchange(threadHandle(), service.Trust, exchange);
  if (!answer) return std::unexpected(std::move(answer.error()));
  int status = static_cast<int>(answer->Status);
  if (status < 200 || status > 299) {
    // The service no longer knows the credentials, or refuses what was asked.
    FailureKind kind =
        status == 401 || status == 403 ? FailureKind::kRefused : FailureKind::kService;
    if (readRefusal) {
      auto value = parseJson(answer->Body, /*allowTrailing=*/false);
      if (value) kind = readRefusal(*value).value_or(kind);
    }
    return failWith(kind, "HTTP " + std::to_string(status) + ": " + std::string(trim(answer->Body)),
                    status);
  }
  if (!decode || answer->Body.empty()) return {};
  auto value = parseJson(answer->Body, /*allowTrailing=*/false);
  if (!value) return failWith(FailureKind::kService, std::move(value.error()));
  return withKind(decode(*value), FailureKind::kService);
}

}  // namespace korvane
