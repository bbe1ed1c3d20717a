#include "measurement/consent/VUZConsentSignals.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "measurement/engine/VUZIdentity.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

// Field indices of the bundle (tag in the comment).
constexpr std::int32_t kEvents = 1;                     // 2
constexpr std::int32_t kUserAttributes = 2;             // 3
constexpr std::int32_t kOSVersion = 9;                  // 9
constexpr std::int32_t kDeviceModel = 10;               // 10
constexpr std::int32_t kResettableDeviceID = 19;        // 19
constexpr std::int32_t kVendorDeviceID = 20;            // 27
constexpr std::int32_t kLimitedAdTracking = 21;         // 20
constexpr std::int32_t kAppInstanceID = 22;             // 21
constexpr std::int32_t kAudienceResults = 28;           // 29
constexpr std::int32_t kConsentSignals = 40;            // 52
constexpr std::int32_t kAppleConsentStatus = 41;        // 53
constexpr std::int32_t kSessionStitchingToken = 43;     // 63
constexpr std::int32_t kDataControls = 44;              // 64
constexpr std::int32_t kEphemeralAppInstanceID = 45;    // 65
constexpr std::int32_t kConsentDiagnostics = 47;        // 71
constexpr std::int32_t kIsDMARegion = 48;               // 72
constexpr std::int32_t kCorePlatformServices = 49;      // 73
constexpr std::int32_t kSBTMicros = 57;                 // 91
// Of an event and of a user attribute.
constexpr std::int32_t kEventName = 1;
constexpr std::int32_t kUserAttributeName = 1;
constexpr std::int32_t kUserAttributeIntValue = 3;

const std::string kFirstOpenEventName = "_f";
const std::string kNPAUserAttributeName = "_npa";
const std::string kUserIDUserAttributeName = "_id";

bool deniesAt(const std::string& signals, std::size_t position) {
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
  std::vector<std::shared_ptr<T>> out;
  const ns::Value list = NANOGetArray(message, index, T::messageClass());
  if (const ns::Array* items = list.ifArray()) {
    for (const auto& item : *items) {
      if (auto element = item.ifObject<T>()) out.push_back(std::move(element));
    }
  }
  return out;
}

template <class T>
void setElements(NANOMessageRef message, std::int32_t index, const std::vector<std::shared_ptr<T>>& items) {
  ns::Array list;
  list.reserve(items.size());
  for (const auto& item : items) list.emplace_back(item);
  NANOSetArray(message, index, ns::Value(std::move(list)));
}

bool isNamed(const std::shared_ptr<ANMPBUserAttribute>& attribute, const std::string& name) {
  return NANOGetString(attribute, kUserAttributeName) == name;
}

// "_npa" as 0 when absent.
std::int64_t npaValue(NANOMessageRef bundle) {
  const auto npa = ANMNPAUserPropertyFromBundle(bundle);
  return npa ? NANOGetInt64(npa, kUserAttributeIntValue) : 0;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += name;
  return out;
}

}  // namespace

VUZIdentitySnapshot VUZIdentitySnapshot::fromIdentity(VUZIdentity& identity) {
  VUZIdentitySnapshot snapshot;
  snapshot.iOS14OrAbove = identity.iOS14OrAbove();
  snapshot.appleConsentStatus = identity.appleConsentStatus();
  snapshot.hasLimitedAdTracking = identity.hasLimitedAdTracking();
  snapshot.limitedAdTracking = identity.limitedAdTracking();
  snapshot.resettableDeviceID = identity.resettableDeviceID();
  snapshot.identifierForVendor = identity.identifierForVendor();
  snapshot.appInstanceID = identity.appInstanceID();
  return snapshot;
}

void VUZUpdateConsentSignalsAndIdentifiers(NANOMessageRef bundle, const std::string& consentSignals,
                                           VUZRemoteConfig& config, VUZIdentity& identity, bool overwrite) {
  if (!bundle) return;
  VUZUpdateConsentSignalsAndIdentifiers(bundle, consentSignals, config, VUZIdentitySnapshot::fromIdentity(identity),
                                        overwrite);
}

