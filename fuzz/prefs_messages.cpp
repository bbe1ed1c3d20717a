// Sends arbitrary bytes to the preferences plugin's channels, as the Dart side
// would: the first byte picks one of the eleven methods, the rest is the
// message. Every message must get an answer that reads as a result or an
// error triple, and never bring the host down. A value that `set` or
// `setValue` answered as stored must come back from getAll, so the main
// bundle has an identifier (without one getAll answers {} whatever was
// stored). The values land in user defaults under a temporary home, removed
// at exit; what one input stored goes before the next (its files and the
// domains in memory), so that every input starts alike and the leak scan
// after each walks a heap of the same size.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ChannelFuzzSupport.h"
#include "flutter/FlutterEngine.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"
#include "host_api/HostApi.h"
#include "shared_preferences_foundation/SharedPreferencesPlugin.h"
#include "shared_preferences_foundation/messages.h"

namespace {

const std::string kSuite = "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.";
const std::string kLegacy = "dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi.";

std::shared_ptr<FlutterEngine> makeEngine() {
  auto engine = channelfuzz::makeEngine("prefs_messages");
  const std::string bundle = ns::homeRoot() + "/Bundle";
  const auto info = ns::PropertyList::write(ns::Value(ns::Dictionary{{"CFBundleIdentifier", "net.tarvolen.fuzz"}}),
                                            ns::PropertyList::Format::XML, nullptr);
  if (!info || !ns::FileManager::createDirectoryAtPath(bundle, true, nullptr) ||
      !ns::FileManager::writeAtomically(bundle + "/Info.plist", *info, nullptr)) {
    channelfuzz::die("cannot make the bundle");
  }
  setenv("TARVOLEN_BUNDLE", bundle.c_str(), 1);
  SharedPreferencesPlugin::registerWith(engine->registrarForPlugin("SharedPreferencesPlugin"));
  return engine;
}

const std::vector<std::string>& channels() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (auto m : {"set", "clear", "getAll", "getValue", "getKeys"}) out.push_back(kSuite + m);
    for (auto m : {"remove", "setBool", "setDouble", "setValue", "getAll", "clear"}) out.push_back(kLegacy + m);
    return out;
  }();
  return names;
}

// The one result of a call that must succeed.
ns::Value resultOf(FlutterEngine& engine, const std::string& channel, const ns::Array& arguments) {
  const auto codec = shared_preferences_foundation::MessagesPigeonCodec::shared();
  const auto answer = engine.dartSide().sendMessage(channel, ns::Value(arguments), *codec);
  const ns::Array* list = answer ? answer->ifArray() : nullptr;
  if (!list || list->size() != 1) channelfuzz::die("no result from " + channel + " for a stored value");
  return (*list)[0];
}

// A value the message stored (its answer was [null]) reads back, through
// the API that stored it, narrowed to its key.
void checkStored(FlutterEngine& engine, const std::string& channel, const ns::Data& message) {
  const auto decoded = shared_preferences_foundation::MessagesPigeonCodec::shared()->decode(message);
  const ns::Array* arguments = decoded ? decoded->ifArray() : nullptr;
  if (!arguments || arguments->size() < 2 || !(*arguments)[0].isString()) channelfuzz::die("stored from a malformed message");
  const std::string& key = (*arguments)[0].asString();
  const ns::Value& value = (*arguments)[1];
  const ns::Value allowList(ns::Array{key});
  ns::Value all;
  if (channel == kSuite + "set") {
    const ns::Value& options = (*arguments)[2];
    resultOf(engine, kSuite + "getValue", {key, options});
    all = resultOf(engine, kSuite + "getAll", {allowList, options});
  } else {
    all = resultOf(engine, kLegacy + "getAll", {key, allowList});
  }
  const ns::Value* back = all.find(key);
  if (!back || !host_api::deepEquals(*back, value)) channelfuzz::die("a stored value did not come back from getAll");
}

// Removes every preferences file and forgets every domain, as a first start
// would find them.
void forgetStored() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(ns::preferencesDirectory(), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
  ns::UserDefaults::resetForTest();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto engine = makeEngine();
  if (size == 0) return 0;
  const auto& channel = channels()[data[0] % channels().size()];
  const ns::Data message(data + 1, data + size);
  const auto codec = shared_preferences_foundation::MessagesPigeonCodec::shared();
  channelfuzz::checkCodecRoundTrip(codec, message);
  const ns::Value answer = channelfuzz::sendAndCheckAnswer(*engine, codec, channel, message);
  if ((channel == kSuite + "set" || channel == kLegacy + "setValue") && answer == ns::Value(ns::Array{ns::Value()})) {
    checkStored(*engine, channel, message);
  }
  forgetStored();
  return 0;
}
