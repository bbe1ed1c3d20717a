/*
 * Makes, edits, copies and serialises analytics events. Creation goes through create, which checks
 * origin and name, keeps or normalises the parameters, then sets "_o" and tests the conversion
 * parameters. Events from edited events, from stored messages and from copyWith take that path as
 * non-public ones, while the two previous-timestamp methods skip it for an event that has already
 * passed. The flag setters, applyParameters and addScreenParameters then change the parameter
 * dictionary in place, and the wire and edit forms are derived from it on demand.
 */
#include "measurement/core/VUZEvent.h"

#include <atomic>
#include <cfloat>

#include "measurement/core/ANMPEvent.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZDiagnosticsCounts.h"
#include "measurement/core/VUZErrorEvents.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/core/VUZParameterNormalization.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZValue.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NANOAccessors.h"

namespace {

// Null both for a missing key and for an entry that is not a VUZValue. A caller that must tell the
// two apart, as isRealtime does, has to look the key up itself.
std::shared_ptr<VUZValue> valueFor(const ns::Dictionary& parameters, const char* key) {
  const auto it = parameters.find(key);
  return it == parameters.end() ? nullptr : it->second.ifObject<VUZValue>();
}

// The type counts as well as the number: a 1 held as a double or a string does not switch a flag
// on.
bool holdsInt64One(const ns::Dictionary& parameters, const char* key) {
  const auto value = valueFor(parameters, key);
  return value && value->isInt64() && value->int64Value() == 1;
}

// Off is the absence of the key, not a stored 0, so a cleared flag leaves nothing behind in the
// stored or sent parameters.
void setFlag(ns::Dictionary& parameters, const char* key, bool on) {
  if (on) {
    parameters.insert_or_assign(key, ns::Value(VUZValue::initWithInt64(1)));
  } else {
    parameters.erase(key);
  }
}

// The internal check is tried only when the first one says that the origin is not a forwarded one.
// A forwarded origin that fails for another reason is refused at once and gets no second chance as
// an internal one.
bool validOrigin(const std::string& origin) {
  std::int64_t failure = 0;
  if (VUZDataTypeValidator::isValidForwardedEventOrigin(origin, &failure)) return true;
  if (failure != VUZValidationFailureNotForwarded) return false;
  return VUZDataTypeValidator::isValidInternalEventOrigin(origin);
}

// A screen class or name: a string (plain or a value) that passes the screen value check.
enum class ScreenText { Absent, Valid, Refused };
// Three answers, because the caller lets a missing text pass but gives up on a bad one. An entry
// that yields no string is refused without a log line; only a string that fails the value check is
// logged.
ScreenText screenText(const ns::Dictionary& parameters, const char* key, std::int64_t code, const char* message) {
  const auto it = parameters.find(key);
  if (it == parameters.end()) return ScreenText::Absent;
  std::optional<std::string> text;
  if (const std::string* plain = it->second.ifString()) {
    text = *plain;
  } else if (auto value = it->second.ifObject<VUZValue>()) {
    text = value->stringValue();
  }
  if (!text) return ScreenText::Refused;
  if (!VUZDataTypeValidator::isValidScreenParameterValue(*text)) {
    VUZMeasurementMonitor().logWithLevel(3, code, message, *text);
    return ScreenText::Refused;
  }
  return ScreenText::Valid;
}

// Shared by all events of the process. Relaxed loads are enough, since the switch guards no other
// data.
std::atomic<bool> vuzEventShortcutsEnabled{true};

}  // namespace

void VUZEvent::setShortcutsEnabledForTesting(bool enabled) { vuzEventShortcutsEnabled.store(enabled); }

VUZEvent::VUZEvent(std::string origin, std::string name, double timestamp, double previousTimestamp)
    : origin_(std::move(origin)),
      name_(std::move(name)),
      timestamp_(timestamp),
      previousTimestamp_(previousTimestamp),
      diagnosticsCounts_(std::make_shared<VUZDiagnosticsCounts>()) {}

std::shared_ptr<VUZEvent> VUZEvent::initWithOrigin(const std::string& origin, bool isPublic, const std::string& name,
                                                   double timestamp, double previousTimestamp,
                                                   const ns::Dictionary& parameters) {
  return create(origin, isPublic, name, timestamp, previousTimestamp, parameters, nullptr);
}

