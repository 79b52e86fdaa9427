#include "service/http_fetch.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/text.h"

namespace korvane {

std::string firstExistingFile(std::span<const char* const> candidates) {
  for (const char* path : candidates) {
    struct stat info {};
    if (::stat(path, &info) == 0 && S_ISREG(info.st_mode)) return path;
  }
  return "";
}

namespace {

struct BodySink {
  CURL* handle = nullptr;
  const HttpExchange* exchange = nullptr;
  std::string data{};
  bool stopped = false;  // the transfer was ended on purpose
};

size_t collectBody(char* bytes, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t length = size * count;
  if (sink->exchange->OnlyStatus) {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != *sink->exchange->OnlyStatus) {
      sink->stopped = true;
      return 0;  // anything but `length` ends the transfer
    }
  }
  size_t room = sink->exchange->MaxBody - sink->data.size();
  size_t taken = std::min(length, room);
  // Grown by doubling, but never past MaxBody: a large answer then costs the same memory whatever
  // the sizes its bytes arrive in.
  if (size_t wanted = sink->data.size() + taken; wanted > sink->data.capacity()) {
    sink->data.reserve(
        std::min(sink->exchange->MaxBody, std::max(wanted, 2 * sink->data.capacity())));
  }
  sink->data.append(bytes, taken);
  const auto& enough = sink->exchange->Enough;
  if (taken < length || (enough && enough(sink->data))) {
    sink->stopped = true;
    return 0;  // anything but `length` ends the transfer
  }
  return length;
}

// Whether `url` is an https one ("HTTPS://" included): its redirects must stay under TLS.
bool isHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() && equalsIgnoreCase(url.substr(0, kScheme.size()), kScheme);
}

struct HeaderList {
  ~HeaderList() { curl_slist_free_all(list); }
  curl_slist* list = nullptr;
};

}  // namespace

Result<HttpAnswer> httpExchange(CURL* curl, const HttpExchange& exchange) {
  if (curl == nullptr) return fail("curl: cannot create a handle");
  curl_easy_reset(curl);
  HeaderList headers;
  for (const std::string& line : exchange.Headers) {
    curl_slist* grown = curl_slist_append(headers.list, line.c_str());
    if (grown == nullptr) return fail("curl: cannot build the header list");
    headers.list = grown;
  }

  BodySink sink{.handle = curl, .exchange = &exchange};
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, exchange.Url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                   isHttps(exchange.Url) ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.Timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
#ifdef KORVANE_HOME_STATIC
  // The static build carries its own libcurl, which knows no trust store: it takes the NAS's
  // bundle, found once. With none, every TLS call fails verification rather than go unchecked.
  static const std::string bundle = firstExistingFile(kTrustBundles);
  if (!bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
#endif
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
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.stopped)) {
    return fail(errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(code));
  }
  HttpAnswer answer{.Body = std::move(sink.data)};
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.Status);
  return answer;
}

}  // namespace korvane
