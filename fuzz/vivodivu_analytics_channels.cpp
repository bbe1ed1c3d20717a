// Sends arbitrary bytes to the analytics plugin's twelve channels, as the
// Dart side would: the first byte picks the method, the rest is the message.
// Every message must get an answer that reads as a result or an error
// triple (also the replies that come from other threads), and never bring
// the host down; whatever the plugin's codec reads must write back to bytes
// that read the same. No Vivodivu app is configured, so analytics never
// starts and nothing leaves the process. Files land under a temporary home,
// removed at exit.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterEngine.h"
#include "oslog/OSLog.h"
#include "vivodivu_analytics/VivodivuAnalyticsPlugin.h"
#include "vivodivu_analytics/messages.h"

namespace {

std::string& home() {
  static std::string path;
  return path;
}

std::shared_ptr<FlutterEngine> makeEngine() {
  char dir[] = "/tmp/vivodivu_analytics_channels.XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  home() = dir;
  setenv("TARVOLEN_HOME", dir, 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home(), ec);
  });
  // Refusals log at error level; the fuzzer's own output stays readable.
  oslog::setWritesToStandardError(false);
  auto engine = FlutterEngine::create();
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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vivodivu_analytics_channels: %s\n", what.c_str());
  std::abort();
}

void checkCodecRoundTrip(const ns::Data& message) {
  const auto codec = vivodivu_analytics::VivodivuAnalyticsMessagesPigeonCodec::shared();
  ns::Error error;
  const auto first = codec->decode(message, &error);
  if (!first) {
    if (error.domain != FlutterCodecErrorDomain) die("refused without a codec error");
    return;
  }
  const ns::Data once = codec->encode(*first);
  const auto second = codec->decode(once, &error);
  if (!second) die("a value that was read could not be read back after writing");
  if (codec->encode(*second) != once) die("writing the value read back gave other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto engine = makeEngine();
  if (size == 0) return 0;
  const ns::Data message(data + 1, data + size);
  checkCodecRoundTrip(message);

  const auto& channel = channels()[data[0] % channels().size()];
  const auto reply = engine->dartSide().sendAndWait(channel, message);
  if (!reply) die("no answer on " + channel);
  const auto answer = vivodivu_analytics::VivodivuAnalyticsMessagesPigeonCodec::shared()->decode(*reply);
  const ns::Array* list = answer ? answer->ifArray() : nullptr;
  const bool wellFormed =
      list && (list->size() == 1 || (list->size() == 3 && (*list)[0].isString() &&
                                     ((*list)[1].isNull() || (*list)[1].isString())));
  if (!wellFormed) die("malformed answer on " + channel);
  return 0;
}
