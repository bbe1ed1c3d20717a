/*
 * Implements the store's operations as promise chains that pair a keychain call with a step on the
 * user-defaults marker. A read asks for the marker first and the keychain item second; a save or
 * removal finishes its keychain step before it touches the marker. A rejected step skips the ones
 * after it, which keeps marker and item in line when a keychain write fails. The lambdas hold
 * copies of the shared pointers and not the store, so a chain already started can outlive the
 * store object.
 */
#include "VivodivuInstallations/RIRInstallationsStore.h"

#include <utility>

#include "VivodivuCore/RIRLogger.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "VivodivuInstallations/RIRInstallationsStoredItem.h"

namespace {

constexpr std::string_view kStoredItemClass = "RIRInstallationsStoredItem";

ZOZPromisePtr<ns::Value> setMarker(const dispatch::QueuePtr& queue, const std::shared_ptr<DUVUserDefaults>& defaults,
                                   bool exists, const std::string& identifier) {
  return ZOZPromise<ns::Value>::do_(queue, [defaults, exists, identifier] {
    // Absence is expressed by removing the key, not by storing false: the readers below test just
    // for null, so a stored false would still count as an existing installation.
    if (exists) defaults->setBool(true, identifier);
    else defaults->removeObjectForKey(identifier);
  });
}

}  // namespace

// The suite name is computed from the member accessGroup_, because the parameter has been moved
// from by then. This relies on accessGroup_ being declared before userDefaults_ in the class.
RIRInstallationsStore::RIRInstallationsStore(std::shared_ptr<DUVKeychainStorage> secureStorage,
                                             std::optional<std::string> accessGroup)
    : secureStorage_(std::move(secureStorage)),
      accessGroup_(std::move(accessGroup)),
      queue_(dispatch::Queue::serial("com.vivodivu.RIRInstallationsStore")),
      userDefaults_(std::make_shared<DUVUserDefaults>(userDefaultsSuiteName(accessGroup_))) {
  RIRInstallationsStoredItem::registerCodingClasses();
}

std::string RIRInstallationsStore::userDefaultsSuiteName(const std::optional<std::string>& accessGroup) {
  // An empty group counts as no group, so nullopt and "" both give the default suite, while
  // "group.a" gives "group.a".
  return accessGroup && !accessGroup->empty() ? *accessGroup : std::string(kRIRInstallationsStoreUserDefaultsID);
}

ZOZPromisePtr<RIRInstallationsItemPtr> RIRInstallationsStore::installationForAppID(const std::string& appID,
                                                                                    const std::string& appName) {
  const std::string identifier = RIRInstallationsItem::identifierWithAppID(appID, appName);
  const ns::Error notFound = RIRInstallationsErrorUtil::installationItemNotFoundForAppID(appID, appName);
  auto storage = secureStorage_;
  auto group = accessGroup_;
  auto defaults = userDefaults_;
  auto queue = queue_;

  // Reading the marker on the serial queue orders it with marker writes: a read queued after a
  // write sees its result.
  return ZOZPromise<ns::Value>::do_(queue, [defaults, identifier] { return ns::Value(!defaults->objectForKey(identifier).isNull()); })
      ->then([storage, group, queue, identifier, notFound, appID, appName](const ns::Value& hasMarker) -> ZOZOutcome<ns::Value> {
        if (!hasMarker.asBool()) {
          // Absent by definition; look only to report an item left without its marker.
          return ZOZPromise<ns::Value>::async(queue, [=](auto, auto reject) {
            storage->getObjectForKey(identifier, std::string(kStoredItemClass), group,
                                     [=](ns::Value object, std::optional<ns::Error>) {
                                       if (!object.isNull()) {
                                         RIRLogWarning(kRIRLoggerInstallations,
                                                       kRIRInstallationsMessageCodeStoredItemWithoutMarker,
                                                       "Stored installation for appID %@ appName %@ has no marker in "
                                                       "the user defaults: it is ignored and will be replaced.",
                                                       appID, appName);
                                       }
                                       // Rejects with notFound whatever the lookup gave; an error
                                       // from the keychain is dropped here, since the missing
                                       // marker has already decided the answer.
                                       reject(notFound);
                                     });
          });
        }
        // A keychain error rejects this step and skips the conversion below, so the caller gets
        // that error and not notFound.
        return ZOZPromise<ns::Value>::wrapObjectOrErrorCompletion(queue, [=](auto completion) {
          storage->getObjectForKey(identifier, std::string(kStoredItemClass), group, completion);
        });
      })
      ->then([appID, appName, notFound](const ns::Value& object) -> ZOZOutcome<RIRInstallationsItemPtr> {
        auto stored = object.ifObject<RIRInstallationsStoredItem>();
        // Reached with a marker present but a null object, or one of another type, in the
        // keychain.
        if (!stored) return notFound;
        auto item = std::make_shared<RIRInstallationsItem>(appID, appName);
        item->updateWithStoredItem(*stored);
        return item;
      });
}

ZOZPromisePtr<ns::Value> RIRInstallationsStore::saveInstallation(const RIRInstallationsItemPtr& installationItem) {
  const ns::Value stored(installationItem->storedItem());
  const std::string identifier = installationItem->identifier();
  auto storage = secureStorage_;
  auto group = accessGroup_;
  auto defaults = userDefaults_;
  auto queue = queue_;
  return ZOZPromise<ns::Value>::wrapObjectOrErrorCompletion(
             queue, [=](auto completion) { storage->setObject(stored, identifier, group, completion); })
      ->then([=](const ns::Value&) -> ZOZOutcome<ns::Value> {
        // Does not run if the keychain write failed: a first save then leaves no marker, and a
        // failed overwrite leaves the earlier marker as it was.
        return setMarker(queue, defaults, true, identifier);
      });
}

ZOZPromisePtr<ns::Value> RIRInstallationsStore::removeInstallationForAppID(const std::string& appID,
                                                                           const std::string& appName) {
  const std::string identifier = RIRInstallationsItem::identifierWithAppID(appID, appName);
  auto storage = secureStorage_;
  auto group = accessGroup_;
  auto defaults = userDefaults_;
  auto queue = queue_;
  return ZOZPromise<ns::Value>::wrapErrorCompletion(
             queue, [=](auto completion) { storage->removeObjectForKey(identifier, group, completion); })
      ->then([=](const ns::Value&) -> ZOZOutcome<ns::Value> {
        // After a failed deletion the marker stays, so the record that is still in the keychain
        // remains readable.
        return setMarker(queue, defaults, false, identifier);
      });
}

ZOZPromisePtr<ns::Value> RIRInstallationsStore::installationExistsForAppID(const std::string& appID,
                                                                           const std::string& appName) {
  const std::string identifier = RIRInstallationsItem::identifierWithAppID(appID, appName);
  const ns::Error notFound = RIRInstallationsErrorUtil::installationItemNotFoundForAppID(appID, appName);
  auto defaults = userDefaults_;
  return ZOZPromise<ns::Value>::do_(queue_, [defaults, identifier, notFound]() -> ZOZOutcome<ns::Value> {
    // Consults the marker alone. With a marker but no keychain item this fulfils, while
    // installationForAppID rejects.
    if (defaults->objectForKey(identifier).isNull()) return notFound;
    return ns::Value();
  });
}

ZOZPromisePtr<ns::Value> RIRInstallationsStore::setInstallationExists(bool exists, const std::string& identifier) {
  // Leaves the keychain untouched, so passing false hides a stored item without deleting it.
  return setMarker(queue_, userDefaults_, exists, identifier);
}
