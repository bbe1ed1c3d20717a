/*
 * Stamps measurement bundles with consent signals, strips or fills in the identifiers that consent
 * permits, and compares two bundles' consent for batching. Nothing is kept between calls: the
 * bundle itself holds the result, and later steps read back the fields that earlier ones wrote.
 * The stampings that take a remote configuration reduce it to a settings snapshot and hand over to
 * the overload that does the work. Consent signals have to be in place before the data controls
 * run, since those read them. Stamping identifiers again after the data controls could put back an
 * app instance ID they had cleared.
 */
#include "measurement/consent/VUZConsentSignals.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "measurement/consent/VUZTrackingStatus.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

constexpr std::string_view kFirstOpenEventName = "_f";
constexpr std::string_view kNPAUserAttributeName = "_npa";
constexpr std::string_view kUserIDUserAttributeName = "_id";

bool deniesAt(const std::string& signals, std::size_t position) {
  // Four characters cover the positions asked for here, 2 and 3; a higher position would need its
  // own bound. "G10" therefore denies nothing, although its position 2 is '0'.
  if (signals.size() < 4) return false;
  const char c = signals[position];
  return c == '0' || c == 'd' || c == 'D';
}

void setString(NANOMessageRef bundle, std::int32_t index, const std::string& value) {
  NANOSetString(bundle, index, ns::Value(value));
}

// The message elements of a list, in wire order.
template <class T>
std::vector<std::shared_ptr<T>> elements(NANOMessageRef message, std::int32_t index) {
  // A field that holds no array gives an empty vector, and an item that is not a T is skipped, so
  // callers never meet a null element.
  std::vector<std::shared_ptr<T>> out;
  const ns::Value list = NANOGetArray(message, index, T::messageClass());
  if (const ns::Array* items = list.ifArray()) {
    for (const auto& item : *items) {
      if (auto element = item.ifObject<T>()) out.push_back(std::move(element));
    }
  }
  return out;
}

// Writes the field as one new list, so a caller changing a single element passes the others along
// too, normally by starting from elements().
template <class T>
void setElements(NANOMessageRef message, std::int32_t index, const std::vector<std::shared_ptr<T>>& items) {
  ns::Array list;
  list.reserve(items.size());
  for (const auto& item : items) list.emplace_back(item);
  NANOSetArray(message, index, ns::Value(std::move(list)));
}

bool isNamed(const std::shared_ptr<ANMPBUserAttribute>& attribute, std::string_view name) {
  // An attribute without a name compares unequal to any name, so it never matches.
  return NANOGetString(attribute, ANMPBUserAttributeField::name) == name;
}

// "_npa" as 0 when absent. Asked of every bundle of an upload: the
// attributes are read in place.
std::int64_t npaValue(NANOMessageRef bundle) {
  // The first "_npa" decides, because the callback returns false there to end the walk. An "_npa"
  // of 0 and no "_npa" at all give the same result.
  std::int64_t value = 0;
  NANOForEachArrayMessage(bundle, ANMPBMeasurementBundleField::user_attributes, [&](NANOMessageRef attribute) {
    if (NANOGetString(attribute, ANMPBUserAttributeField::name) != kNPAUserAttributeName) return true;
    value = NANOGetInt64(attribute, ANMPBUserAttributeField::int_value);
    return false;
  });
  return value;
}

// A std::set iterates in sorted order, so equal sets give equal strings whatever order they were
// filled in: {"b", "a"} gives "ab". The batching check depends on this, as it compares the joined
// strings.
std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += name;
  return out;
}

}  // namespace

VUZConsentSettingsSnapshot VUZConsentSettingsSnapshot::fromConfig(VUZRemoteConfig& config) {
  VUZConsentSettingsSnapshot snapshot;
  snapshot.gateIDFAOnATTMAS = config.gateIDFAOnATTMASEnabled();
  snapshot.DMARegion = config.isDMARegion();
  snapshot.SBTEnabled = config.SBTEnabled();
  snapshot.corePlatformServices = config.corePlatformServices();
  return snapshot;
}

void VUZUpdateConsentSignalsAndIdentifiers(NANOMessageRef bundle, const std::string& consentSignals,
                                           VUZRemoteConfig& config, const VUZIdentitySnapshot& identity,
                                           bool overwrite) {
  // Checked before the snapshot is built, so a null bundle causes no reads of the configuration.
  if (!bundle) return;
  VUZUpdateConsentSignalsAndIdentifiers(bundle, consentSignals, VUZConsentSettingsSnapshot::fromConfig(config),
                                        identity, overwrite);
}

