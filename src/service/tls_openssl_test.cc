// The OpenSSL store of a bundle: empty until a verification asks for a subject, then holding the
// certificates of that subject, read from the file only while it is the file indexed.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/trust_store.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

const std::string kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificates of a PEM text, in order.
std::vector<Certificate> certificatesOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> text(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::vector<Certificate> found;
  while (X509* read = PEM_read_bio_X509_AUX(text.get(), nullptr, nullptr, nullptr)) {
    found.emplace_back(read, X509_free);
  }
  ERR_clear_error();
  return found;
}

// A self-signed certificate for `subject` ("/CN=…") with a fresh P-256 key, in PEM; `trusted`
// writes it as a "TRUSTED CERTIFICATE" with OpenSSL's trust settings.
std::string selfSigned(const std::string& subject, bool trusted = false) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Certificate certificate(X509_new(), X509_free);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_set_pubkey(certificate.get(), key.get());
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  if (trusted) X509_add1_trust_object(certificate.get(), OBJ_nid2obj(NID_server_auth));
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (trusted) {
    PEM_write_bio_X509_AUX(out.get(), certificate.get());
  } else {
    PEM_write_bio_X509(out.get(), certificate.get());
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// A store made from the file at `path` as it is now, handed to a TLS context as each connection's
// is; what a verification sees of it.
struct BundleStore : testing::Test {
  void load(const std::string& path) {
    const char* const candidates[] = {path.c_str()};
    std::optional<TrustFile> file = findTrustFile(candidates);
    ASSERT_TRUE(file) << path;
    auto parsed = parseTrustStore(slurp(path), *file);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(configureTls(context.get(), *parsed));
    store = *parsed;
    X509_STORE_CTX_cleanup(verification.get());
    ASSERT_EQ(SSL_CTX_get0_verify_cert_store(context.get(), &verifyStore), 1);
    ASSERT_TRUE(X509_STORE_CTX_init(verification.get(), verifyStore, nullptr, nullptr));
  }
  // How many certificates the store holds now.
  int held() const { return sk_X509_OBJECT_num(X509_STORE_get0_objects(verifyStore)); }
  // The certificates a verification finds for `subject`.
  std::vector<Certificate> lookUp(const X509_NAME* subject) {
    std::vector<Certificate> found;
    STACK_OF(X509)* certificates = X509_STORE_CTX_get1_certs(verification.get(), subject);
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
      found.emplace_back(sk_X509_value(certificates, i), X509_free);
    }
    sk_X509_free(certificates);
    return found;
  }
  // Whether a verification finds `certificate` itself among those of its subject.
  bool finds(const X509* certificate) {
    for (const Certificate& found : lookUp(X509_get_subject_name(certificate))) {
      if (X509_cmp(found.get(), certificate) == 0) return true;
    }
    return false;
  }

  ScratchDir dir;
  std::string bundle = dir / "bundle.pem";
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free};
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verification{X509_STORE_CTX_new(),
                                                                               X509_STORE_CTX_free};
  std::shared_ptr<const TrustStore> store;
  X509_STORE* verifyStore = nullptr;
};

TEST_F(BundleStore, EveryCertificateOfTheSystemBundleIsFoundBySubjectWhenAskedFor) {
  load(kSystemBundle);
  std::vector<Certificate> system = certificatesOf(slurp(kSystemBundle));
  ASSERT_GE(system.size(), 100u) << "the system's bundle (scripts/setup)";
  EXPECT_EQ(held(), 0) << "certificates parsed before any verification asked for them";

  ASSERT_TRUE(finds(system[0].get()));
  EXPECT_EQ(held(), static_cast<int>(lookUp(X509_get_subject_name(system[0].get())).size()))
      << "more parsed than the subject asked for";
  for (const Certificate& certificate : system) {
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), name, sizeof name);
    EXPECT_TRUE(finds(certificate.get())) << name;
  }
  EXPECT_EQ(held(), static_cast<int>(system.size()));
}

TEST_F(BundleStore, EveryCertificateOfASubjectIsFoundAndBrokenBlocksAreSkipped) {
  std::string first = selfSigned("Korvane twin"), second = selfSigned("Korvane twin");
  std::string trusted = selfSigned("Korvane trusted", /*trusted=*/true);
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  writeText(bundle, broken + first + key + "comment\n" + second + trusted);
  load(bundle);

  std::vector<Certificate> twins = certificatesOf(first + second);
  std::vector<Certificate> found = lookUp(X509_get_subject_name(twins[0].get()));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(finds(twins[0].get()));
  EXPECT_TRUE(finds(twins[1].get()));
  // A trusted certificate keeps its trust settings.
  Certificate withTrust = std::move(certificatesOf(trusted)[0]);
  ASSERT_TRUE(finds(withTrust.get()));
  EXPECT_EQ(X509_check_trust(lookUp(X509_get_subject_name(withTrust.get()))[0].get(),
                             X509_TRUST_SSL_SERVER, 0),
            X509_TRUST_TRUSTED);
}

// The file is read again when a verification asks for a subject: a file replaced since the store
// was made gives nothing from it, whether or not it still holds the certificate.
TEST_F(BundleStore, AFileChangedSinceTheStoreWasMadeGivesNothing) {
  std::string kept = selfSigned("Korvane kept"), gone = selfSigned("Korvane gone");
  const struct {
    std::string what;
    std::function<void()> change;
  } changes[] = {
      {"replaced by a rename",
       [&] {
         writeText(bundle + ".new", kept);
         ASSERT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
       }},
      {"rewritten in place", [&] { writeText(bundle, kept + gone + "\n"); }},
  };
  for (const auto& c : changes) {
    writeText(bundle, kept + gone);
    load(bundle);
    c.change();
    for (const std::string& pem : {kept, gone}) {
      EXPECT_TRUE(lookUp(X509_get_subject_name(certificatesOf(pem)[0].get())).empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace korvane
