#pragma once
// A certificate authority made at test time: a fresh P-256 key and a
// self-signed CA certificate, and server identities it signs for given names.
// Every file is PEM and goes into the folder the caller names. Certificates
// are valid from one day before their making for 30 days (real time).

#include <memory>
#include <string>
#include <vector>

#include "services/LocalServer.h"

namespace services {

class TestCertificateAuthority {
 public:
  // Throws std::runtime_error when a key, a certificate or a file cannot be made.
  explicit TestCertificateAuthority(std::string directory, const std::string& commonName = "Tarvolen Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The CA certificate (PEM): what a client trusts.
  const std::string& certificatePath() const { return certificatePath_; }

  // A server identity signed by this CA. Each name goes into the subject
  // alternative names: an IPv4 or IPv6 address as an IP entry, anything else
  // as a DNS entry; the first name is also the common name. Files are
  // <stem>.pem and <stem>-key.pem.
  LocalServer::TLSIdentity issueServerIdentity(const std::vector<std::string>& names,
                                               const std::string& stem = "server");

 private:
  struct Keys;
  std::string directory_;
  std::string certificatePath_;
  std::unique_ptr<Keys> keys_;
};

}  // namespace services
