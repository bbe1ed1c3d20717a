#pragma once
// The App Store receipt of the running application, read to label purchase
// events: its purchase entries, whether its device hash checks out for this
// machine, whether its original application version is the running one, the
// StoreKit 2 device verification check, and amounts in micros.
//
// The receipt file (a PKCS#7 container of DER data) is outside input. It is
// not decoded as a whole: byte templates slide over it and the value after a
// match is taken. A template is a list of bytes in which 0xFF is a wildcard:
//
//   receipt attribute TT     30 FF 02 01 TT 02 01 FF 04 FF
//                            SEQUENCE, INTEGER type TT, INTEGER version,
//                            OCTET STRING: answers the octet string's content
//   purchase record start    02 01 11 02 01 FF 04
//                            INTEGER type 17, INTEGER version, OCTET STRING
//                            tag: answers as many bytes as the version says
//   purchase field HH LL/VT  02 02 HH LL 02 01 FF 04 FF VT FF
//                            INTEGER type HHLL, INTEGER version, OCTET STRING
//                            holding a value with tag VT: answers that value
//
// A wildcard right after "02 01" is the one content byte of a short INTEGER
// and matches any byte. Every other wildcard stands where a DER length goes
// and matches one in short form (one byte below 0x80) or long form (0x81 to
// 0x84 and that many length bytes); the last wildcard's length (or, for the
// record start, the version byte) says how many bytes the answer holds. The
// indefinite form (0x80) and lengths of more than four bytes never match, and
// no answer reaches past the end of the data.
//
// Hardening: a match reads only inside the data; text fields that are not
// valid UTF-8 (or, for dates, not ASCII) give no value; the walks are linear
// in the receipt's length times the number of templates.
//
// Monitor codes (level 5): 39001-39022 the verdicts, 39025 and 39028 flag
// fields, 39027 a value longer than 127 bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "foundation/Decimal.h"
#include "foundation/Value.h"
#include "measurement/reporters/VUZInAppPurchaseItem.h"

using VUZBytes = std::span<const std::uint8_t>;

// The value after a match of the template at the offset, or none.
std::optional<VUZBytes> VUZMatchByteSequence(VUZBytes byteTemplate, VUZBytes data, std::int64_t offset);
// The purchase record start template at the offset.
std::optional<VUZBytes> VUZMatchIWithData(VUZBytes data, std::int64_t offset);

// Every purchase entry of the receipt, in receipt order; none for empty data.
// A record is appended when the next record starts and it has a product
// identifier; the last one is appended whatever it holds.
std::optional<VUZInAppPurchaseItems> VUZParsePurchaseItems(VUZBytes receipt);

// Whether the receipt's hash attribute is the SHA-1 (20 bytes) or SHA-256
// (32 bytes) digest of this machine's device identifier, the receipt's opaque
// value and its bundle identifier attribute. Computed at the first call of
// the process and kept (a later change of the receipt changes nothing); any
// thread, racing first callers wait for the one that computes. A sandbox
// receipt, a receipt that cannot be read, a machine without a device
// identifier and a receipt without an in-app purchase record give false.
bool VUZParseData();
// Whether the receipt's original application version (attribute 19) is the
// running bundle's "CFBundleShortVersionString"; true for a sandbox receipt.
// Computed once like VUZParseData.
bool VUZParseVersion();

// The two verdicts over given bytes, as the first call of the functions above
// works them out after reading the receipt: the fuzz target and the benchmark
// call them directly.
bool VUZReceiptDeviceHashMatches(VUZBytes receipt, VUZBytes deviceIdentifier,
                                 const std::optional<std::string>& bundleIdentifier);
bool VUZReceiptVersionMatches(VUZBytes receipt, const std::optional<std::string>& shortVersion);

// Whether `deviceVerification` is the SHA-384 digest of the lower-cased
// nonce followed by the lower-cased device verification identifier. False
// when any of the three is missing.
bool VUZIsValidTransactionDeviceVerification(const std::optional<ns::Data>& deviceVerification,
                                             const std::optional<std::string>& deviceVerificationIdentifier,
                                             const std::optional<std::string>& nonce);

// The amount in micros: the exact decimal product of the number and
// 1,000,000, truncated toward zero, saturating at the ends of the int64
// range; 0 for not a number. Decimal throughout, so 2.01 gives 2,010,000
// where a binary double would give 2,009,999.
std::int64_t VUZValueInMicros(const ns::Decimal& number);
// The micros of number x factor: VUZValueInMicros of their exact decimal product.
std::int64_t VUZMicrosOfProduct(const ns::Decimal& number, std::int64_t factor);

// The bytes of the running bundle's receipt (ANMAEU::appStoreRURL), or none
// when there is none, it cannot be read or it is larger than any receipt
// (64 MiB). Any thread.
std::optional<ns::Data> VUZAppStoreReceiptData();
