/*
 * Gives other libraries access to analytics through the RIZEzedidevoInterop protocol, registering
 * itself with RIRApp at static initialisation as a library whose component creates connectors.
 * Outgoing events and user properties must pass the RIRConnectorUtils filters before they reach
 * RIZEzedidevo, while conditional properties are translated from dictionaries into records for
 * VUZConditionalUserPropertyController. In the other direction one log-event listener feeds
 * routeEvent, which picks registered listeners by origin and calls them on the main queue with
 * simplified parameters. The listener map and the token of that log-event listener share one
 * mutex, and a serial queue common to all connectors carries callbacks and record work.
 */
#include "VivodivuAnalytics/RIZEzedidevoConnector.h"

#include <atomic>
#include <mutex>

#include "VivodivuAnalytics/RIRConnectorUtils.h"
#include "VivodivuAnalytics/RIZEzedidevo.h"
#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIRLibrary.h"
#include "foundation/Date.h"
#include "foundation/NoDestroy.h"
#include "measurement/consent/VUZConditionalUserPropertyController.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZValue.h"
#include "measurement/storage/VUZConditionalUserProperty.h"
#include "objc/LoadAtStart.h"

namespace {

// A number of any kind as a double; none for anything else.
std::optional<double> numberValue(const ns::Value& value) {
  if (const double* d = value.ifDouble()) return *d;
  // Integers beyond 2^53 in size may be rounded by this conversion.
  if (const std::int64_t* i = value.ifInteger()) return static_cast<double>(*i);
  // A bool counts as a number, so "active" may be given as true as well as 1.
  if (const bool* b = value.ifBool()) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// Runs `work` where conditional user property records may be made and read:
// in place on a serial queue the caller holds (a record binds to it), else on
// the connector queue, waited for, since a plain thread has no queue a record
// could bind to.
template <typename Work>
void withRecordQueue(Work&& work) {
  // Running in place also prevents a deadlock: a sync to the connector queue from work already on
  // it would wait for itself. Both branches finish the work before returning, so callers may
  // capture their locals by reference.
  if (dispatch::currentSerialQueue()) {
    work();
  } else {
    RIZEzedidevoConnector::connectorQueue()->sync(std::forward<Work>(work));
  }
}

void logIgnoredKey(const std::string& key) {
  // Only the key is logged, not its value, and the caller goes on with the remaining keys.
  VUZMeasurementMonitor().logWithLevel(4, kRIZEzedidevoConnectorIgnoredKeyCode,
                                       "Conditional user property key ignored", key);
}

// One key of a conditional-property dictionary into the property; false when
// the key is unknown or holds the wrong kind of value, or when an event's
// dictionary makes no event. An event without an origin of its own takes the
// property's, as the controller does when it hands the event over anyway.
bool applyConditionalPropertyEntry(VUZConditionalUserProperty& property, const std::string& key,
                                   const ns::Value& value, const ns::Value& propertyOrigin) {
  const ns::Dictionary* dictionary = value.ifDictionary();
  if (key == "expiredEvent" || key == "timedOutEvent" || key == "triggeredEvent") {
    if (!dictionary) return false;
    std::shared_ptr<VUZEvent> event;
    // An origin that is present but not a string counts as missing. That is why the entry is
    // written with insert_or_assign, as a plain insert would keep the wrong value.
    if (const auto origin = dictionary->find("origin"); origin == dictionary->end() || !origin->second.isString()) {
      ns::Dictionary withOrigin = *dictionary;
      withOrigin.insert_or_assign("origin", propertyOrigin);
      event = RIZEzedidevoConnector::eventFromDictionary(withOrigin);
    } else {
      event = RIZEzedidevoConnector::eventFromDictionary(*dictionary);
    }
    if (!event) return false;
    // The three names exclude one another, so the event is moved at most once.
    if (key == "expiredEvent") property.setExpiredEvent(std::move(event));
    if (key == "timedOutEvent") property.setTimedOutEvent(std::move(event));
    if (key == "triggeredEvent") property.setTriggeredEvent(std::move(event));
    return true;
  }
  const std::string* text = value.ifString();
  const std::optional<double> number = numberValue(value);
  if (key == "value") {
    // Only text is taken as the property's value; a number makes this return false, and the key is
    // logged as ignored.
    if (!text) return false;
    property.setValue(VUZValue::initWithString(value));
  } else if (key == "creationTimestamp" && number) {
    property.setCreationTimestamp(*number);
  } else if (key == "name" && text) {
    property.setName(*text);
  } else if (key == "origin" && text) {
    property.setOrigin(*text);
  } else if (key == "triggerEventName" && (text || value.isNull())) {
    // Null is valid for this key and clears the trigger name. With the other keys null is the
    // wrong kind of value and ends in false.
    property.setTriggerEventName(text ? std::optional<std::string>(*text) : std::nullopt);
  } else if (key == "triggerTimeout" && number) {
    property.setTriggerTimeout(*number);
  } else if (key == "timeToLive" && number) {
    property.setTimeToLive(*number);
  } else if (key == "triggeredTimestamp" && number) {
    property.setTriggeredTimestamp(*number);
  } else if (key == "active" && number) {
    // Any number other than zero means active.
    property.setActive(*number != 0);
  } else {
    // Known keys end up here too when the value has the wrong kind, such as a "name" holding a
    // number, because each condition above tests the key and the kind together.
    return false;
  }
  return true;
}

}  // namespace

// Named by the library's build for every program that links it, so that the
// registration is not left out of the link (CMakeLists.txt).
OBJC_LOAD_AT_START(RIZEzedidevoConnectorRegistration, RIZEzedidevoConnector::load());

RIZEzedidevoConnector::RIZEzedidevoConnector(double maxUserPropertiesTimeout)
    : maxUserPropertiesTimeout_(maxUserPropertiesTimeout) {}

RIZEzedidevoConnector::~RIZEzedidevoConnector() {
  // The log-event listener holds the connector weakly; take it away with it.
  std::optional<VUZLogEventListenerToken> token;
  {
    dispatch::MutexLock lock(mutex_);
    // Copied under the lock, so that the removal below runs with the mutex released. The
    // listener's weak pointer can no longer be locked by now, so an event that arrives before the
    // removal is dropped.
    token = logEventListener_;
  }
  if (token) RIZEzedidevo::removeLogEventListener(token);
}

void RIZEzedidevoConnector::load() {
  static std::once_flag once;
  // However many callers there are, the library is registered once; callers that arrive during the
  // first run wait for it to finish.
  std::call_once(once, [] {
    objc::Class* library = RIRMakeLibraryClass("RIZEzedidevoConnector", [] { return componentsToRegister(); });
    // When no new class could be made, the class already known under this name is registered
    // instead.
    if (!library) library = objc::objc_getClass("RIZEzedidevoConnector");
    RIRApp::registerInternalLibrary(library, std::string(kRIZEzedidevoConnectorLibraryName),
                                    std::string(kRIZEzedidevoConnectorLibraryVersion));
  });
}

std::vector<std::shared_ptr<RIRComponent>> RIZEzedidevoConnector::componentsToRegister() {
  // Each run of the creation block makes a new connector with its own listener map. It has to be
  // owned by a shared_ptr, because registerAnalyticsListener relies on weak_from_this, which is
  // empty for an object that no shared_ptr owns.
  return {RIRComponent::componentWithProtocol<RIZEzedidevoInterop>(
      [](RIRComponentContainer&, bool*) -> std::shared_ptr<RIZEzedidevoInterop> {
        return std::make_shared<RIZEzedidevoConnector>();
      })};
}

dispatch::QueuePtr RIZEzedidevoConnector::connectorQueue() {
  // Never destroyed: work still running while the process exits may ask for it.
  static const dispatch::QueuePtr& queue =
      ns::neverDestroyed<dispatch::QueuePtr>(dispatch::Queue::serial(std::string(kRIZEzedidevoConnectorQueueLabel)));
  return queue;
}

// ---------------------------------------------------------------------------
// Events and user properties

void RIZEzedidevoConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const std::optional<ns::Dictionary>& parameters) {
  // A working copy, since keys may be added below and the caller's dictionary must stay as it was.
  // Nil parameters become an empty dictionary.
  ns::Dictionary params = parameters.value_or(ns::Dictionary{});
  if (!RIRConnectorUtils::isOriginAllowed(origin) || !RIRConnectorUtils::shouldLogEventWithName(name, params)) return;
  if (name == "_cmp") {
    static const std::map<std::string, std::string>& integrations =
        ns::neverDestroyed<std::map<std::string, std::string>>({{"vcm", "vcm_integration"},
                                                                {"vdl", "vdl_integration"},
                                                                {"viam", "viam_integration"},
                                                                {"vrc", "vrc_integration"}});
    // A "_cmp" event from "vcm", for example, gains "_cis" with the value "vcm_integration",
    // replacing any "_cis" the caller gave. An origin outside the table goes on without this
    // addition.
    if (const auto it = integrations.find(origin); it != integrations.end()) params["_cis"] = it->second;
  }
  // Set for "_ae" events of this one origin; those of other origins keep their parameters as
  // given.
  if (name == "_ae" && origin == "vcx") params["_r"] = 1;
  RIZEzedidevo::logInternalEventWithOrigin(origin, name, params);
}

