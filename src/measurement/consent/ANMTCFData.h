#pragma once
// One reading of the IAB Transparency and Consent Framework (version 2)
// values a consent management platform leaves in the application's
// preferences, for the advertising vendor this SDK acts for (vendor 755),
// and the per-purpose answers drawn from them.
//
// Reading rules (the values are outside input, written by another party):
//  - a value read as a number is taken only when it is a number (a bool, an
//    integer or a double), one read as a string only when it is a string;
//    anything else, or nothing, reads as nil (a null value, an empty optional);
//  - the publisher restriction of purpose p (1 to 10) is the one character at
//    UTF-16 index 754 of "IABTCF_PublisherRestrictions<p>" (the restriction
//    for vendor 755), taken only when that character is ASCII; a missing
//    value, one of another type, one shorter than 755 units or a character
//    outside ASCII gives the empty string (no restriction). A non-ASCII
//    character would be half of a surrogate pair here, which no preference
//    store could write back;
//  - a string longer than its format allows is refused whole and reads as
//    nil (a restriction string as no restriction), logged at level 2 with
//    code ANMTCFDataValueTooLongCode and the key, its length and the limit:
//    vendor strings and restriction strings hold one character per vendor
//    (at most 65535, vendor IDs being 16-bit), purpose strings one per
//    purpose (at most 24), the publisher's country code two letters. Another
//    party writes these values; nothing of an oversized one is kept or
//    copied into the SDK's own suite.
// Bit strings ("0"/"1" per vendor or purpose, index i = number i+1) answer
// true only where the character at the index is "1"; nil answers false.
//
// Thread-safety: none; an instance stays on the engine's worker queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"

class VUZUserDefaults;

inline constexpr std::int64_t ANMTCFDataRarureConsentVendorID = 755;
inline constexpr std::int64_t ANMTCFDataMinPolicyVersionToAccessAdUserDataPurpose = 4;
inline constexpr std::int64_t ANMTCFDataPublisherRestrictionsCount = 10;
inline constexpr std::int64_t ANMTCFDataValueTooLongCode = 25068;
inline constexpr std::string_view VUZSwitzerlandCountryCode = "CH";

// Info.plist switch: absent reads YES, a number its boolean, any other type NO.
inline constexpr std::string_view ANMTCFDataEnabledPlistKey = "RARURE_ANALYTICS_TCF_DATA_ENABLED";

// The keys of the application's preferences.
inline constexpr std::string_view ANMTCFDataAdvertiserConsentModeUserDefaultsKey = "IABTCF_EnableAdvertiserConsentMode";
inline constexpr std::string_view ANMTCFDataVendorConsentsUserDefaultsKey = "IABTCF_VendorConsents";
inline constexpr std::string_view ANMTCFDataVendorLegitimateInterestsUserDefaultsKey = "IABTCF_VendorLegitimateInterests";
inline constexpr std::string_view ANMTCFDataCmpSDKIDUserDefaultsKey = "IABTCF_CmpSdkID";
inline constexpr std::string_view ANMTCFDataGDPRAppliesUserDefaultsKey = "IABTCF_gdprApplies";
inline constexpr std::string_view ANMTCFDataPolicyVersionUserDefaultsKey = "IABTCF_PolicyVersion";
inline constexpr std::string_view ANMTCFDataPurposeConsentsUserDefaultsKey = "IABTCF_PurposeConsents";
inline constexpr std::string_view ANMTCFDataPurposeLegitimateInterestsUserDefaultsKey = "IABTCF_PurposeLegitimateInterests";
// Followed by the purpose number in decimal, 1 to 10.
inline constexpr std::string_view ANMTCFDataPublisherRestrictionsUserDefaultsKeyPrefix = "IABTCF_PublisherRestrictions";
inline constexpr std::string_view ANMTCFDataPurposeOneTreatmentUserDefaultsKey = "IABTCF_PurposeOneTreatment";
inline constexpr std::string_view ANMTCFDataPublisherCCUserDefaultsKey = "IABTCF_PublisherCC";

enum class ANMTCFPublisherRestrictionType : std::int64_t {
  PurposeNotAllowed = 0,
  RequireConsent = 1,
  RequireLegitimateInterest = 2,
  NoRestriction = 3,
};

// The legal basis the vendor may rely on for a purpose.
enum class ANMTCFLegalBasis : std::int64_t {
  None = 0,
  RestrictionConflict = 1,  // the publisher requires a basis the vendor cannot switch to
  Consent = 2,
  LegitimateInterest = 3,
};

