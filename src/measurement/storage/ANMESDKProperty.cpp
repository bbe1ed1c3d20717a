/*
 * Holds what a registered SDK says about itself and turns it into the message a fetch sends.
 * Setters and getters exchange copies under one lock, and proto() reads through those getters one
 * at a time. A setter running on another thread can therefore land between two reads, and the
 * message may mix old and new fields.
 */
#include "measurement/storage/ANMESDKProperty.h"

#include "dispatch/ThreadSafety.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/ANMEMeasurementHooks.h"
#include "measurement/storage/ANMEMonitor.h"

ANMESDKPropertyProviderDelegate::~ANMESDKPropertyProviderDelegate() = default;

std::optional<ANMECustomProperties> ANMESDKPropertyProviderDelegate::dynamicCustomPropertiesForSDKProperty(
    const ANMESDKProperty&) {
  return std::nullopt;
}

ANMESDKProperty::ANMESDKProperty(Token, std::string name) : name_(std::move(name)) {}

// The type is checked here because asString() is meant for strings; a valid name goes on to the
// string overload, which accepts an empty one.
std::shared_ptr<ANMESDKProperty> ANMESDKProperty::initWithName(const ns::Value& name) {
  if (!name.isString()) {
    ANMESharedMonitor().logWithLevel(1, 860000, "Cannot init SDK property with invalid name", name);
    return nullptr;
  }
  return initWithName(name.asString());
}

std::shared_ptr<ANMESDKProperty> ANMESDKProperty::initWithName(const std::string& name) {
  return std::make_shared<ANMESDKProperty>(Token{}, name);
}

std::int64_t ANMESDKProperty::version() const {
  dispatch::MutexLock lock(mutex_);
  return version_;
}
void ANMESDKProperty::setVersion(std::int64_t version) {
  dispatch::MutexLock lock(mutex_);
  version_ = version;
}
std::optional<std::string> ANMESDKProperty::appID() const {
  dispatch::MutexLock lock(mutex_);
  return appID_;
}
void ANMESDKProperty::setAppID(std::optional<std::string> appID) {
  dispatch::MutexLock lock(mutex_);
  appID_ = std::move(appID);
}
std::optional<std::string> ANMESDKProperty::diversionKey() const {
  dispatch::MutexLock lock(mutex_);
  return diversionKey_;
}
void ANMESDKProperty::setDiversionKey(std::optional<std::string> diversionKey) {
  dispatch::MutexLock lock(mutex_);
  diversionKey_ = std::move(diversionKey);
}
ANMECustomProperties ANMESDKProperty::customProperties() const {
  dispatch::MutexLock lock(mutex_);
  return customProperties_;
}
void ANMESDKProperty::setCustomProperties(ANMECustomProperties customProperties) {
  dispatch::MutexLock lock(mutex_);
  customProperties_ = std::move(customProperties);
}
std::shared_ptr<ANMESDKPropertyProviderDelegate> ANMESDKProperty::delegate() const {
  dispatch::MutexLock lock(mutex_);
  // The delegate is held weakly, so its owner has to keep it alive. The caller gets a strong
  // reference that lasts through the call, or null once the delegate is gone.
  return delegate_.lock();
}
void ANMESDKProperty::setDelegate(const std::shared_ptr<ANMESDKPropertyProviderDelegate>& delegate) {
  dispatch::MutexLock lock(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<ANMPBClientProperty> ANMESDKProperty::proto() const {
  std::optional<std::string> key = diversionKey();
  // An empty key counts as no key, both for the property's own and for the identity's.
  if (!key || key->empty()) key = ANMEIdentityDiversionKey();
  if (!key || key->empty()) {
    ANMESharedMonitor().logWithLevel(1, 860001, "Diversion key is empty");
    return nullptr;
  }
  auto proto = ANMPBClientProperty::initWithMessageInfo();
  if (!proto) return nullptr;
  NANOSetString(proto, ANMPBClientPropertyField::name, name_);
  // The name is appended so that SDKs sharing one identity key still send different ones: key "k"
  // and name "sdk" give "k-sdk".
  NANOSetString(proto, ANMPBClientPropertyField::diversion_key, *key + "-" + name_);
  if (const auto app = appID()) NANOSetString(proto, ANMPBClientPropertyField::app_id, *app);
  NANOSetInt64(proto, ANMPBClientPropertyField::version, version());

  ANMECustomProperties properties = customProperties();
  if (const auto provider = delegate()) {
    // No lock is held while the provider runs, so it may call this property's getters and setters.
    if (auto dynamic = provider->dynamicCustomPropertiesForSDKProperty(*this)) {
      // The merge works on a local copy: a dynamic value replaces the stored one for this message
      // and leaves customProperties_ as it was.
      for (auto& [name, value] : *dynamic) properties[name] = std::move(value);
    }
  }
  if (!properties.empty()) {
    ns::Array list;
    for (const auto& [name, value] : properties) {
      auto custom = ANMPBCustomProperty::initWithMessageInfo();
      if (!custom) continue;
      NANOSetString(custom, ANMPBCustomPropertyField::key, name);
      NANOSetString(custom, ANMPBCustomPropertyField::value, value);
      list.emplace_back(std::move(custom));
    }
    NANOSetArray(proto, ANMPBClientPropertyField::custom_properties, ns::Value(std::move(list)));
  }
  return proto;
}