void VUZUpdateConsentSignalsAndIdentifiers(NANOMessageRef bundle, const std::string& consentSignals,
                                           const VUZConsentSettingsSnapshot& config,
                                           const VUZIdentitySnapshot& identity, bool overwrite) {
  if (!bundle) return;
  const bool gate = config.gateIDFAOnATTMAS;

  // The signals the bundle carries from here on are the ones it is judged
  // by: a short string given with one already in the bundle (never made by
  // the consent state, which always gives four characters) must not let a
  // bundle stamped as denied gain identifiers.
  if (consentSignals.size() < 4) {
    // Only an empty string clears the field, whatever overwrite says. One to three characters
    // leave the bundle's own signals in place.
    if (consentSignals.empty() && NANOHasField(bundle, ANMPBMeasurementBundleField::consent_signals)) NANOClearField(bundle, ANMPBMeasurementBundleField::consent_signals);
  } else if (overwrite || !NANOHasField(bundle, ANMPBMeasurementBundleField::consent_signals)) {
    setString(bundle, ANMPBMeasurementBundleField::consent_signals, consentSignals);
  }
  // Read back instead of using the argument. With overwrite off, a bundle carrying "G100" and an
  // argument of "G111", the bundle keeps "G100" and both storages count as denied below.
  const std::string carried = NANOGetString(bundle, ANMPBMeasurementBundleField::consent_signals).value_or("");
  const bool adStorageDenied = deniesAt(carried, 2);
  const bool analyticsAllowed = !deniesAt(carried, 3);

  bool trackingWithholds = false;
  if (identity.iOS14OrAbove) {
    const std::int64_t status = identity.appleConsentStatus;
    // With no answer the field is not touched, so a status written earlier stays. The test below
    // still counts no answer as not authorised.
    if (status != VUZTrackingStatusNoAnswer) {
      // Statuses are small numbers; anything else has no place in the enum field.
      NANOSetInt32(bundle, ANMPBMeasurementBundleField::apple_consent_status, static_cast<std::int32_t>(std::clamp<std::int64_t>(
                                                    status, std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max())));
    }
    // Any status but authorised withholds the advertising identifier, though only while the gate
    // is on. Below iOS 14 the flag stays false and tracking status plays no part.
    trackingWithholds = status != VUZTrackingStatusAuthorized && gate;
  }

  // The last condition also guards the dereference of resettableDeviceID in the else branch, which
  // is reached only when the optional has a value.
  const bool withheld =
      !identity.hasLimitedAdTracking || trackingWithholds || adStorageDenied || !identity.resettableDeviceID;
  if (withheld) {
    if (analyticsAllowed && identity.identifierForVendor) {
      // A vendor identifier already present is kept even with overwrite on; overwrite governs only
      // the signal string in this function.
      if (!NANOHasField(bundle, ANMPBMeasurementBundleField::vendor_device_id)) setString(bundle, ANMPBMeasurementBundleField::vendor_device_id, *identity.identifierForVendor);
      NANOClearField(bundle, ANMPBMeasurementBundleField::resettable_device_id);
    } else {
      NANOClearField(bundle, ANMPBMeasurementBundleField::resettable_device_id);
      // Reached when analytics storage is denied or the platform gives no vendor identifier. One
      // stamped earlier is removed too, leaving the bundle without either device identifier.
      NANOClearField(bundle, ANMPBMeasurementBundleField::vendor_device_id);
    }
  } else {
    if (!NANOHasField(bundle, ANMPBMeasurementBundleField::resettable_device_id)) {
      setString(bundle, ANMPBMeasurementBundleField::resettable_device_id, *identity.resettableDeviceID);
    }
    NANOClearField(bundle, ANMPBMeasurementBundleField::vendor_device_id);
  }

  // Fills a gap only: an ID already present stays, and an empty one is not written. Removing an ID
  // that is no longer allowed is left to the clearing step below.
  if (analyticsAllowed && identity.appInstanceID && !identity.appInstanceID->empty() &&
      !NANOHasField(bundle, ANMPBMeasurementBundleField::app_instance_id)) {
    setString(bundle, ANMPBMeasurementBundleField::app_instance_id, *identity.appInstanceID);
  }
  if (adStorageDenied) NANOClearField(bundle, ANMPBMeasurementBundleField::resettable_device_id);
  if (!analyticsAllowed) {
    // Runs after the identifiers are written, so it also removes values the bundle held before
    // this call.
    for (const std::int32_t index : {ANMPBMeasurementBundleField::vendor_device_id, ANMPBMeasurementBundleField::app_instance_id, ANMPBMeasurementBundleField::session_stitching_token, ANMPBMeasurementBundleField::audience_evaluation_results}) {
      NANOClearField(bundle, index);
    }
  }
  if (adStorageDenied || config.DMARegion || !config.SBTEnabled) NANOClearField(bundle, ANMPBMeasurementBundleField::sbt_micros);
  // When the identity has no answer for this flag, the bundle's existing value is left alone
  // instead of being set to false.
  if (identity.hasLimitedAdTracking) NANOSetBool(bundle, ANMPBMeasurementBundleField::limited_ad_tracking, identity.limitedAdTracking);
}