std::shared_ptr<VUZEvent> VUZEvent::initWithOrigin(const std::string& origin, bool isPublic, const std::string& name,
                                                   double timestamp, double previousTimestamp,
                                                   ns::Dictionary&& parameters) {
  // The dictionary goes in twice, once to read and once to move from. It is emptied only when the
  // event keeps it as it is; after a refusal or a normalisation the caller's dictionary is
  // unchanged.
  return create(origin, isPublic, name, timestamp, previousTimestamp, parameters, &parameters);
}

// The steps depend on their order: nothing is allocated before the origin and name pass, and the
// conversion test comes last because it reads the finished parameters.
std::shared_ptr<VUZEvent> VUZEvent::create(const std::string& origin, bool isPublic, const std::string& name,
                                           double timestamp, double previousTimestamp,
                                           const ns::Dictionary& parameters, ns::Dictionary* movable) {
  if (!validOrigin(origin)) return nullptr;
  if (isPublic && !VUZDataTypeValidator::isValidPublicEventName(name)) return nullptr;
  // A public name has to pass this check as well as the one above.
  if (!VUZDataTypeValidator::isValidInternalEventName(name)) return nullptr;
  if (previousTimestamp > timestamp) {
    VUZMeasurementMonitor().logWithLevel(5, 16002, "Event created with previous timestamp after current timestamp");
  }
  std::shared_ptr<VUZEvent> event(new VUZEvent(origin, name, timestamp, previousTimestamp));
  // Public events are normalised even when their parameters look finished; the shortcut is for
  // internal ones. The test must be done before the move below, as both names refer to the same
  // dictionary.
  if (!isPublic && vuzEventShortcutsEnabled.load(std::memory_order_relaxed) &&
      VUZParametersAreNormalizedForEventName(parameters, name)) {
    // Already what the normalisation makes of them (an event read back, a
    // copy): kept as they are, with nothing to report or count.
    if (movable) {
      event->parameters_ = std::move(*movable);
    } else {
      event->parameters_ = parameters;
    }
  } else if (auto normalized = VUZNormalizedParametersForParametersAndEventName(parameters, name, isPublic, false,
                                                                               event->diagnosticsCounts_.get())) {
    event->parameters_ = std::move(*normalized);
  }
  // Set after the parameters are in place, so an "_o" that came with them is overwritten. Without
  // a normalised result the dictionary is empty here, and "_o" becomes its only entry.
  event->parameters_.insert_or_assign("_o", ns::Value(VUZValue::initWithString(origin)));
  // The check may itself edit the parameters. For an "ad_impression" without "_c" the erase does
  // nothing, but what the check changed stays.
  if (event->shouldValidateParams() &&
      !VUZValidateConversionEventParameters(event->parameters_, event->shouldRequireValueParam())) {
    event->parameters_.erase("_c");
  }
  return event;
}

std::shared_ptr<VUZEvent> VUZEvent::copyWith(double previousTimestamp, const ns::Dictionary& parameters,
                                             bool copyCounts) const {
  auto event = initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp, parameters);
  if (!event) return nullptr;
  // Replaces what the new event's own normalisation may have counted, so that a copy carries the
  // source's counts and not a second count of the same problems.
  if (copyCounts) event->setDiagnosticsCounts(diagnosticsCounts_->copy());
  // Creation knows nothing of the fingerprint, so each way of copying must carry it over by hand.
  event->purchaseFingerprint_ = purchaseFingerprint_;
  return event;
}

std::shared_ptr<VUZEvent> VUZEvent::copy() const { return copyWith(previousTimestamp_, parameters_, true); }

std::shared_ptr<VUZEvent> VUZEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  // This event passed the checks, and its parameters are what they made of
  // them (the setters keep it so): checked again they would come out the
  // same, so they are kept as they are, with the same report on the times.
  if (previousTimestamp > timestamp_) {
    VUZMeasurementMonitor().logWithLevel(5, 16002, "Event created with previous timestamp after current timestamp");
  }
  std::shared_ptr<VUZEvent> event(new VUZEvent(origin_, name_, timestamp_, previousTimestamp));
  event->parameters_ = parameters_;
  // A copy rather than the shared pointer, so that later counts on one event do not show up on the
  // other.
  event->setDiagnosticsCounts(diagnosticsCounts_->copy());
  event->purchaseFingerprint_ = purchaseFingerprint_;
  return event;
}

