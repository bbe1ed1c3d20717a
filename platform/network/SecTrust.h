#pragma once
// Server trust: the certificate chain a TLS server presented, the host name
// the client asked for, and the anchors to check it against (a PEM file of
// trusted authorities, or the system's store). Evaluation uses OpenSSL: the
// chain must lead to an anchor, be valid for TLS server use at the current
// time (ns::Clock, so tests can move it), and name the host.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "security/SecBase.h"

inline constexpr OSStatus errSecHostNameMismatch = -67602;
inline constexpr OSStatus errSecCertificateExpired = -67818;
inline constexpr OSStatus errSecNotTrusted = -67843;
inline constexpr OSStatus errSecCreateChainFailed = -25318;

class SecTrust {
 public:
  SecTrust(std::vector<ns::Data> certificates, std::string host, std::optional<std::string> anchorCertificatesFile)
      : certificates_(std::move(certificates)),
        host_(std::move(host)),
        anchorCertificatesFile_(std::move(anchorCertificatesFile)) {}

  // DER, the server's own certificate first.
  const std::vector<ns::Data>& certificates() const { return certificates_; }
  // The name checked against the certificate (a DNS name or an IP address); empty: not checked.
  const std::string& host() const { return host_; }
  // nullopt: the system's trusted authorities.
  const std::optional<std::string>& anchorCertificatesFile() const { return anchorCertificatesFile_; }

 private:
  std::vector<ns::Data> certificates_;
  std::string host_;
  std::optional<std::string> anchorCertificatesFile_;
};

using SecTrustRef = std::shared_ptr<SecTrust>;

SecTrustRef SecTrustCreateForSSLServer(std::vector<ns::Data> certificates, std::string host,
                                       std::optional<std::string> anchorCertificatesFile);
// True when trusted. Otherwise false, with an error of kSecOSStatusErrorDomain
// (errSecHostNameMismatch, errSecCertificateExpired, errSecNotTrusted or
// errSecCreateChainFailed) whose description says what failed.
bool SecTrustEvaluateWithError(const SecTrustRef& trust, std::optional<ns::Error>* error);
std::int64_t SecTrustGetCertificateCount(const SecTrustRef& trust);
