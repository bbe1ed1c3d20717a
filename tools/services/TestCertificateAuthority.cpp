/*
 * Creates a certificate authority for tests and issues server certificates from it, as PEM files
 * for a TLS server and its clients. The constructor makes the key and the self-signed CA
 * certificate, and both stay in memory because issueServerIdentity() needs them: the key to sign,
 * the certificate for the issuer's name and key identifier. Both build a certificate in the same
 * order: subject and public key, issuer, extensions, signature.
 */
#include "services/TestCertificateAuthority.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace services {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("services: test CA: " + what); }

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make a key");
  return key;
}

bool isIPAddress(const std::string& name) {
  // Sixteen bytes hold either form: IPv4 fills four of them, IPv6 all.
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// The subject's public key must be in place, and for the authority key identifier the issuer must
// already have its subject key identifier, since OpenSSL derives the values from these
// certificates. X509_add_ext stores a copy, so the extension is freed whether or not it was added.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) fail("cannot make extension " + value);
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  if (!added) fail("cannot add extension " + value);
}

CertPtr newCertificate(EVP_PKEY* subjectKey, const std::string& commonName) {
  CertPtr cert(X509_new());
  if (!cert) fail("cannot make a certificate");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("no random serial");
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!number || !BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()))) {
    BN_free(number);
    fail("cannot set the serial");
  }
  BN_free(number);
  // Valid from a day ago, so a clock somewhat behind still accepts it, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tarvolen Tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  if (X509_set_pubkey(cert.get(), subjectKey) != 1) fail("cannot set the public key");
  return cert;
}

// Writes the certificate if there is one, otherwise the key, which goes out unencrypted and so
// loads without a passphrase.
void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) fail("cannot write " + path);
  const bool ok = cert ? PEM_write_X509(file, cert) == 1
                       : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that the file is closed even after a failed write, and because buffered
  // data may fail to reach the disk only then.
  if (std::fclose(file) != 0 || !ok) fail("cannot write " + path);
}

}  // namespace

struct TestCertificateAuthority::Keys {
  KeyPtr key;
  CertPtr cert;
};

TestCertificateAuthority::TestCertificateAuthority(std::string directory, const std::string& commonName)
    : directory_(std::move(directory)), keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  keys_->cert = newCertificate(keys_->key.get(), commonName);
  X509* cert = keys_->cert.get();
  // Issuer and subject are the same, which makes this a root certificate.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  // The signature covers all that was set above, so it has to come last.
  if (X509_sign(cert, keys_->key.get(), EVP_sha256()) <= 0) fail("cannot sign the CA certificate");
  certificatePath_ = directory_ + "/ca.pem";
  writePEM(certificatePath_, cert, nullptr);
}

// Defined here, where Keys is complete, because unique_ptr needs the full type to delete it.
TestCertificateAuthority::~TestCertificateAuthority() = default;

LocalServer::TLSIdentity TestCertificateAuthority::issueServerIdentity(const std::vector<std::string>& names,
                                                                       const std::string& stem) {
  if (names.empty()) fail("a server identity needs a name");
  KeyPtr key = newKey();
  CertPtr cert = newCertificate(key.get(), names.front());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string alternatives;
  for (const auto& name : names) {
    if (!alternatives.empty()) alternatives += ",";
    // Clients match an address against IP entries and a host name against DNS entries, so the
    // prefix has to fit the name: localhost becomes DNS:localhost.
    alternatives += (isIPAddress(name) ? "IP:" : "DNS:") + name;
  }
  addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, alternatives);
  // Signed with the authority's key, not the server's new one; this is what lets a client holding
  // ca.pem accept it.
  if (X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) <= 0) fail("cannot sign the server certificate");
  // The stem names both files, so a second identity with the same stem replaces the first.
  LocalServer::TLSIdentity identity{directory_ + "/" + stem + ".pem", directory_ + "/" + stem + "-key.pem"};
  writePEM(identity.certificatePath, cert.get(), nullptr);
  writePEM(identity.privateKeyPath, nullptr, key.get());
  return identity;
}

}  // namespace services
