/*
 * Collects consent values one property at a time in a single private struct, then hands that
 * struct to a new ANMTCFData on request. The getters and setters work on the same struct, so
 * setters may run in any order and only the state at the generateData call counts. Generating
 * leaves the struct in place, so one generator can be changed and used again for the next reading.
 */
#pragma once
// Builds an ANMTCFData from values kept elsewhere (the values a TCF client
// stored the last time it read them), through the same twelve properties.
// A number property given anything but a number generates null (see
// ANMTCFData's constructor). Thread-safety: none.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/consent/ANMTCFData.h"

class ANMTCFDataGenerator {
 public:
  // Off until set, so a generator with no calls yields disabled data. A default-constructed
  // ANMTCFData differs: it takes this switch from the Info.plist.
  bool isTCFDataEnabled() const { return values_.isTCFDataEnabled; }
  void setIsTCFDataEnabled(bool value) { values_.isTCFDataEnabled = value; }
  const ns::Value& isAdvertiserConsentModeEnabled() const { return values_.isAdvertiserConsentModeEnabled; }
  // Keeps the value whatever its type, because the number check comes only when the reading is
  // built. A cmpSDKID of "300" is still "300" in this generator but null in the generated data.
  void setIsAdvertiserConsentModeEnabled(ns::Value value) { values_.isAdvertiserConsentModeEnabled = std::move(value); }
  const std::optional<std::string>& vendorConsents() const { return values_.vendorConsents; }
  void setVendorConsents(std::optional<std::string> value) { values_.vendorConsents = std::move(value); }
  const std::optional<std::string>& vendorLegitimateInterests() const { return values_.vendorLegitimateInterests; }
  void setVendorLegitimateInterests(std::optional<std::string> value) {
    values_.vendorLegitimateInterests = std::move(value);
  }
  const ns::Value& cmpSDKID() const { return values_.cmpSDKID; }
  void setCmpSDKID(ns::Value value) { values_.cmpSDKID = std::move(value); }
  const ns::Value& gdprApplies() const { return values_.gdprApplies; }
  void setGdprApplies(ns::Value value) { values_.gdprApplies = std::move(value); }
  const ns::Value& policyVersion() const { return values_.policyVersion; }
  void setPolicyVersion(ns::Value value) { values_.policyVersion = std::move(value); }
  const std::optional<std::string>& purposeConsents() const { return values_.purposeConsents; }
  void setPurposeConsents(std::optional<std::string> value) { values_.purposeConsents = std::move(value); }
  const std::optional<std::string>& purposeLegitimateInterests() const { return values_.purposeLegitimateInterests; }
  void setPurposeLegitimateInterests(std::optional<std::string> value) {
    values_.purposeLegitimateInterests = std::move(value);
  }
  const std::vector<std::string>& publisherRestrictions() const { return values_.publisherRestrictions; }
  // Entry i belongs to purpose i + 1, and the list is not padded here. With {"0", "1"}, purpose 2
  // gets "1" and purpose 3, past the end, counts as unrestricted.
  void setPublisherRestrictions(std::vector<std::string> value) { values_.publisherRestrictions = std::move(value); }
  const ns::Value& isPurposeOneTreatmentEnabled() const { return values_.isPurposeOneTreatmentEnabled; }
  void setIsPurposeOneTreatmentEnabled(ns::Value value) { values_.isPurposeOneTreatmentEnabled = std::move(value); }
  const std::optional<std::string>& publisherCC() const { return values_.publisherCC; }
  void setPublisherCC(std::optional<std::string> value) { values_.publisherCC = std::move(value); }

  // A new reading holding the current property values.
  std::shared_ptr<ANMTCFData> generateData() const { return std::make_shared<ANMTCFData>(values_); }

 private:
  ANMTCFDataValues values_;
};
