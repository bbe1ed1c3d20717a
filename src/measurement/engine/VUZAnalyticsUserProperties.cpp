// The entry class's user properties: names and values checked on the
// caller's thread, records handed to the engine through the operation queue.

#include <utility>

#include "foundation/Date.h"
#include "foundation/Unicode.h"
#include "measurement/consent/VUZConsentSettingsUtil.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZErrorEvents.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZAnalytics.h"
#include "measurement/engine/VUZAnalyticsInternal.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZPersistedConfig.h"

namespace {

constexpr std::string_view kAllowPersonalizedAds = "allow_personalized_ads";
constexpr std::string_view kAppPropertyOrigin = "app";
constexpr std::string_view kAutoOrigin = "auto";
constexpr std::string_view kUserIDProperty = "_id";
constexpr std::string_view kLastAdvertisingIDResetProperty = "_lair";
constexpr std::string_view kNonPersonalizedAdsProperty = "_npa";
// The most user properties one origin may hold (the engine's answer).


void logUserPropertyErrorEvent(std::int64_t code, const std::string& name, const ns::Value& value) {
  VUZLogErrorEventWithParameters(code, ns::Value(name), VUZDataTypeUserAttributeMaxNameLength, value);
}

// The value a too-long error reports: the string, a number's text, else none.
ns::Value errorValueText(const VUZValue& value) {
  if (const auto text = value.stringValue()) return ns::Value(*text);
  if (value.isInt64()) return ns::Value(std::to_string(value.int64Value()));
  if (value.isDouble()) return ns::Value(ns::Value(value.doubleValue()).description());
  return ns::Value();
}

// The user property's place among the waiting calls: a public or internal
// property shares the events' places, the user ID takes one of the reserve
// (a sign-in or sign-out must not be lost behind a flood).
void queueUserAttribute(const std::shared_ptr<VUZUserAttribute>& attribute, bool remove, VUZWaitingCall kind) {
  if (!attribute) return;
  const std::size_t bytes = VUZEventQueueBound::approximateCallBytes(
                                attribute->value() ? attribute->value()->value() : ns::Value()) +
                            attribute->origin().size() + attribute->name().size();
  VUZAnalyticsQueueWaitingCall(
      kind, bytes,
      [attribute, remove] {
        const auto engine = VUZAnalyticsEngine();
        if (!engine) return;
        if (remove) {
          engine->removeUserAttribute(attribute);
        } else {
          engine->setUserAttribute(attribute);
        }
      },
      remove ? "removeUserAttribute" : "setUserAttribute");
}

void queueUserAttributeRemoval(const std::string& name, VUZWaitingCall kind) {
  queueUserAttribute(VUZUserAttribute::initWithOrigin("", name, VUZValue::initWithDouble(0.0), ns::Clock::now()),
                     true, kind);
}

void queueInternalUserProperty(const ns::Value& value, const std::string& name, const std::string& origin,
                               VUZWaitingCall kind) {
  std::int64_t failureCode = 0;
  if (!VUZDataTypeValidator::isValidInternalUserAttributeName(ns::Value(name), &failureCode)) {
    logUserPropertyErrorEvent(6, name, ns::Value(name));
    return;
  }
  if (origin.empty() || ns::utf16Length(origin) > static_cast<std::size_t>(VUZDataTypeEventMaxOriginLength)) {
    VUZMeasurementMonitor().logWithLevel(2, 25005, "Unable to set user property. Origin is invalid. Origin, name", origin, name);
    return;
  }
  if (value.isNull()) {
    queueUserAttributeRemoval(name, kind);
    return;
  }
  const auto checked = VUZValue::valueFromObject(value);
  if (!checked) return;
  if (!VUZDataTypeValidator::isValidInternalUserAttributeValue(ns::Value(checked), ns::Value(name), &failureCode)) {
    if (failureCode == 2) logUserPropertyErrorEvent(7, name, errorValueText(*checked));
    return;
  }
  queueUserAttribute(VUZUserAttribute::initWithOrigin(origin, name, checked, ns::Clock::now()), false, kind);
}

void setAllowPersonalizedAdsOnSerialQueue(const ns::Value& value, std::uint64_t generation) {
  auto& state = VUZAnalyticsSharedState();
  dispatch::assertOnQueue(state.serialQueue);
  // A value that has no truth would store one nobody chose.
  if (!value.isNull() && !value.isString() && !value.isNumber()) {
    VUZMeasurementMonitor().logWithLevel(3, 25062, "Personalized Ads property must be a string or a number. Value", value);
    return;
  }
  // Calls on two threads can queue their operations in the other order.
  if (generation < state.appliedAdPersonalizationGeneration) return;
  state.appliedAdPersonalizationGeneration = generation;
  if (!state.isAnalyticsEnabled) {
    VUZMeasurementMonitor().logWithLevel(7, 25033, "Personalized Ads property changed while Analytics is disabled");
  }
  ns::Value allow;
  if (const std::string* text = value.ifString()) {
    allow = ns::boolValueOfText(*text);
  } else if (value.isNumber()) {
    allow = value.isBool() ? value.asBool() : value.numberAsDouble() != 0;
  }
  VUZPersistedConfig::sharedInstance()->setAllowPersonalizedAds(allow);
  if (value.isNull() && VUZConsentSettingsUtil::adPersonalization()) VUZConsentSettingsUtil::unsetAdPersonalization();

  if (!state.isAnalyticsEnabled) return;
  const auto engine = VUZAnalyticsEngine();
  if (!engine) return;
  const ns::Value disable = engine->shouldDisableAdPersonalization();
  if (!disable.isNull()) {
    const auto attribute = VUZUserAttribute::initWithOrigin(std::string(kAutoOrigin), std::string(kNonPersonalizedAdsProperty),
                                                            VUZValue::valueFromObject(disable), ns::Clock::now());
    if (attribute) engine->setUserAttribute(attribute, generation);
  } else {
    const auto attribute = VUZUserAttribute::initWithOrigin(std::string(kAutoOrigin), std::string(kNonPersonalizedAdsProperty),
                                                            VUZValue::initWithInt64(0), ns::Clock::now());
    if (attribute) engine->removeUserAttribute(attribute);
  }
}

}  // namespace

