/*
 * Manages user properties that take effect when a named event arrives and that can time out or
 * expire. Calls from any thread check and copy their input and queue the work to the worker, where
 * the database is used; a query waits for its answer instead. Each operation changes its records
 * in one transaction and holds back the events it produces until the commit, so none is logged for
 * a change that was undone. Processing an event removes timed out properties first, then expired
 * ones, and then activates those the event triggers.
 */
#include "measurement/consent/VUZConditionalUserPropertyController.h"

#include "dispatch/Dispatch.h"
#include "foundation/Date.h"
#include "foundation/SharedInstance.h"
#include "measurement/consent/VUZEngineCalls.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/storage/VUZConditionalUserProperty.h"
#include "measurement/storage/VUZDatabase.h"
#include "measurement/storage/VUZSqliteStore.h"

namespace {

using Events = std::vector<std::shared_ptr<VUZEvent>>;

VUZMonitor& controllerMonitor() { return VUZMeasurementMonitor(); }

std::string propertyName(const std::string& name) { return VUZFormattedUserPropertyName(ns::Value(name)); }

// The engine of work on the worker queue, which this must be.
std::shared_ptr<VUZWorkerEngine> workerEngine(const std::string& methodName) {
  // This check runs even without an engine. The stricter queue check below needs one, because the
  // engine's scheduler tells which queue to expect.
  VUZScheduler::checkOnBackgroundThreadWithMethodName(methodName);
  auto engine = VUZEngineCalls::sharedEngine();
  if (engine) dispatch::assertOnQueue(engine->scheduler()->workerQueue());
  return engine;
}

std::shared_ptr<VUZDatabase> workerDatabase(const std::string& methodName) {
  // Null stands for a missing engine as well as a missing database, and the callers treat both as
  // a failure.
  const auto engine = workerEngine(methodName);
  return engine ? engine->database() : nullptr;
}

// The internal event a transition logs: the stored event's name and
// parameters under the property's origin, with no previous timestamp.
std::shared_ptr<VUZEvent> transitionEvent(const std::shared_ptr<VUZEvent>& stored, const std::string& origin,
                                          double timestamp) {
  // A property need not have an event for each transition. Null passes through here, and callers
  // test the result before logging anything.
  if (!stored) return nullptr;
  return VUZEvent::initWithOrigin(origin, false, stored->name(), timestamp, 0, stored->parameters());
}

// Writes the property's user property; false (and the reason in `error`)
// when it cannot be made or stored.
bool writeUserProperty(VUZDatabase& database, const VUZConditionalUserProperty& property, double lastSetTimestamp,
                       ns::Error* error) {
  // The set time is a parameter because the record may not carry it yet: on triggering, the record
  // gets its triggered timestamp after this write has succeeded.
  const auto attribute =
      VUZUserAttribute::initWithOrigin(property.origin(), property.name(), property.value(), lastSetTimestamp);
  // The attribute reports failure by being null, without a reason, so one is filled in here.
  // Callers can then log `error` whichever of the two steps failed.
  if (!attribute) {
    VUZSetError(error, 1, "Received a conditional user property that makes no valid user property");
    return false;
  }
  return database.updateUserAttribute(attribute, error);
}

}  // namespace

// The static is initialized once even when several threads make the first call together, as the
// language guarantees for function-local statics.
std::shared_ptr<VUZConditionalUserPropertyController> VUZConditionalUserPropertyController::sharedInstance() {
  // Never destroyed: work still running while the process exits may ask for it.
  static auto* shared = new ns::SharedInstance<VUZConditionalUserPropertyController>(
      "VUZConditionalUserPropertyController",
      [] { return std::make_shared<VUZConditionalUserPropertyController>(Token{}); });
  return shared->get();
}

// ---------------------------------------------------------------------------
// Any thread

