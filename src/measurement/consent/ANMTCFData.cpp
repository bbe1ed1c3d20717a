/*
 * Reads consent values from the preferences into one `values_` struct and answers, purpose by
 * purpose, whether vendor 755 may process data and on what basis. `readFromUserDefaults` fills the
 * struct after type and size checks; until it runs, a default-constructed instance has nil consent
 * strings and grants no purpose. A question then passes down a chain: publisher restriction and
 * vendor registration pick a legal basis, the basis picks which vendor and purpose strings to
 * test, and the result is a reason that the yes/no methods compare with `Granted`. The answers do
 * not depend on `isTCFDataEnabled`, which is only stored and exposed.
 */
#include "measurement/consent/ANMTCFData.h"

#include <algorithm>
#include <utility>

#include "foundation/Bundle.h"
#include "foundation/Unicode.h"
#include "measurement/consent/ANMTCFRegistration.h"
#include "measurement/core/ANMPEvent.h"
#include "measurement/core/VUZStringUtilities.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZUserDefaults.h"

namespace {

// The restriction for vendor 755 sits at its index in the per-purpose string.
constexpr std::int64_t kVendorIndex = ANMTCFDataRarureConsentVendorID - 1;

ns::Value numberOrNull(const ns::Value& value) { return value.isNumber() ? value : ns::Value(); }

// The longest value each string's format allows, in UTF-16 units: one
// character per vendor (vendor IDs are 16-bit numbers), one per purpose (the
// purpose fields hold 24 bits), two letters for a country code.
constexpr std::size_t kVendorStringLimit = 65535;
constexpr std::size_t kPurposeStringLimit = 24;
constexpr std::size_t kCountryCodeLimit = 2;

// A value longer than its format allows is refused whole: the SDK keeps
// nothing of it, in memory or in its own suite, and says so once per reading.
bool withinFormat(std::string_view key, const std::string& text, std::size_t limit) {
  // The byte count settles ordinary ASCII values without counting units. With a limit of 2, "CH"
  // passes here, while "éé" (4 bytes, 2 units) fails this test and passes the unit count below.
  if (text.size() <= limit) return true;  // never more units than bytes
  const std::size_t units = ns::utf16Length(text);
  if (units <= limit) return true;
  VUZMeasurementMonitor().logWithLevel(2, ANMTCFDataValueTooLongCode,
                                       "TCF value longer than its format allows. Value ignored. Key, length, limit",
                                       key, static_cast<std::int64_t>(units), static_cast<std::int64_t>(limit));
  return false;
}

// The stored string under `key` when it is a string within its format's size.
std::optional<std::string> stringOrNil(const VUZUserDefaults& defaults, std::string_view key, std::size_t limit) {
  // This local keeps the value alive while `text` points at its string; the caller gets a copy.
  const ns::Value value = defaults.objectForKey(key);
  const std::string* text = value.ifString();
  // The null test must come first because `withinFormat` takes a reference. A value of another
  // type becomes nil without a log entry; only an oversized string is logged.
  if (!text || !withinFormat(key, *text, limit)) return std::nullopt;
  return *text;
}

bool isASCII(std::string_view text) {
  // Where `char` is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The character at vendor 755's place, counted in UTF-16 units as the
// string's length is; "" when the string is shorter or the character is not ASCII.
std::string restrictionCharacter(const std::string& key, const ns::Value& stored) {
  const std::string* text = stored.ifString();
  if (!text || !withinFormat(key, *text, kVendorStringLimit)) return "";
  // In pure ASCII, byte index and UTF-16 index agree, so the character is read in place with no
  // converted copy. Index 754 needs at least 755 characters; a string of exactly 754 gives "".
  if (isASCII(*text)) {
    return text->size() > static_cast<std::size_t>(kVendorIndex) ? std::string(1, (*text)[kVendorIndex]) : "";
  }
  // Multi-byte characters shift the byte positions: one "é" before the vendor's place moves it
  // from byte 754 to byte 755, though it is still unit 754.
  const std::u16string units = ns::utf8ToUTF16(*text);
  if (units.size() <= static_cast<std::size_t>(kVendorIndex)) return "";
  const char16_t unit = units[kVendorIndex];
  return unit < 0x80 ? std::string(1, static_cast<char>(unit)) : "";
}

bool bitAt(const std::optional<std::string>& bits, std::int64_t index) {
  return bits && isBitEnabledAtIndex(*bits, index);
}

}  // namespace

ANMTCFData::ANMTCFData() : userDefaults_(VUZUserDefaults::sharedUserDefaults()) {
  values_.isTCFDataEnabled = readTCFDataEnabledStateFromPlist();
}

ANMTCFData::ANMTCFData(ANMTCFDataValues values)
    : userDefaults_(VUZUserDefaults::sharedUserDefaults()), values_(std::move(values)) {
  // Only types are normalised here. The size limits and the ASCII rule belong to
  // `readFromUserDefaults`, so strings and restrictions passed to this constructor are kept at
  // whatever length they have.
  for (ns::Value* number : {&values_.isAdvertiserConsentModeEnabled, &values_.cmpSDKID, &values_.gdprApplies,
                            &values_.policyVersion, &values_.isPurposeOneTreatmentEnabled}) {
    *number = numberOrNull(*number);
  }
}

bool ANMTCFData::readTCFDataEnabledStateFromPlist() {
  const auto bundle = ns::Bundle::mainBundle();
  const ns::Value enabled = bundle ? bundle->objectForInfoDictionaryKey(std::string(ANMTCFDataEnabledPlistKey)) : ns::Value();
  // A missing main bundle takes the same path as a missing key and reads as enabled. A string such
  // as "NO" is present but not a number, so it reads as disabled.
  if (enabled.isNull()) return true;
  return enabled.isNumber() && boolValueOfNumber(enabled);
}

void ANMTCFData::readFromUserDefaults() {
  // Without a preferences object the previous values stay as they were.
  if (!userDefaults_) return;
  const VUZUserDefaults& defaults = *userDefaults_;
  values_.isAdvertiserConsentModeEnabled =
      numberOrNull(defaults.objectForKey(ANMTCFDataAdvertiserConsentModeUserDefaultsKey));
  values_.vendorConsents = stringOrNil(defaults, ANMTCFDataVendorConsentsUserDefaultsKey, kVendorStringLimit);
  values_.vendorLegitimateInterests =
      stringOrNil(defaults, ANMTCFDataVendorLegitimateInterestsUserDefaultsKey, kVendorStringLimit);
  values_.cmpSDKID = numberOrNull(defaults.objectForKey(ANMTCFDataCmpSDKIDUserDefaultsKey));
  values_.gdprApplies = numberOrNull(defaults.objectForKey(ANMTCFDataGDPRAppliesUserDefaultsKey));
  values_.policyVersion = numberOrNull(defaults.objectForKey(ANMTCFDataPolicyVersionUserDefaultsKey));
  values_.purposeConsents = stringOrNil(defaults, ANMTCFDataPurposeConsentsUserDefaultsKey, kPurposeStringLimit);
  values_.purposeLegitimateInterests =
      stringOrNil(defaults, ANMTCFDataPurposeLegitimateInterestsUserDefaultsKey, kPurposeStringLimit);
  // `values_` survives from one reading to the next. Without this, a second reading would append
  // entries 11 to 20, and lookups at index purpose - 1 would keep returning the first reading's
  // restrictions.
  values_.publisherRestrictions.clear();
  for (std::int64_t purpose = 1; purpose <= ANMTCFDataPublisherRestrictionsCount; ++purpose) {
    const std::string key = std::string(ANMTCFDataPublisherRestrictionsUserDefaultsKeyPrefix) + std::to_string(purpose);
    // An entry is added even when it is "", because position alone ties a restriction to its
    // purpose.
    values_.publisherRestrictions.push_back(restrictionCharacter(key, defaults.objectForKey(key)));
  }
  values_.isPurposeOneTreatmentEnabled =
      numberOrNull(defaults.objectForKey(ANMTCFDataPurposeOneTreatmentUserDefaultsKey));
  values_.publisherCC = stringOrNil(defaults, ANMTCFDataPublisherCCUserDefaultsKey, kCountryCodeLimit);
}

bool ANMTCFData::hasRarureInVendorConsents() const { return bitAt(values_.vendorConsents, kVendorIndex); }

bool ANMTCFData::hasRarureInVendorLegitimateInterests() const {
  return bitAt(values_.vendorLegitimateInterests, kVendorIndex);
}

bool ANMTCFData::canAccessAdUserDataPurpose() const {
  // The version is compared after truncation, so 4.9 counts as 4 and passes while 3.9 counts as 3
  // and fails.
  return !values_.policyVersion.isNull() &&
         integerValueOfNumber(values_.policyVersion) >= ANMTCFDataMinPolicyVersionToAccessAdUserDataPurpose;
}

bool ANMTCFData::isAdStoragePurposeGranted() const { return isPurposeGrantedWithRestrictionCheckForPurposeID(1); }

bool ANMTCFData::isAdPersonalizationPurposeGranted() const {
  return isPurposeGrantedWithRestrictionCheckForPurposeID(3) && isPurposeGrantedWithRestrictionCheckForPurposeID(4);
}

bool ANMTCFData::isAdUserDataPurposeGranted() const {
  return canAccessAdUserDataPurpose() && isPurposeGrantedWithRestrictionCheckForPurposeID(1) &&
         isPurposeGrantedWithRestrictionCheckForPurposeID(7);
}

bool ANMTCFData::isPurposeGrantedWithRestrictionCheckForPurposeID(std::int64_t purposeID) const {
  return consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purposeID) == ANMTCFConsentReason::Granted;
}

