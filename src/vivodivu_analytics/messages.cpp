/*
 * Sits between the Flutter channels and a VivodivuAnalyticsHostApi: setUp builds a table of named
 * handlers and hands it, with the shared codec, to host_api::setUpMethods. An incoming message is
 * unpacked and type-checked by host_api::Arguments, passed to the API, and answered through a
 * completion that turns the result into a one-entry list or an error triple. Each handler is
 * wrapped by method, which turns exceptions into replies and lets a single answer through.
 * AnalyticsEvent and oversized parameter maps get their own conversion code beside this path.
 */
#include "vivodivu_analytics/messages.h"

#include <atomic>

#include "flutter/FlutterCodecs.h"
#include "foundation/NoDestroy.h"
#include "oslog/OSLog.h"

namespace vivodivu_analytics {

namespace {

os_log_t pluginLog() {
  static const os_log_t log = os_log_create("vivodivu_analytics", "VivodivuAnalyticsPlugin");
  return log;
}

// A dictionary passes at once, since its keys are already strings. The entry-by-entry check is for
// a FlutterStandardMap, which can hold other keys: {null: 1, "a": 2} passes, {3: 1} does not, and
// an empty one passes.
bool isMapWithOptionalStringKeys(const ns::Value& value) {
  if (value.isDictionary()) return true;
  auto map = value.ifObject<FlutterStandardMap>();
  if (!map) return false;
  for (const auto& [key, entry] : map->entries()) {
    if (!key.isNull() && !key.isString()) return false;
  }
  return true;
}

// A completion's error as the triple the Dart side gets.
ns::Value tripleOf(const std::exception_ptr& error) {
  // Rethrowing an empty exception_ptr is undefined behaviour, so that case gets a triple of its
  // own first.
  if (!error) return host_api::wrapError(PigeonError("error", std::string("completed with an empty error")));
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return host_api::wrapCurrentException();
  }
}

// The API method's completion: [value] on success, the triple on failure. A
// completion may run on any thread; the reply goes from there.
template <class T, class ToValue>
PigeonCompletion<T> answering(const host_api::Reply& reply, ToValue toValue) {
  // The reply and converter are captured by value because the completion may run after the handler
  // has returned. Wrapping the value in an array lets the receiver tell results by length: a
  // success has one entry, even when that entry is null, and an error has three.
  return [reply, toValue](PigeonResult<T> result) {
    if (auto* value = std::get_if<T>(&result)) {
      reply(ns::Value(ns::Array{toValue(*value)}));
    } else {
      reply(tripleOf(std::get<std::exception_ptr>(result)));
    }
  };
}

PigeonCompletion<PigeonVoid> answeringNothing(const host_api::Reply& reply) {
  return answering<PigeonVoid>(reply, [](const PigeonVoid&) { return ns::Value(); });
}

// One method: reads the message, calls the API; only the first answer counts,
// and what is raised before an answer (a malformed message) becomes the triple.
using Body = std::function<void(const ns::Value& message, const host_api::Reply& reply)>;
host_api::Method method(std::string name, Body body) {
  return {std::move(name), [body = std::move(body)](const ns::Value& message, host_api::Reply reply) {
            // The flag lives on the heap because the reply is copied into completions that can
            // outlive this call, and all copies must see the same flag.
            auto answered = std::make_shared<std::atomic<bool>>(false);
            host_api::Reply once = [reply = std::move(reply), answered](const ns::Value& v) {
              // exchange sets the flag and returns its old value in one atomic step, so when two
              // threads answer together just one sees false and replies.
              if (!answered->exchange(true)) reply(v);
            };
            try {
              body(message, once);
            } catch (...) {
              // Goes through the guarded reply too: if the API has already answered and then
              // throws, this triple is dropped.
              once(host_api::wrapCurrentException());
            }
          }};
}

// A map of string keys whose values pass `accepts` (null always does).
const ns::Dictionary& stringKeyedMap(const host_api::Arguments& args, std::size_t index, const char* what,
                              bool (*accepts)(const ns::Value&)) {
  const ns::Dictionary& map = args.dictionary(index);
  for (const auto& [key, value] : map) {
    // The error names the argument's index and the expected kind, not the offending key. With
    // booleanValue, {"a": null, "b": true} passes and {"b": 1} is refused.
    if (!value.isNull() && !accepts(value)) args.mismatch(index, what);
  }
  return map;
}

bool anyValue(const ns::Value&) { return true; }
bool booleanValue(const ns::Value& value) { return value.isBool(); }
bool stringValue(const ns::Value& value) { return value.isString(); }

}  // namespace