void VUZUpdateConsentSignalsAndIdentifiers(NANOMessageRef bundle, const std::string& consentSignals,
                                           VUZRemoteConfig& config, const VUZIdentitySnapshot& identity,
                                           bool overwrite) {
  if (!bundle) return;
  const bool gate = config.gateIDFAOnATTMASEnabled();

  // The signals the bundle carries from here on are the ones it is judged
  // by: a short string given with one already in the bundle (never made by
  // the consent state, which always gives four characters) must not let a
  // bundle stamped as denied gain identifiers.
  if (consentSignals.size() < 4) {
    if (consentSignals.empty() && NANOHasField(bundle, kConsentSignals)) NANOClearField(bundle, kConsentSignals);
  } else if (overwrite || !NANOHasField(bundle, kConsentSignals)) {
    setString(bundle, kConsentSignals, consentSignals);
  }
  const std::string carried = NANOGetString(bundle, kConsentSignals).value_or("");
  const bool adStorageDenied = deniesAt(carried, 2);
  const bool analyticsAllowed = !deniesAt(carried, 3);

  bool trackingWithholds = false;
  if (identity.iOS14OrAbove) {
    const std::int64_t status = identity.appleConsentStatus;
    if (status != VUZTrackingStatusNoAnswer) {
      // Statuses are small numbers; anything else has no place in the enum field.
      NANOSetInt32(bundle, kAppleConsentStatus, static_cast<std::int32_t>(std::clamp<std::int64_t>(
                                                    status, std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max())));
    }
    trackingWithholds = status != VUZTrackingStatusAuthorized && gate;
  }

  const bool withheld =
      !identity.hasLimitedAdTracking || trackingWithholds || adStorageDenied || !identity.resettableDeviceID;
  if (withheld) {
    if (analyticsAllowed && identity.identifierForVendor) {
      if (!NANOHasField(bundle, kVendorDeviceID)) setString(bundle, kVendorDeviceID, *identity.identifierForVendor);
      NANOClearField(bundle, kResettableDeviceID);
    } else {
      NANOClearField(bundle, kResettableDeviceID);
      NANOClearField(bundle, kVendorDeviceID);
    }
  } else {
    if (!NANOHasField(bundle, kResettableDeviceID)) {
      setString(bundle, kResettableDeviceID, *identity.resettableDeviceID);
    }
    NANOClearField(bundle, kVendorDeviceID);
  }

  if (analyticsAllowed && identity.appInstanceID && !identity.appInstanceID->empty() &&
      !NANOHasField(bundle, kAppInstanceID)) {
    setString(bundle, kAppInstanceID, *identity.appInstanceID);
  }
  if (adStorageDenied) NANOClearField(bundle, kResettableDeviceID);
  if (!analyticsAllowed) {
    for (const std::int32_t index : {kVendorDeviceID, kAppInstanceID, kSessionStitchingToken, kAudienceResults}) {
      NANOClearField(bundle, index);
    }
  }
  if (adStorageDenied || config.isDMARegion() || !config.SBTEnabled()) NANOClearField(bundle, kSBTMicros);
  if (identity.hasLimitedAdTracking) NANOSetBool(bundle, kLimitedAdTracking, identity.limitedAdTracking);
}

void VUZUpdateDMAConsentSignals(NANOMessageRef bundle, const std::string& consentDiagnostics, bool adUserDataDenied,
                                const std::shared_ptr<ANMPBUserAttribute>& npa, VUZRemoteConfig& config,
                                bool overwrite) {
  if (!bundle) return;
  const auto writes = [&](std::int32_t index) { return overwrite || !NANOHasField(bundle, index); };
  if (writes(kConsentDiagnostics)) setString(bundle, kConsentDiagnostics, consentDiagnostics);
  if (writes(kIsDMARegion)) NANOSetBool(bundle, kIsDMARegion, config.isDMARegion());
  if (writes(kCorePlatformServices)) {
    const std::set<std::string> services = config.corePlatformServices();
    if (adUserDataDenied || services.empty()) {
      setString(bundle, kCorePlatformServices, "-");
    } else if (config.isDMARegion()) {
      if (NANOGetBool(bundle, kIsDMARegion)) setString(bundle, kCorePlatformServices, joined(services));
    } else {
      NANOClearField(bundle, kCorePlatformServices);
    }
  }

  if (!npa) return;
  auto attributes = elements<ANMPBUserAttribute>(bundle, kUserAttributes);
  const auto found = std::find_if(attributes.begin(), attributes.end(),
                                  [](const auto& attribute) { return isNamed(attribute, kNPAUserAttributeName); });
  if (found == attributes.end()) {
    attributes.push_back(npa);
  } else if (overwrite) {
    *found = npa;
  } else {
    return;
  }
  setElements(bundle, kUserAttributes, attributes);
}

