#include "service/http_fetch.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// How each way libcurl ends a transfer is told to the owner.
TEST(TransportFailureKind, EachCodeHasTheKindOfWhatWentWrong) {
  const FailureKind dns = FailureKind::kDns, certificate = FailureKind::kCertificate,
                    service = FailureKind::kService, other = FailureKind::kOther;
  struct Case {
    CURLcode code;
    bool datesRefused;
    FailureKind kind;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, false, dns},
      {CURLE_COULDNT_RESOLVE_PROXY, false, dns},
      {CURLE_COULDNT_CONNECT, false, FailureKind::kConnect},
      {CURLE_OPERATION_TIMEDOUT, false, FailureKind::kTimeout},
      {CURLE_PEER_FAILED_VERIFICATION, true, FailureKind::kClock},
      {CURLE_PEER_FAILED_VERIFICATION, false, certificate},
      // No secure connection to be had, the trust store included: nothing was sent.
      {CURLE_SSL_CONNECT_ERROR, false, certificate},
      {CURLE_SSL_CACERT_BADFILE, false, certificate},
      {CURLE_SSL_CERTPROBLEM, false, certificate},
      {CURLE_SSL_CIPHER, false, certificate},
      // Only a refused certificate is the clock's, whatever the verdict says otherwise.
      {CURLE_SSL_CONNECT_ERROR, true, certificate},
      {CURLE_OPERATION_TIMEDOUT, true, FailureKind::kTimeout},
      // The server answered something that cannot be read.
      {CURLE_GOT_NOTHING, false, service},
      {CURLE_PARTIAL_FILE, false, service},
      {CURLE_WEIRD_SERVER_REPLY, false, service},
      {CURLE_TOO_MANY_REDIRECTS, false, service},
      {CURLE_BAD_CONTENT_ENCODING, false, service},
      {CURLE_RECV_ERROR, false, service},  // "Recv failure: Connection reset by peer"
      {CURLE_SEND_ERROR, false, service},
      // Anything else.
      {CURLE_UNSUPPORTED_PROTOCOL, false, other},
      {CURLE_URL_MALFORMAT, false, other},
      {CURLE_OUT_OF_MEMORY, false, other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transportFailureKind(c.code, c.datesRefused), c.kind)
        << curl_easy_strerror(c.code) << (c.datesRefused ? ", dates refused" : "");
  }
}

}  // namespace
}  // namespace korvane
