/*
 * Searches the raw bytes of an App Store receipt for short templates instead of decoding its whole
 * structure, and builds purchase entries, a device hash check and a version check from the hits.
 * The parsers slide an offset over the receipt and try VUZMatchByteSequence there; the spans it
 * returns point into the receipt, so those bytes must outlive them. VUZParseData and
 * VUZParseVersion read the receipt file, run one check each and keep the verdict for later calls.
 * Two further helpers stand apart: one compares a transaction's device verification, the other
 * turns decimal numbers into whole millionths.
 */
#include "measurement/reporters/VUZAppStoreReceipt.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Limits.h"
#include "foundation/Unicode.h"
#include "measurement/core/ANMAEU.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/core/VUZMonitor.h"
#include "network/NetworkInterfaces.h"
#include "security/CommonDigest.h"
#include "storekit/StoreKit2.h"
#include "foundation/SharedInstance.h"

namespace {

constexpr VUZLogLevel kLevel = 5;
// Marks a template byte that is read from the data instead of compared. A template can therefore
// not ask for a literal 0xFF.
constexpr std::uint8_t kWildcard = 0xFF;
constexpr std::size_t kMaxReceiptBytes = ns::limits::kReceiptBytes;


// The value must be a span inside data, as the matcher returns it, because the offset comes from
// the distance between the two pointers. A value of 5 bytes starting at offset 11 gives 16.
std::size_t endOffset(VUZBytes data, VUZBytes value) {
  return static_cast<std::size_t>(value.data() - data.data()) + value.size();
}

// Invalid UTF-8 gives no text at all, not a repaired or shortened one.
std::optional<std::string> utf8Text(VUZBytes bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!ns::isValidUTF8(text)) return std::nullopt;
  return std::string(text);
}

// One byte of 0x80 or more drops the whole text.
std::optional<std::string> asciiText(VUZBytes bytes) {
  if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; })) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The DER start of a receipt attribute: a SEQUENCE, the attribute type as a one-byte INTEGER, a
// one-byte version INTEGER and an OCTET STRING. The wildcards are the sequence length, the version
// and the octet string length; the last one sets the length of the match. The type must stay below
// 0x80 to fit the one-byte INTEGER.
constexpr std::array<std::uint8_t, 10> attributeTemplate(std::uint8_t type) {
  return {0x30, kWildcard, 0x02, 0x01, type, 0x02, 0x01, kWildcard, 0x04, kWildcard};
}
constexpr auto kOpaqueValueTemplate = attributeTemplate(4);
constexpr auto kBundleIdentifierTemplate = attributeTemplate(2);
constexpr auto kHashTemplate = attributeTemplate(5);
constexpr auto kOriginalVersionTemplate = attributeTemplate(19);
// Ends at the OCTET STRING tag, so its only wildcard is the version, and that byte becomes the
// length of the match. With version 1 the match is the single byte after 0x04, where the length of
// the purchase record begins. It serves to mark where a purchase starts, not to hold its contents.
constexpr std::array<std::uint8_t, 7> kPurchaseRecordTemplate = {0x02, 0x01, 0x11, 0x02, 0x01, kWildcard, 0x04};

// How a purchase field's value enters the entry.
enum class FieldKind { UTF8, IA5, Flag, PurchaseType, Number };

// One row of the purchase table: the template to look for and the member that takes the value.
// PurchaseType and Number set neither pointer, as storeField writes their members directly.
struct PurchaseField {
  std::uint16_t type;
  FieldKind kind;
  std::array<std::uint8_t, 11> bytes;
  // Where the value goes (one of the two, by kind).
  std::optional<std::string> VUZInAppPurchaseItem::*text = nullptr;
  bool VUZInAppPurchaseItem::*flag = nullptr;
  // For flags: the report of a value other than 0 and 1.
  std::int64_t unexpectedCode = 0;
  const char* unexpectedMessage = nullptr;
};