void VUZAnalyticsQueueAllowPersonalizedAds(const ns::Value& value, std::uint64_t generation) {
  // The user's ad personalization choice: from the reserve, never lost behind a flood.
  VUZAnalyticsQueueWaitingCall(
      VUZWaitingCall::Kept, VUZEventQueueBound::approximateCallBytes(value),
      [value, generation] { setAllowPersonalizedAdsOnSerialQueue(value, generation); }, "setAllowPersonalizedAds");
}

void VUZAnalytics::setUserPropertyString(const ns::Value& value, const std::string& name) {
  VUZAnalyticsSharedState();  // error events go through the class
  if (name == kAllowPersonalizedAds) {
    VUZAnalyticsQueueAllowPersonalizedAds(value, VUZConsentSettingsUtil::takeAdPersonalizationGeneration());
    return;
  }
  // Too many calls waiting: dropped before the checks and the record, which
  // cost a flooding caller more than the drop (an error event they raised
  // would find no place either).
  if (VUZEventQueueBound::shared().refusesCall(VUZWaitingCall::Shared)) return;
  if (value.isNull()) {
    removeUserAttributeForName(name);
    return;
  }
  std::int64_t failureCode = 0;
  if (!VUZDataTypeValidator::isValidPublicUserAttributeName(ns::Value(name), &failureCode)) {
    logUserPropertyErrorEvent(failureCode == 4 ? 15 : 6, name, ns::Value(name));
    return;
  }
  if (!value.isString()) {
    VUZMeasurementMonitor().logWithLevel(0, 25003, "User property must be NSString. Value", value);
    return;
  }
  const auto checked = VUZValue::initWithString(value);
  if (!VUZDataTypeValidator::isValidPublicUserAttributeValue(ns::Value(checked), &failureCode)) {
    if (failureCode == 2) logUserPropertyErrorEvent(7, name, value);
    return;
  }
  sharedInstance()->setInternalUserProperty(value, name, std::string(kAppPropertyOrigin));
}

void VUZAnalytics::setUserID(const ns::Value& userID) {
  VUZAnalyticsSharedState();
  if (userID.isNull()) {
    queueUserAttributeRemoval(std::string(kUserIDProperty), VUZWaitingCall::Kept);
    queueUserAttributeRemoval(std::string(kLastAdvertisingIDResetProperty), VUZWaitingCall::Kept);
  } else if (userID.isString()) {
    queueInternalUserProperty(userID, std::string(kUserIDProperty), std::string(kAppPropertyOrigin), VUZWaitingCall::Kept);
  } else {
    VUZMeasurementMonitor().logWithLevel(0, 25004, "User ID must be NSString. User ID", userID);
  }
}

void VUZAnalytics::removeUserAttributeForName(const std::string& name) {
  if (VUZDataTypeValidator::isValidPublicUserAttributeName(ns::Value(name))) removeInternalUserAttributeForName(name);
}

