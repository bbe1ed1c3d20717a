#pragma once
// The description of one SDK registered with the experiments client, sent
// with every fetch as a wire ClientProperty.
//
// Reports (experiments monitor, level 1): 860000 "Cannot init SDK property
// with invalid name", 860001 "Diversion key is empty".
//
// Thread-safety: any thread; the fields have a lock of their own. The
// provider delegate is asked on the caller's thread of proto().

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/ThreadSafety.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class ANMESDKProperty;

using ANMECustomProperties = std::map<std::string, std::string>;

class ANMESDKPropertyProviderDelegate {
 public:
  virtual ~ANMESDKPropertyProviderDelegate();
  // Properties added each time a request is built (none: nothing added); they
  // replace the property's own of the same key.
  virtual std::optional<ANMECustomProperties> dynamicCustomPropertiesForSDKProperty(const ANMESDKProperty& property);
};

class ANMESDKProperty {
  struct Token {};

 public:
  // The name is copied; an empty one is accepted. A value that is no string
  // gives null (860000).
  static std::shared_ptr<ANMESDKProperty> initWithName(const ns::Value& name);
  static std::shared_ptr<ANMESDKProperty> initWithName(const std::string& name);
  static std::shared_ptr<ANMESDKProperty> initWithName(const char* name) { return initWithName(std::string(name)); }
  ANMESDKProperty(Token, std::string name);

  const std::string& name() const { return name_; }
  std::int64_t version() const;
  void setVersion(std::int64_t version);
  std::optional<std::string> appID() const;
  void setAppID(std::optional<std::string> appID);
  std::optional<std::string> diversionKey() const;
  void setDiversionKey(std::optional<std::string> diversionKey);
  ANMECustomProperties customProperties() const;
  void setCustomProperties(ANMECustomProperties customProperties);
  std::shared_ptr<ANMESDKPropertyProviderDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<ANMESDKPropertyProviderDelegate>& delegate);

  // The request's ClientProperty: name, diversion_key "<key>-<name>" (the
  // property's own key, else the measurement identity's), app_id, version and
  // custom_properties (the own ones, then the delegate's; set only when there
  // is one). Null, with 860001, when neither has a diversion key.
  std::shared_ptr<ANMPBClientProperty> proto() const;

 private:
  const std::string name_;
  mutable dispatch::Mutex mutex_;
  std::int64_t version_ TV_GUARDED_BY(mutex_) = 0;
  std::optional<std::string> appID_ TV_GUARDED_BY(mutex_);
  std::optional<std::string> diversionKey_ TV_GUARDED_BY(mutex_);
  ANMECustomProperties customProperties_ TV_GUARDED_BY(mutex_);
  std::weak_ptr<ANMESDKPropertyProviderDelegate> delegate_ TV_GUARDED_BY(mutex_);
};
