#include "service/trust_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

TEST(FindTrustFile, TakesTheFirstRegularFileInOrder) {
  ScratchDir dir;
  writeText(dir / "second.crt", "b");
  writeText(dir / "third.crt", "cc");
  ASSERT_EQ(::symlink((dir / "third.crt").c_str(), (dir / "link.crt").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling.crt").c_str()), 0);
  std::string missing = dir / "missing.crt", directory = dir.path, second = dir / "second.crt",
              link = dir / "link.crt", dangling = dir / "dangling.crt";

  const char* const skipping[] = {missing.c_str(), directory.c_str(), dangling.c_str(),
                                  second.c_str(), link.c_str()};
  std::optional<TrustFile> found = findTrustFile(skipping);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, second);
  EXPECT_EQ(found->Size, 1);
  // A link is taken as its target is.
  const char* const linked[] = {missing.c_str(), link.c_str(), second.c_str()};
  found = findTrustFile(linked);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, link);
  EXPECT_EQ(found->Size, 2);
  const char* const none[] = {missing.c_str(), directory.c_str()};
  EXPECT_EQ(findTrustFile(none), std::nullopt);
}

// The certificates of the system's bundle, one PEM block each: real ones, of every kind the
// bundle holds.
const std::vector<std::string>& systemCertificates() {
  static const std::vector<std::string> blocks = [] {
    std::string bundle = slurp("/etc/ssl/certs/ca-certificates.crt");
    std::vector<std::string> found;
    const std::string end = "-----END CERTIFICATE-----\n";
    for (size_t start = 0, stop; (stop = bundle.find(end, start)) != std::string::npos;
         start = stop + end.size()) {
      found.push_back(bundle.substr(start, stop + end.size() - start));
    }
    return found;
  }();
  return blocks;
}

// A cache over two candidates, `earlier` (absent unless a test writes it) then `bundle`.
struct TrustStoreCacheTest : testing::Test {
  void SetUp() override {
    ASSERT_GE(systemCertificates().size(), 3u) << "the system's bundle (scripts/setup)";
  }
  Result<std::shared_ptr<const TrustStore>> current() {
    const char* const candidates[] = {earlier.c_str(), bundle.c_str()};
    return cache.current(candidates);
  }
  // The first `count` certificates of the system's bundle.
  static std::string certificates(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += systemCertificates()[i];
    return text;
  }

  ScratchDir dir;
  std::string earlier = dir / "earlier.pem";
  std::string bundle = dir / "bundle.pem";
  TrustStoreCache cache;
};

TEST_F(TrustStoreCacheTest, ParsesOnceWhileTheFileStaysAsItIs) {
  writeText(bundle, certificates(2));
  auto first = current();
  ASSERT_TRUE(first) << first.error();
  auto again = current();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(first->get(), again->get());
}

TEST_F(TrustStoreCacheTest, ParsesAgainOnceTheFileChanges) {
  writeText(bundle, certificates(2));
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"rewritten in place", [&] { writeText(bundle, certificates(3)); }},
      {"replaced by a rename, the same bytes",
       [&] {
         writeText(bundle + ".new", certificates(3));
         ASSERT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
       }},
      {"its modification time alone changed",
       [&] {
         const timespec times[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0},
                                    {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, bundle.c_str(), times, 0), 0);
       }},
      {"an earlier candidate appeared", [&] { writeText(earlier, certificates(3)); }},
  };
  for (const auto& [what, change] : changes) {
    auto before = current();
    ASSERT_TRUE(before) << what << ": " << before.error();
    change();
    auto after = current();
    ASSERT_TRUE(after) << what << ": " << after.error();
    // `before` is still held, so a new store cannot take its address.
    EXPECT_NE(before->get(), after->get()) << what;
  }
}

TEST_F(TrustStoreCacheTest, AStoreThatCannotBeReadIsNotKeptAndIsTriedAgain) {
  const struct {
    const char* what;
    std::optional<std::string> content;  // none: no file at all
    std::string error;                   // the start of the error
  } cases[] = {
      {"missing", std::nullopt, "no certificate bundle: " + earlier + ", " + bundle},
      {"empty", "", "parse " + bundle + ": "},
      {"not PEM", "certificats", "parse " + bundle + ": "},
      {"a broken certificate alone",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "parse " + bundle + ": "},
  };
  for (const auto& broken : cases) {
    writeText(bundle, certificates(2));
    auto good = current();
    ASSERT_TRUE(good) << broken.what << ": " << good.error();
    ::unlink(bundle.c_str());
    if (broken.content) writeText(bundle, *broken.content);
    // The store parsed before is not served in place of the file now on disk, and the failure is
    // not remembered: each look fails anew...
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto failed = current();
      ASSERT_FALSE(failed) << broken.what;
      EXPECT_TRUE(failed.error().starts_with(broken.error))
          << broken.what << ": " << failed.error();
      EXPECT_FALSE(cache.holdsStore()) << broken.what;
    }
    // ...until the file is whole again.
    writeText(bundle, certificates(1));
    auto again = current();
    ASSERT_TRUE(again) << broken.what << ": " << again.error();
  }
}

// Threads look the store up while the file is replaced under them, as a heartbeat, a latency
// probe and a release check may at once: every look gets a whole store.
TEST_F(TrustStoreCacheTest, ConcurrentLookupsWhileTheFileIsReplaced) {
  writeText(bundle, certificates(1));
  std::vector<std::thread> readers;
  std::vector<int> failures(3, 0);
  for (int& failed : failures) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) failed += current().has_value() ? 0 : 1;
    });
  }
  for (int i = 0; i < 50; ++i) {
    writeText(bundle + ".new", certificates(1 + i % 3));
    EXPECT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures, std::vector<int>(3, 0));
}

TEST(RequireLibcurlTls, NamesTheLibraryLibcurlRunsOver) {
  // Every build's libcurl runs over OpenSSL.
  EXPECT_TRUE(requireLibcurlTls("OpenSSL"));
  for (std::string_view other : {"GnuTLS", "Open", "OpenSS"}) {
    Result<void> refused = requireLibcurlTls(other);
    ASSERT_FALSE(refused) << other;
    EXPECT_TRUE(refused.error().starts_with("libcurl's TLS library is OpenSSL/"))
        << refused.error();
    EXPECT_TRUE(refused.error().ends_with(", not " + std::string(other))) << refused.error();
  }
}

TEST(CertificateDatesRefused, OnlyANotYetValidOrExpiredCertificateIsTheClocks) {
  struct Case {
    long verifyResult;
    bool dates;
  } cases[] = {
      {X509_V_ERR_CERT_NOT_YET_VALID, true},
      {X509_V_ERR_CERT_HAS_EXPIRED, true},
      {X509_V_OK, false},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false},
      {X509_V_ERR_HOSTNAME_MISMATCH, false},
      {X509_V_ERR_CRL_HAS_EXPIRED, false},  // a list's dates, not the certificate's
      {X509_V_ERR_CERT_REVOKED, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(certificateDatesRefused(c.verifyResult), c.dates)
        << X509_verify_cert_error_string(c.verifyResult);
  }
}

}  // namespace
}  // namespace korvane