std::shared_ptr<VUZEvent> VUZEvent::withPreviousTimestamp(std::shared_ptr<VUZEvent>&& event, double previousTimestamp) {
  if (!event) return nullptr;
  std::shared_ptr<VUZEvent> taken = std::move(event);
  // The reference was moved, not copied, into the local one, so a count of 1 means that no other
  // shared owner exists. With a copy the count would be at least 2 and the event could never be
  // changed in place.
  if (taken.use_count() != 1 || !vuzEventShortcutsEnabled.load(std::memory_order_relaxed)) {
    return taken->copyWithPreviousTimestamp(previousTimestamp);
  }
  if (previousTimestamp > taken->timestamp_) {
    VUZMeasurementMonitor().logWithLevel(5, 16002, "Event created with previous timestamp after current timestamp");
  }
  taken->previousTimestamp_ = previousTimestamp;
  // Someone may still hold the old counts through diagnosticsCounts(), even when nobody else holds
  // the event.
  taken->setDiagnosticsCounts(taken->diagnosticsCounts_->copy());
  return taken;
}

std::shared_ptr<VUZEvent> VUZEvent::copyWithParameters(const ns::Dictionary& parameters) const {
  return copyWith(previousTimestamp_, parameters, false);
}

bool VUZEvent::isConversion() const { return holdsInt64One(parameters_, "_c"); }
bool VUZEvent::isDebug() const { return holdsInt64One(parameters_, "_dbg"); }

bool VUZEvent::isRealtime() const {
  const auto it = parameters_.find("_r");
  if (it == parameters_.end()) return false;
  const auto value = it->second.ifObject<VUZValue>();
  // An int64 other than 1 is a plain no and is not reported; only a value of another kind reaches
  // the log line.
  if (value && value->isInt64()) return value->int64Value() == 1;
  VUZMeasurementMonitor().logWithLevel(2, 16006, "Realtime parameter must be an int64. Event name", name_);
  return false;
}

void VUZEvent::setConversion(bool conversion) {
  if (conversion) {
    if (!VUZValidateConversionEventParameters(parameters_, shouldRequireValueParam())) return;
    setFlag(parameters_, "_c", true);
    // Error 10 is what the other branch records. Switching a conversion off gives "_err" = 10, and
    // switching it on again removes that, while an "_err" with another code stays.
    const auto error = valueFor(parameters_, "_err");
    if (error && error->isInt64() && error->int64Value() == 10) parameters_.erase("_err");
    return;
  }
  // An event that was no conversion gets no error, so calling this twice with false changes
  // nothing the second time.
  if (!parameters_.contains("_c")) return;
  parameters_.erase("_c");
  VUZAddErrorParameter(parameters_, 10);
}

void VUZEvent::setRealtime(bool realtime) { setFlag(parameters_, "_r", realtime); }
void VUZEvent::setDebug(bool debug) { setFlag(parameters_, "_dbg", debug); }

bool VUZEvent::shouldValidateParams() const {
  return isConversion() || name_ == "ad_impression" || name_ == "_ai";
}

// The prefix test also takes in longer origins, such as "app+sst".
bool VUZEvent::shouldRequireValueParam() const {
  return (name_ == "in_app_purchase" || name_ == "_iap") && origin_.starts_with("app");
}

void VUZEvent::applyParameters(const ns::Dictionary& parameters, bool isPublic) {
  if (parameters.empty()) return;
  auto normalized = VUZNormalizedParametersForParameters(parameters, isPublic);
  if (!normalized || normalized->empty()) return;
  // The event's own entries are laid over the applied ones: own "a" = 1 with applied "a" = 2 and
  // "b" = 3 gives "a" = 1 and "b" = 3. This also keeps the event's "_o" whatever the applied
  // parameters hold.
  for (const auto& [key, value] : parameters_) normalized->insert_or_assign(key, value);
  parameters_ = std::move(*normalized);
}

