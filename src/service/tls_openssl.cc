// The trust store and each connection's TLS set-up over OpenSSL 3, the TLS library of every
// build: under Debian's libcurl in the dynamic builds, under libcurl built over Debian's static
// OpenSSL in the static ones (the package's).
//
// The store holds no certificate until a verification asks for one: OpenSSL keeps some 6 kB for
// each certificate it has parsed, about 900 kB for a system bundle of 145, of which a connection
// needs one or two. What is kept is an index of the bundle file, the subject of each certificate
// and where its block lies; a verification that asks for an issuer has the store's own lookup read
// and parse the certificates of that subject from the file, once for the life of the store, as
// OpenSSL's lookup in a hashed certificate directory does.
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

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

// One certificate of the bundle.
struct BundleEntry {
  unsigned long SubjectHash = 0;  // X509_NAME_hash_ex of its subject, the lookup's key
  size_t Begin = 0;               // its PEM block in the file: from "-----BEGIN"...
  size_t End = 0;                 // ...to the end of its "-----END …-----" line
};

// What a store's lookup reads: the bundle file as it was when indexed, and its certificates by
// subject. Never changed once made; owned by the lookup, which the store owns.
struct BundleIndex {
  TrustFile File{};
  std::vector<BundleEntry> Entries{};  // sorted by SubjectHash
};

// The PEM blocks that hold a certificate; a "TRUSTED CERTIFICATE" carries OpenSSL's trust
// settings after it, which are kept.
bool isCertificateBlock(std::string_view name) {
  return name == "CERTIFICATE" || name == "X509 CERTIFICATE" || name == "TRUSTED CERTIFICATE";
}

// The DER of the one PEM block in `block` and its name ("CERTIFICATE"); none when it is not a
// readable PEM block.
struct PemBlock {
  std::string Name;
  std::vector<unsigned char> Der;
};
std::optional<PemBlock> readPemBlock(std::string_view block) {
  std::unique_ptr<BIO, decltype(&BIO_free)> text(
      BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  if (text == nullptr || PEM_read_bio(text.get(), &name, &header, &der, &length) != 1) {
    return std::nullopt;
  }
  PemBlock read{.Name = name, .Der = std::vector<unsigned char>(der, der + length)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return read;
}

// The subject of the certificate whose DER starts `der`, read from its structure alone (the
// rest of the certificate, its key above all, is not decoded); null when `der` does not hold a
// certificate's structure. The caller frees it.
X509_NAME* certificateSubject(const std::vector<unsigned char>& der) {
  const unsigned char* at = der.data();
  const unsigned char* end = der.data() + der.size();
  long length = 0;
  int tag = 0, kind = 0;
  // Steps over the header of the element at `at`, which must be whole before `end` and of
  // definite length.
  auto header = [&] {
    int info = ASN1_get_object(&at, &length, &tag, &kind, end - at);
    return (info & 0x80) == 0 && info != 0x21;
  };
  auto isSequence = [&] { return kind == V_ASN1_UNIVERSAL && tag == V_ASN1_SEQUENCE; };
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
  // signature, issuer, validity, subject, ... }, ... }
  if (!header() || !isSequence() || !header() || !isSequence()) return nullptr;
  end = at + length;
  const unsigned char* fields = at;
  if (!header()) return nullptr;
  int before = kind == V_ASN1_CONTEXT_SPECIFIC && tag == 0 ? 5 : 4;  // fields before the subject
  at = fields;
  for (int i = 0; i < before; ++i) {
    if (!header()) return nullptr;
    at += length;
  }
  const unsigned char* subject = at;
  if (!header() || !isSequence()) return nullptr;
  return d2i_X509_NAME(nullptr, &subject, at + length - subject);
}

// The certificate of a PEM block, with its trust settings for a "TRUSTED CERTIFICATE"; null when
// it cannot be parsed. The caller frees it.
X509* parseCertificate(const PemBlock& block) {
  const unsigned char* at = block.Der.data();
  long length = static_cast<long>(block.Der.size());
  return block.Name == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &at, length)
                                             : d2i_X509(nullptr, &at, length);
}

// Whether the file open at `fd` is still the one indexed: a changed file gives nothing (the next
// connection reads it anew).
bool isIndexedFile(int fd, const TrustFile& file) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && trustFileOf(file.Path, info) == file;
}

