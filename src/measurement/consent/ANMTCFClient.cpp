/*
 * Finds out whether the TCF values changed by building one string from the current reading and
 * comparing it with the string kept in the client's suite. On a change, setConsentFromTCFData logs
 * the event, hands over the derived consent if it applies, and stores the reading. The order
 * matters: the vendor fix check and previousConsent read the suite, which storeCurrentData then
 * overwrites. Old and new consent come from the same derivation, once over data rebuilt from the
 * suite and once over tcfData_.
 */
#include "measurement/consent/ANMTCFClient.h"

#include <charconv>
#include <utility>
#include <vector>

#include "measurement/consent/ANMTCFDataGenerator.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/consent/VUZEngineCalls.h"
#include "measurement/core/VUZUserDefaults.h"

namespace {

constexpr std::int64_t kCMPSDKIDLimit = 4096;     // two characters of six bits
constexpr std::int64_t kPolicyVersionLimit = 64;  // one character

// An ID or version as the "_tcfd" characters see it: its 64-bit integer value
// (none reads 0), a negative one at the limit, which encodes as zeros.
std::int64_t encodable(const ns::Value& number, std::int64_t limit) {
  // A negative value has to leave the range here, because alphabet() masks its argument: -1 would
  // otherwise come out as index 63, "_". With the ID limit, -1 becomes 4096 and the caller writes
  // "00".
  const std::int64_t value = ANMTCFData::integerValueOfNumber(number);
  return value < 0 ? limit : value;
}

// The mask picks the lowest six bits, so a caller can pass a whole number for its last character:
// 300 & 63 is 44, "I". Larger numbers wrap silently, which is why the ID and the policy version
// are range-checked first.
char alphabet(std::int64_t index) { return ANMTCFTaggingEncodingCharacters[static_cast<std::size_t>(index & 63)]; }

// A number as its description reads: a bool or integer in decimal, a double
// in the shortest text that reads back as the same double.
std::string numberDescription(const ns::Value& number) {
  if (const bool* b = number.ifBool()) return *b ? "1" : "0";
  if (const std::int64_t* i = number.ifInteger()) return std::to_string(*i);
  if (const double* d = number.ifDouble()) {
    // The shortest text of a double needs at most 24 characters, so the buffer is large enough and
    // the error code is not looked at. to_chars writes no terminating zero, hence the string built
    // up to result.ptr.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, *d);
    return std::string(text, result.ptr);
  }
  return "";
}

std::string flag(bool value) { return value ? "1" : "0"; }

// A restriction as the suite keeps it: "" or one ASCII character, as the
// reading took it; anything else there is no restriction.
std::vector<std::string> storedRestrictions(const VUZUserDefaults& suite) {
  std::vector<std::string> out;
  const auto stored = suite.arrayForKey(ANMTCFDataPublisherRestrictionsUserDefaultsKeyPrefix);
  if (!stored) return out;
  for (const auto& item : *stored) {
    if (out.size() == static_cast<std::size_t>(ANMTCFDataPublisherRestrictionsCount)) break;
    const std::string* text = item.ifString();
    // The cast matters where char is signed: a byte from 0x80 up would be negative there and pass
    // the comparison.
    const bool usable = text && text->size() <= 1 && (text->empty() || static_cast<unsigned char>((*text)[0]) < 0x80);
    // An unusable item still takes its place as "", because the position names the purpose (index
    // 0 is purpose 1). Skipping it would move later restrictions to the wrong purpose.
    out.push_back(usable ? *text : "");
  }
  return out;
}

// Keeps an absent string (null) apart from a present but empty one, which is stored as "".
ns::Value stringOrNull(const std::optional<std::string>& text) { return text ? ns::Value(*text) : ns::Value(); }

}  // namespace

ANMTCFClient::ANMTCFClient()
    : tcfData_(std::make_shared<ANMTCFData>()),
      userDefaults_(std::make_shared<VUZUserDefaults>(ANMTCFUserDefaultSuiteName)) {}

// Refills the existing object instead of replacing it, so holders of the pointer from tcfData()
// see the new values too.
void ANMTCFClient::readTCFData() { tcfData_->readFromUserDefaults(); }

// A value that is no number counts as no: gdprApplies given as the text "1" means the data does
// not apply.
bool ANMTCFClient::shouldApplyTCFData() const {
  return tcfData_->isTCFDataEnabled() && ANMTCFData::boolValueOfNumber(tcfData_->isAdvertiserConsentModeEnabled()) &&
         ANMTCFData::boolValueOfNumber(tcfData_->gdprApplies());
}

