// The event pipeline's user properties (VUZMeasurementEvents.h): storing and
// removing them within the per-origin and public limits, the user ID's
// stitching token and "_lair", and reading them back for the entry class.

#include <cstdint>
#include <string>

#include "foundation/Date.h"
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
#include "measurement/storage/VUZRemoteConfig.h"

namespace {

std::string formattedPropertyName(const std::string& name) { return VUZFormattedUserPropertyName(ns::Value(name)); }

// A value as text: a string as it is, a number in decimal.
std::string textOf(const std::shared_ptr<VUZValue>& value) {
  if (!value) return std::string();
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
  host_.scheduleOnWorkerQueue("VUZMeasurement:3111", VUZStoredDataUse::Changes, [userAttribute, consentGeneration](VUZMeasurementEvents& self) {
    self.setUserAttributeOnWorkerQueue(userAttribute, consentGeneration);
  });
}

void VUZMeasurementEvents::removeUserAttribute(const std::shared_ptr<VUZUserAttribute>& userAttribute) {
  if (!userAttribute) {
    VUZMeasurementMonitor().logWithLevel(3, 23074, "Attempted to remove nil user property");
    return;
  }
  host_.scheduleOnWorkerQueue("VUZMeasurement:3066", VUZStoredDataUse::Changes, [userAttribute](VUZMeasurementEvents& self) {
    self.removeUserAttributeOnWorkerQueue(userAttribute);
  });
}

void VUZMeasurementEvents::userAttributeWithName(
    const std::string& name, std::function<void(const std::shared_ptr<VUZUserAttribute>&)> callback) {
  if (!callback) {
    VUZMeasurementMonitor().logWithLevel(0, 23088, "userAttributeWithName callback is nil");
    return;
  }
  // Answered once the worker has read, or with none when its item never runs.
  const VUZAnswerOnce<const std::shared_ptr<VUZUserAttribute>&> answer(
      [callback = std::move(callback)](const std::shared_ptr<VUZUserAttribute>& attribute) {
        dispatch::Queue::global()->async([callback, attribute] { callback(attribute); });
      },
      nullptr);
  host_.scheduleOnWorkerQueue("VUZMeasurement:3252", VUZStoredDataUse::AnswersACaller, [name, answer](VUZMeasurementEvents& self) {
    TV_DISPATCH_CHECK_SEQUENCE(self.sequence_);
    ns::Error error;
    std::shared_ptr<VUZUserAttribute> attribute =
        self.database_ ? self.database_->userAttributeWithName(name, &error) : nullptr;
    if (!attribute && !error.domain.empty()) {
      VUZMeasurementMonitor().logWithLevel(1, 23089, "Unable to get user attribute by name. Name",
                                           formattedPropertyName(name));
    }
    answer(attribute);
  });
}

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
  host_.scheduleOnWorkerQueue("VUZMeasurement:3307", VUZStoredDataUse::AnswersACaller,
                              [includeInternal, answer](VUZMeasurementEvents& self) {
    TV_DISPATCH_CHECK_SEQUENCE(self.sequence_);
    ns::Error error;
    const auto attributes =
        self.database_ ? self.database_->userAttributesIncludingInternal(includeInternal, &error) : std::nullopt;
    if (!attributes) VUZMeasurementMonitor().logWithLevel(1, 23091, "Unable to retrieve user properties. Error", error);
    ns::Dictionary properties;
    for (const auto& attribute : attributes.value_or(std::vector<std::shared_ptr<VUZUserAttribute>>{})) {
      if (!attribute || attribute->name().empty() || !attribute->value()) {
        VUZMeasurementMonitor().logWithLevel(3, 23092, "Cannot add invalid public user property name or value.");
        continue;
      }
      const auto& value = attribute->value();
      if (value->isString() || value->isDouble() || value->isInt64()) {
        properties.insert_or_assign(attribute->name(), value->value());
      }
    }
    answer(properties);
  });
}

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
  VUZScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue:");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!userAttribute) return false;
  if (!host_.isEnabledOnWorkerQueue()) {
    VUZMeasurementMonitor().logWithLevel(7, 23081, "Analytics is disabled. User property not set");
    return false;
  }
  return setUserPropertyInDatabaseOnWorkerQueue(userAttribute, consentGeneration);
}