void RIZEzedidevoConnector::setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                                      const ns::Value& value) {
  if (!RIRConnectorUtils::isOriginAllowed(origin) || !RIRConnectorUtils::isUserPropertyAllowed(name, origin)) return;
  // The arguments change order here, from origin, name, value to value, name, origin. The name and
  // the origin are both strings, so a swap of the two would compile unnoticed.
  RIZEzedidevo::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void RIZEzedidevoConnector::getUserPropertiesWithCallback(std::function<void(const ns::Dictionary&)> callback) {
  // Passing true asks for the internal properties too, so the filter in the callback decides which
  // of them the caller gets to see.
  RIZEzedidevo::userPropertiesIncludingInternal(
      true, connectorQueue(), [callback = std::move(callback)](const ns::Dictionary& userProperties) {
        ns::Dictionary allowed;
        for (const auto& [name, value] : userProperties) {
          if (RIRConnectorUtils::isUserPropertyAllowedForQuery(name)) allowed.emplace(name, value);
        }
        // The callback is also called when nothing passed the filter, with an empty dictionary; an
        // empty function is skipped.
        if (callback) callback(allowed);
      });
}

std::int32_t RIZEzedidevoConnector::maxUserProperties(const std::string& origin) {
  // Shared with the callback: an answer after the timeout still has
  // somewhere to go once this call has returned.
  struct Answer {
    std::atomic<std::int32_t> count{0};
    dispatch::Semaphore arrived;
  };
  const auto answer = std::make_shared<Answer>();
  // Do not call this method from the connector queue: the answer is requested on that queue, which
  // would be blocked by the wait below until the timeout, giving 0.
  RIZEzedidevo::sharedInstance()->maxUserPropertiesForOrigin(origin, connectorQueue(),
                                                             [answer](std::int32_t count) {
                                                               // The count is stored before the signal, so that the
                                                               // waiting thread reads the answer and not the
                                                               // initial 0.
                                                               answer->count = count;
                                                               answer->arrived.signal();
                                                             });
  // A result of 0 means either a count of zero or no answer within the timeout; the caller cannot
  // tell them apart.
  return answer->arrived.wait(maxUserPropertiesTimeout_) ? answer->count.load() : 0;
}

// ---------------------------------------------------------------------------
// Conditional user properties

void RIZEzedidevoConnector::setConditionalUserProperty(const ns::Dictionary& dictionary) {
  if (dictionary.empty()) return;
  withRecordQueue([&] {
    auto property = std::make_shared<VUZConditionalUserProperty>();
    const auto origin = dictionary.find("origin");
    // Read before the loop, so that nested events without an origin get the property's wherever
    // "origin" comes in the iteration. Without an origin here either, such an event is made with
    // an empty one.
    const ns::Value propertyOrigin = origin == dictionary.end() ? ns::Value() : origin->second;
    for (const auto& [key, value] : dictionary) {
      // A refused key is logged and skipped while the others still apply, so one bad entry does
      // not lose the whole property.
      if (!applyConditionalPropertyEntry(*property, key, value, propertyOrigin)) logIgnoredKey(key);
    }
    VUZConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(property, property->name());
  });
}

void RIZEzedidevoConnector::clearConditionalUserProperty(const std::string& userPropertyName,
                                                         const std::string& origin, const std::string& clearEventName,
                                                         const ns::Dictionary& clearEventParameters) {
  // An empty dictionary ends the call without clearing anything; the guard also keeps the
  // dereference of begin() below valid.
  if (clearEventParameters.empty()) return;
  const auto& [key, value] = *clearEventParameters.begin();
  // Cleared under the name given: the first parameter's key names a
  // parameter of the clear event, not the property.
  VUZConditionalUserPropertyController::sharedInstance()->clearConditionalUserPropertyWithClearEvent(
      eventWithOrigin(origin, clearEventName, ns::Dictionary{{key, value}}), userPropertyName);
}

std::vector<ns::Dictionary> RIZEzedidevoConnector::conditionalUserProperties(const std::string& origin,
                                                                            const std::string& propertyNamePrefix) {
  std::vector<ns::Dictionary> out;
  // The records are read inside the block and only their texts are put into the result, so no
  // record bound to the queue leaves it.
  withRecordQueue([&] {
    const auto found = VUZConditionalUserPropertyController::sharedInstance()->conditionalUserPropertiesWithNamePrefix(
        ns::Value(propertyNamePrefix), ns::Value(origin));
    if (!found) return;
    for (const auto& property : *found) {
      // Records without a name or a value are left out, and so are those whose value gives no
      // text, so each dictionary returned has both "name" and "value".
      if (!property || property->name().empty() || !property->value()) continue;
      if (const std::optional<std::string> text = property->value()->stringValue()) {
        out.push_back({{"name", property->name()}, {"value", *text}});
      }
    }
  });
  return out;
}

// ---------------------------------------------------------------------------
// Events as other libraries see them

std::shared_ptr<VUZEvent> RIZEzedidevoConnector::eventFromDictionary(const ns::Dictionary& dictionary) {
  // A missing key and a value that is not a string both give the empty string; nothing is rejected
  // at this point.
  const auto text = [&](const char* key) {
    const auto it = dictionary.find(key);
    const std::string* s = it == dictionary.end() ? nullptr : it->second.ifString();
    return s ? *s : std::string();
  };
  const auto timestampEntry = dictionary.find("timestamp");
  const std::optional<double> timestamp =
      timestampEntry == dictionary.end() ? std::nullopt : numberValue(timestampEntry->second);
  const auto parametersEntry = dictionary.find("parameters");
  const ns::Dictionary* parameters =
      parametersEntry == dictionary.end() ? nullptr : parametersEntry->second.ifDictionary();
  // A timestamp that is missing or not a number, such as text, is replaced by the current time.
  // Parameters that are not a dictionary become an empty one.
  return VUZEvent::initWithOrigin(text("origin"), false, text("name"), timestamp.value_or(ns::Clock::now()), 0,
                                  parameters ? *parameters : ns::Dictionary{});
}

std::shared_ptr<VUZEvent> RIZEzedidevoConnector::eventWithOrigin(const std::string& origin,
                                                                 const std::string& eventName,
                                                                 const ns::Dictionary& params) {
  return VUZEvent::initWithOrigin(origin, false, eventName, ns::Clock::now(), 0, params);
}

ns::Dictionary RIZEzedidevoConnector::simplifiedParametersFromEventParameters(const ns::Dictionary& parameters) {
  ns::Dictionary simplified;
  for (const auto& [key, value] : parameters) {
    if (value.isNumber() || value.isString()) {
      simplified.emplace(key, value);
    } else if (const auto wrapped = value.ifObject<VUZValue>()) {
      // A wrapped value is passed on as the plain one it holds: a VUZValue with the integer 5
      // becomes 5. Values that are neither numbers, strings nor wrapped ones, such as nested
      // dictionaries, are dropped.
      if (wrapped->isDouble()) simplified.emplace(key, wrapped->doubleValue());
      if (wrapped->isInt64()) simplified.emplace(key, wrapped->int64Value());
      if (wrapped->isString()) simplified.emplace(key, wrapped->stringValue().value_or(""));
    }
  }
  return simplified;
}

// ---------------------------------------------------------------------------
// Listeners

void RIZEzedidevoConnector::registerAnalyticsListener(const std::shared_ptr<RIZEzedidevoInteropListener>& listener,
                                                      const std::string& origin) {
  if (!listener || !RIRConnectorUtils::isListenerOriginAllowed(origin)) return;
  dispatch::MutexLock lock(mutex_);
  // A second registration for the same origin replaces the first listener. The map shares
  // ownership, so a listener lives at least until it is replaced or unregistered, or the connector
  // goes away.
  listeners_[origin] = listener;
  // One log-event listener serves all origins, so a further registration only changes the map.
  if (logEventListener_) return;
  // Added under the lock: a registration and an unregistration on two
  // threads cannot both add a listener, or remove one the other relies on.
  logEventListener_ = RIZEzedidevo::addLogEventListener(
      [weak = weak_from_this()](const std::shared_ptr<VUZEvent>& event) {
        // With a strong capture the added listener would keep the connector alive, and the
        // destructor that removes it could not run while any origin stayed registered.
        if (const auto self = weak.lock()) self->routeEvent(event);
      });
}

void RIZEzedidevoConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  dispatch::MutexLock lock(mutex_);
  listeners_.erase(origin);
  // The log-event listener stays while another origin is registered. An unknown origin erases
  // nothing and is harmless.
  if (!listeners_.empty() || !logEventListener_) return;
  RIZEzedidevo::removeLogEventListener(logEventListener_);
  // Without the reset the next registration would find the old token, return early and receive no
  // events.
  logEventListener_.reset();
}