bool ANMTCFClient::shouldApplyOneTimeTCFVendorFix() const {
  const auto stored = userDefaults_->stringForKey(ANMTCFDataStringRepresentationUserDefaultsKey);
  // A kept "isTCFDataEnabled=1,gdprApplies=1" has no "_v_=2" and so counts as earlier. The first
  // storeCurrentData writes the marker, which is what makes the fix happen once.
  const bool fromAnEarlierVersion = !stored || stored->find("_v_=2") == std::string::npos;
  return fromAnEarlierVersion && shouldApplyTCFData() && !tcfData_->hasRarureInVendorConsents();
}

void ANMTCFClient::setConsentFromTCFData() {
  readTCFData();
  // A reading without values leaves here before anything is stored, so the values kept from an
  // earlier reading stay in the suite.
  if (!hasTCFDataToRead() || persistedValuesEqualCurrentData()) return;
  const ns::Dictionary current = consentFromData(*tcfData_);
  // Before the new values are kept: the fix looks at the representation seen last.
  const bool fix = shouldApplyOneTimeTCFVendorFix();
  // Also has to run before storeCurrentData, or the new consent would be compared with itself. A
  // CMP SDK ID going from 300 to 301 is a change of the reading, yet gives the same consent.
  const bool same = previousConsent() == current;
  logTCFChangedEventShouldApplyOneTimeVendorFix(fix, same);
  // The reading is kept as seen only once its consent is handed over: a
  // process that ends in between sees the change again at its next start,
  // instead of never applying it.
  if (fix || shouldApplyTCFData()) VUZEngineCalls::setConsent(current, VUZConsentSettingsTCF);
  storeCurrentData();
}

// The second flag is passed on negated, since the parameter reports a change. A first reading that
// grants everything is compared with all denied, so without the fix it gives "01".
void ANMTCFClient::logTCFChangedEventShouldApplyOneTimeVendorFix(bool shouldApplyOneTimeVendorFix,
                                                                 bool isCurrentSameAsPreviousTCFConsent) {
  VUZEngineCalls::logInternalEventWithOrigin(
      std::string(ANMTCFEventOrigin), std::string(ANMTCFEventName),
      ns::Dictionary{
          {std::string(ANMTCFBundleParameterName), tcfBundleParameterValue()},
          {std::string(ANMTCFD2ParameterName), tcfd2ParamValue()},
          {std::string(ANMTCFMigrationParameterName),
           tcfdMigrationParamValueForMigrationDidOccur(shouldApplyOneTimeVendorFix, !isCurrentSameAsPreviousTCFConsent)},
      });
}

// One change of the suite: one write of its file, not one per key.
void ANMTCFClient::storeCurrentData() {
  const ANMTCFData& data = *tcfData_;
  // A value added here also belongs in previousConsent, which reads these keys back, and in
  // stringRepresentationFromTCFData, without which a change of it alone would never cause a store.
  userDefaults_->setObjects(ns::Dictionary{
      {std::string(ANMTCFDataEnabledPlistKey), ns::Value(data.isTCFDataEnabled())},
      {std::string(ANMTCFDataAdvertiserConsentModeUserDefaultsKey), data.isAdvertiserConsentModeEnabled()},
      {std::string(ANMTCFDataCmpSDKIDUserDefaultsKey), data.cmpSDKID()},
      {std::string(ANMTCFDataVendorConsentsUserDefaultsKey), stringOrNull(data.vendorConsents())},
      {std::string(ANMTCFDataVendorLegitimateInterestsUserDefaultsKey), stringOrNull(data.vendorLegitimateInterests())},
      {std::string(ANMTCFDataGDPRAppliesUserDefaultsKey), data.gdprApplies()},
      {std::string(ANMTCFDataPolicyVersionUserDefaultsKey), data.policyVersion()},
      {std::string(ANMTCFDataPurposeConsentsUserDefaultsKey), stringOrNull(data.purposeConsents())},
      {std::string(ANMTCFDataPurposeLegitimateInterestsUserDefaultsKey), stringOrNull(data.purposeLegitimateInterests())},
      {std::string(ANMTCFDataPublisherRestrictionsUserDefaultsKeyPrefix),
       ns::Value(ns::Array(data.publisherRestrictions().begin(), data.publisherRestrictions().end()))},
      {std::string(ANMTCFDataPurposeOneTreatmentUserDefaultsKey), data.isPurposeOneTreatmentEnabled()},
      {std::string(ANMTCFDataPublisherCCUserDefaultsKey), stringOrNull(data.publisherCC())},
      {std::string(ANMTCFDataStringRepresentationUserDefaultsKey), ns::Value(stringRepresentationFromTCFData())},
  });
}