// Fills the result in two passes, preferred entries first and then the rest in key order. With
// 12,000 event parameters of which only "value" is preferred, "value" goes in first, 9,999 others
// follow, and the log reports 2,000 not passed on.
ns::Dictionary parametersWithinBound(const ns::Dictionary& parameters, VivodivuAnalyticsParameterMap kind,
                                     std::string_view method) {
  constexpr std::size_t bound = kVivodivuAnalyticsMaxParameterEntries;
  // A map of exactly 10,000 entries is still returned whole, and nothing is logged.
  if (parameters.size() <= bound) return parameters;
  ns::Dictionary kept;
  if (kind == VivodivuAnalyticsParameterMap::eventParameters) {
    // At most three entries can come from here, so this loop needs no check against the bound.
    for (const char* key : {"currency", "transaction_id", "value"}) {
      const auto found = parameters.find(key);
      if (found != parameters.end()) kept.insert(*found);
    }
  } else {
    for (auto it = parameters.begin(); it != parameters.end() && kept.size() < bound; ++it) {
      // The walk is in key order, so each new entry belongs at the end and the hint spares a
      // search.
      if (it->second.isNull()) kept.emplace_hint(kept.end(), it->first, it->second);
    }
  }
  // Entries already kept are met again here; insert ignores them and the size stays put, so they
  // don't use up room twice. If null values alone filled the bound, this loop adds nothing.
  for (auto it = parameters.begin(); it != parameters.end() && kept.size() < bound; ++it) kept.insert(*it);
  os_log(pluginLog(), std::string(method) + ": a parameter map of " + std::to_string(parameters.size()) +
                          " entries is cut to the first " + std::to_string(bound) + "; " +
                          std::to_string(parameters.size() - kept.size()) + " entries are not passed on");
  return kept;
}

// Absent parameters are written as null so that the list keeps both positions, which fromList
// reads by index.
ns::Array AnalyticsEvent::toList() const { return ns::Array{name, parameters.value_or(ns::Value())}; }

std::shared_ptr<AnalyticsEvent> AnalyticsEvent::fromList(const ns::Array& list) {
  host_api::RecordFields fields(list, kFieldCount, "AnalyticsEvent");
  std::string name = fields.string(0);
  std::optional<ns::Value> parameters;
  // A null leaves parameters unset, so absent and null are the same after decoding, and toList
  // writes null again.
  if (!fields.at(1).isNull()) {
    if (!isMapWithOptionalStringKeys(fields.at(1))) fields.mismatch(1, "a map with string or null keys");
    parameters = fields.at(1);
  }
  return std::make_shared<AnalyticsEvent>(std::move(name), std::move(parameters));
}

// The type byte is part of the wire format: it has to equal the one the Dart side uses for this
// record, so changing it here alone breaks decoding.
VivodivuAnalyticsMessagesPigeonCodecReaderWriter::VivodivuAnalyticsMessagesPigeonCodecReaderWriter()
    : host_api::CodecReaderWriter({host_api::recordType<AnalyticsEvent>(129, "AnalyticsEvent")}) {}

std::shared_ptr<FlutterStandardMessageCodec> VivodivuAnalyticsMessagesPigeonCodec::shared() {
  // Never destroyed: channels still answer while the process exits.
  static const ns::NoDestroy<std::shared_ptr<FlutterStandardMessageCodec>> codec(
      FlutterStandardMessageCodec::codecWithReaderWriter(
          std::make_shared<VivodivuAnalyticsMessagesPigeonCodecReaderWriter>()));
  return *codec;
}

