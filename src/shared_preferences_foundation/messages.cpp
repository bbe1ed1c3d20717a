/*
 * Routes preference calls that arrive over a Flutter binary messenger to two C++ interfaces. Each
 * setUp builds a table pairing a method name with a handler that reads its arguments by position,
 * calls the implementation and returns the outcome as an ns::Value. Both tables are registered
 * with one shared codec, which also carries the options record that the UserDefaultsApi handlers
 * take as their last argument.
 */
#include "shared_preferences_foundation/messages.h"

#include "foundation/NoDestroy.h"

namespace shared_preferences_foundation {

using host_api::Arguments;

std::shared_ptr<SharedPreferencesPigeonOptions> SharedPreferencesPigeonOptions::fromList(const ns::Array& list) {
  host_api::RecordFields fields(list, 1, "SharedPreferencesPigeonOptions");
  return std::make_shared<SharedPreferencesPigeonOptions>(fields.optionalString(0));
}

// An unset suiteName still fills its slot, with a default-constructed value, so the list has one
// element either way and position 0 matches what fromList reads.
ns::Array SharedPreferencesPigeonOptions::toList() const {
  return ns::Array{suiteName ? ns::Value(*suiteName) : ns::Value()};
}

// Both ends of the channel must use the same number for this record, because the standard codec
// writes a type byte ahead of each value.
MessagesPigeonCodecReaderWriter::MessagesPigeonCodecReaderWriter()
    : host_api::CodecReaderWriter({
          host_api::recordType<SharedPreferencesPigeonOptions>(129, "SharedPreferencesPigeonOptions"),
      }) {}

// Built on the first call and reused by both setUp methods.
std::shared_ptr<FlutterStandardMessageCodec> MessagesPigeonCodec::shared() {
  // Never destroyed: channels still answer while the process exits.
  static const ns::NoDestroy<std::shared_ptr<FlutterStandardMessageCodec>> codec(
      FlutterStandardMessageCodec::codecWithReaderWriter(std::make_shared<MessagesPigeonCodecReaderWriter>()));
  return *codec;
}

namespace {

// Hands back a reference, not a copy, so use it only within the handler call, while the message is
// alive.
const SharedPreferencesPigeonOptions& options(const Arguments& args, std::size_t index) {
  return *args.object<SharedPreferencesPigeonOptions>(index);
}

// Keeps the input order; an empty vector gives an empty array rather than a null value.
ns::Value stringList(const std::vector<std::string>& strings) {
  ns::Array out;
  out.reserve(strings.size());
  for (const auto& s : strings) out.emplace_back(s);
  return ns::Value(std::move(out));
}

}  // namespace

// Handlers capture api by shared pointer, so the implementation lives as long as they do. With a
// null api the table is still built, since api is dereferenced only when a handler runs, and the
// flag passed at the end reports its absence.
void UserDefaultsApiSetup::setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                                 const std::shared_ptr<UserDefaultsApi>& api, const std::string& messageChannelSuffix) {
  std::vector<host_api::Method> methods = {
      {"set", host_api::synchronous([api](const ns::Value& message) {
         // The count is one more than the highest index read: set uses 0, 1 and 2, so it passes 3.
         // Change both together.
         Arguments args(message, 3, "set");
         api->set(args.string(0), args.value(1), options(args, 2));
         return ns::Value();
       })},
      {"clear", host_api::synchronous([api](const ns::Value& message) {
         Arguments args(message, 2, "clear");
         api->clear(args.optionalStringList(0), options(args, 1));
         return ns::Value();
       })},
      {"getAll", host_api::synchronous([api](const ns::Value& message) {
         Arguments args(message, 2, "getAll");
         return ns::Value(api->getAll(args.optionalStringList(0), options(args, 1)));
       })},
      {"getValue", host_api::synchronous([api](const ns::Value& message) {
         Arguments args(message, 2, "getValue");
         return api->getValue(args.string(0), options(args, 1));
       })},
      {"getKeys", host_api::synchronous([api](const ns::Value& message) {
         Arguments args(message, 2, "getKeys");
         return stringList(api->getKeys(args.optionalStringList(0), options(args, 1)));
       })},
  };
  host_api::setUpMethods(binaryMessenger, MessagesPigeonCodec::shared(), kPackage, "UserDefaultsApi",
                         messageChannelSuffix, api != nullptr, methods);
}

// These methods take no options record, and the string comes before the optional list, so getAll
// reads its list at index 1 rather than 0.
void LegacyUserDefaultsApiSetup::setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                                       const std::shared_ptr<LegacyUserDefaultsApi>& api,
                                       const std::string& messageChannelSuffix) {
  std::vector<host_api::Method> methods = {
      {"remove", host_api::synchronous([api](const ns::Value& message) {
         Arguments args(message, 1, "remove");
         api->remove(args.string(0));
         return ns::Value();
       })},
      {"setBool", host_api::synchronous([api](const ns::Value& message) {
         Arguments args(message, 2, "setBool");
         api->setBool(args.string(0), args.boolean(1));
         return ns::Value();
       })},
      {"setDouble", host_api::synchronous([api](const ns::Value& message) {
         Arguments args(message, 2, "setDouble");
         api->setDouble(args.string(0), args.number(1));
         return ns::Value();
       })},
      {"setValue", host_api::synchronous([api](const ns::Value& message) {
         Arguments args(message, 2, "setValue");
         api->setValue(args.string(0), args.value(1));
         return ns::Value();
       })},
      {"getAll", host_api::synchronous([api](const ns::Value& message) {
         Arguments args(message, 2, "getAll");
         return ns::Value(api->getAll(args.string(0), args.optionalStringList(1)));
       })},
      {"clear", host_api::synchronous([api](const ns::Value& message) {
         Arguments args(message, 2, "clear");
         // Unlike the other clear, this one sends the implementation's result back to the caller.
         return ns::Value(api->clear(args.string(0), args.optionalStringList(1)));
       })},
  };
  host_api::setUpMethods(binaryMessenger, MessagesPigeonCodec::shared(), kPackage, "LegacyUserDefaultsApi",
                         messageChannelSuffix, api != nullptr, methods);
}

}  // namespace shared_preferences_foundation