// Builds the template from the type and the kind, so the two cannot disagree. Type 1702 is 0x06A6
// and gives the bytes 0x06, 0xA6. The value sits in an inner element with its own tag, and the
// last wildcard is that element's length, so a match holds the bare value without tag or length.
constexpr PurchaseField field(std::uint16_t type, FieldKind kind, std::optional<std::string> VUZInAppPurchaseItem::*text,
                              bool VUZInAppPurchaseItem::*flag = nullptr, std::int64_t code = 0,
                              const char* message = nullptr) {
  const std::uint8_t tag = kind == FieldKind::UTF8 ? 0x0C : kind == FieldKind::IA5 ? 0x16 : 0x02;
  return {type,
          kind,
          {0x02, 0x02, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type & 0xFF), 0x02, 0x01,
           kWildcard, 0x04, kWildcard, tag, kWildcard},
          text,
          flag,
          code,
          message};
}

// In the order in which they are tried at an offset.
const std::array<PurchaseField, 11>& purchaseFields() {
  using I = VUZInAppPurchaseItem;
  static const std::array<PurchaseField, 11> fields = {
      field(1702, FieldKind::UTF8, &I::productID),
      field(1703, FieldKind::UTF8, &I::transactionID),
      field(1705, FieldKind::UTF8, &I::originalTransactionID),
      field(1708, FieldKind::IA5, &I::subscriptionExpirationDateIA5String),
      field(1713, FieldKind::Flag, nullptr, &I::freeTrial, 39025, "Subdata FT unexpected value"),
      field(1719, FieldKind::Flag, nullptr, &I::introductoryOffer, 39028, "Subdata IO unexpected value"),
      field(1707, FieldKind::PurchaseType, nullptr),
      field(1711, FieldKind::Number, nullptr),
      field(1704, FieldKind::IA5, &I::purchaseDateIA5String),
      field(1706, FieldKind::IA5, &I::originalPurchaseDateIA5String),
      field(1712, FieldKind::IA5, &I::cancellationDateIA5String),
  };
  return fields;
}

// Stores a matched value; false when the field does not take a value of this
// length (the one-byte fields), so that the scan stays at the offset.
bool storeField(const PurchaseField& field, VUZBytes value, VUZInAppPurchaseItem& item) {
  switch (field.kind) {
    case FieldKind::UTF8:
      // Text that cannot be decoded leaves the member empty but still counts as stored, so the
      // scan moves past it.
      item.*field.text = utf8Text(value);
      return true;
    case FieldKind::IA5:
      item.*field.text = asciiText(value);
      return true;
    case FieldKind::Flag:
      if (value.size() != 1) return false;
      // Only 1 sets the flag. A value such as 2 is reported and stored as false.
      item.*field.flag = value[0] == 1;
      if (value[0] > 1) VUZMeasurementMonitor().logWithLevel(kLevel, field.unexpectedCode, field.unexpectedMessage, value[0]);
      return true;
    case FieldKind::PurchaseType:
      if (value.size() != 1) return false;
      item.purchaseType = value[0];
      return true;
    case FieldKind::Number: {
      const auto number = static_cast<std::uint64_t>(vuz_64LeastSignificantBits(value));
      // Zero counts as no number, so the member is left as it was.
      if (number != 0) item.webOrderLineItemID = number;
      return true;
    }
  }
  return false;
}

// The receipt file's bytes, or none after the report of why not.
struct ReadCodes {
  std::int64_t missing;
  const char* missingMessage;
  std::int64_t empty;
  const char* emptyMessage;
};

// A missing file and an empty one get different codes, which the caller supplies so that the two
// verdicts can be told apart in the log.
std::optional<ns::Data> readReceipt(const ReadCodes& codes) {
  auto bytes = VUZAppStoreReceiptData();
  if (!bytes) {
    VUZMeasurementMonitor().logWithLevel(kLevel, codes.missing, codes.missingMessage);
    return std::nullopt;
  }
  if (bytes->empty()) {
    VUZMeasurementMonitor().logWithLevel(kLevel, codes.empty, codes.emptyMessage);
    return std::nullopt;
  }
  return bytes;
}