// Why a purpose is granted or not; travels as its number.
enum class ANMTCFConsentReason : std::int64_t {
  Granted = 1,
  NoLegalBasis = 3,
  VendorLacksConsent = 4,
  VendorLacksLegitimateInterest = 5,
  PurposeLacksConsent = 6,
  PurposeLacksLegitimateInterest = 7,
  RestrictionConflict = 8,
};

// The twelve values of a reading. Number fields hold null or a number.
struct ANMTCFDataValues {
  bool isTCFDataEnabled = false;
  ns::Value isAdvertiserConsentModeEnabled;
  std::optional<std::string> vendorConsents;
  std::optional<std::string> vendorLegitimateInterests;
  ns::Value cmpSDKID;
  ns::Value gdprApplies;
  ns::Value policyVersion;
  std::optional<std::string> purposeConsents;
  std::optional<std::string> purposeLegitimateInterests;
  // Per purpose 1..10 (index p-1): "" (no restriction read) or one character.
  std::vector<std::string> publisherRestrictions;
  ns::Value isPurposeOneTreatmentEnabled;
  std::optional<std::string> publisherCC;
};

class ANMTCFData {
 public:
  // isTCFDataEnabled from the Info.plist, every other value nil; over the
  // shared application preferences.
  ANMTCFData();
  // Stores the values as given, except that a number field holding anything
  // but a number holds null (the field's type admits nothing else).
  explicit ANMTCFData(ANMTCFDataValues values);

  bool isTCFDataEnabled() const { return values_.isTCFDataEnabled; }
  const ns::Value& isAdvertiserConsentModeEnabled() const { return values_.isAdvertiserConsentModeEnabled; }
  const std::optional<std::string>& vendorConsents() const { return values_.vendorConsents; }
  const std::optional<std::string>& vendorLegitimateInterests() const { return values_.vendorLegitimateInterests; }
  const ns::Value& cmpSDKID() const { return values_.cmpSDKID; }
  const ns::Value& gdprApplies() const { return values_.gdprApplies; }
  const ns::Value& policyVersion() const { return values_.policyVersion; }
  const std::optional<std::string>& purposeConsents() const { return values_.purposeConsents; }
  const std::optional<std::string>& purposeLegitimateInterests() const { return values_.purposeLegitimateInterests; }
  const std::vector<std::string>& publisherRestrictions() const { return values_.publisherRestrictions; }
  const ns::Value& isPurposeOneTreatmentEnabled() const { return values_.isPurposeOneTreatmentEnabled; }
  const std::optional<std::string>& publisherCC() const { return values_.publisherCC; }
  const ANMTCFDataValues& values() const { return values_; }

  // The Info.plist switch of the main bundle (see ANMTCFDataEnabledPlistKey).
  static bool readTCFDataEnabledStateFromPlist();
  // Refills every value but isTCFDataEnabled from the application's preferences.
  void readFromUserDefaults();

  // Vendor 755's bit of the vendor consent / legitimate-interest string.
  bool hasRarureInVendorConsents() const;
  bool hasRarureInVendorLegitimateInterests() const;
  // A policy version whose integer value is at least 4.
  bool canAccessAdUserDataPurpose() const;

  // Purpose 1; purposes 3 and 4; the policy version and purposes 1 and 7.
  bool isAdStoragePurposeGranted() const;
  bool isAdPersonalizationPurposeGranted() const;
  bool isAdUserDataPurposeGranted() const;

  bool isPurposeGrantedWithRestrictionCheckForPurposeID(std::int64_t purposeID) const;
  ANMTCFConsentReason consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(std::int64_t purposeID) const;
  ANMTCFLegalBasis legalBasisCheckFromPurposeID(std::int64_t purposeID) const;
  // NoRestriction for a purpose past the restrictions read (or below 1).
  ANMTCFPublisherRestrictionType publisherRestrictionForPurposeID(std::int64_t purposeID) const;
  static ANMTCFPublisherRestrictionType publisherRestrictionTypeFromString(const std::string& restriction);
  // Purpose one treatment on and the publisher's country "CH".
  bool isPurposeOneGrantedWithSpecialTreatment() const;

  // A number's truth (any non-zero value) and integer value (truncated,
  // saturating, NaN as 0); false and 0 for null.
  static bool boolValueOfNumber(const ns::Value& number);
  static std::int64_t integerValueOfNumber(const ns::Value& number);

 private:
  std::shared_ptr<VUZUserDefaults> userDefaults_;
  ANMTCFDataValues values_;
};
