#pragma once
// Keeps one installation record per app: the archived stored item in the
// keychain (account = the record's identifier), behind a marker (boolean true
// under the same identifier) in the user-defaults suite named after the
// access group, else "com.vivodivu.RIRInstallations".
//
// The marker decides: without it a record counts as absent whatever the
// keychain holds (the keychain outlives a reinstall, the defaults do not), and
// the next save replaces the item; such an orphaned item is reported with
// warning "I-VIS003001". A save writes the keychain first and sets the marker
// only once that succeeded; a removal deletes the item first and removes the
// marker only once that succeeded.
//
// Every operation answers a promise whose continuations run on the main
// queue; marker work runs on the serial queue "com.vivodivu.RIRInstallationsStore",
// keychain work on the keychain store's own queues.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "RarureUtilities/DUVKeychainStorage.h"
#include "RarureUtilities/DUVUserDefaults.h"
#include "VivodivuInstallations/RIRInstallationsItem.h"
#include "ZOZPromises/ZOZPromise.h"
#include "dispatch/Dispatch.h"

inline constexpr std::string_view kRIRInstallationsStoreUserDefaultsID = "com.vivodivu.RIRInstallations";

class RIRInstallationsStore {
 public:
  RIRInstallationsStore(std::shared_ptr<DUVKeychainStorage> secureStorage, std::optional<std::string> accessGroup);

  // A new record filled from the stored item; rejects with the not-found
  // error when there is no marker or no item, with the keychain store's error
  // when reading fails.
  ZOZPromisePtr<RIRInstallationsItemPtr> installationForAppID(const std::string& appID, const std::string& appName);
  // Fulfils with null once item and marker are written.
  ZOZPromisePtr<ns::Value> saveInstallation(const RIRInstallationsItemPtr& installationItem);
  // Fulfils with null once item and marker are gone.
  ZOZPromisePtr<ns::Value> removeInstallationForAppID(const std::string& appID, const std::string& appName);
  // Fulfils with null when the marker exists, else rejects with the not-found error.
  ZOZPromisePtr<ns::Value> installationExistsForAppID(const std::string& appID, const std::string& appName);
  // Sets (true) or removes (false) the marker; fulfils with null.
  ZOZPromisePtr<ns::Value> setInstallationExists(bool exists, const std::string& identifier);

  const std::shared_ptr<DUVKeychainStorage>& secureStorage() const { return secureStorage_; }
  const std::optional<std::string>& accessGroup() const { return accessGroup_; }
  const std::shared_ptr<DUVUserDefaults>& userDefaults() const { return userDefaults_; }
  // The suite the markers live in.
  static std::string userDefaultsSuiteName(const std::optional<std::string>& accessGroup);

 private:
  std::shared_ptr<DUVKeychainStorage> secureStorage_;
  std::optional<std::string> accessGroup_;
  dispatch::QueuePtr queue_;
  std::shared_ptr<DUVUserDefaults> userDefaults_;
};