void VUZUpdateDMAConsentSignals(NANOMessageRef bundle, const std::string& consentDiagnostics, bool adUserDataDenied,
                                const std::shared_ptr<ANMPBUserAttribute>& npa, VUZRemoteConfig& config,
                                bool overwrite) {
  if (!bundle) return;
  VUZUpdateDMAConsentSignals(bundle, consentDiagnostics, adUserDataDenied, npa,
                             VUZConsentSettingsSnapshot::fromConfig(config), overwrite);
}

void VUZUpdateDMAConsentSignals(NANOMessageRef bundle, const std::string& consentDiagnostics, bool adUserDataDenied,
                                const std::shared_ptr<ANMPBUserAttribute>& npa,
                                const VUZConsentSettingsSnapshot& config, bool overwrite) {
  if (!bundle) return;
  const auto writes = [&](std::int32_t index) { return overwrite || !NANOHasField(bundle, index); };
  if (writes(ANMPBMeasurementBundleField::consent_diagnostics)) setString(bundle, ANMPBMeasurementBundleField::consent_diagnostics, consentDiagnostics);
  // Has to come before the core platform services, which read this flag back from the bundle.
  if (writes(ANMPBMeasurementBundleField::is_dma_region)) NANOSetBool(bundle, ANMPBMeasurementBundleField::is_dma_region, config.DMARegion);
  if (writes(ANMPBMeasurementBundleField::core_platform_services)) {
    const std::set<std::string>& services = config.corePlatformServices;
    // Tested before the region, so "-" is written outside a DMA region as well.
    if (adUserDataDenied || services.empty()) {
      setString(bundle, ANMPBMeasurementBundleField::core_platform_services, "-");
    } else if (config.DMARegion) {
      // The bundle's flag may differ from the settings when overwrite is off. If the bundle
      // already says false while the settings say DMA region, the names are not written and the
      // field stays absent.
      if (NANOGetBool(bundle, ANMPBMeasurementBundleField::is_dma_region)) setString(bundle, ANMPBMeasurementBundleField::core_platform_services, joined(services));
    } else {
      // Matters with overwrite on, where it removes names stamped under earlier settings; with
      // overwrite off the field is already absent here.
      NANOClearField(bundle, ANMPBMeasurementBundleField::core_platform_services);
    }
  }

  if (!npa) return;
  auto attributes = elements<ANMPBUserAttribute>(bundle, ANMPBMeasurementBundleField::user_attributes);
  const auto found = std::find_if(attributes.begin(), attributes.end(),
                                  [](const auto& attribute) { return isNamed(attribute, kNPAUserAttributeName); });
  // A missing "_npa" is appended whatever overwrite says. When one exists, overwrite replaces the
  // first match in its place, and otherwise the function returns without rewriting the list.
  if (found == attributes.end()) {
    attributes.push_back(npa);
  } else if (overwrite) {
    *found = npa;
  } else {
    return;
  }
  setElements(bundle, ANMPBMeasurementBundleField::user_attributes, attributes);
}

bool VUZIsFirstOpenBundle(NANOMessageRef bundle) {
  if (!bundle) return false;
  // Asked of every bundle of an upload: the names are read in place.
  bool found = false;
  NANOForEachArrayMessage(bundle, ANMPBMeasurementBundleField::events, [&](NANOMessageRef event) {
    // Each event overwrites the result, so the walk has to end at the first match or a later event
    // would reset it to false.
    found = NANOGetString(event, ANMPBEventField::name) == kFirstOpenEventName;
    return !found;
  });
  return found;
}