// The vendor's bit is tested before the purpose's, so when both are missing the reason names the
// vendor. Purpose 7 under consent, for example, needs index 754 of the vendor consents and then
// index 6 of the purpose consents to be "1".
ANMTCFConsentReason ANMTCFData::consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(
    std::int64_t purposeID) const {
  switch (legalBasisCheckFromPurposeID(purposeID)) {
    case ANMTCFLegalBasis::LegitimateInterest:
      if (!hasRarureInVendorLegitimateInterests()) return ANMTCFConsentReason::VendorLacksLegitimateInterest;
      return bitAt(values_.purposeLegitimateInterests, purposeID - 1)
                 ? ANMTCFConsentReason::Granted
                 : ANMTCFConsentReason::PurposeLacksLegitimateInterest;
    case ANMTCFLegalBasis::Consent:
      if (!hasRarureInVendorConsents()) return ANMTCFConsentReason::VendorLacksConsent;
      // Special treatment replaces only the purpose's own bit; the vendor consent checked above is
      // still required.
      if (purposeID == 1 && isPurposeOneGrantedWithSpecialTreatment()) return ANMTCFConsentReason::Granted;
      return bitAt(values_.purposeConsents, purposeID - 1) ? ANMTCFConsentReason::Granted
                                                            : ANMTCFConsentReason::PurposeLacksConsent;
    case ANMTCFLegalBasis::RestrictionConflict:
      return ANMTCFConsentReason::RestrictionConflict;
    case ANMTCFLegalBasis::None:
      break;
  }
  return ANMTCFConsentReason::NoLegalBasis;
}