void VUZAnalytics::setUserAttributeNumber(const ns::Value& number, const std::string& name) {
  VUZAnalyticsSharedState();
  if (VUZEventQueueBound::shared().refusesCall(VUZWaitingCall::Shared)) return;
  std::int64_t failureCode = 0;
  if (!VUZDataTypeValidator::isValidPublicUserAttributeName(ns::Value(name), &failureCode)) {
    logUserPropertyErrorEvent(failureCode == 4 ? 15 : 6, name, ns::Value(name));
    return;
  }
  ns::Value value;
  if (const double* real = number.ifDouble()) {
    value = *real;
  } else if (const std::int64_t* integer = number.ifInteger()) {
    value = *integer;
  } else if (const bool* truth = number.ifBool()) {
    value = static_cast<std::int64_t>(*truth ? 1 : 0);
  } else {
    return;
  }
  sharedInstance()->setInternalUserProperty(value, name, std::string(kAutoOrigin));
}

void VUZAnalytics::setInternalUserProperty(const ns::Value& value, const std::string& name,
                                           const std::string& origin) {
  VUZAnalyticsSharedState();
  if (VUZEventQueueBound::shared().refusesCall(VUZWaitingCall::Shared)) return;
  queueInternalUserProperty(value, name, origin, VUZWaitingCall::Shared);
}

void VUZAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  queueUserAttributeRemoval(name, VUZWaitingCall::Shared);
}

void VUZAnalytics::userPropertiesIncludingInternal(bool includeInternal, const dispatch::QueuePtr& queue,
                                                   VUZUserPropertiesCallback callback) {
  // Without a place the caller hears at once what a disabled analytics answers.
  const auto answerNow = [queue, callback] {
    if (callback) (queue ? queue : dispatch::Queue::main())->async([callback] { callback({}); });
  };
  const bool queued = VUZAnalyticsQueueWaitingCall(
      VUZWaitingCall::Shared, VUZWaitingCallOverhead,
      [includeInternal, queue, callback = std::move(callback)] {
        if (!callback) {
          VUZMeasurementMonitor().logWithLevel(2, 25006, "Analytics userProperties callback cannot be nil");
          return;
        }
        if (!queue) {
          VUZMeasurementMonitor().logWithLevel(2, 25007, "Cannot query for Analytics user properties. Queue cannot be nil");
          dispatch::Queue::main()->async([callback] { callback({}); });
          return;
        }
        if (!VUZAnalyticsSharedState().isAnalyticsEnabled) {
          VUZMeasurementMonitor().logWithLevel(5, 25008, "Cannot query for public user properties when Analytics is disabled");
          queue->async([callback] { callback({}); });
          return;
        }
        const auto engine = VUZAnalyticsEngine();
        if (!engine) {
          // A start that made no engine: nothing is stored, and the caller hears so.
          queue->async([callback] { callback({}); });
          return;
        }
        auto answer = [queue, callback](const ns::Dictionary& properties) {
          queue->async([callback, properties] { callback(properties); });
        };
        engine->userPropertiesIncludingInternal(includeInternal, std::move(answer));
      },
      "userPropertiesIncludingInternal");
  if (!queued) answerNow();
}

void VUZAnalytics::maxUserPropertiesForOrigin(const std::string& origin, const dispatch::QueuePtr& queue,
                                              VUZMaxUserPropertiesCallback callback) {
  if (origin.empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 25009,
                           "Cannot query Analytics for max user properties. Origin must be a non-empty string");
    return;
  }
  if (!queue) {
    VUZMeasurementMonitor().logWithLevel(2, 25010, "Cannot query Analytics for max user properties. Queue cannot be nil. Origin",
                           origin);
    return;
  }
  if (!callback) {
    VUZMeasurementMonitor().logWithLevel(
        2, 25011, "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be nil. Origin",
        origin);
    return;
  }
  // Without a place the caller hears at once the count the engine answers
  // for every origin.
  const auto answerNow = [queue, callback] {
    queue->async([callback] { callback(VUZDatabaseUserAttributePerOriginMaxCount); });
  };
  const bool queued = VUZAnalyticsQueueWaitingCall(
      VUZWaitingCall::Shared, VUZWaitingCallOverhead,
      [origin, queue, callback] {
        const auto engine = VUZAnalyticsEngine();
        if (!engine) {
          // The count is the same for every origin, with or without an engine.
          queue->async([callback] { callback(VUZDatabaseUserAttributePerOriginMaxCount); });
          return;
        }
        auto answer = [queue, callback](std::int32_t count) { queue->async([callback, count] { callback(count); }); };
        engine->maxUserPropertiesForOrigin(origin, std::move(answer));
      },
      "maxUserPropertiesForOrigin");
  if (!queued) answerNow();
}
