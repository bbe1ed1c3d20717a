/*
 * Turns the module's typed records into positional lists and back, and binds the methods of two
 * host APIs to message channels. A message decoded by the shared codec reaches a handler, which
 * checks the arguments, calls the API and passes it a completion. That completion turns the result
 * into a one-entry list or an error triple. Entries are found by position alone, so toList and
 * fromList of a record must keep the same field order.
 */
#include "vivodivu_core/messages.h"

#include <atomic>

#include "flutter/FlutterCodecs.h"
#include "foundation/NoDestroy.h"

namespace vivodivu_core {

namespace {

// An absent text becomes null while an empty one stays an empty string, so the two remain distinct
// in the list.
ns::Value optionalText(const std::optional<std::string>& text) { return text ? ns::Value(*text) : ns::Value(); }

// A record's list must have exactly its fields: the Dart side always sends
// them all, so another length means the two sides disagree on the record.
void checkLength(const ns::Array& list, std::size_t count, const std::string& typeName) {
  if (list.size() == count) return;
  // Options of 13 entries give "CoreVivodivuOptions: expected a list of 14 entries, got 13".
  throw PigeonError(host_api::kInvalidArgumentsCode, typeName + ": expected a list of " + std::to_string(count) +
                                                         " entries, got " + std::to_string(list.size()));
}

// An ns::Dictionary passes without a look at its keys. A FlutterStandardMap is walked: null and
// string keys pass, and a single key of another kind, such as the integer 1, refuses the whole
// map.
bool isMapWithOptionalStringKeys(const ns::Value& value) {
  if (value.isDictionary()) return true;
  auto map = value.ifObject<FlutterStandardMap>();
  if (!map) return false;
  for (const auto& [key, entry] : map->entries()) {
    if (!key.isNull() && !key.isString()) return false;
  }
  return true;
}

// The error triple of a completion's error (also of one that is no exception at all).
ns::Value errorReply(const std::exception_ptr& error) {
  // std::rethrow_exception requires a non-null pointer, so an empty one gets its own triple before
  // the rethrow below.
  if (!error) return host_api::wrapError(PigeonError("error", std::string("completed with an empty error")));
  try {
    // The rethrow makes this the current exception, so an error handed to a completion gets its
    // triple the same way as one raised by a handler's body.
    std::rethrow_exception(error);
  } catch (...) {
    return host_api::wrapCurrentException();
  }
}

// The handler of one method: `body` answers through a reply of which only the
// first call counts (a completion may run on another thread while the body
// raises); what the body raises before answering becomes the error triple.
using Body = std::function<void(const ns::Value& message, const host_api::Reply& reply)>;
std::function<void(const ns::Value&, host_api::Reply)> handler(Body body) {
  return [body = std::move(body)](const ns::Value& message, host_api::Reply reply) {
    // Shared because the reply is copied into completions that may outlive this call; all copies
    // must see the same flag.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    host_api::Reply once = [reply = std::move(reply), answered](const ns::Value& v) {
      // exchange sets the flag and returns its old value in one atomic step, so of two threads
      // answering at once just one sees false and replies.
      if (!answered->exchange(true)) reply(v);
    };
    try {
      body(message, once);
    } catch (...) {
      // Has no effect if the body answered before it raised. Either way the exception ends here
      // and does not reach the caller of the handler.
      once(host_api::wrapCurrentException());
    }
  };
}

// The completion that turns a result into the reply: [value] or the error triple.
template <class T, class ToValue>
PigeonCompletion<T> replying(const host_api::Reply& reply, ToValue toValue) {
  // The reply is captured by value, since an API may complete after the handler has returned.
  return [reply, toValue](PigeonResult<T> result) {
    // The variant holds either a T or an exception pointer, so a null result here means the error
    // alternative is present. A T that is itself a null record still counts as success.
    if (auto* value = std::get_if<T>(&result)) {
      reply(ns::Value(ns::Array{toValue(*value)}));
    } else {
      reply(errorReply(std::get<std::exception_ptr>(result)));
    }
  };
}

template <class R>
ns::Value objectOrNull(const std::shared_ptr<R>& record) {
  return record ? ns::Value(record) : ns::Value();
}

// Together with replying this gives [null], whose single entry tells success from the three
// entries of an error.
ns::Value nothing(const PigeonVoid&) { return ns::Value(); }

}  // namespace

// ---------------------------------------------------------------------------

