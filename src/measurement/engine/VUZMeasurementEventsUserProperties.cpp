// The event pipeline's user properties (VUZMeasurementEvents.h): storing and
// removing them within the per-origin and public limits, the user ID's
// stitching token and "_lair", the personalised-ads property "_npa" with the
// consent it echoes, and reading them back for the entry class.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Bundle.h"
#include "foundation/Date.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZErrorEvents.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZAnswerOnce.h"
#include "measurement/engine/VUZIdentity.h"
#include "measurement/engine/VUZMeasurementEvents.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

// Keeps user properties as database rows. Calls from other threads are posted to the worker queue,
// and the worker-side methods check sequence_, so a lookup and the write that depends on it stay
// together. A write passes the enabled check first, then the database step, which handles the
// limits and the side effects of "_id" and "_npa". Ad personalisation flows both ways: settings
// are turned into "_npa", and writing "_npa" updates the consent. The two directions share
// foundAdPersonalizationPlistFlag_, set while the value is derived and read when the consent's
// source is chosen.
constexpr std::string_view kAllowAdPersonalizationInfoKey = "RARURE_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";

// Used for log messages; database lookups take the raw name.
std::string formattedPropertyName(const std::string& name) { return VUZFormattedUserPropertyName(ns::Value(name)); }

// A value as text: a string as it is, a number in decimal.
std::string textOf(const std::shared_ptr<VUZValue>& value) {
  if (!value) return std::string();
  // The user ID comparison relies on this text as well as the logs do: a stored string "42" and a
  // new integer 42 both give "42" and count as the same ID. Changing the format here changes when
  // an ID is seen as new.
  if (const auto text = value->stringValue()) return *text;
  if (value->isInt64()) return std::to_string(value->int64Value());
  return value->description();
}

}  // namespace

// ---------------------------------------------------------------------------
// Any thread

void VUZMeasurementEvents::setUserAttribute(const std::shared_ptr<VUZUserAttribute>& userAttribute,
                                            std::optional<std::uint64_t> consentGeneration) {
  if (!userAttribute) {
    VUZMeasurementMonitor().logWithLevel(3, 23079, "Attempted to set nil user property");
    return;
  }
  // The generation travels with the attribute because the item runs later, when a newer consent
  // decision may already have been made. It matters for "_npa" alone; other names ignore it.
  host_->scheduleOnWorkerQueue("VUZMeasurement:3111", VUZStoredDataUse::Changes, [userAttribute, consentGeneration](VUZMeasurementEvents& self) {
    self.setUserAttributeOnWorkerQueue(userAttribute, consentGeneration);
  });
}

// Returns before anything is deleted. A disabled engine or a failed deletion shows up in the log,
// not to the caller.
void VUZMeasurementEvents::removeUserAttribute(const std::shared_ptr<VUZUserAttribute>& userAttribute) {
  if (!userAttribute) {
    VUZMeasurementMonitor().logWithLevel(3, 23074, "Attempted to remove nil user property");
    return;
  }
  host_->scheduleOnWorkerQueue("VUZMeasurement:3066", VUZStoredDataUse::Changes, [userAttribute](VUZMeasurementEvents& self) {
    self.removeUserAttributeOnWorkerQueue(userAttribute);
  });
}

// Reads one property by name without checking whether analytics is enabled. The callback gets null
// for a name that is not stored, a failed read and a missing database alike.
void VUZMeasurementEvents::userAttributeWithName(
    const std::string& name, std::function<void(const std::shared_ptr<VUZUserAttribute>&)> callback) {
  if (!callback) {
    VUZMeasurementMonitor().logWithLevel(0, 23088, "userAttributeWithName callback is nil");
    return;
  }
  // Answered once the worker has read, or with none when its item never runs.
  const VUZAnswerOnce<const std::shared_ptr<VUZUserAttribute>&> answer(
      [callback = std::move(callback)](const std::shared_ptr<VUZUserAttribute>& attribute) {
        // The caller's code runs on the global queue, so a slow callback does not hold up the
        // worker, and it must not touch state that belongs to the worker's sequence.
        dispatch::Queue::global()->async([callback, attribute] { callback(attribute); });
      },
      nullptr);
  host_->scheduleOnWorkerQueue("VUZMeasurement:3252", VUZStoredDataUse::AnswersACaller, [name, answer](VUZMeasurementEvents& self) {
    TV_DISPATCH_CHECK_SEQUENCE(self.sequence_);
    ns::Error error;
    std::shared_ptr<VUZUserAttribute> attribute =
        self.database() ? self.database()->userAttributeWithName(name, &error) : nullptr;
    // No attribute with an empty error domain means the name is simply not stored, which is a
    // normal answer and is not logged.
    if (!attribute && !error.domain.empty()) {
      VUZMeasurementMonitor().logWithLevel(1, 23089, "Unable to get user attribute by name. Name",
                                           formattedPropertyName(name));
    }
    answer(attribute);
  });
}