// All refusals come before the first write, so a false answer leaves the event's parameters as
// they were.
bool VUZEvent::addScreenParameters(const ns::Dictionary& screen) {
  if (screen.empty() || VUZHasScreenParameters(parameters_) || !screen.contains("_si")) return false;
  const ScreenText screenClass = screenText(screen, "_sc", 16003, "Received invalid screen class");
  if (screenClass == ScreenText::Refused) return false;
  const ns::Value& screenID = screen.at("_si");
  const auto idValue = screenID.ifObject<VUZValue>();
  // A VUZValue must be an int64, whereas a plain object need only be a number. The lookup above
  // cannot throw, since "_si" was tested for at the start.
  if (!(idValue ? idValue->isInt64() : screenID.isNumber())) return false;
  const ScreenText screenName = screenText(screen, "_sn", 16004, "Received invalid screen name");
  if (screenName == ScreenText::Refused) return false;
  auto id = VUZValue::valueFromObject(screenID);
  if (!id) return false;
  parameters_.insert_or_assign("_si", ns::Value(std::move(id)));
  for (const char* key : {"_sc", "_sn"}) {
    const auto it = screen.find(key);
    if (it == screen.end()) continue;
    // A text that cannot be made into a value is left out, and the answer is still true because
    // "_si" is already stored.
    if (auto value = VUZValue::valueFromObject(it->second)) parameters_.insert_or_assign(key, ns::Value(std::move(value)));
  }
  return true;
}

// The "_o" string goes out among the plain parameters, which is how eventFromEditEvent can give
// the event its origin back.
std::shared_ptr<ANMPEvent> VUZEvent::editEvent() const {
  const auto& external = VUZExternalEventNames();
  const auto it = external.find(name_);
  return ANMPEvent::initWithName(it == external.end() ? name_ : it->second, timestamp_,
                                 VUZEventParamObjectFromDictionary(parameters_, false));
}

std::shared_ptr<VUZEvent> VUZEvent::eventFromEditEvent(const ANMPEvent& editEvent) {
  const auto& internal = VUZInternalEventNames();
  const auto it = internal.find(editEvent.name());
  const std::string name = it == internal.end() ? editEvent.name() : it->second;
  const auto origin = editEvent.parameters().find("_o");
  const std::string* originText = origin == editEvent.parameters().end() ? nullptr : origin->second.ifString();
  // The previous time of 0 means none: the wire forms below leave it out. The plain parameters are
  // turned into values again by the normalisation in create.
  return initWithOrigin(originText ? *originText : "app", false, name, editEvent.timestamp(), 0,
                        editEvent.parameters());
}

std::shared_ptr<ANMPBEvent> VUZEvent::protoEvent() const {
  auto event = ANMPBEvent::initWithMessageInfo();
  NANOSetString(event, ANMPBEventField::name, VUZWireString(name_));
  // Zero, negative and NaN times all fail this test and are left out. The two direct encoders
  // below use the same test and must stay in step with it.
  if (previousTimestamp_ > DBL_EPSILON) {
    NANOSetInt64(event, ANMPBEventField::previous_timestamp_millis, VUZMillisecondsFromSeconds(previousTimestamp_));
  }
  NANOSetInt64(event, ANMPBEventField::timestamp_millis, VUZMillisecondsFromSeconds(timestamp_));
  // The top-level form, not the nested one, so array parameters are written too.
  NANOSetArrayMovingElements(event, ANMPBEventField::params, VUZEventParamProtoFromDictionary(parameters_, name_, false));
  return event;
}

std::optional<ns::Data> VUZEvent::protoEventDataWithoutName() const {
  std::optional<std::int64_t> previous;
  if (previousTimestamp_ > DBL_EPSILON) previous = VUZMillisecondsFromSeconds(previousTimestamp_);
  return VUZEventWireData(parameters_, name_, VUZMillisecondsFromSeconds(timestamp_), previous);
}

std::optional<ns::Data> VUZEvent::protoEventData() const {
  std::optional<std::int64_t> previous;
  if (previousTimestamp_ > DBL_EPSILON) previous = VUZMillisecondsFromSeconds(previousTimestamp_);
  // The extra last argument is the only difference from protoEventDataWithoutName: it has the name
  // written into the data as well.
  return VUZEventWireData(parameters_, name_, VUZMillisecondsFromSeconds(timestamp_), previous, &name_);
}