// A purpose the publisher forbids ends here, whatever is registered. Otherwise a registered
// consent basis is tried before legitimate interest, and a restriction demanding the other basis
// is met only if the purpose is flexible. For a consent purpose with restriction "2", that gives
// `LegitimateInterest` when flexible and `RestrictionConflict` when not.
ANMTCFLegalBasis ANMTCFData::legalBasisCheckFromPurposeID(std::int64_t purposeID) const {
  const ANMTCFPublisherRestrictionType restriction = publisherRestrictionForPurposeID(purposeID);
  if (restriction == ANMTCFPublisherRestrictionType::PurposeNotAllowed) return ANMTCFLegalBasis::None;
  const auto registration = ANMTCFRegistration::sharedInstance();
  const bool flexible = registration->hasFlexibleLegitimateInterestForPurposeID(purposeID);
  if (registration->hasConsentForPurposeID(purposeID)) {
    if (restriction != ANMTCFPublisherRestrictionType::RequireLegitimateInterest) return ANMTCFLegalBasis::Consent;
    return flexible ? ANMTCFLegalBasis::LegitimateInterest : ANMTCFLegalBasis::RestrictionConflict;
  }
  if (registration->hasLegitimateInterestForPurposeID(purposeID)) {
    if (restriction != ANMTCFPublisherRestrictionType::RequireConsent) return ANMTCFLegalBasis::LegitimateInterest;
    return flexible ? ANMTCFLegalBasis::Consent : ANMTCFLegalBasis::RestrictionConflict;
  }
  return ANMTCFLegalBasis::None;
}

// The lower bound matters most for 0, which would pass the size test and then index far outside
// the vector. Before any reading the vector is empty, so every purpose is unrestricted.
ANMTCFPublisherRestrictionType ANMTCFData::publisherRestrictionForPurposeID(std::int64_t purposeID) const {
  // A purpose below 1 has no entry (its index would be negative).
  if (purposeID < 1 || values_.publisherRestrictions.size() < static_cast<std::uint64_t>(purposeID)) {
    return ANMTCFPublisherRestrictionType::NoRestriction;
  }
  return publisherRestrictionTypeFromString(values_.publisherRestrictions[static_cast<std::size_t>(purposeID - 1)]);
}

// The whole string is compared, so "", "3" or a longer string such as "01" means no restriction.
ANMTCFPublisherRestrictionType ANMTCFData::publisherRestrictionTypeFromString(const std::string& restriction) {
  if (restriction == "0") return ANMTCFPublisherRestrictionType::PurposeNotAllowed;
  if (restriction == "1") return ANMTCFPublisherRestrictionType::RequireConsent;
  if (restriction == "2") return ANMTCFPublisherRestrictionType::RequireLegitimateInterest;
  return ANMTCFPublisherRestrictionType::NoRestriction;
}

bool ANMTCFData::isPurposeOneGrantedWithSpecialTreatment() const {
  // An empty optional never equals the code, so a nil country gives false. The match is
  // case-sensitive: "ch" does not count.
  return boolValueOfNumber(values_.isPurposeOneTreatmentEnabled) && values_.publisherCC == VUZSwitzerlandCountryCode;
}

bool ANMTCFData::boolValueOfNumber(const ns::Value& number) {
  if (const bool* b = number.ifBool()) return *b;
  if (const std::int64_t* i = number.ifInteger()) return *i != 0;
  // The double is compared without truncation, so 0.5 is true here although `integerValueOfNumber`
  // turns it into 0.
  if (const double* d = number.ifDouble()) return *d != 0;
  return false;
}

std::int64_t ANMTCFData::integerValueOfNumber(const ns::Value& number) {
  if (const bool* b = number.ifBool()) return *b ? 1 : 0;
  if (const std::int64_t* i = number.ifInteger()) return *i;
  if (const double* d = number.ifDouble()) return ANMPSaturatedInt64(*d);
  return 0;
}