bool VUZBundlesHaveCompatibleConsentState(NANOMessageRef a, NANOMessageRef b) {
  if (!a || !b) return false;
  for (const std::int32_t index : {ANMPBMeasurementBundleField::consent_signals, ANMPBMeasurementBundleField::consent_diagnostics, ANMPBMeasurementBundleField::core_platform_services}) {
    // Compares optionals, so an absent field and a present empty string count as different.
    if (NANOGetString(a, index) != NANOGetString(b, index)) return false;
  }
  if (NANOGetBool(a, ANMPBMeasurementBundleField::is_dma_region) != NANOGetBool(b, ANMPBMeasurementBundleField::is_dma_region)) return false;
  // Without an "_npa" on either side both read 0: comparing the values covers that case too.
  return npaValue(a) == npaValue(b);
}

std::shared_ptr<ANMPBUserAttribute> ANMNPAUserPropertyFromBundle(NANOMessageRef bundle) {
  if (!bundle) return nullptr;
  for (auto& attribute : elements<ANMPBUserAttribute>(bundle, ANMPBMeasurementBundleField::user_attributes)) {
    // Returns a shared pointer of its own, so the attribute outlives the temporary list being
    // walked.
    if (isNamed(attribute, kNPAUserAttributeName)) return attribute;
  }
  return nullptr;
}

void VUZUpdateDataControls(NANOMessageRef bundle, const std::vector<std::string>& dataControls,
                           const std::function<std::string()>& ephemeralAppInstanceID) {
  if (!bundle) return;
  // True when at least one of the given controls is in the list; names must match exactly,
  // including case.
  const auto names = [&](std::initializer_list<const char*> controls) {
    return std::any_of(controls.begin(), controls.end(), [&](const char* control) {
      return std::find(dataControls.begin(), dataControls.end(), control) != dataControls.end();
    });
  };
  if (names({"app_instance_id"})) {
    NANOClearField(bundle, ANMPBMeasurementBundleField::app_instance_id);
    // A bundle without signals denies nothing, so it gets the ephemeral ID. The callback must be
    // callable on that path; it replaces any ephemeral ID already there.
    if (VUZIsAnalyticsStorageDenied(NANOGetString(bundle, ANMPBMeasurementBundleField::consent_signals).value_or(""))) {
      NANOClearField(bundle, ANMPBMeasurementBundleField::ephemeral_app_instance_id);
    } else {
      setString(bundle, ANMPBMeasurementBundleField::ephemeral_app_instance_id, ephemeralAppInstanceID());
    }
  }
  if (names({"user_id"})) {
    auto attributes = elements<ANMPBUserAttribute>(bundle, ANMPBMeasurementBundleField::user_attributes);
    const auto removed = std::remove_if(attributes.begin(), attributes.end(), [](const auto& attribute) {
      return isNamed(attribute, kUserIDUserAttributeName);
    });
    // The list is written back only if something was removed. The remaining attributes keep their
    // order.
    if (removed != attributes.end()) {
      attributes.erase(removed, attributes.end());
      setElements(bundle, ANMPBMeasurementBundleField::user_attributes, attributes);
    }
  }
  if (names({"os_version", "device_info"})) {
    if (const auto version = NANOGetString(bundle, ANMPBMeasurementBundleField::os_version)) {
      // "17.4.1" has its first dot at 2 and becomes "17". A version without a dot stays as it is,
      // so applying the control twice changes nothing more.
      const std::size_t dot = version->find('.');
      if (dot != std::string::npos) setString(bundle, ANMPBMeasurementBundleField::os_version, version->substr(0, dot));
    }
  }
  if (names({"device_model", "device_info"})) NANOClearField(bundle, ANMPBMeasurementBundleField::device_model);
  if (names({"enhanced_user_id"})) NANOClearField(bundle, ANMPBMeasurementBundleField::session_stitching_token);
  // Names that match no control above are recorded too. An empty list leaves an earlier record in
  // place.
  if (!dataControls.empty()) {
    NANOSetArray(bundle, ANMPBMeasurementBundleField::redacted_fields, ns::Value(ns::Array(dataControls.begin(), dataControls.end())));
  }
}

// "G110" is denied, as position 3 is '0'; "G101" is not, since only ad storage is denied there.
bool VUZIsAnalyticsStorageDenied(const std::string& consentSignals) { return deniesAt(consentSignals, 3); }
