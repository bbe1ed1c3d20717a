// Sends arbitrary bytes to the Vivodivu core plugin's channels, as the Dart
// side would: the first byte picks one of the six methods, the rest is the
// message. Every message must get an answer that reads as a result or an
// error triple, and never bring the host down; whatever the module's codec
// reads must write back to bytes that read the same. Apps that get
// configured are deleted after each input, so inputs do not depend on each
// other. Files land under a temporary home, removed at exit.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ChannelFuzzSupport.h"
#include "VivodivuCore/RIRApp.h"
#include "flutter/FlutterEngine.h"
#include "vivodivu_core/FLTVivodivuCorePlugin.h"
#include "vivodivu_core/messages.h"

namespace {

std::shared_ptr<FlutterEngine> makeEngine() {
  auto engine = channelfuzz::makeEngine("vivodivu_core_channels");
  FLTVivodivuCorePlugin::registerWith(engine->registrarForPlugin("FLTVivodivuCorePlugin"));
  return engine;
}

const std::vector<std::string>& channels() {
  static const std::vector<std::string> names = [] {
    const std::string core = "dev.flutter.pigeon.vivodivu_core_platform_interface.VivodivuCoreHostApi.";
    const std::string app = "dev.flutter.pigeon.vivodivu_core_platform_interface.VivodivuAppHostApi.";
    return std::vector<std::string>{core + "initializeApp",
                                    core + "initializeCore",
                                    core + "optionsFromResource",
                                    app + "setAutomaticDataCollectionEnabled",
                                    app + "setAutomaticResourceManagementEnabled",
                                    app + "delete"};
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto engine = makeEngine();
  if (size == 0) return 0;
  const ns::Data message(data + 1, data + size);
  const auto codec = vivodivu_core::VivodivuCoreMessagesPigeonCodec::shared();
  channelfuzz::checkCodecRoundTrip(codec, message);

  const auto& channel = channels()[data[0] % channels().size()];
  channelfuzz::sendAndCheckAnswer(*engine, codec, channel, message);

  if (const auto apps = RIRApp::allApps()) {
    for (const auto& [name, app] : *apps) app->deleteApp(nullptr);
  }
  return 0;
}
