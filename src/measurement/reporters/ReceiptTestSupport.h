#pragma once
// App Store receipts for tests, the fuzz corpus and benchmarks: a real PKCS#7
// SignedData file (DER) signed by a throwaway certificate, whose content is
// the receipt's DER payload:
//
//   SET OF SEQUENCE { INTEGER type, INTEGER version, OCTET STRING value }
//
// with the bundle identifier (2, a UTF8String), application version (3),
// opaque value (4), hash (5), original application version (19) and one
// in-app purchase record (17) per purchase, whose value is again such a SET
// of the purchase's fields (1701 quantity, 1702 product identifier, ...).
// Attributes are written in the order given here, not sorted.
//
// And a main bundle for a test: a temporary folder with an Info.plist and the
// receipt where the store puts it, installed as the main bundle for the life
// of the object.
//
// Header only; included by tests, fuzz targets and benchmarks (OpenSSL).

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/PropertyList.h"
#include "foundation/Value.h"
#include "security/CommonDigest.h"

namespace receipt_test {

// --- DER --------------------------------------------------------------------

inline void appendLength(ns::Data& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  ns::Data bytes;
  for (; length; length >>= 8) bytes.insert(bytes.begin(), static_cast<std::uint8_t>(length & 0xFF));
  out.push_back(static_cast<std::uint8_t>(0x80 | bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline ns::Data tlv(std::uint8_t tag, const ns::Data& content) {
  ns::Data out{tag};
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline ns::Data bytesOf(const std::string& text) { return ns::Data(text.begin(), text.end()); }

// The shortest two's-complement form.
inline ns::Data integer(std::int64_t value) {
  ns::Data content;
  for (int shift = 56; shift >= 0; shift -= 8) content.push_back(static_cast<std::uint8_t>(value >> shift));
  while (content.size() > 1 && ((content[0] == 0x00 && content[1] < 0x80) || (content[0] == 0xFF && content[1] >= 0x80))) {
    content.erase(content.begin());
  }
  return tlv(0x02, content);
}
// An unsigned number, with a leading zero byte where the top bit is set.
inline ns::Data unsignedInteger(std::uint64_t value) {
  ns::Data content;
  for (int shift = 56; shift >= 0; shift -= 8) content.push_back(static_cast<std::uint8_t>(value >> shift));
  while (content.size() > 1 && content[0] == 0x00 && content[1] < 0x80) content.erase(content.begin());
  if (content[0] >= 0x80) content.insert(content.begin(), 0x00);
  return tlv(0x02, content);
}
inline ns::Data utf8String(const std::string& text) { return tlv(0x0C, bytesOf(text)); }
inline ns::Data ia5String(const std::string& text) { return tlv(0x16, bytesOf(text)); }

// --- Receipt content --------------------------------------------------------

// One attribute; `value` is the content of its OCTET STRING (itself DER).
struct Attribute {
  std::int64_t type = 0;
  std::int64_t version = 1;
  ns::Data value;
};

inline ns::Data attributeSet(const std::vector<Attribute>& attributes) {
  ns::Data content;
  for (const auto& a : attributes) {
    ns::Data sequence = integer(a.type);
    const auto version = integer(a.version);
    const auto value = tlv(0x04, a.value);
    sequence.insert(sequence.end(), version.begin(), version.end());
    sequence.insert(sequence.end(), value.begin(), value.end());
    const auto item = tlv(0x30, sequence);
    content.insert(content.end(), item.begin(), item.end());
  }
  return tlv(0x31, content);
}

struct Purchase {
  std::int64_t quantity = 1;
  std::optional<std::string> productID;
  std::optional<std::string> transactionID;
  std::optional<std::string> purchaseDate;
  std::optional<std::string> originalTransactionID;
  std::optional<std::string> originalPurchaseDate;
  std::optional<std::int64_t> purchaseType;
  std::optional<std::string> subscriptionExpirationDate;
  std::optional<std::uint64_t> webOrderLineItemID;
  std::optional<std::string> cancellationDate;
  std::optional<std::int64_t> freeTrial;
  std::optional<std::int64_t> introductoryOffer;
  // Written after the fields above (planted faults, unknown types).
  std::vector<Attribute> extra;

  std::vector<Attribute> attributes() const {
    std::vector<Attribute> out{{1701, 1, integer(quantity)}};
    auto text = [&](std::int64_t type, const std::optional<std::string>& value, bool ia5) {
      if (value) out.push_back({type, 1, ia5 ? ia5String(*value) : utf8String(*value)});
    };
    auto number = [&](std::int64_t type, const std::optional<std::int64_t>& value) {
      if (value) out.push_back({type, 1, integer(*value)});
    };
    text(1702, productID, false);
    text(1703, transactionID, false);
    text(1704, purchaseDate, true);
    text(1705, originalTransactionID, false);
    text(1706, originalPurchaseDate, true);
    number(1707, purchaseType);
    text(1708, subscriptionExpirationDate, true);
    if (webOrderLineItemID) out.push_back({1711, 1, unsignedInteger(*webOrderLineItemID)});
    text(1712, cancellationDate, true);
    number(1713, freeTrial);
    number(1719, introductoryOffer);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
};

struct Receipt {
  enum class Hash { SHA1, SHA256, Given, None };

  std::optional<std::string> bundleIdentifier = "com.tarvolen.vpn";
  std::optional<std::string> applicationVersion = "1.0";
  std::optional<ns::Data> opaqueValue = ns::Data{0x5a, 0x13, 0x8c, 0x02, 0x7e, 0x41, 0xd9, 0x60,
                                                 0x0b, 0xf2, 0x36, 0x9d, 0x18, 0xa7, 0xc4, 0x55};
  std::optional<std::string> originalApplicationVersion = "1.0";
  std::vector<Purchase> purchases;
  // Written after the standard attributes (planted faults).
  std::vector<Attribute> extra;
  // The hash attribute: the digest of device identifier + opaque value +
  // bundle identifier attribute, the given bytes, or none.
  Hash hash = Hash::SHA1;
  ns::Data deviceIdentifier = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  ns::Data givenHash;

  // The value of the bundle identifier attribute (a DER UTF8String).
  ns::Data bundleIdentifierValue() const { return bundleIdentifier ? utf8String(*bundleIdentifier) : ns::Data(); }

  ns::Data hashValue() const {
    if (hash == Hash::Given) return givenHash;
    ns::Data input = deviceIdentifier;
    if (opaqueValue) input.insert(input.end(), opaqueValue->begin(), opaqueValue->end());
    const auto b = bundleIdentifierValue();
    input.insert(input.end(), b.begin(), b.end());
    ns::Data digest(hash == Hash::SHA1 ? CC_SHA1_DIGEST_LENGTH : CC_SHA256_DIGEST_LENGTH);
    (hash == Hash::SHA1 ? CC_SHA1 : CC_SHA256)(input.data(), static_cast<CC_LONG>(input.size()), digest.data());
    return digest;
  }

  std::vector<Attribute> attributes() const {
    std::vector<Attribute> out;
    if (bundleIdentifier) out.push_back({2, 1, bundleIdentifierValue()});
    if (applicationVersion) out.push_back({3, 1, utf8String(*applicationVersion)});
    if (opaqueValue) out.push_back({4, 1, *opaqueValue});
    if (hash != Hash::None) out.push_back({5, 1, hashValue()});
    for (const auto& p : purchases) out.push_back({17, 1, attributeSet(p.attributes())});
    if (originalApplicationVersion) out.push_back({19, 1, utf8String(*originalApplicationVersion)});
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  // The DER payload the signature covers.
  ns::Data payload() const { return attributeSet(attributes()); }
};

// --- Signing ----------------------------------------------------------------

namespace detail {
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "receipt_test: %s failed\n", what);
  std::abort();
}

// A P-256 key and a self-signed certificate over it, made once per process.
struct Signer {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;

  Signer() {
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    if (!key || !certificate) fail("making the signing key");
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 60L * 60 * 24 * 365);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Throwaway receipt signer"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    if (X509_sign(certificate, key, EVP_sha256()) == 0) fail("signing the certificate");
  }
  ~Signer() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

inline const Signer& signer() {
  static const Signer instance;
  return instance;
}
}  // namespace detail

// The payload inside a PKCS#7 SignedData (content attached), DER.
inline ns::Data signedData(const ns::Data& payload) {
  const auto& s = detail::signer();
  BIO* content = BIO_new_mem_buf(payload.data(), static_cast<int>(payload.size()));
  PKCS7* pkcs7 = content ? PKCS7_sign(s.certificate, s.key, nullptr, content, PKCS7_BINARY) : nullptr;
  BIO_free(content);
  if (!pkcs7) detail::fail("PKCS7_sign");
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(pkcs7, &der);
  PKCS7_free(pkcs7);
  if (length <= 0) detail::fail("i2d_PKCS7");
  ns::Data out(der, der + length);
  OPENSSL_free(der);
  return out;
}

inline ns::Data signedReceipt(const Receipt& receipt) { return signedData(receipt.payload()); }

// --- A main bundle with a receipt ---------------------------------------------

// A temporary bundle installed as the main bundle while the object lives.
class ReceiptBundle {
 public:
  explicit ReceiptBundle(ns::Dictionary info = {{"CFBundleIdentifier", ns::Value("com.tarvolen.vpn")},
                                                {"CFBundleShortVersionString", ns::Value("1.0")}}) {
    char pattern[] = "/tmp/receipt-bundle-XXXXXX";
    if (!mkdtemp(pattern)) detail::fail("mkdtemp");
    path_ = pattern;
    setInfo(std::move(info));
  }
  ~ReceiptBundle() {
    ns::Bundle::resetMainBundleForTest();
    ns::FileManager::removeItemAtPath(path_, nullptr);
  }
  ReceiptBundle(const ReceiptBundle&) = delete;
  ReceiptBundle& operator=(const ReceiptBundle&) = delete;

  const std::string& path() const { return path_; }

  // Writes Info.plist and installs the bundle again (it reads Info.plist once).
  void setInfo(ns::Dictionary info) {
    auto bytes = ns::PropertyList::write(ns::Value(std::move(info)), ns::PropertyList::Format::XML, nullptr);
    if (!bytes || !ns::FileManager::writeAtomically(path_ + "/Info.plist", *bytes, nullptr)) detail::fail("Info.plist");
    ns::Bundle::setMainBundleForTest(std::make_shared<ns::Bundle>(path_));
  }

  // Puts the bytes where the store puts the receipt (or the sandbox receipt);
  // removes both receipts first.
  void setReceipt(const ns::Data& bytes, bool sandbox = false) {
    removeReceipt();
    ns::FileManager::createDirectoryAtPath(path_ + "/_MASReceipt", true, nullptr);
    if (!ns::FileManager::writeAtomically(receiptPath(sandbox), bytes, nullptr)) detail::fail("writing the receipt");
  }
  void removeReceipt() {
    ns::FileManager::removeItemAtPath(receiptPath(false), nullptr);
    ns::FileManager::removeItemAtPath(receiptPath(true), nullptr);
  }
  std::string receiptPath(bool sandbox = false) const {
    return path_ + "/_MASReceipt/" + (sandbox ? "sandboxReceipt" : "receipt");
  }

 private:
  std::string path_;
};

}  // namespace receipt_test