std::string ANMTCFClient::stringRepresentationFromTCFData() const {
  const ANMTCFData& data = *tcfData_;
  // This prefix is tied to two other places: shouldApplyOneTimeTCFVendorFix searches for "_v_=2",
  // and ANMTCFDataEmptyStringRepresentation repeats the start for hasTCFDataToRead. If only this
  // one changed, the fix could come due again after a store, and an empty reading would pass as
  // one with values.
  std::string out = "_v_=2,isTCFDataEnabled=" + flag(data.isTCFDataEnabled());
  const auto item = [&out](const std::string& name, const std::string& value) { out += "," + name + "=" + value; };
  // An absent value adds no item while a zero adds "=0", so going from absent to 0 counts as a
  // change.
  if (!data.isAdvertiserConsentModeEnabled().isNull()) {
    item("isAdvertiserConsentModeEnabled", flag(ANMTCFData::boolValueOfNumber(data.isAdvertiserConsentModeEnabled())));
  }
  // Compared as an integer: 300 and 300.9 both give "cmpSDKID=300" and are no change.
  if (!data.cmpSDKID().isNull()) item("cmpSDKID", std::to_string(ANMTCFData::integerValueOfNumber(data.cmpSDKID())));
  // The vendor string is reduced to one bit, so a user's choice about other vendors leaves the
  // representation as it was and triggers nothing.
  if (data.vendorConsents()) item("hasRarureInVendorConsents", flag(data.hasRarureInVendorConsents()));
  if (data.vendorLegitimateInterests()) {
    item("hasRarureInVendorLegitimateInterests", flag(data.hasRarureInVendorLegitimateInterests()));
  }
  if (!data.gdprApplies().isNull()) item("gdprApplies", flag(ANMTCFData::boolValueOfNumber(data.gdprApplies())));
  if (!data.policyVersion().isNull()) {
    item("policyVersion", std::to_string(ANMTCFData::integerValueOfNumber(data.policyVersion())));
  }
  if (data.purposeConsents()) item("purposeConsents", *data.purposeConsents());
  if (data.purposeLegitimateInterests()) item("purposeLegitimateInterests", *data.purposeLegitimateInterests());
  bool anyRestriction = false;
  std::string restrictions;
  for (std::size_t i = 0; i < data.publisherRestrictions().size(); ++i) {
    const std::string& restriction = data.publisherRestrictions()[i];
    anyRestriction = anyRestriction || !restriction.empty();
    restrictions += (i == 0 ? "" : "|") + restriction;
  }
  // Left out when every entry is empty: ten empty entries would still join to nine bars, and a
  // reading without values would no longer equal the empty representation. With "1" for purpose 2
  // and "0" for purpose 10 the item reads "|1||||||||0".
  if (anyRestriction) item("publisherRestrictions", restrictions);
  if (!data.isPurposeOneTreatmentEnabled().isNull()) {
    item("isPurposeOneTreatmentEnabled", numberDescription(data.isPurposeOneTreatmentEnabled()));
  }
  if (data.publisherCC()) item("publisherCC", *data.publisherCC());
  return out;
}

std::string ANMTCFClient::consentStatusFromEnabled(bool enabled) {
  return enabled ? VUZConsentStatusGranted : VUZConsentStatusDenied;
}

bool ANMTCFClient::persistedValuesEqualCurrentData() const {
  const auto stored = userDefaults_->stringForKey(ANMTCFDataStringRepresentationUserDefaultsKey);
  return stored && *stored == stringRepresentationFromTCFData();
}

bool ANMTCFClient::hasTCFDataToRead() const {
  return stringRepresentationFromTCFData() != ANMTCFDataEmptyStringRepresentation;
}

// With the representation gone, the next reading that has values counts as a change, and the
// one-time vendor fix can come due again.
void ANMTCFClient::clearPersistedValues() { userDefaults_->clearAllData(); }

