/*
 * Carries URL launcher calls between channel messages and the typed C++ API. Each handler that
 * setUp makes checks for one string argument, calls the API and wraps the returned record, which
 * the shared codec writes as type 130 with its error as type 129. toList and fromList have to
 * agree on the field order, value first and error second.
 */
#include "url_launcher_macos/messages.h"

#include "foundation/NoDestroy.h"

namespace url_launcher_macos {

namespace {
// The error's case names, in the order of its values; read until the end.
const std::vector<std::string>& errorCases() {
  static const auto& cases = ns::neverDestroyed<std::vector<std::string>>({"invalidUrl"});
  return cases;
}
}

std::shared_ptr<host_api::PigeonEnumValue> toWire(UrlLauncherError error) {
  return host_api::enumValue("UrlLauncherError", errorCases(), static_cast<std::int64_t>(error));
}

std::shared_ptr<UrlLauncherBoolResult> UrlLauncherBoolResult::fromList(const ns::Array& list) {
  host_api::RecordFields fields(list, 2, "UrlLauncherBoolResult");
  std::optional<UrlLauncherError> error;
  // A null error leaves the optional empty, and so does a number such as 7 that names no case.
  if (auto e = fields.optionalObject<host_api::PigeonEnumValue>(1)) {
    // PigeonEnumValue does not tell one enum from another by its C++ type, so the name is compared
    // before the number is cast.
    if (e->typeName() != "UrlLauncherError") fields.mismatch(1, "a UrlLauncherError");
    error = static_cast<UrlLauncherError>(e->number());
  }
  return std::make_shared<UrlLauncherBoolResult>(fields.boolean(0), error);
}

ns::Array UrlLauncherBoolResult::toList() const {
  // A missing error is written as null instead of being left out, which keeps the list at the two
  // fields fromList asks for.
  return ns::Array{value, error ? ns::Value(toWire(*error)) : ns::Value()};
}

MessagesPigeonCodecReaderWriter::MessagesPigeonCodecReaderWriter()
    : host_api::CodecReaderWriter({
          host_api::enumType(129, "UrlLauncherError", errorCases()),
          host_api::recordType<UrlLauncherBoolResult>(130, "UrlLauncherBoolResult"),
      }) {}

std::shared_ptr<FlutterStandardMessageCodec> MessagesPigeonCodec::shared() {
  // Never destroyed: channels still answer while the process exits.
  static const ns::NoDestroy<std::shared_ptr<FlutterStandardMessageCodec>> codec(
      FlutterStandardMessageCodec::codecWithReaderWriter(std::make_shared<MessagesPigeonCodecReaderWriter>()));
  return *codec;
}

void UrlLauncherApiSetup::setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                                const std::shared_ptr<UrlLauncherApi>& api, const std::string& messageChannelSuffix) {
  // Each handler holds its own reference to the API. The list is built for a null API too, but the
  // api != nullptr flag below then has the handlers removed, so none of them gets to use the null
  // pointer.
  std::vector<host_api::Method> methods = {
      {"canLaunchUrl", host_api::synchronous([api](const ns::Value& message) {
         host_api::Arguments args(message, 1, "canLaunchUrl");
         return ns::Value(std::make_shared<UrlLauncherBoolResult>(api->canLaunch(args.string(0))));
       })},
      {"launchUrl", host_api::synchronous([api](const ns::Value& message) {
         host_api::Arguments args(message, 1, "launchUrl");
         return ns::Value(std::make_shared<UrlLauncherBoolResult>(api->launch(args.string(0))));
       })},
  };
  host_api::setUpMethods(binaryMessenger, MessagesPigeonCodec::shared(), "url_launcher_macos", "UrlLauncherApi",
                         messageChannelSuffix, api != nullptr, methods);
}

}  // namespace url_launcher_macos
