// The IAB TCF values in the application's preferences are written by another
// party's consent platform: any key may hold any type. The input becomes one
// typed value (or none) per IABTCF key, replacing the preferences whole; then
// every reader of those values runs over them. Reading keeps only numbers
// where numbers belong and strings where strings do (none for a string longer
// than its format allows), a restriction is one ASCII character or none, the
// per-purpose answers stay within their ranges and agree with each other,
// and a reading rebuilt through the generator from what was read answers
// exactly the same. The TCF client then runs over the
// same values, with values of any type left in its own suite by an earlier
// run: it keeps a reading only when it differs from the one kept, applies
// consent only where the data applies and then exactly what it derived,
// reads back what it kept as that consent, and a second run over the same
// values does nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "MeasurementFuzzSupport.h"
#include "foundation/PropertyList.h"
#include "foundation/Unicode.h"
#include "foundation/UserDefaults.h"
#include "measurement/consent/ANMTCFClient.h"
#include "measurement/consent/ANMTCFData.h"
#include "measurement/consent/ANMTCFDataGenerator.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZUserDefaults.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const std::vector<std::string>& numberKeys() {
  static const std::vector<std::string> keys = {
      std::string(ANMTCFDataAdvertiserConsentModeUserDefaultsKey), std::string(ANMTCFDataCmpSDKIDUserDefaultsKey),
      std::string(ANMTCFDataGDPRAppliesUserDefaultsKey), std::string(ANMTCFDataPolicyVersionUserDefaultsKey),
      std::string(ANMTCFDataPurposeOneTreatmentUserDefaultsKey)};
  return keys;
}

const std::vector<std::string>& stringKeys() {
  static const std::vector<std::string> keys = {
      std::string(ANMTCFDataVendorConsentsUserDefaultsKey), std::string(ANMTCFDataVendorLegitimateInterestsUserDefaultsKey),
      std::string(ANMTCFDataPurposeConsentsUserDefaultsKey), std::string(ANMTCFDataPurposeLegitimateInterestsUserDefaultsKey),
      std::string(ANMTCFDataPublisherCCUserDefaultsKey)};
  return keys;
}

// The most UTF-16 units each string of stringKeys() may hold, in the same
// order: a longer value is refused whole and reads as none.
constexpr std::size_t kStringLimits[] = {65535, 65535, 24, 24, 2};

std::string restrictionKey(int purpose) {
  return std::string(ANMTCFDataPublisherRestrictionsUserDefaultsKeyPrefix) + std::to_string(purpose);
}

// Bit strings long enough to reach vendor 755, and text of any bytes, often
// placed so that its first character lands on vendor 755's place.
std::string consumeText(FuzzedDataProvider& in, int kind) {
  switch (kind) {
    case 0: {
      std::string bits(in.ConsumeIntegralInRange<std::size_t>(0, 1100), '0');
      for (std::size_t i = 0; i < bits.size() && in.remaining_bytes() > 0; i += 8) {
        const auto byte = in.ConsumeIntegral<std::uint8_t>();
        for (std::size_t b = 0; b < 8 && i + b < bits.size(); ++b) bits[i + b] = (byte >> b) & 1 ? '1' : '0';
      }
      return bits;
    }
    case 1:
      return std::string(in.ConsumeIntegralInRange<std::size_t>(740, 760), in.PickValueInArray({'0', '1', '2'})) +
             ns::sanitizeUTF8(in.ConsumeRandomLengthString(16));
    default:
      // Preferences hold text, never bytes that are not UTF-8.
      return ns::sanitizeUTF8(in.ConsumeRandomLengthString(32));
  }
}

ns::Value consumeValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return ns::Value();
    case 1: return ns::Value(in.ConsumeBool());
    case 2: return ns::Value(in.ConsumeIntegral<std::int64_t>());
    case 3: return ns::Value(in.ConsumeFloatingPoint<double>());
    case 4: return ns::Value(consumeText(in, 0));
    case 5: return ns::Value(consumeText(in, 1));
    case 6: return ns::Value(consumeText(in, 2));
    case 7: return ns::Value(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 16)));
    case 8: return ns::Value(ns::Array{ns::Value(consumeText(in, 2))});
    default: return ns::Value(ns::Date{static_cast<double>(in.ConsumeIntegral<std::int32_t>())});
  }
}

ns::Value valueIn(const ns::Dictionary& preferences, const std::string& key) {
  auto it = preferences.find(key);
  return it == preferences.end() ? ns::Value() : it->second;
}

