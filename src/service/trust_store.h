// The system's trust store (its bundle of trusted certificates), read and parsed once and shared
// by every TLS connection of the process until the file changes on disk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane {

// The well-known places of a system's bundle of trusted certificates, most common first: Debian,
// Ubuntu and DSM; Fedora and RHEL; openSUSE; Alpine and the BSDs.
inline constexpr const char* kTrustBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// A bundle file as stat() sees it: when any of these differs, the file is another one or has
// been rewritten (DSM replaces its bundle when it updates its certificates).
struct TrustFile {
  std::string Path{};      // the candidate it was found at
  dev_t Device = 0;        // the file system it is on
  ino_t Inode = 0;         // the file: another one renamed into place has another
  off_t Size = 0;          // bytes
  int64_t ModifiedNs = 0;  // modification time, nanoseconds since the epoch
  bool operator==(const TrustFile&) const = default;
};

// The identity of the file at `path` that `info` describes.
TrustFile trustFileOf(std::string path, const struct stat& info);

// The first of `candidates` that is a regular file now (links followed), looked at with stat()
// alone; none when none is.
std::optional<TrustFile> findTrustFile(std::span<const char* const> candidates);

// A parsed bundle in the TLS library's own form, never changed once made: any number of
// connections of any threads may verify against it at once. The TLS library's part (OpenSSL's)
// is in tls_openssl.cc.
struct TrustStore;

// Sets the TLS library up for the whole process, reading no configuration, engine or provider
// module from the file system. Call it once, before curl_global_init and before any thread.
void initialiseTls();

// The store of `pem`, the text of the bundle `file` as it was read. Its certificates are parsed
// only when a verification asks for their subject, from the file itself, and only while it is
// still `file` (otherwise that verification finds nothing, and the next call's stat reads the file
// anew); a block that does not parse is skipped. Fails with "parse <path>: no certificate" when no
// block holds a certificate.
Result<std::shared_ptr<const TrustStore>> parseTrustStore(const std::string& pem,
                                                          const TrustFile& file);

// Sets up `tlsConfig`, what libcurl hands its SSL context callback (CURLOPT_SSL_CTX_FUNCTION)
// for a new connection: the server is verified against `store`, over TLS 1.2 or 1.3, at OpenSSL's
// security level 2 (no SHA-1 signature, no RSA key under 2048 bits). Returns what the caller keeps
// alive until the connection's handshake is over. Fails when libcurl runs over another TLS library
// than OpenSSL.
Result<std::shared_ptr<const void>> configureTls(void* tlsConfig,
                                                 std::shared_ptr<const TrustStore> store);

// Whether the certificate was refused for its dates alone, not yet valid or expired, which is
// what a NAS whose clock is wrong sees: `verifyResult`, libcurl's CURLINFO_SSL_VERIFYRESULT once a
// call has ended, is OpenSSL's X509_V_ERR_CERT_NOT_YET_VALID or X509_V_ERR_CERT_HAS_EXPIRED.
bool certificateDatesRefused(long verifyResult);

// Succeeds when libcurl's TLS library is the one named ("OpenSSL"): the callback's argument is
// that library's type. Fails with "libcurl's TLS library is <its version>, not <name>".
Result<void> requireLibcurlTls(std::string_view name);

// The store of one process: the bundle last parsed and the file it came from, empty at start.
// Every TLS connection of the process verifies against it; safe to use from several threads at
// once.
class TrustStoreCache {
 public:
  TrustStoreCache() = default;
  TrustStoreCache(const TrustStoreCache&) = delete;
  TrustStoreCache& operator=(const TrustStoreCache&) = delete;

  // The store parsed from the first of `candidates` that exists. The file is read and parsed only
  // when the cache holds nothing parsed from it as it is now (path, device, inode, size and
  // modification time); otherwise it costs one stat() per candidate up to it. Fails with
  // "no certificate bundle: <candidates, comma-separated>" when none exists, and with the reading
  // or parsing error; the cache then keeps nothing, so the next call tries again.
  Result<std::shared_ptr<const TrustStore>> current(std::span<const char* const> candidates);

  // Whether a parsed store is kept.
  bool holdsStore() const;

 private:
  mutable std::mutex Lock;        // held while the file is looked at or read
  std::optional<TrustFile> File;  // what Store was parsed from; guarded by Lock
  // Kept alive by each user too, so a reload frees nothing a connection still holds; guarded by
  // Lock.
  std::shared_ptr<const TrustStore> Store;
};

}  // namespace korvane
