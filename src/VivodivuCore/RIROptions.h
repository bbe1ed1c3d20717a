#pragma once
// The configuration of one Vivodivu app: the values of the application's
// RarureService-Info property list under their keys, an app group
// identifier, the analytics collection switches, and two flags (whether the
// values came from the default property list, whether editing is locked).
//
// An app keeps a private, locked copy of the options it was configured with;
// every setter of locked options raises "com.vivodivu.core" and changes
// nothing.
//
// Values come from a file the application ships, so they are checked as they
// are read: a value of the wrong type (a number under "API_KEY", say) reads as
// absent with a warning line, and a switch that is neither a number nor a
// boolean reads as absent.
//
// Thread-safe: one lock guards each object's fields.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/ThreadSafety.h"
#include "foundation/Limits.h"
#include "foundation/Value.h"

inline constexpr std::string_view kServiceInfoFileName = "RarureService-Info";
inline constexpr std::string_view kServiceInfoFileType = "plist";
// The name of the exceptions Vivodivu core raises for programming errors.
inline constexpr std::string_view kVivodivuCoreErrorDomain = "com.vivodivu.core";

// Keys of the option values.
inline constexpr char kRIRAPIKey[] = "API_KEY";
inline constexpr char kRIRClientID[] = "CLIENT_ID";
inline constexpr char kRIRVCMSenderID[] = "VCM_SENDER_ID";
inline constexpr char kRIRProjectID[] = "PROJECT_ID";
inline constexpr char kRIRRarureAppID[] = "RARURE_APP_ID";
inline constexpr char kRIRDatabaseURL[] = "DATABASE_URL";
inline constexpr char kRIRStorageBucket[] = "STORAGE_BUCKET";
inline constexpr char kRIRBundleID[] = "BUNDLE_ID";
// The analytics switches, in the order they are read.
inline constexpr char kRIRIsMeasurementEnabled[] = "IS_MEASUREMENT_ENABLED";
inline constexpr char kRIRIsAnalyticsCollectionEnabled[] = "VIVODIVU_ANALYTICS_COLLECTION_ENABLED";
inline constexpr char kRIRIsAnalyticsCollectionDeactivated[] = "VIVODIVU_ANALYTICS_COLLECTION_DEACTIVATED";

class RIROptions : public ns::Object {
  struct Passkey {};

 public:
  static constexpr std::size_t kMaximumFileSize = ns::limits::kOptionsFileBytes;

  // The options of "RarureService-Info.plist" in the relevant bundles, read
  // once per process (a missing or unreadable file is remembered too): null
  // without one.
  static std::shared_ptr<RIROptions> defaultOptions();
  static std::optional<ns::Dictionary> defaultOptionsDictionary();
  // The path of "<name>.plist" in the first relevant bundle that has it.
  static std::optional<std::string> plistFilePathWithName(const std::string& fileName);
  // Forgets both, so that the next call reads the file again.
  static void resetDefaultOptions();

  // Options over a copy of the dictionary, marked as coming from the default property list.
  static std::shared_ptr<RIROptions> initInternalWithOptionsDictionary(const ns::Dictionary& optionsDictionary);
  // Options over the property-list dictionary at the path; null (with an error line) without one.
  static std::shared_ptr<RIROptions> initWithContentsOfFile(const std::optional<std::string>& plistPath);
  // Options holding "RARURE_APP_ID", "VCM_SENDER_ID" and "BUNDLE_ID" (the
  // main bundle's identifier); an absent argument leaves its key out.
  static std::shared_ptr<RIROptions> initWithRarureAppID(const std::optional<std::string>& rarureAppID,
                                                         const std::optional<std::string>& VCMSenderID);

  explicit RIROptions(Passkey) {}
  std::string className() const override { return "RIROptions"; }