std::vector<std::string> CoreVivodivuOptions::fieldNames() const {
  // Names stand in the order of the toList entries, so a new field needs the same position in
  // both.
  return {"apiKey",        "appId",         "messagingSenderId", "projectId",
          "authDomain",    "databaseURL",   "storageBucket",     "measurementId",
          "trackingId",    "deepLinkURLScheme", "androidClientId", "iosClientId",
          "iosBundleId",   "appGroupId"};
}

// Absent optional fields are sent as null rather than left out, which keeps the length at 14 and
// later fields at their positions.
ns::Array CoreVivodivuOptions::toList() const {
  return ns::Array{apiKey,
                   appId,
                   messagingSenderId,
                   projectId,
                   optionalText(authDomain),
                   optionalText(databaseURL),
                   optionalText(storageBucket),
                   optionalText(measurementId),
                   optionalText(trackingId),
                   optionalText(deepLinkURLScheme),
                   optionalText(androidClientId),
                   optionalText(iosClientId),
                   optionalText(iosBundleId),
                   optionalText(appGroupId)};
}

std::shared_ptr<CoreVivodivuOptions> CoreVivodivuOptions::fromList(const ns::Array& list) {
  // Checked before an entry is read, so the indexes 0 to 13 below exist.
  checkLength(list, kFieldCount, "CoreVivodivuOptions");
  host_api::RecordFields fields(list, kFieldCount, "CoreVivodivuOptions");
  auto options = std::make_shared<CoreVivodivuOptions>(fields.string(0), fields.string(1), fields.string(2),
                                                       fields.string(3));
  // From entry 4 on null is accepted and leaves the field empty; the four entries above must be
  // strings.
  options->authDomain = fields.optionalString(4);
  options->databaseURL = fields.optionalString(5);
  options->storageBucket = fields.optionalString(6);
  options->measurementId = fields.optionalString(7);
  options->trackingId = fields.optionalString(8);
  options->deepLinkURLScheme = fields.optionalString(9);
  options->androidClientId = fields.optionalString(10);
  options->iosClientId = fields.optionalString(11);
  options->iosBundleId = fields.optionalString(12);
  options->appGroupId = fields.optionalString(13);
  return options;
}

std::vector<std::string> CoreInitializeResponse::fieldNames() const {
  return {"name", "options", "isAutomaticDataCollectionEnabled", "pluginConstants"};
}

ns::Array CoreInitializeResponse::toList() const {
  // The switch has three states: an unset one goes out as null, not as false.
  return ns::Array{name, objectOrNull(options),
                   isAutomaticDataCollectionEnabled ? ns::Value(*isAutomaticDataCollectionEnabled) : ns::Value(),
                   pluginConstants};
}

std::shared_ptr<CoreInitializeResponse> CoreInitializeResponse::fromList(const ns::Array& list) {
  checkLength(list, kFieldCount, "CoreInitializeResponse");
  host_api::RecordFields fields(list, kFieldCount, "CoreInitializeResponse");
  std::string name = fields.string(0);
  // The codec has already built the nested record by now, so entry 1 must be a CoreVivodivuOptions
  // object. A plain list of the same 14 entries is refused.
  auto options = fields.object<CoreVivodivuOptions>(1);
  std::optional<bool> enabled = fields.optionalBoolean(2);
  // The constants keep their decoded form, so their shape is checked here, before the response is
  // made.
  if (!isMapWithOptionalStringKeys(fields.at(3))) fields.mismatch(3, "a map with string or null keys");
  return std::make_shared<CoreInitializeResponse>(std::move(name), std::move(options), enabled, fields.at(3));
}

// These type bytes are part of the message format: the Dart side must use the same numbers for the
// same records.
VivodivuCoreMessagesPigeonCodecReaderWriter::VivodivuCoreMessagesPigeonCodecReaderWriter()
    : host_api::CodecReaderWriter({
          host_api::recordType<CoreVivodivuOptions>(129, "CoreVivodivuOptions"),
          host_api::recordType<CoreInitializeResponse>(130, "CoreInitializeResponse"),
      }) {}

// The first call builds the codec; C++ makes other threads wait for that initialization, so they
// all get the same instance.
std::shared_ptr<FlutterStandardMessageCodec> VivodivuCoreMessagesPigeonCodec::shared() {
  // Never destroyed: channels still answer while the process exits.
  static const ns::NoDestroy<std::shared_ptr<FlutterStandardMessageCodec>> codec(
      FlutterStandardMessageCodec::codecWithReaderWriter(
          std::make_shared<VivodivuCoreMessagesPigeonCodecReaderWriter>()));
  return *codec;
}