// Logs what is wrong with the bundle identifier attribute; only logs.
void checkBundleIdentifier(VUZBytes b, const std::optional<std::string>& bundleIdentifier) {
  const auto length = static_cast<std::int64_t>(b.size());
  if (length <= 2) VUZMeasurementMonitor().logWithLevel(kLevel, 39019, "B data is too short. Length", length);
  if (!b.empty() && b[0] != 0x0C) VUZMeasurementMonitor().logWithLevel(kLevel, 39020, "B data byte 0 is wrong. Value", b[0]);
  if (b.size() >= 2 && b[1] != length - 2) {
    VUZMeasurementMonitor().logWithLevel(kLevel, 39021, "B data byte 1 is wrong. Value, expected value", b[1], length - 2);
  }
  const auto text = b.size() > 2 ? utf8Text(b.subspan(2)) : std::optional<std::string>("");
  if (!text || !bundleIdentifier || *text != *bundleIdentifier) {
    VUZMeasurementMonitor().logWithLevel(kLevel, 39022, "B data does not match actual string");
  }
}

// N picks the digest by its size, so a hash of 20 bytes is compared only with SHA-1 and one of 32
// only with SHA-256. The size test must come first, as std::equal reads N bytes from expected.
template <std::size_t N>
bool digestEquals(VUZBytes expected, unsigned char* (*digest)(const void*, CC_LONG, unsigned char*),
                  const ns::Data& input) {
  if (expected.size() != N) return false;
  std::array<unsigned char, N> computed{};
  digest(input.data(), static_cast<CC_LONG>(input.size()), computed.data());
  return std::equal(computed.begin(), computed.end(), expected.begin());
}

// Both verdicts, worked out at most once per process.
struct ReceiptVerdicts {
  std::once_flag deviceHashOnce;
  bool deviceHash = false;
  std::once_flag versionOnce;
  bool version = false;
};

std::shared_ptr<ReceiptVerdicts> verdicts() {
  // Never destroyed: work still running while the process exits may ask for it.
  static auto* instance =
      new ns::SharedInstance<ReceiptVerdicts>("VUZReceiptVerdicts", [] { return std::make_shared<ReceiptVerdicts>(); });
  return instance->get();
}

}  // namespace

// Matches the template at the offset and returns the bytes after it, with the length taken from
// the last wildcard. No match is given for a negative offset, for empty input, for a length of 0
// or for a value that runs past the end of the data.
std::optional<VUZBytes> VUZMatchByteSequence(VUZBytes byteTemplate, VUZBytes data, std::int64_t offset) {
  if (offset < 0 || data.empty() || byteTemplate.empty()) return std::nullopt;
  std::size_t position = static_cast<std::size_t>(offset);
  // At least one byte must follow the template. Long lengths can push the position further than
  // the template's size, so the loop and the end check the bounds again.
  if (position >= data.size() || data.size() - position <= byteTemplate.size()) return std::nullopt;
  bool captured = false;
  std::size_t length = 0;
  for (std::size_t i = 0; i < byteTemplate.size(); ++i) {
    if (position >= data.size()) return std::nullopt;
    const std::uint8_t byte = data[position];
    if (byteTemplate[i] != kWildcard) {
      if (byte != byteTemplate[i]) return std::nullopt;
      ++position;
      continue;
    }
    captured = true;
    // A wildcard right after 0x02 0x01 is the content of a one-byte INTEGER, not a length. It must
    // be taken as it is, or a value of 0x80 or more would be read as a long-form length.
    const bool integerContent = i >= 2 && byteTemplate[i - 2] == 0x02 && byteTemplate[i - 1] == 0x01;
    if (integerContent || byte < 0x80) {
      length = byte;
      ++position;
      continue;
    }
    // A length in long form: 0x8n and n bytes, most significant first.
    const std::size_t count = byte & 0x7F;
    // Refuses the indefinite form 0x80, lengths of more than four bytes and length bytes that
    // would lie beyond the data.
    if (count == 0 || count > 4 || data.size() - position - 1 < count) return std::nullopt;
    length = 0;
    // The bytes 0x82 0x01 0x00 give count 2 and length 256, and the position moves on by 3.
    for (std::size_t k = 1; k <= count; ++k) length = (length << 8) | data[position + k];
    position += 1 + count;
  }
  if (!captured || length == 0) return std::nullopt;
  if (data.size() - position < length) return std::nullopt;
  if (length >= 128) VUZMeasurementMonitor().logWithLevel(kLevel, 39027, "Data is longer than 127");
  return data.subspan(position, length);
}