// Adds to `store` every certificate of the bundle whose subject is `name`; how many.
int addCertificatesOf(const BundleIndex& index, const X509_NAME* name, X509_STORE* store) {
  int ok = 0;
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (ok != 1) return 0;
  auto [first, last] = std::equal_range(
      index.Entries.begin(), index.Entries.end(), BundleEntry{.SubjectHash = hash},
      [](const BundleEntry& a, const BundleEntry& b) { return a.SubjectHash < b.SubjectHash; });
  if (first == last) return 0;
  int fd = ::open(index.File.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int added = 0;
  if (isIndexedFile(fd, index.File)) {
    for (auto entry = first; entry != last; ++entry) {
      std::string block(entry->End - entry->Begin, '\0');
      ssize_t read = ::pread(fd, block.data(), block.size(), static_cast<off_t>(entry->Begin));
      std::optional<PemBlock> pem;
      if (read == static_cast<ssize_t>(block.size())) pem = readPemBlock(block);
      X509* certificate = pem ? parseCertificate(*pem) : nullptr;
      if (certificate != nullptr && X509_NAME_cmp(X509_get_subject_name(certificate), name) == 0 &&
          X509_STORE_add_cert(store, certificate) == 1) {
        ++added;
      }
      X509_free(certificate);
    }
  }
  ::close(fd);
  return added;
}

// The store's lookup by subject, which OpenSSL asks for the issuers it does not hold yet. Like
// OpenSSL's own lookups, it adds what it finds to the store and hands back the store's certificate
// without a reference of its own (the caller takes one). Errors it meets leave OpenSSL's error
// queue as it was, so that a failed handshake is reported by its own error.
int lookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* found) {
  const auto* index = static_cast<const BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || index == nullptr || store == nullptr) return 0;
  ERR_set_mark();
  X509* certificate = nullptr;
  if (addCertificatesOf(*index, name, store) > 0 && X509_STORE_lock(store) == 1) {
    X509_OBJECT* held =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    if (held != nullptr) certificate = X509_OBJECT_get0_X509(held);
    X509_STORE_unlock(store);
  }
  bool handed = certificate != nullptr && X509_OBJECT_set1_X509(found, certificate) == 1;
  if (handed) X509_free(certificate);  // the store's reference is the one handed back
  ERR_pop_to_mark();
  return handed ? 1 : 0;
}

// The lookup method of every store: made once, never changed.
X509_LOOKUP_METHOD* bundleLookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("korvane trust bundle");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, lookUpBySubject);
      X509_LOOKUP_meth_set_free(made, [](X509_LOOKUP* lookup) {
        delete static_cast<BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
      });
    }
    return made;
  }();
  return method;
}

// The blocks of `pem` that hold a certificate, indexed by subject. A block that does not parse is
// skipped, as a bundle's reader skips it: the authorities of the other blocks stay trusted.
std::vector<BundleEntry> indexBundle(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  std::vector<BundleEntry> entries;
  size_t begin = pem.find(kBegin);
  while (begin != std::string_view::npos) {
    size_t endLine = pem.find(kEnd, begin);
    size_t dashes = endLine == std::string_view::npos ? std::string_view::npos
                                                      : pem.find(kDashes, endLine + kEnd.size());
    if (dashes == std::string_view::npos) break;  // no whole block after this point
    size_t lineEnd = pem.find('\n', dashes);
    size_t end = lineEnd == std::string_view::npos ? pem.size() : lineEnd + 1;
    std::optional<PemBlock> block = readPemBlock(pem.substr(begin, end - begin));
    X509_NAME* subject =
        block && isCertificateBlock(block->Name) ? certificateSubject(block->Der) : nullptr;
    int ok = 0;
    unsigned long hash = subject != nullptr ? X509_NAME_hash_ex(subject, nullptr, nullptr, &ok) : 0;
    X509_NAME_free(subject);
    if (ok == 1) entries.push_back({.SubjectHash = hash, .Begin = begin, .End = end});
    begin = pem.find(kBegin, end);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const BundleEntry& a, const BundleEntry& b) {
    return a.SubjectHash < b.SubjectHash;
  });
  return entries;
}

}  // namespace

void initialiseTls() {
  // No configuration file is read, so none can load an engine or a provider module either: the
  // NAS's own OpenSSL files belong to another OpenSSL, and one there could change what this
  // program offers and accepts (a key exchange, a protocol, a security level). Only the TLS
  // layer's error texts are loaded, those that a failed handshake is reported in ("SSL
  // routines::wrong version number"); the 3,000-odd others of the crypto library would cost
  // 120 kB at every start.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
}

Result<std::shared_ptr<const TrustStore>> parseTrustStore(const std::string& pem,
                                                          const TrustFile& file) {
  ERR_set_mark();
  auto index =
      std::make_unique<BundleIndex>(BundleIndex{.File = file, .Entries = indexBundle(pem)});
  ERR_pop_to_mark();
  if (index->Entries.empty()) return fail("parse " + file.Path + ": no certificate");
  auto store = std::make_shared<TrustStore>();
  X509_LOOKUP_METHOD* method = bundleLookup();
  X509_LOOKUP* lookup = store->Store != nullptr && method != nullptr
                            ? X509_STORE_add_lookup(store->Store, method)
                            : nullptr;
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, index.get()) != 1) {
    ERR_clear_error();
    return fail("parse " + file.Path + ": cannot make a certificate store");
  }
  index.release();  // the lookup's now, freed with it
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
    ERR_clear_error();
    return fail("SSL_CTX_set1_verify_cert_store: cannot hand over the trust store");
  }
  // TLS 1.2 at least, 1.3 whenever the server offers it; security level 2: no certificate of the
  // chain signed with SHA-1 or MD5, no RSA, DSA or DH key under 2048 bits, no cipher under 112
  // bits. OpenSSL offers X25519 first of its own accord.
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, 0) != 1) {
    ERR_clear_error();
    return fail("SSL_CTX_set_min_proto_version: cannot ask for TLS 1.2");
  }
  SSL_CTX_set_security_level(context, 2);
  return store;
}

bool certificateDatesRefused(long verifyResult) {
  return verifyResult == X509_V_ERR_CERT_NOT_YET_VALID ||
         verifyResult == X509_V_ERR_CERT_HAS_EXPIRED;
}

}  // namespace korvane