// ---------------------------------------------------------------------------

void VivodivuCoreHostApiSetup::setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                                     const std::shared_ptr<VivodivuCoreHostApi>& api,
                                     const std::string& messageChannelSuffix) {
  using Responses = std::vector<std::shared_ptr<CoreInitializeResponse>>;
  // Each handler holds its own copy of the API pointer and so keeps the API alive. With a null API
  // the handlers are still built here but removed rather than bound, so the pointer is not
  // dereferenced.
  std::vector<host_api::Method> methods = {
      {"initializeApp", handler([api](const ns::Value& message, const host_api::Reply& reply) {
         // A message of another shape raises here, and the wrapper made by handler answers it
         // before the API is called.
         host_api::Arguments args(message, 2, "initializeApp");
         const std::string appName = args.string(0);
         const auto request = args.object<CoreVivodivuOptions>(1);
         // Both arguments are passed by reference and are sure to live only until this lambda
         // returns. An implementation that completes later must copy what it still needs.
         api->initializeApp(appName, *request,
                            replying<std::shared_ptr<CoreInitializeResponse>>(
                                reply, [](const std::shared_ptr<CoreInitializeResponse>& r) { return objectOrNull(r); }));
       })},
      {"initializeCore", handler([api](const ns::Value&, const host_api::Reply& reply) {
         // The message is not read, so its content does not matter. The responses form one list
         // inside the reply: two give [[r1, r2]], none gives [[]].
         api->initializeCore(replying<Responses>(reply, [](const Responses& responses) {
           ns::Array list;
           list.reserve(responses.size());
           // A null response becomes a null entry instead of being skipped, so positions and count
           // are kept.
           for (const auto& r : responses) list.push_back(objectOrNull(r));
           return ns::Value(std::move(list));
         }));
       })},
      {"optionsFromResource", handler([api](const ns::Value&, const host_api::Reply& reply) {
         // Completing with a null pointer is a success and replies [null].
         api->optionsFromResource(replying<std::shared_ptr<CoreVivodivuOptions>>(
             reply, [](const std::shared_ptr<CoreVivodivuOptions>& o) { return objectOrNull(o); }));
       })},
  };
  host_api::setUpMethods(binaryMessenger, VivodivuCoreMessagesPigeonCodec::shared(), kVivodivuCorePackage,
                         "VivodivuCoreHostApi", messageChannelSuffix, api != nullptr, methods);
}

void VivodivuAppHostApiSetup::setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                                    const std::shared_ptr<VivodivuAppHostApi>& api,
                                    const std::string& messageChannelSuffix) {
  std::vector<host_api::Method> methods = {
      {"setAutomaticDataCollectionEnabled", handler([api](const ns::Value& message, const host_api::Reply& reply) {
         host_api::Arguments args(message, 2, "setAutomaticDataCollectionEnabled");
         // Both arguments are read before the call, so a wrong second one also stops the request
         // before the API sees it.
         const std::string appName = args.string(0);
         const bool enabled = args.boolean(1);
         api->setAutomaticDataCollectionEnabled(appName, enabled, replying<PigeonVoid>(reply, nothing));
       })},
      {"setAutomaticResourceManagementEnabled", handler([api](const ns::Value& message, const host_api::Reply& reply) {
         host_api::Arguments args(message, 2, "setAutomaticResourceManagementEnabled");
         const std::string appName = args.string(0);
         const bool enabled = args.boolean(1);
         api->setAutomaticResourceManagementEnabled(appName, enabled, replying<PigeonVoid>(reply, nothing));
       })},
      {"delete", handler([api](const ns::Value& message, const host_api::Reply& reply) {
         host_api::Arguments args(message, 1, "delete");
         // The argument is evaluated before deleteApp is entered, so a name of another kind raises
         // without deleting anything.
         api->deleteApp(args.string(0), replying<PigeonVoid>(reply, nothing));
       })},
  };
  host_api::setUpMethods(binaryMessenger, VivodivuCoreMessagesPigeonCodec::shared(), kVivodivuCorePackage,
                         "VivodivuAppHostApi", messageChannelSuffix, api != nullptr, methods);
}

}  // namespace vivodivu_core