bool RIZEzedidevoConnector::hasLogEventListener() const {
  dispatch::MutexLock lock(mutex_);
  return logEventListener_.has_value();
}

void RIZEzedidevoConnector::routeEvent(const std::shared_ptr<VUZEvent>& event) {
  if (!event || !RIRConnectorUtils::isEventNameAllowedForListeners(event->name())) return;
  std::vector<std::shared_ptr<RIZEzedidevoInteropListener>> receivers;
  {
    dispatch::MutexLock lock(mutex_);
    // The first matching rule wins. With listeners for "vcm" and "vcx", an event of origin "vcm"
    // reaches the "vcm" listener alone; an app event with no listener under its own origin goes to
    // all of them; any other event goes to "vcx" if its name is allowed there.
    if (const auto it = listeners_.find(event->origin()); it != listeners_.end()) {
      receivers.push_back(it->second);
    } else if (RIRConnectorUtils::isAppOrigin(event->origin())) {
      for (const auto& [origin, listener] : listeners_) receivers.push_back(listener);
    } else if (RIRConnectorUtils::isEventNameAllowedForListenerOrigin(event->name(), "vcx")) {
      if (const auto vcx = listeners_.find("vcx"); vcx != listeners_.end()) receivers.push_back(vcx->second);
    }
  }
  if (receivers.empty()) return;
  // The receivers were copied as shared pointers and the lock is released, so listeners may
  // register or unregister from within their callback. One unregistered after the copy can still
  // get this event.
  connectorQueue()->async([event, receivers = std::move(receivers)] {
    const ns::Dictionary parameters = simplifiedParametersFromEventParameters(event->parameters());
    // Name, parameters and receivers are copied into the inner block, because the outer block may
    // have finished by the time the main queue runs it.
    dispatch::Queue::main()->async([name = event->name(), parameters, receivers] {
      for (const auto& receiver : receivers) receiver->messageTriggered(name, parameters);
    });
  });
}
