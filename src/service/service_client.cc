#include "service/service_client.h"

#include <curl/curl.h>

#include "base/env.h"
#include "base/text.h"

namespace korvane {

namespace {

// One libcurl handle per thread, kept between calls: resetting it clears every option but keeps
// its open connections, so the health probe and the heartbeat post of one tick share one TLS
// connection. Each call still sets all of its own options afresh.
struct ThreadHandle {
  ThreadHandle() : handle(curl_easy_init()) {}
  ~ThreadHandle() { curl_easy_cleanup(handle); }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  CURL* handle;
};

CURL* threadHandle() {
  thread_local ThreadHandle cached;
  if (cached.handle != nullptr) curl_easy_reset(cached.handle);
  return cached.handle;
}

// Collects the answer's body up to a limit; past it the transfer is stopped, so the rest is
// never read.
struct BodySink {
  std::string data{};
  size_t limit = 0;
  bool capped = false;  // the limit was reached and the transfer stopped on purpose
};

size_t collectBody(char* bytes, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t length = size * count;
  size_t room = sink->limit - sink->data.size();
  if (length > room) {
    sink->data.append(bytes, room);
    sink->capped = true;
    return 0;  // anything but `length` ends the transfer
  }
  sink->data.append(bytes, length);
  return length;
}

// RFC 9110 token characters: what a method may be made of.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A header value must not be able to start a new header line.
bool isSafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct HeaderList {
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  curl_slist* list = nullptr;
};

}  // namespace

std::string serviceBaseUrl() {
  std::string base = envOr("KORVANE_HOME_URL", KORVANE_HOME_DEFAULT_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<void> request(std::string_view method, std::string_view path, std::string_view token,
                     const std::optional<std::string>& body, const Decoder& decode,
                     const RequestLimits& limits) {
  if (!isToken(method)) return fail("invalid method \"" + std::string(method) + "\"");
  if (!isSafeHeaderValue(token)) return fail("invalid header field value for \"Authorization\"");
  CURL* curl = threadHandle();
  if (curl == nullptr) return fail("curl: cannot create a handle");

  std::string url = serviceBaseUrl() + std::string(path);
  std::string methodText(method);
  HeaderList headers;
  headers.add("Accept: application/json");
  if (body) headers.add("Content-Type: application/json");
  if (!token.empty()) headers.add("Authorization: Bearer " + std::string(token));
  headers.add("Expect:");  // never wait for "100 Continue": the body goes out at once

  BodySink sink{.limit = limits.maxBody};
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
  }
  if (methodText != (body ? "POST" : "GET")) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }

  CURLcode code = curl_easy_perform(curl);
  // Stopping at the size limit is no failure: the part read is the answer. (libcurl closes a
  // connection whose transfer was stopped, so its unread bytes never reach another call.)
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.capped)) {
    return fail(errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  if (status < 200 || status > 299) {
    return fail("HTTP " + std::to_string(status) + ": " + std::string(trim(sink.data)));
  }
  if (!decode || sink.data.empty()) return {};
  auto answer = parseJson(sink.data, /*allowTrailing=*/false);
  if (!answer) return fail(answer.error());
  return decode(*answer);
}

}  // namespace korvane
