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
#include "measurement/engine/VUZAnswerOnce.h"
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

// A user property's change, in the places it shares with the events.
void queueUserAttribute(const std::shared_ptr<VUZUserAttribute>& attribute, bool remove) {
  if (!attribute) return;
  const std::size_t bytes = VUZEventQueueBound::approximateCallBytes(
                                attribute->value() ? attribute->value()->value() : ns::Value()) +
                            attribute->origin().size() + attribute->name().size();
  VUZAnalyticsQueueWaitingCall(
      VUZWaitingCall::UserProperty, bytes,
      [attribute, remove] {
        const auto engine = VUZAnalyticsEngine();
        if (!engine) return;
        if (remove) {
          engine->events().removeUserAttribute(attribute);
        } else {
          engine->events().setUserAttribute(attribute);
        }
      },
      remove ? "removeUserAttribute" : "setUserAttribute");
}

// The record that removes the property of that name.
std::shared_ptr<VUZUserAttribute> userAttributeRemoval(const std::string& name) {
  return VUZUserAttribute::initWithOrigin("", name, VUZValue::initWithDouble(0.0), ns::Clock::now());
}

void queueUserAttributeRemoval(const std::string& name) { queueUserAttribute(userAttributeRemoval(name), true); }

// The record of a value set under an internal name and a valid origin, with
// the value's checks: none when it is refused (an unsupported value
// silently, a too-long one with its error event).
std::shared_ptr<VUZUserAttribute> checkedUserAttribute(const ns::Value& value, const std::string& name,
                                                       const std::string& origin) {
  const auto checked = VUZValue::valueFromObject(value);
  if (!checked) return nullptr;
  std::int64_t failureCode = 0;
  if (!VUZDataTypeValidator::isValidInternalUserAttributeValue(ns::Value(checked), ns::Value(name), &failureCode)) {
    if (failureCode == 2) logUserPropertyErrorEvent(7, name, errorValueText(*checked));
    return nullptr;
  }
  return VUZUserAttribute::initWithOrigin(origin, name, checked, ns::Clock::now());
}

void queueInternalUserProperty(const ns::Value& value, const std::string& name, const std::string& origin) {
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
    queueUserAttributeRemoval(name);
    return;
  }
  if (const auto attribute = checkedUserAttribute(value, name, origin)) queueUserAttribute(attribute, false);
}

// The "allow_personalized_ads" value as the persisted switch keeps it: a
// text's or number's truth, or none.
void persistAllowPersonalizedAds(const ns::Value& value) {
  ns::Value allow;
  if (const std::string* text = value.ifString()) {
    allow = ns::boolValueOfText(*text);
  } else if (value.isNumber()) {
    allow = value.isBool() ? value.asBool() : value.numberAsDouble() != 0;
  }
  if (const auto persisted = VUZPersistedConfig::sharedInstance()) persisted->setAllowPersonalizedAds(allow);
}

}  // namespace

void VUZAnalyticsQueueAllowPersonalizedAds(const ns::Value& value, std::uint64_t generation) {
  // The user's ad personalization choice: never dropped. Past the reserve of
  // its kind, a later decision joins the latest one waiting.
  VUZAnalyticsQueueLatestCall<VUZWaitingCall::AdPersonalization>(VUZAdPersonalizationCall{value, generation, value.isNull()},
                                                           VUZEventQueueBound::approximateCallBytes(value),
                                                           "setAllowPersonalizedAds");
}

bool VUZJoinCalls(VUZAdPersonalizationCall& waiting, VUZAdPersonalizationCall&& later) {
  if (later.generation < waiting.generation) return true;
  const bool unsets = waiting.unsets || later.unsets;
  waiting = std::move(later);
  waiting.unsets = unsets;
  return true;
}

bool VUZAllowPersonalizedAdsCall::atSerialQueue(const VUZAdPersonalizationCall& call) {
  auto& state = VUZAnalyticsSharedState();
  const ns::Value& value = call.value;
  // A value that has no truth would store one nobody chose.
  if (!value.isNull() && !value.isString() && !value.isNumber()) {
    VUZMeasurementMonitor().logWithLevel(3, 25062, "Personalized Ads property must be a string or a number. Value", value);
    return false;
  }
  // Calls on two threads can queue their operations in the other order.
  if (call.generation < state.appliedAdPersonalizationGeneration) return false;
  state.appliedAdPersonalizationGeneration = call.generation;
  if (!state.isAnalyticsEnabled) {
    VUZMeasurementMonitor().logWithLevel(7, 25033, "Personalized Ads property changed while Analytics is disabled");
  }
  // An unset among the calls joined here clears the consent's choice, as
  // that call alone would have.
  if (call.unsets && VUZConsentSettingsUtil::adPersonalization()) VUZConsentSettingsUtil::unsetAdPersonalization();
  // While enabled the choice is persisted on the worker, in line with a
  // reset called before it (whose wipe clears the persisted state), and
  // "_npa" follows it there.
  if (state.isAnalyticsEnabled && VUZAnalyticsEngine()) return true;
  persistAllowPersonalizedAds(value);
  return false;
}

