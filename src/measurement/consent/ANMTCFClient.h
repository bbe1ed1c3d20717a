#pragma once
// ANMTCFClient: turns the IAB TCF (version 2) values a consent management
// platform leaves in the application's preferences into the consent types
// ad storage, ad personalization and ad user data, applied through the entry
// class's consent call under the TCF key (source 5, so the priority rule of
// the consent settings decides whether they take effect). Every change of
// the values it sees is reported once as the internal event "_tcf"; the
// values seen last are kept in the client's own suite, so that a change made
// while the application was not running is seen at the next start and an
// unchanged reading does nothing.
//
// The values are outside input. They are read by ANMTCFData's rules (a
// number only when it is a number, a string only when it is a string, a
// restriction only as one ASCII character), and the values kept in the
// client's suite are read back by the same rules: a value of another type
// there reads as none, never as a value of the wrong type.
//
// "_tcf" parameters:
//   "_tcfd"  five characters: the data version 1; the CMP SDK ID in two
//            characters of the 64-character alphabet below ("00" from 4096
//            up; a negative ID counts as 4096); the policy version in one
//            ("0" from 64 up; negative counts as 64); and a flag character
//            (1 DMA region, 2 GDPR applies, 4 TCF data enabled, 8 advertiser
//            consent mode). A number is read through its 64-bit integer
//            value (truncated, saturating) before the range checks, so an ID
//            past 32 bits never wraps into the range.
//   "_tcfd2" "2" and the reason codes of purposes 1, 3, 4 and 7.
//   "_tcfm"  the one-time vendor fix flag, then 1 when the derived consent
//            differs from the one derived from the values seen last.
//
// Thread-safety: none. The engine makes one client at its start and calls
// it on its worker queue only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Value.h"
#include "measurement/consent/ANMTCFData.h"

class VUZUserDefaults;

// The client's own suite and the key of the string representation kept there.
inline constexpr std::string_view ANMTCFUserDefaultSuiteName = "com.rarure.ziv.measurement.tcf.userdefaults";
inline constexpr std::string_view ANMTCFDataStringRepresentationUserDefaultsKey = "tcf_StringRepresentation";
// Index 0 is "0", index 63 is "_".
inline constexpr std::string_view ANMTCFTaggingEncodingCharacters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
inline constexpr std::int64_t ANMTCFDataVersionInSDK = 1;
// The representation of a reading that holds no IABTCF value at all.
inline constexpr std::string_view ANMTCFDataEmptyStringRepresentation = "_v_=2,isTCFDataEnabled=1";

inline constexpr std::string_view ANMTCFEventName = "_tcf";
inline constexpr std::string_view ANMTCFEventOrigin = "auto";
inline constexpr std::string_view ANMTCFBundleParameterName = "_tcfd";
inline constexpr std::string_view ANMTCFD2ParameterName = "_tcfd2";
inline constexpr std::string_view ANMTCFMigrationParameterName = "_tcfm";

class ANMTCFClient {
 public:
  // A new reading (TCF switch from the Info.plist, no values yet), the
  // client's suite, and DMA region until told otherwise.
  ANMTCFClient();
  ANMTCFClient(const ANMTCFClient&) = delete;
  ANMTCFClient& operator=(const ANMTCFClient&) = delete;

  // Refills the reading from the application's preferences.
  void readTCFData();
  // TCF data enabled, advertiser consent mode on and GDPR applying.
  bool shouldApplyTCFData() const;
  // The values seen last come from a version before this representation (or
  // there are none), the data would apply, and vendor 755 has no consent.
  bool shouldApplyOneTimeTCFVendorFix() const;

  // Reads the values; when there are any and they differ from the ones seen
  // last: logs "_tcf", applies the derived consent under
  // "consent_settings_tcf" when the data applies or the one-time vendor fix
  // does, then keeps the new values (the representation last, so that a
  // store cut short reads as a change next time).
  void setConsentFromTCFData();

  void logTCFChangedEventShouldApplyOneTimeVendorFix(bool shouldApplyOneTimeVendorFix,
                                                     bool isCurrentSameAsPreviousTCFConsent);
  // Writes the reading and its representation into the client's suite (an
  // absent value removes its key).
  void storeCurrentData();
  // "_v_=2,isTCFDataEnabled=1" followed by one item per value present.
  std::string stringRepresentationFromTCFData() const;
  // "granted" or "denied".
  static std::string consentStatusFromEnabled(bool enabled);
  // A representation is kept and equals the current one.
  bool persistedValuesEqualCurrentData() const;
  // The current representation is not the one of a reading without values.
  bool hasTCFDataToRead() const;
  // Removes every value of the client's suite.
  void clearPersistedValues();
  // Ad storage, ad personalization and ad user data as derived from the
  // values kept in the suite; all denied when none are kept.
  ns::Dictionary previousConsent() const;

  std::string tcfBundleParameterValue() const;
  static std::string tcfdMigrationParamValueForMigrationDidOccur(bool migrationDidOccur,
                                                                 bool didMigrationChangeConsent);
  std::string tcfd2ParamValue() const;
  std::int64_t tcfd2ParamValueForPurposeID(std::int64_t purposeID) const;

  const std::shared_ptr<ANMTCFData>& tcfData() const { return tcfData_; }
  const std::shared_ptr<VUZUserDefaults>& userDefaults() const { return userDefaults_; }
  bool isDMARegion() const { return isDMARegion_; }
  void setIsDMARegion(bool isDMARegion) { isDMARegion_ = isDMARegion; }

 private:
  // Ad storage, ad personalization and ad user data as a reading grants them.
  static ns::Dictionary consentFromData(const ANMTCFData& data);

  std::shared_ptr<ANMTCFData> tcfData_;
  std::shared_ptr<VUZUserDefaults> userDefaults_;
  bool isDMARegion_ = true;
};