void VUZConditionalUserPropertyController::setConditionalUserProperty(
    const std::shared_ptr<VUZConditionalUserProperty>& property, const std::string& name) {
  if (!property) {
    controllerMonitor().logWithLevel(2, 11002, "Cannot set nil conditional user property");
    return;
  }
  // The name and creation time are set on a copy, so the caller's record stays as it was.
  const auto checked = property->copy();
  checked->setName(name);
  // The name passed to the call has already replaced the record's own, so it is the one that gets
  // checked here.
  if (!VUZIsValidConditionalUserProperty(*checked)) return;
  // Taken at the time of the call, so waiting in the worker queue does not shift it. For a
  // property without a trigger it also becomes the triggered time.
  checked->setCreationTimestamp(ns::Clock::now());
  const auto engine = VUZEngineCalls::sharedEngine();
  if (!engine) return;
  // The record checked here belongs to this thread's queue: the worker gets
  // a fresh copy, which binds to the worker at its first use there.
  engine->scheduleOnWorkerQueue("VUZConditionalUserPropertyController:88",
                                [weakSelf = weak_from_this(), handed = checked->copy()] {
                                  // The queued work holds a weak reference and so does not keep
                                  // the controller alive. If the controller is gone by then, the
                                  // request is dropped.
                                  const auto self = weakSelf.lock();
                                  if (!self) return;
                                  // A record without a value is a request to remove the property
                                  // of that name.
                                  if (handed->value()) {
                                    self->setConditionalUserPropertyOnWorkerQueue(handed);
                                  } else {
                                    self->removeConditionalUserPropertyOnWorkerQueue(handed);
                                  }
                                });
}

void VUZConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::shared_ptr<VUZEvent>& event, const std::string& name) {
  // An invalid name ends the call before anything is queued.
  if (!VUZDataTypeValidator::isValidConditionalUserPropertyName(ns::Value(name))) return;
  const auto engine = VUZEngineCalls::sharedEngine();
  if (!engine) return;
  // The record is made on the worker, where it is used.
  engine->scheduleOnWorkerQueue("VUZConditionalUserPropertyController:113",
                                [weakSelf = weak_from_this(), event, name] {
                                  const auto self = weakSelf.lock();
                                  if (!self) return;
                                  // Carries just what the removal needs: the name to look up and
                                  // the event to log. No origin is set, because the logged event
                                  // takes its origin from the stored record.
                                  auto removal = std::make_shared<VUZConditionalUserProperty>();
                                  removal->setName(name);
                                  // The event may be null; the property is then removed without
                                  // logging one.
                                  removal->setExpiredEvent(event);
                                  self->removeConditionalUserPropertyOnWorkerQueue(removal);
                                });
}

std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>>
VUZConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(const ns::Value& prefix,
                                                                            const ns::Value& origin) {
  // Null is accepted and becomes an empty string further down. Any other value that is not a
  // string is refused with nullopt rather than converted.
  if (!prefix.isNull() && !prefix.isString()) {
    controllerMonitor().logWithLevel(2, 11003, "Cannot query for conditional user properties. Name prefix is not a string. Class",
                           ns::classNameOf(prefix));
    return std::nullopt;
  }
  if (!origin.isNull() && !origin.isString()) {
    controllerMonitor().logWithLevel(2, 11004, "Cannot query for conditional user properties. Origin is not a string. Class",
                           ns::classNameOf(origin));
    return std::nullopt;
  }
  // Asks whether an engine exists before requesting it, so a query made before initialization ends
  // in the log line and nullopt below.
  const auto engine = VUZEngineCalls::hasSharedEngine() ? VUZEngineCalls::sharedEngine() : nullptr;
  if (!engine) {
    controllerMonitor().logWithLevel(3, 11021, "Cannot query for conditional user properties. Analytics has not been initialized");
    return std::nullopt;
  }
  if (!engine->isEnabled()) {
    controllerMonitor().logWithLevel(3, 11005, "Cannot query for conditional user properties. Analytics is disabled");
    return std::nullopt;
  }
  const std::string prefixText = prefix.isString() ? prefix.asString() : std::string();
  const std::string originText = origin.isString() ? origin.asString() : std::string();
  // Stays nullopt unless the query succeeds. A caller can therefore tell a failure from a query
  // without matches, which gives an empty vector.
  std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>> answer;
  // Capturing by reference is valid because both branches below finish running this before the
  // function returns.
  const auto query = [&] {
    const auto database = engine->database();
    ns::Error error;
    const auto stored = database ? database->conditionalUserPropertiesWithPrefix(prefixText, originText, &error)
                                 : std::nullopt;
    if (!stored) {
      // Without a database no query ran and `error` is still empty, so a reason is put in for the
      // log line.
      if (!database) VUZSetError(&error, 2, "Database is not open");
      controllerMonitor().logWithLevel(2, 11006, "Cannot query for conditional user properties. Name prefix, origin, error",
                             prefixText, originText, error);
      return;
    }
    // Copies bind to the caller's queue at its first use, not to the worker.
    answer.emplace();
    answer->reserve(stored->size());
    for (const auto& property : *stored) answer->push_back(property->copy());
  };
  // Waiting for the worker from the worker itself would never end.
  if (dispatch::isOnQueue(engine->scheduler()->workerQueue())) {
    query();
  } else {
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("VUZConditionalUserPropertyController:162", [&] {
      // A caller's question: a reset folded into a later one is made first.
      engine->makeOwedReset();
      query();
    });
  }
  return answer;
}