// What vendor 755's restriction reads as, worked out apart from the code under test.
std::string expectedRestriction(const ns::Value& stored) {
  const std::string* text = stored.ifString();
  if (!text) return "";
  const std::u16string units = ns::utf8ToUTF16(*text);
  if (units.size() < 755 || units[754] >= 0x80) return "";
  return std::string(1, static_cast<char>(units[754]));
}

// Every answer of a reading, as text, so that two readings can be compared.
std::string answers(const ANMTCFData& data) {
  std::string out;
  for (std::int64_t purpose = -1; purpose <= 12; ++purpose) {
    const auto restriction = static_cast<std::int64_t>(data.publisherRestrictionForPurposeID(purpose));
    const auto basis = static_cast<std::int64_t>(data.legalBasisCheckFromPurposeID(purpose));
    const auto reason =
        static_cast<std::int64_t>(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose));
    const bool granted = data.isPurposeGrantedWithRestrictionCheckForPurposeID(purpose);
    check(restriction >= 0 && restriction <= 3);
    check(basis >= 0 && basis <= 3);
    check(reason >= 1 && reason <= 8 && reason != 2);
    check(granted == (reason == 1));
    check(!granted || basis == 2 || basis == 3);
    out += std::to_string(restriction) + std::to_string(basis) + std::to_string(reason) + ",";
  }
  const bool storage = data.isAdStoragePurposeGranted();
  const bool personalization = data.isAdPersonalizationPurposeGranted();
  const bool userData = data.isAdUserDataPurposeGranted();
  check(storage == data.isPurposeGrantedWithRestrictionCheckForPurposeID(1));
  check(personalization == (data.isPurposeGrantedWithRestrictionCheckForPurposeID(3) &&
                            data.isPurposeGrantedWithRestrictionCheckForPurposeID(4)));
  check(userData == (data.canAccessAdUserDataPurpose() && storage &&
                     data.isPurposeGrantedWithRestrictionCheckForPurposeID(7)));
  out += std::string(storage ? "s" : "-") + (personalization ? "p" : "-") + (userData ? "u" : "-") +
         (data.hasRarureInVendorConsents() ? "c" : "-") + (data.hasRarureInVendorLegitimateInterests() ? "l" : "-") +
         (data.isPurposeOneGrantedWithSpecialTreatment() ? "1" : "-");
  return out;
}

// The reading of the values and every answer drawn from it.
void readData(const ns::Dictionary& preferences) {
  ANMTCFData data;
  data.readFromUserDefaults();

  const std::vector<ns::Value> numbers = {data.isAdvertiserConsentModeEnabled(), data.cmpSDKID(),
                                          data.gdprApplies(), data.policyVersion(),
                                          data.isPurposeOneTreatmentEnabled()};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const ns::Value stored = valueIn(preferences, numberKeys()[i]);
    check(numbers[i] == (stored.isNumber() ? stored : ns::Value()));
  }
  const std::vector<std::optional<std::string>> strings = {data.vendorConsents(), data.vendorLegitimateInterests(),
                                                           data.purposeConsents(), data.purposeLegitimateInterests(),
                                                           data.publisherCC()};
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const ns::Value stored = valueIn(preferences, stringKeys()[i]);
    const bool fits = stored.isString() && ns::utf8ToUTF16(stored.asString()).size() <= kStringLimits[i];
    check(strings[i] == (fits ? std::optional<std::string>(stored.asString()) : std::nullopt));
  }
  check(data.publisherRestrictions().size() == 10);
  for (int purpose = 1; purpose <= 10; ++purpose) {
    check(data.publisherRestrictions()[purpose - 1] == expectedRestriction(valueIn(preferences, restrictionKey(purpose))));
  }

  const std::string read = answers(data);
  ANMTCFDataGenerator generator;
  generator.setIsTCFDataEnabled(data.isTCFDataEnabled());
  generator.setIsAdvertiserConsentModeEnabled(data.isAdvertiserConsentModeEnabled());
  generator.setVendorConsents(data.vendorConsents());
  generator.setVendorLegitimateInterests(data.vendorLegitimateInterests());
  generator.setCmpSDKID(data.cmpSDKID());
  generator.setGdprApplies(data.gdprApplies());
  generator.setPolicyVersion(data.policyVersion());
  generator.setPurposeConsents(data.purposeConsents());
  generator.setPurposeLegitimateInterests(data.purposeLegitimateInterests());
  generator.setPublisherRestrictions(data.publisherRestrictions());
  generator.setIsPurposeOneTreatmentEnabled(data.isPurposeOneTreatmentEnabled());
  generator.setPublisherCC(data.publisherCC());
  check(answers(*generator.generateData()) == read);
}