std::optional<VUZBytes> VUZMatchIWithData(VUZBytes data, std::int64_t offset) {
  return VUZMatchByteSequence(kPurchaseRecordTemplate, data, offset);
}

// A single pass over the bytes: a marker opens an entry, and the fields that follow go into it
// until the next marker. Fields before the first marker are skipped. An empty receipt gives no
// list, while one without purchases gives an empty list.
std::optional<VUZInAppPurchaseItems> VUZParsePurchaseItems(VUZBytes receipt) {
  if (receipt.empty()) return std::nullopt;
  const auto& fields = purchaseFields();
  VUZInAppPurchaseItems items;
  std::shared_ptr<VUZInAppPurchaseItem> current;
  std::array<bool, std::tuple_size_v<std::decay_t<decltype(fields)>>> seen{};
  std::size_t offset = 0;
  while (offset < receipt.size()) {
    // Every template begins with an INTEGER tag.
    if (receipt[offset] != 0x02) {
      ++offset;
      continue;
    }
    const auto marker = VUZMatchIWithData(receipt, static_cast<std::int64_t>(offset));
    if (!current && !marker) {
      ++offset;
      continue;
    }
    if (marker) {
      // An entry followed by another marker is kept only if a product ID was found for it.
      if (current && current->productID) items.push_back(current);
      current = std::make_shared<VUZInAppPurchaseItem>();
      // Each field is taken once per entry, at its first match; the new entry may take all of them
      // again.
      seen.fill(false);
      // Moves just behind the marker and not behind the whole purchase, so that the fields inside
      // it are scanned.
      offset = endOffset(receipt, *marker);
      continue;
    }
    bool stored = false;
    for (std::size_t i = 0; i < fields.size() && !stored; ++i) {
      // Field templates differ in their type bytes, so at most one can match here.
      if (seen[i] || receipt.size() - offset <= 4 || receipt[offset + 2] != fields[i].bytes[2] ||
          receipt[offset + 3] != fields[i].bytes[3]) {
        continue;
      }
      const auto value = VUZMatchByteSequence(fields[i].bytes, receipt, static_cast<std::int64_t>(offset));
      if (!value) continue;
      // Set before the value is stored, so a one-byte field that comes with another length is not
      // tried again in this entry.
      seen[i] = true;
      if (storeField(fields[i], *value, *current)) {
        offset = endOffset(receipt, *value);
        stored = true;
      }
    }
    if (!stored) ++offset;
  }
  // No marker follows the last entry, so it is added here, with or without a product ID.
  if (current && (items.empty() || items.back() != current)) items.push_back(current);
  return items;
}

