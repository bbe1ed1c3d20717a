// Sends arbitrary bytes to the analytics plugin's twelve channels, as the
// Dart side would: the first byte picks the method, the rest is the message.
// Every message must get an answer that reads as a result or an error
// triple (also the replies that come from other threads), and never bring
// the host down; whatever the plugin's codec reads must write back to bytes
// that read the same. No Vivodivu app is configured, so analytics never
// starts and nothing leaves the process. Files land under a temporary home,
// removed at exit.
#include <cstdint>
#include <string>
#include <vector>

#include "ChannelFuzzSupport.h"
#include "flutter/FlutterEngine.h"
#include "vivodivu_analytics/VivodivuAnalyticsPlugin.h"
#include "vivodivu_analytics/messages.h"

namespace {

std::shared_ptr<FlutterEngine> makeEngine() {
  auto engine = channelfuzz::makeEngine("vivodivu_analytics_channels");
  VivodivuAnalyticsPlugin::registerWith(engine->registrarForPlugin("VivodivuAnalyticsPlugin"));
  return engine;
}

const std::vector<std::string>& channels() {
  static const std::vector<std::string> names = [] {
    const std::string prefix = "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.";
    std::vector<std::string> out;
    for (const char* method : {"logEvent", "setUserId", "setUserProperty", "setAnalyticsCollectionEnabled",
                               "resetAnalyticsData", "setSessionTimeoutDuration", "setConsent",
                               "setDefaultEventParameters", "getAppInstanceId", "getSessionId",
                               "initiateOnDeviceConversionMeasurement", "logTransaction"}) {
      out.push_back(prefix + method);
    }
    return out;
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto engine = makeEngine();
  if (size == 0) return 0;
  const ns::Data message(data + 1, data + size);
  const auto codec = vivodivu_analytics::VivodivuAnalyticsMessagesPigeonCodec::shared();
  channelfuzz::checkCodecRoundTrip(codec, message);

  const auto& channel = channels()[data[0] % channels().size()];
  channelfuzz::sendAndCheckAnswer(*engine, codec, channel, message);
  return 0;
}