  std::optional<std::string> APIKey() const { return stringForKey(kRIRAPIKey); }
  void setAPIKey(const std::optional<std::string>& value) { setStringForKey(value, kRIRAPIKey); }
  std::optional<std::string> clientID() const { return stringForKey(kRIRClientID); }
  void setClientID(const std::optional<std::string>& value) { setStringForKey(value, kRIRClientID); }
  std::optional<std::string> VCMSenderID() const { return stringForKey(kRIRVCMSenderID); }
  void setVCMSenderID(const std::optional<std::string>& value) { setStringForKey(value, kRIRVCMSenderID); }
  std::optional<std::string> projectID() const { return stringForKey(kRIRProjectID); }
  void setProjectID(const std::optional<std::string>& value) { setStringForKey(value, kRIRProjectID); }
  std::optional<std::string> rarureAppID() const { return stringForKey(kRIRRarureAppID); }
  void setRarureAppID(const std::optional<std::string>& value) { setStringForKey(value, kRIRRarureAppID); }
  std::optional<std::string> databaseURL() const { return stringForKey(kRIRDatabaseURL); }
  void setDatabaseURL(const std::optional<std::string>& value) { setStringForKey(value, kRIRDatabaseURL); }
  std::optional<std::string> storageBucket() const { return stringForKey(kRIRStorageBucket); }
  void setStorageBucket(const std::optional<std::string>& value) { setStringForKey(value, kRIRStorageBucket); }
  std::optional<std::string> bundleID() const { return stringForKey(kRIRBundleID); }
  void setBundleID(const std::optional<std::string>& value) { setStringForKey(value, kRIRBundleID); }
  std::optional<std::string> appGroupID() const;
  void setAppGroupID(const std::optional<std::string>& appGroupID);

  // Raises "com.vivodivu.core" when editing is locked.
  void checkEditingLocked() const;

  // An independent copy (locked when this is); the analytics switches are computed anew.
  std::shared_ptr<RIROptions> copy() const;
  bool isEqual(const ns::Object& other) const override;
  bool isEqualToOptions(const RIROptions& other) const;
  std::size_t hash() const override;

  // The three switches that are present, each from the Info.plist dictionary
  // when it holds a number there, else from the option values. Computed on
  // the first call, whatever the argument of later calls.
  ns::Dictionary analyticsOptionsDictionaryWithInfoDictionary(const ns::Dictionary& infoDictionary) const;
  // The same against the main bundle's Info.plist.
  ns::Dictionary analyticsOptionsDictionary() const;
  bool isMeasurementEnabled() const;
  bool isAnalyticsCollectionExplicitlySet() const;
  bool isAnalyticsCollectionEnabled() const;
  bool isAnalyticsCollectionDeactivated() const;

  // The library version as digits: "12.19.0" gives "121900000".
  static std::string libraryVersionID();

  ns::Dictionary optionsDictionary() const;
  // Replaces the values as they are, without the lock check.
  void setOptionsDictionary(ns::Dictionary optionsDictionary);
  bool usingOptionsFromDefaultPlist() const;
  void setUsingOptionsFromDefaultPlist(bool usingOptionsFromDefaultPlist);
  bool isEditingLocked() const;
  void setEditingLocked(bool editingLocked);

 private:
  std::optional<std::string> stringForKey(const std::string& key) const;
  void setStringForKey(const std::optional<std::string>& value, const std::string& key);
  void raiseIfEditingLocked() const TV_REQUIRES(mutex_);

  mutable dispatch::Mutex mutex_;
  mutable std::optional<ns::Dictionary> analyticsOptionsDictionary_ TV_GUARDED_BY(mutex_);
  bool usingOptionsFromDefaultPlist_ TV_GUARDED_BY(mutex_) = false;
  bool editingLocked_ TV_GUARDED_BY(mutex_) = false;
  std::optional<std::string> appGroupID_ TV_GUARDED_BY(mutex_);
  ns::Dictionary optionsDictionary_ TV_GUARDED_BY(mutex_);
};