void VUZAllowPersonalizedAdsCall::atWorker(VUZMeasurement& engine, VUZAdPersonalizationCall&& call) {
  persistAllowPersonalizedAds(call.value);
  // Decided on the worker, from what was persisted, so that calls joined on
  // the way are decided together.
  const ns::Value disable = engine.events().shouldDisableAdPersonalization();
  if (!disable.isNull()) {
    const auto attribute = VUZUserAttribute::initWithOrigin(std::string(kAutoOrigin), std::string(kNonPersonalizedAdsProperty),
                                                            VUZValue::valueFromObject(disable), ns::Clock::now());
    if (attribute) engine.events().setUserAttributeOnWorkerQueue(attribute, call.generation);
  } else {
    const auto attribute = VUZUserAttribute::initWithOrigin(std::string(kAutoOrigin), std::string(kNonPersonalizedAdsProperty),
                                                            VUZValue::initWithInt64(0), ns::Clock::now());
    if (attribute) engine.events().removeUserAttributeOnWorkerQueue(attribute);
  }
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
  if (VUZEventQueueBound::shared().refusesCall(VUZWaitingCall::UserProperty)) return;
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
  std::shared_ptr<VUZUserAttribute> attribute;  // none: the user ID is removed
  if (userID.isString()) {
    attribute = checkedUserAttribute(userID, std::string(kUserIDProperty), std::string(kAppPropertyOrigin));
    if (!attribute) return;
  } else if (!userID.isNull()) {
    VUZMeasurementMonitor().logWithLevel(0, 25004, "User ID must be NSString. User ID", userID);
    return;
  }
  // A sign-in or sign-out is never dropped: past the reserve of its kind, a
  // later one joins the latest one waiting.
  const std::size_t bytes =
      attribute && attribute->value()
          ? VUZEventQueueBound::approximateCallBytes(attribute->value()->value()) + attribute->name().size()
          : VUZWaitingCallOverhead;
  VUZAnalyticsQueueLatestCall<VUZWaitingCall::UserID>(std::move(attribute), bytes, "setUserID");
}

bool VUZUserIDCall::atSerialQueue(const std::shared_ptr<VUZUserAttribute>&) { return true; }

void VUZUserIDCall::atWorker(VUZMeasurement& engine, std::shared_ptr<VUZUserAttribute>&& attribute) {
  if (attribute) {
    engine.events().setUserAttributeOnWorkerQueue(attribute);
    return;
  }
  engine.events().removeUserAttributeOnWorkerQueue(userAttributeRemoval(std::string(kUserIDProperty)));
  engine.events().removeUserAttributeOnWorkerQueue(userAttributeRemoval(std::string(kLastAdvertisingIDResetProperty)));
}

void VUZAnalytics::removeUserAttributeForName(const std::string& name) {
  if (VUZDataTypeValidator::isValidPublicUserAttributeName(ns::Value(name))) removeInternalUserAttributeForName(name);
}

void VUZAnalytics::setUserAttributeNumber(const ns::Value& number, const std::string& name) {
  VUZAnalyticsSharedState();
  if (VUZEventQueueBound::shared().refusesCall(VUZWaitingCall::UserProperty)) return;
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
  if (VUZEventQueueBound::shared().refusesCall(VUZWaitingCall::UserProperty)) return;
  queueInternalUserProperty(value, name, origin);
}

void VUZAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  queueUserAttributeRemoval(name);
}

void VUZAnalytics::userPropertiesIncludingInternal(bool includeInternal, const dispatch::QueuePtr& queue,
                                                   VUZUserPropertiesCallback callback) {
  // Answered once on the queue named (the main queue when none is): with the
  // engine's answer, or what a disabled analytics answers when there is no
  // place or when the call's work is dropped unrun (the end closed a queue first).
  std::optional<VUZAnswerOnce<const ns::Dictionary&>> answer;
  if (callback) {
    answer.emplace(
        [queue, callback](const ns::Dictionary& properties) {
          (queue ? queue : dispatch::Queue::main())->async([callback, properties] { callback(properties); });
        },
        ns::Dictionary{});
  }
  const bool queued = VUZAnalyticsQueueWaitingCall(
      VUZWaitingCall::UserPropertyQuery, VUZWaitingCallOverhead,
      [includeInternal, queue, answer] {
        if (!answer) {
          VUZMeasurementMonitor().logWithLevel(2, 25006, "Analytics userProperties callback cannot be nil");
          return;
        }
        if (!queue) {
          VUZMeasurementMonitor().logWithLevel(2, 25007, "Cannot query for Analytics user properties. Queue cannot be nil");
          (*answer)({});
          return;
        }
        if (!VUZAnalyticsSharedState().isAnalyticsEnabled) {
          VUZMeasurementMonitor().logWithLevel(5, 25008, "Cannot query for public user properties when Analytics is disabled");
          (*answer)({});
          return;
        }
        const auto engine = VUZAnalyticsEngine();
        if (!engine) {
          // A start that made no engine: nothing is stored, and the caller hears so.
          (*answer)({});
          return;
        }
        engine->events().userPropertiesIncludingInternal(includeInternal, *answer);
      },
      "userPropertiesIncludingInternal");
  if (!queued && answer) (*answer)({});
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
  // Answered once on the given queue; without a place, or when the call's
  // work is dropped unrun, with the count the engine answers for every origin.
  const VUZAnswerOnce<std::int32_t> answer(
      [queue, callback](std::int32_t count) { queue->async([callback, count] { callback(count); }); },
      VUZDatabaseUserAttributePerOriginMaxCount);
  const bool queued = VUZAnalyticsQueueWaitingCall(
      VUZWaitingCall::UserPropertyQuery, VUZWaitingCallOverhead,
      [origin, answer] {
        const auto engine = VUZAnalyticsEngine();
        if (!engine) {
          // The count is the same for every origin, with or without an engine.
          answer(VUZDatabaseUserAttributePerOriginMaxCount);
          return;
        }
        engine->events().maxUserPropertiesForOrigin(origin, answer);
      },
      "maxUserPropertiesForOrigin");
  if (!queued) answer(VUZDatabaseUserAttributePerOriginMaxCount);
}
