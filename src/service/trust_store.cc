#include "service/trust_store.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include "base/files.h"

namespace korvane {

Result<void> requireLibcurlTls(std::string_view name) {
  const char* version = curl_version_info(CURLVERSION_NOW)->ssl_version;
  std::string_view found = version != nullptr ? version : "none";
  // The slash must follow the name at once, so "OpenSSL/3" passes for "OpenSSL" but a longer name
  // that merely begins so fails.
  if (found.starts_with(name) && found.substr(name.size()).starts_with("/")) return {};
  return fail("libcurl's TLS library is " + std::string(found) + ", not " + std::string(name));
}

TrustFile trustFileOf(std::string path, const struct stat& info) {
  return TrustFile{
      .Path = std::move(path),
      .Device = info.st_dev,
      .Inode = info.st_ino,
      .Size = info.st_size,
      .ModifiedNs = info.st_mtim.tv_sec * int64_t{1'000'000'000} + info.st_mtim.tv_nsec};
}

std::optional<TrustFile> findTrustFile(std::span<const char* const> candidates) {
  for (const char* path : candidates) {
    struct stat info {};
    if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    return trustFileOf(path, info);
  }
  return std::nullopt;
}

Result<std::shared_ptr<const TrustStore>> TrustStoreCache::current(
    std::span<const char* const> candidates) {
  std::lock_guard lock(Lock);
  std::optional<TrustFile> file = findTrustFile(candidates);
  if (file && file == File) return Store;
  // Whatever happens next, the store parsed earlier no longer stands for the file on disk.
  File.reset();
  Store.reset();
  if (!file) {
    std::string names;
    for (const char* path : candidates) names += (names.empty() ? "" : ", ") + std::string(path);
    return fail("no certificate bundle: " + names);
  }
  Result<std::string> pem = readFile(file->Path);
  if (!pem) return fail(pem.error());
  auto store = parseTrustStore(*pem, *file);
  if (!store) return store;
  File = std::move(file);
  Store = *store;
  return store;
}

bool TrustStoreCache::holdsStore() const {
  std::lock_guard lock(Lock);
  return Store != nullptr;
}

}  // namespace korvane
