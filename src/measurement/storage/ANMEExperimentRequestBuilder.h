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
#include <mutex>
#include <string>

#include "measurement/proto/ANMPBMessages.h"
#include "measurement/storage/ANMESDKProperty.h"

// Field indices of the wire ExperimentRequest and AppProperty.
inline constexpr std::int32_t kANMEExperimentRequestAppProperty = 0;
inline constexpr std::int32_t kANMEExperimentRequestClientProperties = 1;
inline constexpr std::int32_t kANMEAppPropertyPlatform = 0;
inline constexpr std::int32_t kANMEAppPropertyLanguage = 3;
inline constexpr std::int32_t kANMEAppPropertyBundleID = 4;
inline constexpr std::int32_t kANMEAppPropertyIsFromAppStore = 5;
inline constexpr std::int32_t kANMEAppPropertyLibraryVersion = 6;

inline const std::string ANMEPlatformName = "macos";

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
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ANMESDKProperty>> clientPropertyBySDKName_;
};