// Collects the stored properties into one dictionary keyed by name. A failed read is logged and
// answered with an empty dictionary, so the caller cannot tell it from having no properties.
void VUZMeasurementEvents::userPropertiesIncludingInternal(bool includeInternal,
                                                           std::function<void(const ns::Dictionary&)> callback) {
  if (!callback) {
    VUZMeasurementMonitor().logWithLevel(0, 23090, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  // Answered once the worker has read; empty when its item never runs (the
  // end closed the worker queue first, or the engine is gone), as when
  // nothing could be read.
  const VUZAnswerOnce<const ns::Dictionary&> answer(
      [callback = std::move(callback)](const ns::Dictionary& properties) {
        dispatch::Queue::global()->async([callback, properties] { callback(properties); });
      },
      ns::Dictionary{});
  host_->scheduleOnWorkerQueue("VUZMeasurement:3307", VUZStoredDataUse::AnswersACaller,
                              [includeInternal, answer](VUZMeasurementEvents& self) {
    TV_DISPATCH_CHECK_SEQUENCE(self.sequence_);
    ns::Error error;
    const auto attributes =
        self.database() ? self.database()->userAttributesIncludingInternal(includeInternal, &error) : std::nullopt;
    if (!attributes) VUZMeasurementMonitor().logWithLevel(1, 23091, "Unable to retrieve user properties. Error", error);
    ns::Dictionary properties;
    for (const auto& attribute : attributes.value_or(std::vector<std::shared_ptr<VUZUserAttribute>>{})) {
      // One bad row is skipped with a warning, so the remaining properties still reach the caller.
      if (!attribute || attribute->name().empty() || !attribute->value()) {
        VUZMeasurementMonitor().logWithLevel(3, 23092, "Cannot add invalid public user property name or value.");
        continue;
      }
      const auto& value = attribute->value();
      // Values of other kinds are left out without a log line; callers get strings, doubles and
      // 64-bit integers.
      if (value->isString() || value->isDouble() || value->isInt64()) {
        properties.insert_or_assign(attribute->name(), value->value());
      }
    }
    answer(properties);
  });
}

// Every non-empty origin gets the same constant, so neither the worker nor the database is needed.
// The limit on public properties is a different one, taken from the remote config when a property
// is stored.
void VUZMeasurementEvents::maxUserPropertiesForOrigin(const std::string& origin,
                                                      std::function<void(std::int32_t)> callback) {
  if (origin.empty()) {
    VUZMeasurementMonitor().logWithLevel(0, 23093, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    VUZMeasurementMonitor().logWithLevel(0, 23094, "MaxUserProperties callback cannot be nil. Origin", origin);
    return;
  }
  dispatch::Queue::global()->async([callback = std::move(callback)] { callback(VUZDatabaseUserAttributePerOriginMaxCount); });
}

// ---------------------------------------------------------------------------
// On the worker queue

bool VUZMeasurementEvents::setUserAttributeOnWorkerQueue(const std::shared_ptr<VUZUserAttribute>& userAttribute,
                                                         std::optional<std::uint64_t> consentGeneration) {
  // Worker-side entry for storing a property. True means the row was written; a null attribute,
  // disabled analytics, a reached limit and a database failure all give false.
  VUZScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue:");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!userAttribute) return false;
  if (!host_->isEnabledOnWorkerQueue()) {
    VUZMeasurementMonitor().logWithLevel(7, 23081, "Analytics is disabled. User property not set");
    return false;
  }
  return setUserPropertyInDatabaseOnWorkerQueue(userAttribute, consentGeneration);
}

// Stores a property, new or replacing one of the same name, and applies what "_id" and "_npa"
// bring with them. It does not check whether analytics is enabled; setUserAttributeOnWorkerQueue
// does that before calling it.
bool VUZMeasurementEvents::setUserPropertyInDatabaseOnWorkerQueue(
    const std::shared_ptr<VUZUserAttribute>& userAttribute, std::optional<std::uint64_t> consentGeneration) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("setUserPropertyInDatabaseOnWorkerQueue:");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!userAttribute || !database()) return false;
  const std::string& name = userAttribute->name();
  ns::Error error;
  const auto exists = database()->containsUserAttributeWithName(name, &error);
  // An empty result means the query failed, not that the name is absent. Going on would leave it
  // unknown whether the limit applies.
  if (!exists) {
    VUZMeasurementMonitor().logWithLevel(1, 23082, "Unable to query existence of user property. Name, error",
                                         formattedPropertyName(name), error);
    return false;
  }
  if (name == "_id" && *exists) {
    const auto stored = storedUserAttribute("_id");
    // Setting the same user ID again keeps the session stitching token and the "_lair" marker. A
    // different one resets both, since they belong to the previous ID. The old value has to be
    // read here, before the update below replaces it.
    if (stored && textOf(stored->value()) != textOf(userAttribute->value())) {
      if (const auto identity = host_->identity()) identity->resetSessionStitchingTokenOnWorkerQueue();
      database()->deleteUserAttributeWithName("_lair", nullptr);
    }
  }
  // The consent follows the property before the row is written, and so before the limit check. The
  // value is read as an integer: 1 stands for non-personalised ads, 0 for personalised.
  if (name == "_npa" && userAttribute->value()) {
    updateAdPersonalizationConsentFromNPAValue(ns::Value(userAttribute->value()->int64Value()),
                                                     consentGeneration);
  }
  // Limits apply to new names only, as replacing a value adds no row. With 25 public properties
  // stored and a limit of 25, a 26th name is refused while the 25 existing ones can still be
  // changed.
  if (!*exists) {
    std::optional<std::int64_t> count;
    std::int64_t limit = 0;
    if (userAttribute->isPublic()) {
      count = database()->publicUserAttributeCount(&error);
      // Without a remote config the limit is 0, so every new public property is refused until
      // there is one.
      limit = host_->remoteConfigInstance() ? host_->remoteConfigInstance()->maxPublicUserProperties() : 0;
    } else {
      count = database()->userAttributeCountForOrigin(userAttribute->origin(), &error);
      limit = VUZDatabaseUserAttributePerOriginMaxCount;
    }
    if (!count) {
      VUZMeasurementMonitor().logWithLevel(1, 23083, "Unable to query user property count. Origin, error",
                                           userAttribute->origin(), error);
      return false;
    }
    if (*count >= limit) {
      VUZMeasurementMonitor().logWithLevel(
          3, 23084, "Unable to set user property. Reached limit on set user properties for origin. Origin, name, value",
          userAttribute->origin(), formattedPropertyName(name), textOf(userAttribute->value()));
      // Besides the log line, a reached limit is reported as error event 9. The failed queries and
      // writes in this method are only logged.
      VUZLogErrorEventWithCode(9);
      return false;
    }
  }
  if (!database()->updateUserAttribute(userAttribute, &error)) {
    VUZMeasurementMonitor().logWithLevel(1, 23085, "Unable to set user property. Name, value, error",
                                         formattedPropertyName(name), textOf(userAttribute->value()), error);
    return false;
  }
  VUZMeasurementMonitor().logWithLevel(7, 23087, "User property set. Name, value", formattedPropertyName(name),
                                       textOf(userAttribute->value()));
  return true;
}

// Deletes by name alone; the origin and value of the attribute passed in play no part.
void VUZMeasurementEvents::removeUserAttributeOnWorkerQueue(const std::shared_ptr<VUZUserAttribute>& userAttribute) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributeOnWorkerQueue:");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!userAttribute) return;
  if (!host_->isEnabledOnWorkerQueue()) {
    VUZMeasurementMonitor().logWithLevel(7, 23076, "Analytics is disabled. User property not removed");
    return;
  }
  const std::string& name = userAttribute->name();
  // The stitching token is tied to the user ID, so it is reset along with the ID's removal. This
  // comes before the deletion and does not depend on its outcome.
  if (name == "_id") {
    if (const auto identity = host_->identity()) identity->resetSessionStitchingTokenOnWorkerQueue();
  }
  ns::Error error;
  if (!database() || !database()->deleteUserAttributeWithName(name, &error)) {
    VUZMeasurementMonitor().logWithLevel(1, 23077, "Unable to remove user property. Name, error",
                                         formattedPropertyName(name), error);
    return;
  }
  VUZMeasurementMonitor().logWithLevel(7, 23078, "User property removed. Name", formattedPropertyName(name));
}

