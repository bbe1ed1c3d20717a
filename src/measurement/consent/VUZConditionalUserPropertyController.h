#pragma once
// VUZConditionalUserPropertyController: registers, clears and lists
// conditional user properties (VUZConditionalUserProperty), and for every
// event the engine writes times them out, expires them and triggers them.
//
// The life of a property is its row of "conditional_properties"; the
// controller holds no state. Time is judged only when an event is written:
//
//   pending --event named like its trigger, within the timeout--> active
//       (user property set to the value, last-set now; triggered event)
//   pending --any event, past the timeout--> removed (timed-out event)
//   active  --any event, past the time to live--> removed
//       (user property deleted; expired event)
//   set with a value and no trigger event name --> active at once
//       (user property set, last-set at the creation time; triggered event
//       stamped with the creation time)
//   clear, or set with no value --> removed (user property deleted when
//       active; the clear or expired event)
//
// An active property set again keeps its origin, creation time, trigger
// event name and timeout, triggered event, active flag and triggered time,
// and takes the new value, time to live and other events; its user property
// is rewritten only when the record passed in is itself marked active.
//
// Every event a transition makes is internal, carries the stored origin and
// the event's own name and parameters, and no previous timestamp. Events of
// processing (timed out, expired, triggered) go to the engine's
// writeFilteredEventOnWorkerQueue and trigger nothing themselves; those of
// setting and clearing go to writeEventOnWorkerQueue and may.
//
// Each change is one database transaction: a failure rolls back every row
// and user property it touched, and nothing is logged. In particular:
//   - a set that cannot be stored (1000 rows and a new name: level 1,
//     11014) leaves no trace: without its row a property activated at once
//     would never expire, so its user property and triggered event are
//     rolled back with it;
//   - a set whose user property cannot be written (level 1, 11011) is
//     rolled back the same way;
//   - a trigger whose user property cannot be written (level 1, 10009)
//     leaves that property pending, without a triggered event; the others
//     triggered by the same event still activate.
//
// Threads. set, clear and list may be called from any thread that holds a
// serial queue (the records check their queue, see
// VUZConditionalUserProperty.h); set and clear check on the caller's thread
// and continue on the engine's worker queue, list waits for the worker
// queue, or runs at once when called on it. Everything under "On the worker
// queue" runs there only (asserted), inside VUZDatabase::performTransaction.
// The engine is the shared one (VUZMeasurement::sharedInstance), reached
// through VUZEngineCalls::sharedEngine.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"

class VUZConditionalUserProperty;
class VUZEvent;

class VUZConditionalUserPropertyController : public std::enable_shared_from_this<VUZConditionalUserPropertyController> {
  struct Token {};

 public:
  // One per process.
  static std::shared_ptr<VUZConditionalUserPropertyController> sharedInstance();
  explicit VUZConditionalUserPropertyController(Token) {}

  // ---- Any thread ----

  // None: level 2, 11002. Otherwise a copy named `name` is checked
  // (VUZIsValidConditionalUserProperty; refused: nothing happens), stamped
  // with the time now as its creation time and queued
  // ("VUZConditionalUserPropertyController:88"): with a value to
  // setConditionalUserPropertyOnWorkerQueue, without one to
  // removeConditionalUserPropertyOnWorkerQueue. No engine: nothing happens.
  void setConditionalUserProperty(const std::shared_ptr<VUZConditionalUserProperty>& property,
                                  const std::string& name);
  // A valid name (else ignored, the check reporting it) queues
  // ("VUZConditionalUserPropertyController:113") the removal of that name
  // with `event` (may be none) as the event to log.
  void clearConditionalUserPropertyWithClearEvent(const std::shared_ptr<VUZEvent>& event, const std::string& name);
  // The stored properties whose names start with `prefix` and whose origin
  // is `origin`, both compared exactly (no wildcards, case kept); null or
  // empty matches every one. Copies, in the database's row order. None when:
  // the prefix is neither null nor a string (level 2, 11003, its class), nor
  // the origin (11004), there is no engine (level 3, 11021), analytics is
  // disabled (level 3, 11005), or the query fails (level 2, 11006).
  std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>> conditionalUserPropertiesWithNamePrefix(
      const ns::Value& prefix, const ns::Value& origin);

  // ---- On the worker queue ----

  // Disabled: level 3, 11007; none: level 2, 11008. Otherwise the set
  // transaction; once it has committed with an event, the event goes to the
  // engine's writeEventOnWorkerQueue.
  void setConditionalUserPropertyOnWorkerQueue(const std::shared_ptr<VUZConditionalUserProperty>& property);
  // Disabled: level 3, 11015; none: level 0, 11016. Otherwise the removal of
  // the property's name (nothing stored: level 4, 11018), with its expired
  // event as the event to log once the transaction has committed.
  void removeConditionalUserPropertyOnWorkerQueue(const std::shared_ptr<VUZConditionalUserProperty>& property);
  // In one transaction: the timed-out and the expired properties removed,
  // then the ones this event's name triggers activated. Once committed, the
  // timed-out and expired events (in that order) are written through
  // writeFilteredEventOnWorkerQueue, and the triggered events are the
  // answer, for the caller to write after the event. None (nothing
  // changed, nothing written) for no event (level 2, 10000), no engine or
  // database, or a failure that rolled the transaction back.
  std::optional<std::vector<std::shared_ptr<VUZEvent>>> processEventOnWorkerQueue(
      const std::shared_ptr<VUZEvent>& event);
  // The three steps of processing, each inside the caller's transaction;
  // false or none means roll back. The events they make are appended.
  bool removeTimedOutCUPWithTimedOutEvents(std::vector<std::shared_ptr<VUZEvent>>* timedOutEvents);
  bool removeExpiredCUPWithExpiredEvents(std::vector<std::shared_ptr<VUZEvent>>* expiredEvents);
  // The pending properties waiting for this name within their timeout, or,
  // when none waits for it and the name is "ad_impression" or
  // "in_app_purchase", for its internal name ("_ai", "_iap").
  std::optional<std::vector<std::shared_ptr<VUZEvent>>> updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
      const std::string& eventName);
};
