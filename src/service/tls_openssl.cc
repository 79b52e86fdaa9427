// The trust store and each connection's TLS set-up over OpenSSL 3, the TLS library of every
// build: under Debian's libcurl in the dynamic builds, under libcurl built over Debian's static
// OpenSSL in the static ones (the package's).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "service/trust_store.h"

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

void initialiseTls() {
  // No configuration file is read, so none can load an engine or a provider module either: the
  // NAS's own OpenSSL files belong to another OpenSSL, and one there could change what this
  // program offers and accepts (a key exchange, a protocol, a security level).
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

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
                                                 std::shared_ptr<const TrustStore> store) {
  if (auto right = requireLibcurlTls("OpenSSL"); !right) return fail(right.error());
  auto* context = static_cast<SSL_CTX*>(tlsConfig);
  // The verify store, not the context's own certificate store: libcurl still prepares the latter
  // (setting its flags) for each connection, and must not write to a store that other threads'
  // connections are reading. The context takes a reference of its own, so the store lives as
  // long as the connection.
  if (SSL_CTX_set1_verify_cert_store(context, store->Store) != 1) {
    return fail("SSL_CTX_set1_verify_cert_store: " + openSslError());
  }
  // TLS 1.2 at least, 1.3 whenever the server offers it; security level 2: no certificate of the
  // chain signed with SHA-1 or MD5, no RSA, DSA or DH key under 2048 bits, no cipher under 112
  // bits. OpenSSL offers X25519 first of its own accord.
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, 0) != 1) {
    return fail("SSL_CTX_set_min_proto_version: " + openSslError());
  }
  SSL_CTX_set_security_level(context, 2);
  return store;
}

}  // namespace korvane