// ---------------------------------------------------------------------------
// Setting and removing, on the worker queue

void VUZConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const std::shared_ptr<VUZConditionalUserProperty>& property) {
  const auto engine = workerEngine("setConditionalUserPropertyOnWorkerQueue:");
  // The enabled state is checked here because the public setter does not look at it. A request
  // queued while analytics was enabled is dropped if it has been disabled by the time the work
  // runs.
  if (!engine || !engine->isEnabled()) {
    controllerMonitor().logWithLevel(3, 11007, "Cannot set conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    controllerMonitor().logWithLevel(2, 11008, "Cannot set nil conditional user property on worker queue");
    return;
  }
  const auto database = engine->database();
  if (!database) return;
  // This is the record itself, not a copy: the changes made to it below are what
  // updateConditionalUserProperty stores.
  VUZConditionalUserProperty& p = *property;
  // Declared outside the block so that an event made within the transaction can be written after
  // the commit.
  std::shared_ptr<VUZEvent> triggered;
  const bool committed = database->performTransaction([&] {
    triggered = nullptr;
    ns::Error error;
    const auto stored = database->conditionalUserPropertyWithName(p.name(), &error);
    // A null record means either that none exists or that the lookup failed, and the error's
    // domain tells the two apart. When none exists, the work goes on and adds the property.
    if (!stored && !error.domain.empty()) {
      controllerMonitor().logWithLevel(1, 11009, "Cannot query conditional user property. Name, origin, error",
                             propertyName(p.name()), p.origin(), error);
      return false;
    }
    // A different origin is logged but not refused. If the stored property is active, its origin
    // then replaces the new one; otherwise the new origin is stored.
    if (stored && stored->origin() != p.origin()) {
      controllerMonitor().logWithLevel(5, 11010,
                             "Updating a conditional user property with different origin. Name, origin, saved origin",
                             propertyName(p.name()), p.origin(), stored->origin());
    }
    const bool wasActive = stored && stored->isActive();
    bool activatedNow = false;
    if (wasActive) {
      // An active property keeps its origin, its creation time and its trigger settings, so
      // setting it again cannot send it back to waiting for a trigger. The value stays the one in
      // the new record.
      p.setOrigin(stored->origin());
      p.setCreationTimestamp(stored->creationTimestamp());
      p.setTriggerEventName(stored->triggerEventName());
      p.setTriggeredEvent(stored->triggeredEvent());
      p.setTriggerTimeout(stored->triggerTimeout());
    } else if (!p.triggerEventName() || p.triggerEventName()->empty()) {
      // There is no trigger to wait for, so the property becomes active at once. With a creation
      // time of 1000, its triggered time, the set time of the user property and the timestamp of
      // its triggered event are all 1000. A record that names a trigger is left waiting until
      // processEventOnWorkerQueue handles that event.
      p.setActive(true);
      p.setTriggeredTimestamp(p.creationTimestamp());
      activatedNow = true;
    }
    if (p.isActive()) {
      // The user property and the conditional record are written in the same transaction. If
      // either write fails the block returns false, so one is not stored without the other.
      if (!writeUserProperty(*database, p, p.triggeredTimestamp(), &error)) {
        controllerMonitor().logWithLevel(1, 11011, "Cannot update user property from conditional user property. Name, origin, error",
                               propertyName(p.name()), p.origin(), error);
        return false;
      }
      controllerMonitor().logWithLevel(7, 11012, "User property updated. Name, origin", propertyName(p.name()), p.origin());
      // Made when this call activates the property; setting a property that was already active
      // logs no triggered event.
      if (activatedNow) triggered = transitionEvent(p.triggeredEvent(), p.origin(), p.triggeredTimestamp());
    }
    if (wasActive) {
      p.setActive(true);
      p.setTriggeredTimestamp(stored->triggeredTimestamp());
    }
    if (!database->updateConditionalUserProperty(property, &error)) {
      controllerMonitor().logWithLevel(1, 11014, "Cannot insert user property from conditional user property. Name, origin, error",
                             propertyName(p.name()), p.origin(), error);
      return false;
    }
    controllerMonitor().logWithLevel(7, 11013, "Conditional user property added. Name, origin", propertyName(p.name()),
                           p.origin());
    return true;
  });
  // The event may already exist when the final record update fails, so both conditions are needed:
  // without the check of `committed`, an activation that was not stored would still be logged.
  if (committed && triggered) engine->writeEventOnWorkerQueue(triggered);
}

void VUZConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const std::shared_ptr<VUZConditionalUserProperty>& property) {
  const auto engine = workerEngine("removeConditionalUserPropertyOnWorkerQueue:");
  if (!engine || !engine->isEnabled()) {
    controllerMonitor().logWithLevel(3, 11015, "Cannot remove conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    controllerMonitor().logWithLevel(0, 11016, "Cannot remove nil conditional user property on worker queue");
    return;
  }
  const auto database = engine->database();
  if (!database) return;
  // The request is just read. What gets deleted is the stored record of the same name, whose
  // origin may differ.
  const VUZConditionalUserProperty& p = *property;
  std::shared_ptr<VUZEvent> cleared;
  const bool committed = database->performTransaction([&] {
    cleared = nullptr;
    ns::Error error;
    const auto stored = database->conditionalUserPropertyWithName(p.name(), &error);
    // As when setting, an empty domain means that nothing was found. That case is handled
    // separately below, because it is not a failure.
    if (!stored && !error.domain.empty()) {
      controllerMonitor().logWithLevel(1, 11017, "Cannot query conditional user property to remove. Name, origin, error",
                             propertyName(p.name()), p.origin(), error);
      return false;
    }
    if (!stored) {
      controllerMonitor().logWithLevel(4, 11018, "Cannot remove nonexistent conditional user property. Name, origin",
                             propertyName(p.name()), p.origin());
      // Having nothing to remove counts as success, and `cleared` is still null, so no event is
      // logged.
      return true;
    }
    if (!database->deleteConditionalUserPropertyWithName(p.name(), &error)) {
      controllerMonitor().logWithLevel(1, 11019, "Cannot delete conditional user property. Name, origin, error",
                             propertyName(p.name()), stored->origin(), error);
      return false;
    }
    // A property still waiting for its trigger has not written its user property. Deleting by name
    // regardless would remove a value of the same name that was set in another way. If this delete
    // fails, returning false also gives up the deletion of the conditional record above.
    if (stored->isActive() && !database->deleteUserAttributeWithName(stored->name(), &error)) {
      controllerMonitor().logWithLevel(1, 11020,
                             "Cannot remove conditional user property. Failed to delete the user property. Name, "
                             "origin, error",
                             propertyName(p.name()), stored->origin(), error);
      return false;
    }
    // The event comes from the request and not from the stored record, so an explicit removal does
    // not log the stored expired event. The origin comes from the stored record, since a request
    // made by clearConditionalUserPropertyWithClearEvent has none.
    cleared = transitionEvent(p.expiredEvent(), stored->origin(), ns::Clock::now());
    return true;
  });
  if (committed && cleared) engine->writeEventOnWorkerQueue(cleared);
}

// ---------------------------------------------------------------------------
// Processing of each written event, on the worker queue

std::optional<std::vector<std::shared_ptr<VUZEvent>>> VUZConditionalUserPropertyController::processEventOnWorkerQueue(
    const std::shared_ptr<VUZEvent>& event) {
  const auto engine = workerEngine("processEventOnWorkerQueue:");
  if (!event) {
    controllerMonitor().logWithLevel(2, 10000, "Cannot process nil event for conditional user property");
    // Here nullopt means that processing failed, while an empty list means that it succeeded and
    // triggered nothing.
    return std::nullopt;
  }
  const auto database = engine ? engine->database() : nullptr;
  if (!database) return std::nullopt;
  // Asked for every stored event, mostly with no conditional property at
  // all: one look instead of three queries in a transaction of their own.
  if (!event->name().empty() && database->sqliteStore()) {
    // If this query fails, `any` is empty and the full transaction below runs, which logs errors
    // of its own. An event with an empty name skips this shortcut as well.
    const auto any =
        database->sqliteStore()->numberForQuery("SELECT EXISTS (SELECT 1 FROM conditional_properties)", {}, nullptr);
    if (any && any->ifInteger() && *any->ifInteger() == 0) return Events{};
  }
  // The two lists end differently: events from removals are written by this method after the
  // commit, while triggered events are returned to the caller.
  Events removedEvents;
  Events triggeredEvents;
  const bool committed = database->performTransaction([&] {
    // Both removal steps append to this list, so it is emptied first and starts out with nothing
    // left in it.
    removedEvents.clear();
    // The order matters. Timed out properties are deleted before the trigger lookup, so an event
    // that arrives too late cannot activate them. Expiry also comes before triggering, so a
    // property activated by this event is first checked for expiry when a later event is
    // processed.
    if (!removeTimedOutCUPWithTimedOutEvents(&removedEvents)) return false;
    if (!removeExpiredCUPWithExpiredEvents(&removedEvents)) return false;
    auto triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
    // Failing here also gives up the deletions made by the two steps above, and returning nullopt
    // discards the events collected for them.
    if (!triggered) return false;
    triggeredEvents = std::move(*triggered);
    return true;
  });
  if (!committed) return std::nullopt;
  // Events of timed out properties come first, then those of expired ones, in the order they were
  // collected. The engine cannot be null here, because the database was obtained from it.
  for (const auto& removed : removedEvents) engine->writeFilteredEventOnWorkerQueue(removed);
  return triggeredEvents;
}

// Deletes just the conditional record; the user property is left alone, unlike on expiry.
// Returning false tells the caller to give up the whole transaction. The list may be null, in
// which case the records are deleted without collecting events.
bool VUZConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(Events* timedOutEvents) {
  const auto database = workerDatabase("removeTimedOutCUPWithTimedOutEvents:");
  if (!database) return false;
  ns::Error error;
  const auto timedOut = database->timedOutConditionalUserPropertiesWithError(&error);
  if (!timedOut) {
    controllerMonitor().logWithLevel(1, 10001, "Cannot fetch timed out conditional user properties. Error", error);
    return false;
  }
  // Read once for the batch, so the events of properties that time out together carry the same
  // timestamp.
  const double now = ns::Clock::now();
  for (const auto& property : *timedOut) {
    controllerMonitor().logWithLevel(7, 10002, "Conditional user property has timed out. Name", propertyName(property->name()));
    // When this fails partway, earlier records of the batch may already be deleted and their
    // events collected. The false result lets the caller undo the deletions and drop the events.
    if (!database->deleteConditionalUserPropertyWithName(property->name(), &error)) {
      controllerMonitor().logWithLevel(1, 10003, "Cannot delete timed out condition user property. Name, error",
                             propertyName(property->name()), error);
      return false;
    }
    // A property without a timed out event is deleted without logging one.
    if (auto made = transitionEvent(property->timedOutEvent(), property->origin(), now); made && timedOutEvents) {
      timedOutEvents->push_back(std::move(made));
    }
  }
  return true;
}

// Removes the user property as well as the conditional record, since expiry ends a value that had
// taken effect. As with timeouts, false means the transaction must be given up.
bool VUZConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(Events* expiredEvents) {
  const auto database = workerDatabase("removeExpiredCUPWithExpiredEvents:");
  if (!database) return false;
  ns::Error error;
  const auto expired = database->expiredConditionalUserPropertiesWithError(&error);
  if (!expired) {
    controllerMonitor().logWithLevel(1, 10004, "Cannot fetch expired conditional user properties. Error", error);
    return false;
  }
  const double now = ns::Clock::now();
  for (const auto& property : *expired) {
    // May be null: the log line then shows an empty event name, and transitionEvent returns null,
    // so nothing is collected.
    const auto& expiredEvent = property->expiredEvent();
    controllerMonitor().logWithLevel(7, 10005, "Conditional user property has expired. Name, expired event",
                           propertyName(property->name()),
                           expiredEvent ? VUZFormattedEventName(ns::Value(expiredEvent->name())) : std::string());
    // Both deletions have to succeed. Keeping one without the other would leave either a value
    // with no record to expire it or a record whose value is gone.
    if (!database->deleteUserAttributeWithName(property->name(), &error)) {
      controllerMonitor().logWithLevel(1, 10006,
                             "Cannot remove conditional user property. Failed to delete the user property. Name, "
                             "origin, error",
                             propertyName(property->name()), property->origin(), error);
      return false;
    }
    if (!database->deleteConditionalUserPropertyWithName(property->name(), &error)) {
      controllerMonitor().logWithLevel(1, 10007, "Cannot delete expired condition user property. Name, error",
                             propertyName(property->name()), error);
      return false;
    }
    if (auto made = transitionEvent(expiredEvent, property->origin(), now); made && expiredEvents) {
      expiredEvents->push_back(std::move(made));
    }
  }
  return true;
}

// Activates the properties waiting for this event and returns the events to log for them. The two
// kinds of failure differ: if a user property cannot be written, that property is skipped, but if
// its record cannot be updated, nullopt makes the caller give up the transaction.
std::optional<std::vector<std::shared_ptr<VUZEvent>>>
VUZConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    const std::string& eventName) {
  const auto database = workerDatabase("updateConditionalUserPropertiesWithEventNameOnWorkerQueue:");
  if (!database) return std::nullopt;
  ns::Error error;
  auto pending = database->triggeredConditionalUserPropertiesWithEventName(eventName, &error);
  if (!pending) {
    controllerMonitor().logWithLevel(1, 10008, "Cannot fetch triggering conditional user properties. Event name, error",
                           VUZFormattedEventName(ns::Value(eventName)), error);
    return std::nullopt;
  }
  // The internal name is tried when no property waits for the event under the given name. If even
  // one property matched directly, those waiting under the internal name are not looked up for
  // this event.
  if (pending->empty()) {
    const auto& internalNames = VUZInternalEventNamesByPublicEventNames();
    if (const auto internal = internalNames.find(eventName); internal != internalNames.end()) {
      // No error is requested, and a failure of this second lookup counts as no match. A failure
      // of the first lookup ends the processing instead.
      pending = database->triggeredConditionalUserPropertiesWithEventName(internal->second, nullptr);
      if (!pending) pending.emplace();
    }
  }
  Events triggeredEvents;
  for (const auto& property : *pending) {
    // Read anew for each property, then used for its user property, its triggered event and its
    // triggered timestamp, so that the three agree.
    const double now = ns::Clock::now();
    if (!writeUserProperty(*database, *property, now, &error)) {
      // Left pending: a later event within the timeout may still trigger it.
      controllerMonitor().logWithLevel(1, 10009,
                             "Cannot update user property from conditional user property. Name, origin, error",
                             propertyName(property->name()), property->origin(), error);
      continue;
    }
    controllerMonitor().logWithLevel(7, 10010, "User property updated. Name, origin, value", propertyName(property->name()),
                           property->origin(), property->value() ? property->value()->description() : std::string());
    // Collected before the record is saved. That does no harm, because a failed save returns
    // nullopt and the list is dropped with it.
    if (auto made = transitionEvent(property->triggeredEvent(), property->origin(), now)) {
      triggeredEvents.push_back(std::move(made));
    }
    // Set once the user property has been written. A property skipped above keeps its inactive
    // state and stays available to a later trigger.
    property->setActive(true);
    property->setTriggeredTimestamp(now);
    if (!database->updateConditionalUserProperty(property, &error)) {
      controllerMonitor().logWithLevel(1, 10011, "Cannot update conditional user property. Name, origin, error",
                             propertyName(property->name()), property->origin(), error);
      // The user property is already written while its stored record is still pending. Giving up
      // the transaction keeps the two in step and also undoes the properties activated earlier in
      // this loop.
      return std::nullopt;
    }
  }
  return triggeredEvents;
}
