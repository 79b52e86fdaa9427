// The trust store and each connection's TLS set-up over OpenSSL, the TLS library of Debian's
// libcurl (the dynamic builds).
#include "service/trust_store.h"

#ifndef KORVANE_HOME_STATIC

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace korvane {

struct TrustStore {
  TrustStore() : Store(X509_STORE_new()) {}
  ~TrustStore() { X509_STORE_free(Store); }
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  X509_STORE* Store;  // owned; every TLS context it is handed to holds a reference of its own
};

namespace {

// OpenSSL's words for the first error queued on this thread, the queue emptied.
std::string openSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no certificate";
  char words[256];
  ERR_error_string_n(code, words, sizeof words);
  return words;
}

}  // namespace

Result<std::shared_ptr<const TrustStore>> parseTrustStore(const std::string& pem,
                                                          const std::string& path) {
  ERR_clear_error();
  auto failed = [&path] { return fail("parse " + path + ": " + openSslError()); };
  auto store = std::make_shared<TrustStore>();
  std::unique_ptr<BIO, decltype(&BIO_free)> text(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (store->Store == nullptr || text == nullptr) return failed();
  // What libcurl took from the file itself: every certificate and revocation list of the bundle.
  STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(text.get(), nullptr, nullptr, nullptr);
  if (items == nullptr) return failed();
  int added = 0;
  bool refused = false;
  for (int i = 0; i < sk_X509_INFO_num(items) && !refused; ++i) {
    const X509_INFO* item = sk_X509_INFO_value(items, i);
    if (item->x509 != nullptr) refused = X509_STORE_add_cert(store->Store, item->x509) != 1;
    if (item->crl != nullptr && !refused)
      refused = X509_STORE_add_crl(store->Store, item->crl) != 1;
    added += item->x509 != nullptr || item->crl != nullptr;
  }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  if (refused || added == 0) return failed();
  // The flags libcurl sets on the stores it fills: issuers from the store come first, and an
  // intermediate certificate in the bundle is trusted as an anchor.
  X509_STORE_set_flags(store->Store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

Result<std::shared_ptr<const void>> configureTls(void* tlsConfig,
                                                 std::shared_ptr<const TrustStore> store,
                                                 TlsVerdict&) {
  if (auto right = requireLibcurlTls("OpenSSL"); !right) return fail(right.error());
  // The verify store, not the context's own certificate store: libcurl still prepares the latter
  // (setting its flags) for each connection, and must not write to a store that other threads'
  // connections are reading. The context takes a reference of its own, so the store lives as
  // long as the connection.
  if (SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(tlsConfig), store->Store) != 1) {
    return fail("SSL_CTX_set1_verify_cert_store: " + openSslError());
  }
  // OpenSSL offers X25519 first of its own accord.
  return store;
}

bool certificateDatesRefused(const TlsVerdict& verdict) {
  return verdict.VerifyResult == X509_V_ERR_CERT_NOT_YET_VALID ||
         verdict.VerifyResult == X509_V_ERR_CERT_HAS_EXPIRED;
}

}  // namespace korvane

#endif  // KORVANE_HOME_STATIC
