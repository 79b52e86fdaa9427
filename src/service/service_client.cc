#include "service/service_client.h"

#include <algorithm>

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

Result<void> request(const Settings& settings, std::string_view method, std::string_view path,
                     std::string_view token, const std::optional<std::string>& body,
                     const Decoder& decode, const RequestLimits& limits) {
  if (!isHttpToken(method)) return fail("invalid method \"" + std::string(method) + "\"");
  if (!isSafeHeaderValue(token)) return fail("invalid header field value for \"Authorization\"");
  HttpExchange exchange{.Method = std::string(method),
                        .Url = serviceBaseUrl(settings) + std::string(path),
                        .Headers = {"Accept: application/json"},
                        .Body = body,
                        .Timeout = limits.timeout,
                        .MaxBody = limits.maxBody,
                        .TrustBundle = settings.TestHooks.TrustBundle.value_or("")};
  if (body) exchange.Headers.push_back("Content-Type: application/json");
  if (!token.empty()) exchange.Headers.push_back("Authorization: Bearer " + std::string(token));
  exchange.Headers.push_back(
      "Expect:");  // never wait for "100 Continue": the body goes out at once

  auto answer = httpExchange(threadHandle(), exchange);
  if (!answer) return fail(answer.error());
  long status = answer->Status;
  if (status < 200 || status > 299) {
    return fail("HTTP " + std::to_string(status) + ": " + std::string(trim(answer->Body)));
  }
  if (!decode || answer->Body.empty()) return {};
  auto value = parseJson(answer->Body, /*allowTrailing=*/false);
  if (!value) return fail(value.error());
  return decode(*value);
}

std::optional<int64_t> apiLatency(const Settings& settings) {
  auto started = std::chrono::steady_clock::now();
  if (!request(settings, "GET", "/health.php", "", std::nullopt)) return std::nullopt;
  auto elapsed = std::chrono::steady_clock::now() - started;
  int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
  return std::clamp<int64_t>(ms, 0, 60000);
}

}  // namespace korvane