// Collects the opaque value (o), the bundle identifier (b), the hash (h) and a purchase marker
// (i), each at its first match, then hashes the device identifier, o and b and compares the result
// with h. The marker is not hashed, but it is required: a receipt without one ends with 39014.
bool VUZReceiptDeviceHashMatches(VUZBytes receipt, VUZBytes deviceIdentifier,
                                 const std::optional<std::string>& bundleIdentifier) {
  if (deviceIdentifier.empty()) {
    VUZMeasurementMonitor().logWithLevel(kLevel, 39013, "Device ID data is nil");
    return false;
  }
  std::optional<VUZBytes> o, b, h, i;
  // Stops as soon as all four are found, so the rest of a long receipt is not read.
  for (std::size_t offset = 0; offset < receipt.size() && !(o && b && h && i); ++offset) {
    // Attributes start with a SEQUENCE tag, the record start with an INTEGER tag.
    if (receipt[offset] != 0x30 && receipt[offset] != 0x02) continue;
    const auto at = static_cast<std::int64_t>(offset);
    if (!o) o = VUZMatchByteSequence(kOpaqueValueTemplate, receipt, at);
    if (!b) {
      b = VUZMatchByteSequence(kBundleIdentifierTemplate, receipt, at);
      if (b) checkBundleIdentifier(*b, bundleIdentifier);
    }
    if (!h) h = VUZMatchByteSequence(kHashTemplate, receipt, at);
    if (!i) i = VUZMatchIWithData(receipt, at);
  }
  struct Piece {
    const std::optional<VUZBytes>& found;
    std::int64_t code;
    const char* message;
  };
  // The first missing piece, in this order, is the one reported.
  for (const Piece& piece : {Piece{i, 39014, "I data is missing"}, Piece{o, 39015, "O data is missing"},
                             Piece{b, 39016, "B data is missing"}, Piece{h, 39017, "H data is missing"}}) {
    if (!piece.found) {
      VUZMeasurementMonitor().logWithLevel(kLevel, piece.code, piece.message);
      return false;
    }
  }
  // The order device identifier, opaque value, bundle identifier is part of the hash and must not
  // change. The last one goes in with its inner tag and length bytes, exactly as found.
  ns::Data input(deviceIdentifier.begin(), deviceIdentifier.end());
  input.insert(input.end(), o->begin(), o->end());
  input.insert(input.end(), b->begin(), b->end());
  if (digestEquals<CC_SHA1_DIGEST_LENGTH>(*h, CC_SHA1, input)) return true;
  if (digestEquals<CC_SHA256_DIGEST_LENGTH>(*h, CC_SHA256, input)) return true;
  VUZMeasurementMonitor().logWithLevel(kLevel, 39018, "H data does not match");
  return false;
}

bool VUZReceiptVersionMatches(VUZBytes receipt, const std::optional<std::string>& shortVersion) {
  std::optional<VUZBytes> v;
  for (std::size_t offset = 0; offset < receipt.size() && !v; ++offset) {
    if (receipt[offset] != 0x30) continue;
    v = VUZMatchByteSequence(kOriginalVersionTemplate, receipt, static_cast<std::int64_t>(offset));
  }
  // An attribute that was not found counts as length 0. Three bytes are the least that can hold a
  // tag, a length and one character, and the reads of bytes 0 and 1 below rely on it.
  const auto length = static_cast<std::int64_t>(v ? v->size() : 0);
  if (length < 3) {
    VUZMeasurementMonitor().logWithLevel(kLevel, 39006, "V data is too short. Length", length);
    return false;
  }
  // A wrong tag or length byte is only reported; the comparison of the text decides.
  if ((*v)[0] != 0x0C) VUZMeasurementMonitor().logWithLevel(kLevel, 39007, "V data byte 0 is wrong. Value", (*v)[0]);
  if ((*v)[1] != length - 2) {
    VUZMeasurementMonitor().logWithLevel(kLevel, 39008, "V data byte 1 is wrong. Value, expected", (*v)[1], length - 2);
  }
  const auto text = utf8Text(v->subspan(2));
  return text && shortVersion && *text == *shortVersion;
}

bool VUZParseData() {
  // Holding the pointer keeps the flag and the verdict alive through the call, even if the shared
  // instance is replaced meanwhile.
  auto state = verdicts();
  std::call_once(state->deviceHashOnce, [&] {
    // This branch leaves the verdict false, whereas VUZParseVersion answers true under the same
    // condition.
    if (ANMAEU::isASRS()) {
      VUZMeasurementMonitor().logWithLevel(kLevel, 39001, "Parsed data is sandbox");
      return;
    }
    const auto receipt = readReceipt({39009, "Parsed data is nil", 39011, "Parsed data is empty"});
    // A receipt that could not be read also settles the verdict: later calls return false without
    // trying the file again.
    if (!receipt) return;
    auto bundle = ns::Bundle::mainBundle();
    state->deviceHash = VUZReceiptDeviceHashMatches(*receipt, network::primaryHardwareAddress(),
                                                    bundle ? bundle->bundleIdentifier() : std::nullopt);
  });
  return state->deviceHash;
}

