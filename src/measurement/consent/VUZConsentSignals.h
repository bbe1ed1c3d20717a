#pragma once
// Consent stamping of bundles: every bundle (the raw-event metadata that
// events are stored with, and each bundle of an upload) carries the consent
// under which it was built, the device and instance identifiers that consent
// allows, the DMA signals and the data controls applied at upload; and the
// rule that decides whether two bundles may travel in one upload batch.
//
// The consent signal string is "G1" followed by one character for ad storage
// and one for analytics storage (VUZConsentSettingsUtil::consentSignals).
// Readers of a stored signal string take "0", "d" or "D" as denied and any
// other character as not denied; a string shorter than four characters
// denies nothing. Position 2 is ad storage, position 3 analytics storage.
//
// What a bundle may carry:
//  - at most one device identifier: the advertising identifier (tag 19) only
//    while ad storage is not denied, tracking transparency does not withhold
//    it and the platform answers one; else the vendor identifier (tag 27)
//    while analytics storage is allowed and the platform answers one;
//  - no app instance ID (21), stitching token (63), vendor identifier (27)
//    or audience results (29) while analytics storage is denied;
//  - no SBT value (91) while ad storage is denied, in a DMA region, or while
//    the SBT switch is off.
// The identifiers are judged by the signal string the bundle carries once
// stamped: with overwrite off, a bundle keeps the signals it was built under
// and is judged by those.
//
// Events and every field not named here are left as they are. No function
// reports errors: absent fields read as nothing, false and 0, and a null
// bundle is left alone (and is never compatible with another).
//
// Thread-safety: none; the engine calls these on its worker queue with
// bundles no other thread touches, and reads the consent strings and flags
// it passes beforehand.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/proto/ANMPBMessages.h"

class VUZIdentity;
class VUZRemoteConfig;

// What the stamping reads of the identity, read once. Each read of the
// identity waits for its queue (and refreshes the advertising identifier
// first), so a caller that stamps many bundles at once may read it once.
struct VUZIdentitySnapshot {
  bool iOS14OrAbove = true;
  // The tracking-transparency status as the identity stores it (3
  // authorised; 6, VUZTrackingStatusNoAnswer, is never written into a bundle).
  std::int64_t appleConsentStatus = 6;
  bool hasLimitedAdTracking = false;
  bool limitedAdTracking = false;
  std::optional<std::string> resettableDeviceID;
  std::optional<std::string> identifierForVendor;
  std::optional<std::string> appInstanceID;

  // Reads the identity; defined by the engine, which owns the identity
  // (engine/VUZEngineCalls.cpp).
  static VUZIdentitySnapshot fromIdentity(VUZIdentity& identity);
  friend bool operator==(const VUZIdentitySnapshot&, const VUZIdentitySnapshot&) = default;
};

// Writes the signal string (tag 52) and, by the consent it states, the
// tracking status (53), the device identifiers (19, 27), the app instance ID
// (21) and the limited-ad-tracking flag (20); clears 63, 29 and 91 where
// consent or the settings say so. With overwrite off a signal string the
// bundle already carries stays; identifiers already present are kept
// (unless consent clears them). An empty signal string clears tag 52. The
// form over the identity reads it once (fromIdentity) and is defined by the
// engine with it.
void VUZUpdateConsentSignalsAndIdentifiers(NANOMessageRef bundle, const std::string& consentSignals,
                                           VUZRemoteConfig& config, VUZIdentity& identity, bool overwrite);
void VUZUpdateConsentSignalsAndIdentifiers(NANOMessageRef bundle, const std::string& consentSignals,
                                           VUZRemoteConfig& config, const VUZIdentitySnapshot& identity,
                                           bool overwrite);

// What the two stampings read of the settings, read once.
struct VUZConsentSettingsSnapshot {
  bool gateIDFAOnATTMAS = false;
  bool DMARegion = false;
  bool SBTEnabled = false;
  std::set<std::string> corePlatformServices;

  static VUZConsentSettingsSnapshot fromConfig(VUZRemoteConfig& config);
  friend bool operator==(const VUZConsentSettingsSnapshot&, const VUZConsentSettingsSnapshot&) = default;
};
void VUZUpdateConsentSignalsAndIdentifiers(NANOMessageRef bundle, const std::string& consentSignals,
                                           const VUZConsentSettingsSnapshot& settings,
                                           const VUZIdentitySnapshot& identity, bool overwrite);

// Writes the diagnostics string (71), the DMA flag (72) and the core platform
// services (73: the configuration's names sorted and joined without a
// separator while the bundle says DMA region; "-" when ad user data is
// denied or there are none; cleared outside a DMA region), each only with
// overwrite on or where the bundle has none. A given "_npa" attribute joins
// the user attributes (tag 3), or replaces the bundle's own with overwrite on.
void VUZUpdateDMAConsentSignals(NANOMessageRef bundle, const std::string& consentDiagnostics, bool adUserDataDenied,
                                const std::shared_ptr<ANMPBUserAttribute>& npa, VUZRemoteConfig& config,
                                bool overwrite);
void VUZUpdateDMAConsentSignals(NANOMessageRef bundle, const std::string& consentDiagnostics, bool adUserDataDenied,
                                const std::shared_ptr<ANMPBUserAttribute>& npa,
                                const VUZConsentSettingsSnapshot& settings, bool overwrite);

// One of the bundle's events is named "_f" (first open).
bool VUZIsFirstOpenBundle(NANOMessageRef bundle);

// Two bundles may share a batch: equal signal strings (52), diagnostics (71)
// and core platform services (73), each equal or both absent; equal DMA
// flags (72, absent false); and, where either has an "_npa" attribute, equal
// integer values (absent reads 0). False when either is null.
bool VUZBundlesHaveCompatibleConsentState(NANOMessageRef a, NANOMessageRef b);

// The first user attribute named "_npa", or null.
std::shared_ptr<ANMPBUserAttribute> ANMNPAUserPropertyFromBundle(NANOMessageRef bundle);

// Applies the remote configuration's data controls:
//   "app_instance_id"            clears 21; 65 := the ephemeral instance ID
//                                unless the bundle's signals deny analytics
//                                storage (then cleared);
//   "user_id"                    removes every "_id" user attribute;
//   "os_version", "device_info"  cuts the OS version (9) before its first ".";
//   "device_model", "device_info" clears the device model (10);
//   "enhanced_user_id"           clears the stitching token (63);
// and records a non-empty list whole in tag 64. The ephemeral instance ID is
// asked for only when it is written; the form over the identity asks it
// (VUZIdentity::ephemeralAppInstanceID) and is defined by the engine with it.
void VUZUpdateDataControls(NANOMessageRef bundle, const std::vector<std::string>& dataControls,
                           const std::function<std::string()>& ephemeralAppInstanceID);
void VUZUpdateDataControls(NANOMessageRef bundle, const std::vector<std::string>& dataControls,
                           VUZIdentity& identity);

// The signal string is at least four characters and denies analytics storage.
bool VUZIsAnalyticsStorageDenied(const std::string& consentSignals);