bool VUZIsFirstOpenBundle(NANOMessageRef bundle) {
  if (!bundle) return false;
  const auto events = elements<ANMPBEvent>(bundle, kEvents);
  return std::any_of(events.begin(), events.end(),
                     [](const auto& event) { return NANOGetString(event, kEventName) == kFirstOpenEventName; });
}

bool VUZBundlesHaveCompatibleConsentState(NANOMessageRef a, NANOMessageRef b) {
  if (!a || !b) return false;
  for (const std::int32_t index : {kConsentSignals, kConsentDiagnostics, kCorePlatformServices}) {
    if (NANOGetString(a, index) != NANOGetString(b, index)) return false;
  }
  if (NANOGetBool(a, kIsDMARegion) != NANOGetBool(b, kIsDMARegion)) return false;
  // Without an "_npa" on either side both read 0: comparing the values covers that case too.
  return npaValue(a) == npaValue(b);
}

std::shared_ptr<ANMPBUserAttribute> ANMNPAUserPropertyFromBundle(NANOMessageRef bundle) {
  if (!bundle) return nullptr;
  for (auto& attribute : elements<ANMPBUserAttribute>(bundle, kUserAttributes)) {
    if (isNamed(attribute, kNPAUserAttributeName)) return attribute;
  }
  return nullptr;
}

void VUZUpdateDataControls(NANOMessageRef bundle, const std::vector<std::string>& dataControls,
                           VUZIdentity& identity) {
  if (!bundle) return;
  const auto names = [&](std::initializer_list<const char*> controls) {
    return std::any_of(controls.begin(), controls.end(), [&](const char* control) {
      return std::find(dataControls.begin(), dataControls.end(), control) != dataControls.end();
    });
  };
  if (names({"app_instance_id"})) {
    NANOClearField(bundle, kAppInstanceID);
    if (VUZIsAnalyticsStorageDenied(NANOGetString(bundle, kConsentSignals).value_or(""))) {
      NANOClearField(bundle, kEphemeralAppInstanceID);
    } else {
      setString(bundle, kEphemeralAppInstanceID, identity.ephemeralAppInstanceID());
    }
  }
  if (names({"user_id"})) {
    auto attributes = elements<ANMPBUserAttribute>(bundle, kUserAttributes);
    const auto removed = std::remove_if(attributes.begin(), attributes.end(), [](const auto& attribute) {
      return isNamed(attribute, kUserIDUserAttributeName);
    });
    if (removed != attributes.end()) {
      attributes.erase(removed, attributes.end());
      setElements(bundle, kUserAttributes, attributes);
    }
  }
  if (names({"os_version", "device_info"})) {
    if (const auto version = NANOGetString(bundle, kOSVersion)) {
      const std::size_t dot = version->find('.');
      if (dot != std::string::npos) setString(bundle, kOSVersion, version->substr(0, dot));
    }
  }
  if (names({"device_model", "device_info"})) NANOClearField(bundle, kDeviceModel);
  if (names({"enhanced_user_id"})) NANOClearField(bundle, kSessionStitchingToken);
  if (!dataControls.empty()) {
    NANOSetArray(bundle, kDataControls, ns::Value(ns::Array(dataControls.begin(), dataControls.end())));
  }
}

bool VUZIsAnalyticsStorageDenied(const std::string& consentSignals) { return deniesAt(consentSignals, 3); }
