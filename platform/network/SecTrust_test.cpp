/*
 * Checks server trust evaluation against certificates issued by a throwaway authority in a
 * temporary directory. Two leaf certificates are converted to DER and run through a table of
 * chains, host names and anchors, where every row names the status it expects. Single cases then
 * cover an expired certificate, an anchors file that is absent and a null trust. The expiry case
 * moves the process's settable clock, which has to go back to system time before the later checks.
 */
#include "network/SecTrust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "foundation/Date.h"
#include "services/TestCertificateAuthority.h"
#include "testsupport/TestHome.h"

namespace {

ns::Data derFromPEM(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return {};
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ns::Data der;
  if (!cert) return der;
  // The first i2d_X509 call only measures. The second writes through p and advances it, so p is a
  // separate variable from der.data().
  der.resize(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return der;
}

TEST(SecTrustTest, Evaluation) {
  testsupport::TempDir dir;
  services::TestCertificateAuthority ca(dir.path());
  const ns::Data leaf = derFromPEM(ca.issueServerIdentity({"127.0.0.1", "localhost"}).certificatePath);
  const ns::Data ipOnly = derFromPEM(ca.issueServerIdentity({"::1"}, "v6").certificatePath);
  ASSERT_FALSE(leaf.empty());

  struct Case {
    std::vector<ns::Data> chain;
    std::string host;
    bool useCA;
    // nullopt means the evaluation must succeed and leave the error unset; otherwise both the
    // false result and this exact code are expected.
    std::optional<OSStatus> failure;
  };
  const Case cases[] = {
      {{leaf}, "127.0.0.1", true, std::nullopt},
      {{leaf}, "localhost", true, std::nullopt},
      {{leaf}, "LOCALHOST", true, std::nullopt},
      {{leaf}, "", true, std::nullopt},  // no name to check
      {{ipOnly}, "::1", true, std::nullopt},
      {{leaf}, "127.0.0.2", true, errSecHostNameMismatch},
      {{leaf}, "wrong.invalid", true, errSecHostNameMismatch},
      {{leaf}, "127.0.0.1", false, errSecNotTrusted},  // the system's store does not know the test CA
      {{}, "127.0.0.1", true, errSecCreateChainFailed},
      {{ns::Data{1, 2, 3}}, "127.0.0.1", true, errSecCreateChainFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto trust = SecTrustCreateForSSLServer(c.chain, c.host,
                                            c.useCA ? std::optional(ca.certificatePath()) : std::nullopt);
    std::optional<ns::Error> error;
    EXPECT_EQ(SecTrustEvaluateWithError(trust, &error), !c.failure);
    EXPECT_EQ(error ? std::optional(static_cast<OSStatus>(error->code)) : std::nullopt, c.failure);
    if (error) {
      EXPECT_EQ(error->domain, kSecOSStatusErrorDomain);
      EXPECT_FALSE(error->localizedDescription().empty());
    }
  }

  // Validity is judged at the settable clock's time.
  auto trust = SecTrustCreateForSSLServer({leaf}, "127.0.0.1", ca.certificatePath());
  // 60 days, or 5,184,000 seconds, ahead has to lie past the leaf's end date for this to report
  // expiry.
  ns::Clock::setNow(ns::Clock::now() + 60.0 * 24 * 3600);
  std::optional<ns::Error> error;
  EXPECT_FALSE(SecTrustEvaluateWithError(trust, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, errSecCertificateExpired);
  // Without this the same trust would still be judged 60 days ahead and the next check would fail.
  ns::Clock::useSystem();
  EXPECT_TRUE(SecTrustEvaluateWithError(trust, nullptr));

  // A missing anchors file fails cleanly.
  auto orphan = SecTrustCreateForSSLServer({leaf}, "127.0.0.1", dir.path() + "/missing.pem");
  EXPECT_FALSE(SecTrustEvaluateWithError(orphan, &error));
  EXPECT_EQ(error->code, errSecNotTrusted);
  EXPECT_FALSE(SecTrustEvaluateWithError(nullptr, &error));
  EXPECT_EQ(SecTrustGetCertificateCount(trust), 1);
}

}  // namespace