bool VUZParseVersion() {
  auto state = verdicts();
  std::call_once(state->versionOnce, [&] {
    if (ANMAEU::isASRS()) {
      state->version = true;
      return;
    }
    const auto receipt = readReceipt({39002, "Version data is nil", 39004, "Version data is empty"});
    if (!receipt) return;
    std::optional<std::string> shortVersion;
    if (auto bundle = ns::Bundle::mainBundle()) {
      const ns::Value version = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
      // A missing or non-string version leaves this empty, and the comparison then fails.
      if (const auto* text = version.ifString()) shortVersion = *text;
    }
    state->version = VUZReceiptVersionMatches(*receipt, shortVersion);
  });
  return state->version;
}

bool VUZIsValidTransactionDeviceVerification(const std::optional<ns::Data>& deviceVerification,
                                             const std::optional<std::string>& deviceVerificationIdentifier,
                                             const std::optional<std::string>& nonce) {
  // Without a nonce or data there is nothing the identifier could prove.
  if (!deviceVerificationIdentifier || !nonce || !deviceVerification) return false;
  // The digest a transaction with this nonce carries on the device with this identifier.
  return *deviceVerification == StoreKit::deviceVerificationData(*nonce, *deviceVerificationIdentifier);
}

std::int64_t VUZValueInMicros(const ns::Decimal& number) { return VUZMicrosOfProduct(number, 1); }

// Computes number * factor * 1,000,000, cut toward zero. For 1.99 and a factor of 3 the mantissa
// 199 becomes 597, the exponent -2 becomes 4, and the result is 5970000. NaN gives 0, and results
// beyond the 64-bit range stop at its ends.
std::int64_t VUZMicrosOfProduct(const ns::Decimal& number, std::int64_t factor) {
  if (number.isNaN() || number.isZero() || factor == 0) return 0;
  using U128 = unsigned __int128;
  const bool negative = number.isNegative() != (factor < 0);
  const auto saturated = negative ? INT64_MIN : INT64_MAX;
  // |factor| without overflow, INT64_MIN included.
  const U128 factorMagnitude = factor < 0 ? U128(~static_cast<std::uint64_t>(factor)) + 1 : U128(factor);
  U128 magnitude = 0;
  // The factor goes in before any digit is cut. With 0.0000005 and a factor of 2 the mantissa
  // becomes 10 and one division leaves 1; dividing first would give 0.
  if (__builtin_mul_overflow(number.mantissa(), factorMagnitude, &magnitude)) return saturated;
  const int exponent = number.exponent() + 6;
  // Only one of the two loops runs, depending on the sign of the exponent. The overflow test also
  // ends this one early for huge exponents.
  for (int e = 0; e < exponent; ++e) {
    if (__builtin_mul_overflow(magnitude, U128(10), &magnitude)) return saturated;
  }
  for (int e = exponent; e < 0 && magnitude != 0; ++e) magnitude /= 10;
  // The negative range reaches one further than the positive one, to 2^63.
  const U128 limit = negative ? (U128(1) << 63) : U128(INT64_MAX);
  if (magnitude > limit) return saturated;
  // 2^63 does not fit a positive int64_t, so INT64_MIN is returned directly instead of by
  // negation.
  if (negative) return magnitude == (U128(1) << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Reads the file anew at each call; nothing is kept here. No path gives no data, and the size
// limit is handed to the file read.
std::optional<ns::Data> VUZAppStoreReceiptData() {
  const auto path = ANMAEU::appStoreRURL();
  if (!path) return std::nullopt;
  return ns::FileManager::contentsAtPath(*path, nullptr, kMaxReceiptBytes);
}
