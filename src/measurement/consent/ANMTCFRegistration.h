#pragma once
// The purposes the advertising vendor this SDK acts for declares under the
// IAB Transparency and Consent Framework: which purposes it processes on
// consent, which on legitimate interest, and which of those may switch basis
// when the publisher restricts them (flexible purposes).
//
// Immutable after its one-time creation; any thread.

#include <cstdint>
#include <memory>
#include <set>

class ANMTCFRegistration {
 public:
  static std::shared_ptr<ANMTCFRegistration> sharedInstance();

  const std::set<std::int64_t>& purposeIDs() const { return purposeIDs_; }
  const std::set<std::int64_t>& purposeIDsLegitimateInterests() const { return purposeIDsLegitimateInterests_; }
  const std::set<std::int64_t>& purposeIDsFlexiblePurposes() const { return purposeIDsFlexiblePurposes_; }

  // Membership of the consent, legitimate-interest and flexible sets.
  bool hasConsentForPurposeID(std::int64_t purposeID) const { return purposeIDs_.contains(purposeID); }
  bool hasLegitimateInterestForPurposeID(std::int64_t purposeID) const {
    return purposeIDsLegitimateInterests_.contains(purposeID);
  }
  bool hasFlexibleLegitimateInterestForPurposeID(std::int64_t purposeID) const {
    return purposeIDsFlexiblePurposes_.contains(purposeID);
  }

 private:
  ANMTCFRegistration() = default;

  const std::set<std::int64_t> purposeIDs_{1, 3, 4};
  const std::set<std::int64_t> purposeIDsLegitimateInterests_{2, 7, 9, 10};
  const std::set<std::int64_t> purposeIDsFlexiblePurposes_{2, 7, 9, 10};
};