std::shared_ptr<VUZEvent> VUZEvent::initWithEventProto(NANOMessageRef proto) {
  if (!proto) return nullptr;
  auto& monitor = VUZMeasurementMonitor();
  const std::string name = NANOGetString(proto, ANMPBEventField::name).value_or("");
  // Dividing as a double keeps the fraction: 1500 milliseconds come back as 1.5 seconds.
  const double timestamp = static_cast<double>(NANOGetInt64(proto, ANMPBEventField::timestamp_millis)) / 1000.0;
  const double previousTimestamp =
      static_cast<double>(NANOGetInt64(proto, ANMPBEventField::previous_timestamp_millis)) / 1000.0;
  const ns::Value params = NANOGetArray(proto, ANMPBEventField::params, ANMPBEventParam::messageClass());
  std::optional<std::string> origin;
  ns::Dictionary parameters;
  // Anything but an array gives no parameters and so no origin, which ends in null below.
  if (const ns::Array* list = params.ifArray()) {
    for (const ns::Value& element : *list) {
      const auto param = element.ifObject<NANOMessageBase>();
      const auto paramName = param ? NANOGetString(param, ANMPBEventParamField::name) : std::nullopt;
      if (!paramName) {
        monitor.logWithLevel(2, 15000, "Ignoring parameter. Parameter name is nil. Event name", name);
        continue;
      }
      // The origin is kept out of the dictionary, as create sets it from its own argument. Should
      // "_o" occur more than once, the last one counts, but one without a string ends the reading
      // at once.
      if (*paramName == "_o") {
        origin = NANOGetString(param, ANMPBEventParamField::string_value);
        if (!origin) {
          monitor.logWithLevel(2, 15001,
                               "Cannot create an event from event proto. Origin parameter is not a string. Event name",
                               name);
          return nullptr;
        }
        continue;
      }
      auto entry = VUZParamDictionaryFromEventParam(param, false, nullptr);
      if (!entry) {
        monitor.logWithLevel(5, 15002,
                             "Unknown event parameter type from converting an event proto into VUZEvent instance. "
                             "Event param name",
                             VUZFormattedParameterName(*paramName));
        continue;
      }
      // A name that occurs twice keeps its last value.
      for (auto& [key, value] : *entry) parameters.insert_or_assign(key, std::move(value));
    }
  }
  if (!origin) return nullptr;
  // Moved, so that create can take parameters that are already normalised without copying them.
  // The name and origin are still checked, so a stored event can come back as null.
  return initWithOrigin(*origin, false, name, timestamp, previousTimestamp, std::move(parameters));
}

std::string VUZEvent::description() const {
  return "name: " + VUZFormattedEventName(name_) + ", origin: " + origin_ +
         ", timestamp: " + ns::Value(timestamp_).description() +
         ", previousTimestamp: " + ns::Value(previousTimestamp_).description() +
         ", parameters: " + VUZFormattedParametersDescription(parameters_);
}

// Goes one level deep: an array's items are converted by a second call with nested set, and that
// call drops arrays, which bounds the recursion.
ns::Dictionary VUZEventParamObjectFromDictionary(const ns::Dictionary& parameters, bool nested) {
  ns::Dictionary plain;
  for (const auto& [key, object] : parameters) {
    const auto value = object.ifObject<VUZValue>();
    if (!value) continue;
    switch (value->valueType()) {
      case VUZValueType::Double:
      case VUZValueType::Int64:
      // Keys are read from one dictionary in the order the other one keeps, so the end is the
      // fitting place to insert.
      case VUZValueType::String: plain.emplace_hint(plain.end(), key, value->value()); break;
      case VUZValueType::Array: {
        if (nested) break;
        ns::Array items;
        for (const ns::Value& element : value->value().asArray()) {
          // Items that are not dictionaries are skipped. An array left with none still appears
          // under its key, as an empty array.
          if (const ns::Dictionary* item = element.ifDictionary()) {
            items.emplace_back(VUZEventParamObjectFromDictionary(*item, true));
          }
        }
        plain.emplace_hint(plain.end(), key, ns::Value(std::move(items)));
        break;
      }
    }
  }
  return plain;
}