void VivodivuAnalyticsHostApiSetup::setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                                          const std::shared_ptr<VivodivuAnalyticsHostApi>& api,
                                          const std::string& messageChannelSuffix) {
  // The handlers hold the API by shared_ptr copy, which keeps it alive as long as they are bound.
  // The table is built for a null API as well; that is harmless because the pointer is used only
  // when a handler runs.
  std::vector<host_api::Method> methods = {
      method("logEvent",
             [api](const ns::Value& message, const host_api::Reply& reply) {
               host_api::Arguments args(message, 1, "logEvent");
               // The map is passed on uncut here; of these handlers, only
               // setDefaultEventParameters calls parametersWithinBound.
               api->logEvent(stringKeyedMap(args, 0, "a map with string keys", anyValue), answeringNothing(reply));
             }),
      method("setUserId",
             [api](const ns::Value& message, const host_api::Reply& reply) {
               host_api::Arguments args(message, 1, "setUserId");
               api->setUserId(args.optionalString(0), answeringNothing(reply));
             }),
      method("setUserProperty",
             [api](const ns::Value& message, const host_api::Reply& reply) {
               host_api::Arguments args(message, 2, "setUserProperty");
               // Read in its own statement because C++ leaves the evaluation order of call
               // arguments open; when both arguments are bad, the error is about the first.
               const std::string name = args.string(0);
               api->setUserProperty(name, args.optionalString(1), answeringNothing(reply));
             }),
      method("setAnalyticsCollectionEnabled",
             [api](const ns::Value& message, const host_api::Reply& reply) {
               host_api::Arguments args(message, 1, "setAnalyticsCollectionEnabled");
               api->setAnalyticsCollectionEnabled(args.boolean(0), answeringNothing(reply));
             }),
      method("resetAnalyticsData",
             [api](const ns::Value&, const host_api::Reply& reply) { api->resetAnalyticsData(answeringNothing(reply)); }),
      method("setSessionTimeoutDuration",
             [api](const ns::Value& message, const host_api::Reply& reply) {
               host_api::Arguments args(message, 1, "setSessionTimeoutDuration");
               api->setSessionTimeoutDuration(args.integer(0), answeringNothing(reply));
             }),
      method("setConsent",
             [api](const ns::Value& message, const host_api::Reply& reply) {
               host_api::Arguments args(message, 1, "setConsent");
               api->setConsent(stringKeyedMap(args, 0, "a map of string to boolean or null", booleanValue),
                               answeringNothing(reply));
             }),
      method("setDefaultEventParameters",
             [api](const ns::Value& message, const host_api::Reply& reply) {
               host_api::Arguments args(message, 1, "setDefaultEventParameters");
               std::optional<ns::Dictionary> parameters;
               // Null stays an empty optional, which the API can tell apart from an empty map.
               if (!args.at(0).isNull()) {
                 parameters = parametersWithinBound(stringKeyedMap(args, 0, "a map with string keys", anyValue),
                                                    VivodivuAnalyticsParameterMap::defaultEventParameters,
                                                    "setDefaultEventParameters");
               }
               api->setDefaultEventParameters(parameters, answeringNothing(reply));
             }),
      method("getAppInstanceId",
             [api](const ns::Value&, const host_api::Reply& reply) {
               // A missing ID is a successful reply of [null], not an error triple.
               api->getAppInstanceId(answering<std::optional<std::string>>(
                   reply, [](const std::optional<std::string>& id) { return id ? ns::Value(*id) : ns::Value(); }));
             }),
      method("getSessionId",
             [api](const ns::Value&, const host_api::Reply& reply) {
               // The test is for presence, not for the number, so an ID of 0 is sent as 0 rather
               // than null.
               api->getSessionId(answering<std::optional<std::int64_t>>(
                   reply, [](const std::optional<std::int64_t>& id) { return id ? ns::Value(*id) : ns::Value(); }));
             }),
      method("initiateOnDeviceConversionMeasurement",
             [api](const ns::Value& message, const host_api::Reply& reply) {
               host_api::Arguments args(message, 1, "initiateOnDeviceConversionMeasurement");
               api->initiateOnDeviceConversionMeasurement(
                   stringKeyedMap(args, 0, "a map of string to string or null", stringValue), answeringNothing(reply));
             }),
      method("logTransaction",
             [api](const ns::Value& message, const host_api::Reply& reply) {
               host_api::Arguments args(message, 1, "logTransaction");
               api->logTransaction(args.string(0), answeringNothing(reply));
             }),
  };
  // The boolean decides between binding and removing the handlers, so calling setUp with a null
  // API and the same suffix undoes an earlier binding.
  host_api::setUpMethods(binaryMessenger, VivodivuAnalyticsMessagesPigeonCodec::shared(), kVivodivuAnalyticsPackage,
                         kVivodivuAnalyticsHostApiName, messageChannelSuffix, api != nullptr, methods);
}

}  // namespace vivodivu_analytics
