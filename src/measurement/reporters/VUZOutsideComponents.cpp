/*
 * Registers the protocols of the optional components, looks their classes up by name and makes
 * instances by sending messages. A caller gets a class from VUZOutsideClass, probes it, passes it
 * to VUZAllocInit and gives later answers to the VUZ...Answer readers. A null class runs through
 * as false or null, and an answer of the wrong type becomes none, zero or empty data, so an absent
 * component needs no path of its own here.
 */
#include "measurement/reporters/VUZOutsideComponents.h"

#include <initializer_list>
#include <mutex>

#include "foundation/NoDestroy.h"
#include "foundation/Unicode.h"
#include "measurement/storage/VUZPersistentDictionary.h"

namespace {

void registerProtocol(const std::string& name, std::initializer_list<const char*> required,
                      std::initializer_list<const char*> optional = {}) {
  objc::Protocol* protocol = objc::objc_allocateProtocol(name);
  if (!protocol) return;  // known already
  // The first flag tells required from optional, the second marks an instance method. Both lists
  // go in before registration, because a registered protocol takes no more methods.
  for (const char* selector : required) objc::protocol_addMethodDescription(protocol, selector, "", true, true);
  for (const char* selector : optional) objc::protocol_addMethodDescription(protocol, selector, "", false, true);
  objc::objc_registerProtocol(protocol);
}

}  // namespace

void VUZRegisterOnDeviceConversionProtocols() {
  static std::once_flag once;
  // A thread that arrives while another is registering waits here until all three protocols have
  // been dealt with.
  std::call_once(once, [] {
    registerProtocol(std::string(VUZPrivateSetMembershipClientProtocolName),
                     {"hashedInput", "inputType", "payloadWithPSMRequest", "PSMRequestURLWithRetryCount:",
                      "parsedPSMValueFromResponse:"},
                     {"debugKey"});
    registerProtocol(std::string(ODCPrivateSetMembershipGroupClientProtocolName),
                     {"initWithHashedInput:inputType:appID:prefixBitLength:", "fetchGroupIDWithNetwork:completion:"});
    registerProtocol(std::string(ODCConversionServiceProtocolName),
                     {"resetAndWipeData", "setFirstLaunchTime:", "fetchAggregateConversionInfoForInteraction:completion:",
                      "fetchMeasurementInfoForInteraction:completion:", "fetchODFAppInstallationIDWithCompletion:",
                      "fetchODFMatchingIDWithCompletion:", "fetchGroupInfoWithCompletion:", "fetchSBTWithCompletion:",
                      "versionString", "versionNumber"});
  });
}

objc::Class* VUZOutsideClass(std::string_view name) { return objc::objc_getClass(name); }

bool VUZInstancesRespondToSelector(objc::Class* cls, std::string_view selector) {
  return cls && objc::class_respondsToSelector(cls, selector);
}

objc::Id VUZAllocInit(objc::Class* cls, std::string_view initialiser, const objc::Args& args) {
  if (!cls) return nullptr;
  const objc::Id classObject = objc::classObject(cls);
  // "alloc" is a class method, so the probe and the message both go to the class object.
  objc::Id allocated = objc::respondsToSelector(classObject, "alloc")
                           ? objc::idValue(objc::objc_msgSend(classObject, "alloc"))
                           : objc::class_createInstance(cls);
  // The initialiser is looked for on the object that came back, and its own answer is returned
  // rather than `allocated`, since an initialiser may answer null or another object.
  if (!allocated || !objc::respondsToSelector(allocated, initialiser)) return nullptr;
  return objc::idValue(objc::objc_msgSend(allocated, initialiser, args));
}

std::optional<std::string> VUZStringAnswer(const ns::Value& value) {
  // Bytes that are no UTF-8 are no text: stored, they would read back as
  // nothing (a match row without its value, for one).
  if (const std::string* text = value.ifString(); text && ns::isValidUTF8(*text)) return *text;
  return std::nullopt;
}

std::int64_t VUZInt64Answer(const ns::Value& value) { return VUZInt64FromNumber(value); }

// A caller cannot tell empty data from a value that is no data.
ns::Data VUZDataAnswer(const ns::Value& value) {
  if (const ns::Data* data = value.ifData()) return *data;
  return {};
}

std::optional<ns::Error> VUZErrorAnswer(const ns::Value& value) {
  if (const auto error = value.ifObject<ns::ErrorObject>()) return error->error;
  return std::nullopt;
}

// With one argument passed, index 0 gives a reference into args, good only while args lives, and
// index 1 gives the shared null, which is never destroyed.
const ns::Value& VUZArgument(const objc::Args& args, std::size_t index) {
  static const ns::Value& none = ns::neverDestroyed<ns::Value>(ns::Value{});
  return index < args.size() ? args[index] : none;
}