// The consent the client handed to the entry class in this run: none when
// it handed over nothing (the consent state is cleared before each run).
std::optional<ns::Dictionary> appliedConsent() {
  if (VUZConsentSettingsUtil::consentSource() != VUZConsentSourceTCF) return std::nullopt;
  auto settings = VUZConsentSettingsUtil::consentSettings().value_or(ns::Dictionary{});
  settings.erase("analytics_storage");  // a value an earlier run kept beside the three
  return settings;
}

void runClient(const ns::Dictionary& kept) {
  // The kept values go in as one write, not one write of the whole file per
  // key (a run would otherwise write the suite two dozen times, and run at
  // a few inputs a second where a write waits for the disk); a value the
  // suite refuses (one that is no property-list value) is left out, as
  // setObject leaves it out.
  auto suite = VUZUserDefaults(ANMTCFUserDefaultSuiteName);
  suite.clearAllData();
  ns::Dictionary accepted;
  for (const auto& [key, value] : kept) {
    if (value.isNull() || ns::PropertyList::isPropertyListValue(value)) accepted.emplace(key, value);
  }
  if (!accepted.empty()) suite.setObjects(accepted);
  VUZConsentSettingsUtil::clearAllSettings();

  ANMTCFClient client;
  client.readTCFData();
  const bool hasData = client.hasTCFDataToRead();
  const bool unchanged = client.persistedValuesEqualCurrentData();
  const bool applies = client.shouldApplyTCFData();
  const auto representationBefore = suite.objectForKey(ANMTCFDataStringRepresentationUserDefaultsKey);
  check(client.tcfBundleParameterValue().size() == 5 && client.tcfd2ParamValue().size() == 5);
  client.setConsentFromTCFData();
  const bool acts = hasData && !unchanged;
  const auto applied = appliedConsent();
  check(applied.has_value() == (acts && applies));
  if (acts) {
    check(client.persistedValuesEqualCurrentData());
    const ANMTCFData& data = *client.tcfData();
    const auto derived = ns::Dictionary{
        {"ad_storage", ANMTCFClient::consentStatusFromEnabled(data.isAdStoragePurposeGranted())},
        {"ad_personalization", ANMTCFClient::consentStatusFromEnabled(data.isAdPersonalizationPurposeGranted())},
        {"ad_user_data", ANMTCFClient::consentStatusFromEnabled(data.isAdUserDataPurposeGranted())}};
    check(client.previousConsent() == derived);
    if (applied) check(*applied == derived);
  } else {
    check(suite.objectForKey(ANMTCFDataStringRepresentationUserDefaultsKey) == representationBefore);
  }

  // A second run over the same values finds nothing to do.
  VUZConsentSettingsUtil::clearAllSettings();
  client.setConsentFromTCFData();
  check(!appliedConsent());
}

// Every reader of the application's IABTCF values, over the same preferences.
void runReaders(const ns::Dictionary& preferences, const ns::Dictionary& kept) {
  readData(preferences);
  runClient(kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every run writes preference files: in memory, a write costs no wait for the disk.
  fuzzsupport::useTemporaryHome("consent_tcf_values", true);
  FuzzedDataProvider in(data, size);
  ns::Dictionary preferences;
  std::vector<std::string> keys = numberKeys();
  keys.insert(keys.end(), stringKeys().begin(), stringKeys().end());
  for (int purpose = 1; purpose <= 11; ++purpose) keys.push_back(restrictionKey(purpose));
  for (const auto& key : keys) {
    ns::Value value = consumeValue(in);
    if (!value.isNull()) preferences[key] = std::move(value);
  }
  // One write of the whole domain per run; should the writer refuse a value,
  // the run has no input of its own.
  // Values an earlier run of the client (or another version) kept in its suite.
  ns::Dictionary kept;
  if (in.ConsumeBool()) {
    for (const auto& key : keys) {
      ns::Value value = consumeValue(in);
      if (!value.isNull()) kept[key == restrictionKey(1) ? "IABTCF_PublisherRestrictions" : key] = std::move(value);
    }
    if (in.ConsumeBool()) kept["tcf_StringRepresentation"] = ns::Value(ns::sanitizeUTF8(in.ConsumeRandomLengthString(64)));
    if (in.ConsumeBool()) kept["RARURE_ANALYTICS_TCF_DATA_ENABLED"] = consumeValue(in);
  }
  const auto defaults = ns::UserDefaults::standardUserDefaults();
  if (!defaults->setPersistentDomain(preferences, ns::UserDefaults::applicationDomainName())) return 0;
  runReaders(preferences, kept);
  fuzzsupport::settleAtExit();
  return 0;
}