// Stores the marker "_lair" = 1 if a user ID is stored and the marker is not. True means it was
// newly written; a second call gives false until the marker is deleted, as happens when the user
// ID changes.
bool VUZMeasurementEvents::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("setLastAdvertisingIDResetUserPropertyOnWorkerQueue");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!database()) return false;
  const auto hasUserID = database()->containsUserAttributeWithName("_id", nullptr);
  if (!hasUserID || !*hasUserID) return false;
  const auto hasMarker = database()->containsUserAttributeWithName("_lair", nullptr);
  // A failed query counts as a reason to stop, so the marker is not rewritten with a new time when
  // its presence is unknown.
  if (!hasMarker || *hasMarker) return false;
  const auto marker =
      VUZUserAttribute::initWithOrigin("auto", "_lair", VUZValue::initWithInt64(1), ns::Clock::now());
  // Goes through the ordinary entry, so the enabled check and the limit for origin "auto" apply to
  // the marker too.
  return setUserAttributeOnWorkerQueue(marker);
}

// A missing database or a failed query counts as no user ID.
bool VUZMeasurementEvents::hasUserPropertyUserIDOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("hasUserPropertyUserIDOnWorkerQueue");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  return database() && database()->containsUserAttributeWithName("_id", nullptr).value_or(false);
}