bool VUZMeasurementEvents::setUserPropertyInDatabaseOnWorkerQueue(
    const std::shared_ptr<VUZUserAttribute>& userAttribute, std::optional<std::uint64_t> consentGeneration) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("setUserPropertyInDatabaseOnWorkerQueue:");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!userAttribute || !database_) return false;
  const std::string& name = userAttribute->name();
  ns::Error error;
  const auto exists = database_->containsUserAttributeWithName(name, &error);
  if (!exists) {
    VUZMeasurementMonitor().logWithLevel(1, 23082, "Unable to query existence of user property. Name, error",
                                         formattedPropertyName(name), error);
    return false;
  }
  if (name == "_id" && *exists) {
    const auto stored = storedUserAttribute("_id");
    if (stored && textOf(stored->value()) != textOf(userAttribute->value())) {
      if (const auto identity = host_.identity()) identity->resetSessionStitchingTokenOnWorkerQueue();
      database_->deleteUserAttributeWithName("_lair", nullptr);
    }
  }
  if (name == "_npa" && userAttribute->value()) {
    host_.updateAdPersonalizationConsentFromNPAValue(ns::Value(userAttribute->value()->int64Value()),
                                                     consentGeneration);
  }
  if (!*exists) {
    std::optional<std::int64_t> count;
    std::int64_t limit = 0;
    if (userAttribute->isPublic()) {
      count = database_->publicUserAttributeCount(&error);
      limit = host_.remoteConfigInstance() ? host_.remoteConfigInstance()->maxPublicUserProperties() : 0;
    } else {
      count = database_->userAttributeCountForOrigin(userAttribute->origin(), &error);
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
      VUZLogErrorEventWithCode(9);
      return false;
    }
  }
  if (!database_->updateUserAttribute(userAttribute, &error)) {
    VUZMeasurementMonitor().logWithLevel(1, 23085, "Unable to set user property. Name, value, error",
                                         formattedPropertyName(name), textOf(userAttribute->value()), error);
    return false;
  }
  VUZMeasurementMonitor().logWithLevel(7, 23087, "User property set. Name, value", formattedPropertyName(name),
                                       textOf(userAttribute->value()));
  return true;
}

void VUZMeasurementEvents::removeUserAttributeOnWorkerQueue(const std::shared_ptr<VUZUserAttribute>& userAttribute) {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributeOnWorkerQueue:");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!userAttribute) return;
  if (!host_.isEnabledOnWorkerQueue()) {
    VUZMeasurementMonitor().logWithLevel(7, 23076, "Analytics is disabled. User property not removed");
    return;
  }
  const std::string& name = userAttribute->name();
  if (name == "_id") {
    if (const auto identity = host_.identity()) identity->resetSessionStitchingTokenOnWorkerQueue();
  }
  ns::Error error;
  if (!database_ || !database_->deleteUserAttributeWithName(name, &error)) {
    VUZMeasurementMonitor().logWithLevel(1, 23077, "Unable to remove user property. Name, error",
                                         formattedPropertyName(name), error);
    return;
  }
  VUZMeasurementMonitor().logWithLevel(7, 23078, "User property removed. Name", formattedPropertyName(name));
}

bool VUZMeasurementEvents::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("setLastAdvertisingIDResetUserPropertyOnWorkerQueue");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  if (!database_) return false;
  const auto hasUserID = database_->containsUserAttributeWithName("_id", nullptr);
  if (!hasUserID || !*hasUserID) return false;
  const auto hasMarker = database_->containsUserAttributeWithName("_lair", nullptr);
  if (!hasMarker || *hasMarker) return false;
  const auto marker =
      VUZUserAttribute::initWithOrigin("auto", "_lair", VUZValue::initWithInt64(1), ns::Clock::now());
  return setUserAttributeOnWorkerQueue(marker);
}

bool VUZMeasurementEvents::hasUserPropertyUserIDOnWorkerQueue() {
  VUZScheduler::checkOnBackgroundThreadWithMethodName("hasUserPropertyUserIDOnWorkerQueue");
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  return database_ && database_->containsUserAttributeWithName("_id", nullptr).value_or(false);
}

std::shared_ptr<VUZUserAttribute> VUZMeasurementEvents::storedUserAttribute(const std::string& name) {
  TV_DISPATCH_CHECK_SEQUENCE(sequence_);
  return database_ ? database_->userAttributeWithName(name, nullptr) : nullptr;
}