ns::Dictionary ANMTCFClient::previousConsent() const {
  const VUZUserDefaults& suite = *userDefaults_;
  ANMTCFDataGenerator generator;
  generator.setIsTCFDataEnabled(suite.boolForKey(ANMTCFDataEnabledPlistKey));
  generator.setIsAdvertiserConsentModeEnabled(suite.numberForKey(ANMTCFDataAdvertiserConsentModeUserDefaultsKey));
  generator.setCmpSDKID(suite.numberForKey(ANMTCFDataCmpSDKIDUserDefaultsKey));
  generator.setVendorConsents(suite.stringForKey(ANMTCFDataVendorConsentsUserDefaultsKey));
  generator.setVendorLegitimateInterests(suite.stringForKey(ANMTCFDataVendorLegitimateInterestsUserDefaultsKey));
  generator.setGdprApplies(suite.numberForKey(ANMTCFDataGDPRAppliesUserDefaultsKey));
  generator.setPolicyVersion(suite.numberForKey(ANMTCFDataPolicyVersionUserDefaultsKey));
  generator.setPurposeConsents(suite.stringForKey(ANMTCFDataPurposeConsentsUserDefaultsKey));
  generator.setPurposeLegitimateInterests(suite.stringForKey(ANMTCFDataPurposeLegitimateInterestsUserDefaultsKey));
  generator.setPublisherRestrictions(storedRestrictions(suite));
  generator.setIsPurposeOneTreatmentEnabled(suite.numberForKey(ANMTCFDataPurposeOneTreatmentUserDefaultsKey));
  generator.setPublisherCC(suite.stringForKey(ANMTCFDataPublisherCCUserDefaultsKey));
  // The generated data need only live to the end of this statement, as the returned dictionary
  // holds its own strings.
  return consentFromData(*generator.generateData());
}

// Derives the grants without asking whether the data applies; setConsentFromTCFData checks that
// before handing them over.
ns::Dictionary ANMTCFClient::consentFromData(const ANMTCFData& data) {
  return ns::Dictionary{
      {VUZConsentTypeAdStorage, consentStatusFromEnabled(data.isAdStoragePurposeGranted())},
      {VUZConsentTypeAdPersonalization, consentStatusFromEnabled(data.isAdPersonalizationPurposeGranted())},
      {VUZConsentTypeAdUserData, consentStatusFromEnabled(data.isAdUserDataPurposeGranted())},
  };
}

// ID 300, policy version 4 and all four flags give "14I4f": the version 1, 300 >> 6 = 4, the low
// six bits 44 as "I", 4, and 15 as "f".
std::string ANMTCFClient::tcfBundleParameterValue() const {
  const ANMTCFData& data = *tcfData_;
  std::string out = std::to_string(ANMTCFDataVersionInSDK);
  const std::int64_t cmpSDKID = encodable(data.cmpSDKID(), kCMPSDKIDLimit);
  if (cmpSDKID < kCMPSDKIDLimit) {
    out += alphabet(cmpSDKID >> 6);
    out += alphabet(cmpSDKID);
  } else {
    // Two characters keep the later positions fixed. ID 0 encodes to the same "00", so the two
    // cannot be told apart in the event.
    out += "00";
  }
  const std::int64_t policyVersion = encodable(data.policyVersion(), kPolicyVersionLimit);
  out += policyVersion < kPolicyVersionLimit ? alphabet(policyVersion) : '0';
  // The sum is at most 15, so it fits one character. Without GDPR it is 1 + 4 + 8 = 13, "d".
  const int flags = (isDMARegion_ ? 1 : 0) + (ANMTCFData::boolValueOfNumber(data.gdprApplies()) ? 2 : 0) +
                    (data.isTCFDataEnabled() ? 4 : 0) +
                    (ANMTCFData::boolValueOfNumber(data.isAdvertiserConsentModeEnabled()) ? 8 : 0);
  out += alphabet(flags);
  return out;
}

std::string ANMTCFClient::tcfdMigrationParamValueForMigrationDidOccur(bool migrationDidOccur,
                                                                      bool didMigrationChangeConsent) {
  return flag(migrationDidOccur) + flag(didMigrationChangeConsent);
}

// The codes carry no labels, so the order of the purposes is part of the format: "21611" says that
// purpose 3 has reason 6 and the others reason 1.
std::string ANMTCFClient::tcfd2ParamValue() const {
  std::string out = "2";
  for (const std::int64_t purpose : {1, 3, 4, 7}) out += std::to_string(tcfd2ParamValueForPurposeID(purpose));
  return out;
}

// The reason's numeric value goes into the event as it is, so renumbering the reasons would change
// what is reported.
std::int64_t ANMTCFClient::tcfd2ParamValueForPurposeID(std::int64_t purposeID) const {
  return static_cast<std::int64_t>(tcfData_->consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purposeID));
}