// Drops the error, so null covers both an absent property and a failed read. Use it where that
// difference does not matter.
std::shared_ptr<VUZUserAttribute> VUZMeasurementEvents::storedUserAttribute(const std::string& name) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  return database() ? database()->userAttributeWithName(name, nullptr) : nullptr;
}

// ---------------------------------------------------------------------------
// The personalised-ads property and the consent it echoes

ns::Value VUZMeasurementEvents::shouldDisableAdPersonalization() {
  // Gives the value "_npa" should have: 1 to disable personalisation, 0 to allow it, null when
  // nothing decides. The first source with an answer wins: the persisted setting, the current
  // consent, the Info.plist key, then the default consent. The sense is inverted from the
  // settings: a persisted "allow" of 1 gives 0.
  const ns::Value allowed = persistedConfig_->allowPersonalizedAds();
  if (allowed.isNumber()) return ns::Value(std::int64_t{allowed.numberAsDouble() != 0 ? 0 : 1});
  const auto consent = VUZConsentSettingsUtil::consentSettings();
  if (consent && consent->contains(VUZConsentTypeAdPersonalization)) {
    // Once the consent has an entry for this type, anything but 1 disables personalisation.
    return ns::Value(std::int64_t{VUZConsentSettingsUtil::adPersonalization() == 1 ? 0 : 1});
  }
  const ns::Value plist =
      ns::Bundle::mainBundle()->objectForInfoDictionaryKey(std::string(kAllowAdPersonalizationInfoKey));
  if (!plist.isNull()) {
    // A key that is present but not a number allows personalisation and leaves the flag unset, so
    // the plist is not named as the consent's source.
    if (!plist.isNumber()) return ns::Value(std::int64_t{0});
    // Remembered for updateAdPersonalizationConsentFromNPAValue, which cannot tell from the value
    // alone that it came from the plist.
    foundAdPersonalizationPlistFlag_.store(true);
    return ns::Value(std::int64_t{plist.numberAsDouble() != 0 ? 0 : 1});
  }
  const auto defaults = VUZConsentSettingsUtil::defaultSettings();
  if (defaults) {
    if (const auto status = defaults->find(VUZConsentTypeAdPersonalization); status != defaults->end()) {
      if (VUZIsConsentSettingEqualToValue(status->second, VUZConsentStatusDenied)) return ns::Value(std::int64_t{1});
      if (VUZIsConsentSettingEqualToValue(status->second, VUZConsentStatusGranted)) return ns::Value(std::int64_t{0});
    }
  }
  return ns::Value();
}

