// The trust store and each connection's TLS set-up over mbedTLS, the TLS library of the static
// build's own libcurl.
#include "service/trust_store.h"

#ifdef KORVANE_HOME_STATIC

#include <mbedtls/error.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvane {

struct TrustStore {
  TrustStore() { mbedtls_x509_crt_init(&Shared); }
  ~TrustStore() { mbedtls_x509_crt_free(&Shared); }
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  // The certificates with RSA keys, parsed once and used by every connection: verifying against
  // an RSA key changes nothing of it but under the key's own lock.
  mbedtls_x509_crt Shared;
  // The others (EC keys, about 35 of Debian's 145), in DER: verifying against an EC key stores a
  // table in the key's group unguarded, so each connection parses copies of its own (0.07 ms).
  std::vector<std::string> OwnDer{};
};

namespace {

constexpr const char* kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kPemEnd = "-----END CERTIFICATE-----";

std::string mbedTlsError(int status) {
  char words[160];
  mbedtls_strerror(status, words, sizeof words);
  return words;
}

// Files one certificate's DER into the store; 0, or mbedTLS's error when it cannot be parsed.
int addCertificate(TrustStore& store, const unsigned char* der, size_t length) {
  mbedtls_x509_crt one;
  mbedtls_x509_crt_init(&one);
  int status = mbedtls_x509_crt_parse_der(&one, der, length);
  if (status == 0 && mbedtls_pk_get_type(&one.pk) == MBEDTLS_PK_RSA) {
    status = mbedtls_x509_crt_parse_der(&store.Shared, der, length);
  } else if (status == 0) {
    store.OwnDer.emplace_back(reinterpret_cast<const char*>(der), length);
  }
  mbedtls_x509_crt_free(&one);
  return status;
}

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

// One connection's trusted certificates: its own copies of the store's EC ones, then the store's
// shared ones, linked behind them.
struct ConnectionChain {
  explicit ConnectionChain(std::shared_ptr<const TrustStore> store) : Store(std::move(store)) {
    mbedtls_x509_crt_init(&Own);
  }
  ~ConnectionChain() {
    // The shared part is the store's: the chain is cut before its own part is freed.
    for (mbedtls_x509_crt* crt = &Own; crt != nullptr; crt = crt->next) {
      if (crt->next == &Store->Shared) crt->next = nullptr;
    }
    mbedtls_x509_crt_free(&Own);
  }
  ConnectionChain(const ConnectionChain&) = delete;
  ConnectionChain& operator=(const ConnectionChain&) = delete;
  std::shared_ptr<const TrustStore> Store;  // holds the DER that Own points into
  mbedtls_x509_crt Own;
};

// mbedTLS's verification callback: adds the flags it gives a certificate of the server's chain to
// the call's verdict, leaving them as they are.
int recordVerifyFlags(void* verdict, mbedtls_x509_crt*, int, uint32_t* flags) {
  static_cast<TlsVerdict*>(verdict)->VerifyFlags |= *flags;
  return 0;
}

}  // namespace

// The bundle's blocks are taken one by one as mbedtls_x509_crt_parse takes them, libcurl's own
// reading: a block that does not parse is skipped, and the bundle fails only when none parses.
Result<std::shared_ptr<const TrustStore>> parseTrustStore(const std::string& pem,
                                                          const std::string& path) {
  auto store = std::make_shared<TrustStore>();
  const auto* text = reinterpret_cast<const unsigned char*>(pem.c_str());
  int taken = 0;
  int firstError = 0;
  bool isPem = pem.find(kPemBegin) != std::string::npos;
  if (!isPem) {
    // One certificate in DER, as mbedTLS takes a file without PEM.
    firstError = addCertificate(*store, text, pem.size());
    taken = firstError == 0 ? 1 : 0;
  }
  for (size_t at = 0; isPem && at < pem.size();) {
    mbedtls_pem_context block;
    mbedtls_pem_init(&block);
    size_t used = 0;
    int status = mbedtls_pem_read_buffer(&block, kPemBegin, kPemEnd, text + at, nullptr, 0, &used);
    if (status == MBEDTLS_ERR_PEM_NO_HEADER_FOOTER_PRESENT || used == 0) {
      mbedtls_pem_free(&block);
      break;  // no block after this point
    }
    if (status == 0) status = addCertificate(*store, block.buf, block.buflen);
    mbedtls_pem_free(&block);
    at += used;
    if (status == 0) {
      ++taken;
    } else if (firstError == 0) {
      firstError = status;
    }
  }
  if (taken == 0) {
    return fail("parse " + path + ": " +
                mbedTlsError(firstError != 0 ? firstError : MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT));
  }
  return store;
}

Result<std::shared_ptr<const void>> configureTls(void* tlsConfig,
                                                 std::shared_ptr<const TrustStore> store,
                                                 TlsVerdict& verdict) {
  if (auto right = requireLibcurlTls("mbedTLS"); !right) return fail(right.error());
  auto chain = std::make_shared<ConnectionChain>(store);
  for (const std::string& der : store->OwnDer) {
    int status = mbedtls_x509_crt_parse_der_nocopy(
        &chain->Own, reinterpret_cast<const unsigned char*>(der.data()), der.size());
    if (status != 0) return fail("parse: " + mbedTlsError(status));
  }
  // mbedTLS only reads the shared chain, while it verifies a handshake; it never frees it.
  auto* shared = const_cast<mbedtls_x509_crt*>(&store->Shared);
  mbedtls_x509_crt* trusted = shared;
  if (chain->Own.version != 0) {
    mbedtls_x509_crt* last = &chain->Own;
    while (last->next != nullptr) last = last->next;
    if (shared->version != 0) last->next = shared;  // linked once the copies are all parsed
    trusted = &chain->Own;
  }
  auto* config = static_cast<mbedtls_ssl_config*>(tlsConfig);
  mbedtls_ssl_conf_ca_chain(config, trusted, nullptr);
#if defined(MBEDTLS_SSL_RENEGOTIATION)
  // A renegotiation would verify against the chain again, after the call that holds it alive has
  // ended; refusing it (mbedTLS's own default) keeps every use inside the call.
  mbedtls_ssl_conf_renegotiation(config, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
#endif
  // Servers that follow the client's order (nginx's default) would otherwise pick P-521.
  mbedtls_ssl_conf_curves(config, preferredCurves());
  // libcurl asks mbedTLS only whether the verification failed; the flags say why. They are
  // recorded, never changed, and only during the handshake, within the call (no renegotiation).
  mbedtls_ssl_conf_verify(config, recordVerifyFlags, &verdict);
  return chain;
}

bool certificateDatesRefused(const TlsVerdict& verdict) {
  constexpr uint32_t kDates = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE;
  return (verdict.VerifyFlags & kDates) != 0 && (verdict.VerifyFlags & ~kDates) == 0;
}

}  // namespace korvane

#endif  // KORVANE_HOME_STATIC
