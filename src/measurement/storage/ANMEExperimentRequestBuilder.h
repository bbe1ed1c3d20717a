#pragma once
// Builds the wire ExperimentRequest of a fetch: the application's
// AppProperty and one ClientProperty per registered SDK that yields one.
//
// AppProperty: platform "macos"; language the first of the user's preferred
// languages, lower-cased (left out when there is none); bundle_id the main
// bundle's identifier; is_from_app_store; library_version the experiments
// client's version (10000).
//
// Reports (experiments monitor): 880000 level 2 "Cannot add an empty SDK property."
//
// Thread-safety: any thread; the property map has a lock of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "dispatch/ThreadSafety.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/ANMESDKProperty.h"

inline constexpr std::string_view ANMEPlatformName = "macos";

class ANMEExperimentRequestBuilder {
 public:
  // The process-wide builder, made once.
  static std::shared_ptr<ANMEExperimentRequestBuilder> sharedInstance();

  // Keeps the property under its name, replacing one of that name.
  void addSDKProperty(const std::shared_ptr<ANMESDKProperty>& property);
  std::shared_ptr<ANMPBAppProperty> appPropertyProto() const;
  // A new request: app_property, and client_properties when at least one
  // property yields its proto.
  std::shared_ptr<ANMPBExperimentRequest> request() const;

 private:
  mutable dispatch::Mutex mutex_;
  std::map<std::string, std::shared_ptr<ANMESDKProperty>> clientPropertyBySDKName_ TV_GUARDED_BY(mutex_);
};
