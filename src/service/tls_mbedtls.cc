// The trust store and each connection's TLS set-up over mbedTLS, the TLS library of the static
// build's own libcurl.
#include "service/trust_store.h"

#ifdef KORVANE_HOME_STATIC

#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <vector>

namespace korvane {

struct TrustStore {
  TrustStore() { mbedtls_x509_crt_init(&Chain); }
  ~TrustStore() { mbedtls_x509_crt_free(&Chain); }
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  mbedtls_x509_crt Chain;  // the certificates, in the bundle's order
};

Result<std::shared_ptr<const TrustStore>> parseTrustStore(const std::string& pem,
                                                          const std::string& path) {
  auto store = std::make_shared<TrustStore>();
  // PEM is taken only with its terminating zero counted, as libcurl's own reading passes it.
  int status = mbedtls_x509_crt_parse(
      &store->Chain, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1);
  // Above zero: that many certificates were skipped, the others taken, as libcurl accepts too.
  if (status < 0) {
    char words[160];
    mbedtls_strerror(status, words, sizeof words);
    return fail("parse " + path + ": " + words);
  }
  return store;
}

namespace {

// mbedTLS's curves with X25519 and P-256 first, the others in mbedTLS's order after them; ended
// by MBEDTLS_ECP_DP_NONE. Made once, never changed: every connection's configuration points to it.
const mbedtls_ecp_group_id* preferredCurves() {
  static const std::vector<mbedtls_ecp_group_id> curves = [] {
    constexpr mbedtls_ecp_group_id kFirst[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1};
    std::vector<mbedtls_ecp_group_id> known;
    for (const mbedtls_ecp_group_id* id = mbedtls_ecp_grp_id_list(); *id != MBEDTLS_ECP_DP_NONE;
         ++id) {
      known.push_back(*id);
    }
    std::vector<mbedtls_ecp_group_id> ordered;
    for (mbedtls_ecp_group_id id : kFirst) {
      if (std::find(known.begin(), known.end(), id) != known.end()) ordered.push_back(id);
    }
    for (mbedtls_ecp_group_id id : known) {
      if (std::find(ordered.begin(), ordered.end(), id) == ordered.end()) ordered.push_back(id);
    }
    ordered.push_back(MBEDTLS_ECP_DP_NONE);
    return ordered;
  }();
  return curves.data();
}

}  // namespace

Result<void> configureTls(void* tlsConfig, const TrustStore& store) {
  if (auto right = requireLibcurlTls("mbedTLS"); !right) return right;
  auto* config = static_cast<mbedtls_ssl_config*>(tlsConfig);
  // mbedTLS only reads the chain, while it verifies a handshake; it never frees it.
  mbedtls_ssl_conf_ca_chain(config, const_cast<mbedtls_x509_crt*>(&store.Chain), nullptr);
#if defined(MBEDTLS_SSL_RENEGOTIATION)
  // A renegotiation would verify against the chain again, after the call that holds the store
  // alive has ended; refusing it (mbedTLS's own default) keeps every use inside the call.
  mbedtls_ssl_conf_renegotiation(config, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
#endif
  // Servers that follow the client's order (nginx's default) would otherwise pick P-521.
  mbedtls_ssl_conf_curves(config, preferredCurves());
  return {};
}

}  // namespace korvane

#endif  // KORVANE_HOME_STATIC