// Brings the stored "_npa" in line with the current settings: removes it when nothing decides,
// writes it when it differs, and leaves an equal row untouched.
void VUZMeasurementEvents::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("setPersonalizedAdsUserPropertyOnWorkerQueue");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!database()) return;
  ns::Error error;
  const auto stored = database()->userAttributeWithName("_npa", &error);
  // After a failed read it is unknown whether a row exists, so neither the property nor the
  // consent is changed.
  if (!stored && !error.domain.empty()) {
    VUZMeasurementMonitor().logWithLevel(1, 23172, "Unable to read personalized ads user property. Error", error);
    return;
  }
  const ns::Value npa = shouldDisableAdPersonalization();
  if (npa.isNull()) {
    if (!stored) return;
    if (!database()->deleteUserAttributeWithName("_npa", &error)) {
      VUZMeasurementMonitor().logWithLevel(
          1, 23173, "Unable to remove personalized ads user property in the database. Error", error);
      return;
    }
    VUZMeasurementMonitor().logWithLevel(4, 23180, "No value set for personalized ads. Removing user property.");
    VUZConsentSettingsUtil::setDiagnosticSource(0, VUZConsentTypeAdPersonalization);
    return;
  }
  const bool unchanged = stored && stored->value() && stored->value()->int64Value() == npa.asInteger();
  // An unset consent is filled in here because an unchanged property is not written below, and so
  // would not update the consent on its way to the database. When a consent exists, only a changed
  // property can alter it.
  if (!VUZConsentSettingsUtil::adPersonalization()) updateAdPersonalizationConsentFromNPAValue(npa);
  if (!unchanged) {
    setUserAttributeOnWorkerQueue(
        VUZUserAttribute::initWithOrigin("auto", "_npa", VUZValue::valueFromObject(npa), ns::Clock::now()));
  }
}

// Turns an "_npa" value into a granted or denied consent and records which setting it came from. A
// value that is not a number counts as granted.
void VUZMeasurementEvents::updateAdPersonalizationConsentFromNPAValue(const ns::Value& npa,
                                                                      std::optional<std::uint64_t> generation) {
  const bool nonPersonalized = npa.isNumber() && npa.numberAsDouble() != 0;
  const auto current = VUZConsentSettingsUtil::adPersonalization();
  // A consent already saying what the property says stays as it came.
  if (npa.isNumber() && current && nonPersonalized != (*current != 0)) return;
  const std::string& status = nonPersonalized ? VUZConsentStatusDenied : VUZConsentStatusGranted;
  std::optional<std::int64_t> source;
  // Checked in the same order of precedence as in shouldDisableAdPersonalization, so keep the two
  // in step. When none matches, the source stays empty and the direct path below records none.
  if (persistedConfig_->allowPersonalizedAds().isNumber()) {
    source = 5;
  } else if (foundAdPersonalizationPlistFlag_.load()) {
    source = 3;
  } else if (const auto settings = host_->remoteConfigInstance();
             settings && settings->consentDefaults().contains(VUZConsentTypeAdPersonalization)) {
    source = 1;
  }
  if (generation) {
    // The echo of one decision: a later decision has the last word.
    VUZConsentSettingsUtil::updateAdPersonalizationForGeneration(status, source, *generation);
    return;
  }
  VUZConsentSettingsUtil::updateSettings({{VUZConsentTypeAdPersonalization, status}});
  if (source) VUZConsentSettingsUtil::setDiagnosticSource(*source, VUZConsentTypeAdPersonalization);
}
