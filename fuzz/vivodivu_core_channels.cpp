// Sends arbitrary bytes to the Vivodivu core plugin's channels, as the Dart
// side would: the first byte picks one of the six methods, the rest is the
// message. Every message must get an answer that reads as a result or an
// error triple, and never bring the host down; whatever the module's codec
// reads must write back to bytes that read the same. Apps that get
// configured are deleted after each input, so inputs do not depend on each
// other. Files land under a temporary home, removed at exit.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "VivodivuCore/RIRApp.h"
#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterEngine.h"
#include "oslog/OSLog.h"
#include "vivodivu_core/FLTVivodivuCorePlugin.h"
#include "vivodivu_core/messages.h"

namespace {

std::string& home() {
  static std::string path;
  return path;
}

std::shared_ptr<FlutterEngine> makeEngine() {
  char dir[] = "/tmp/vivodivu_core_channels.XXXXXX";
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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vivodivu_core_channels: %s\n", what.c_str());
  std::abort();
}

void checkCodecRoundTrip(const ns::Data& message) {
  const auto codec = vivodivu_core::VivodivuCoreMessagesPigeonCodec::shared();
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
  const auto answer = vivodivu_core::VivodivuCoreMessagesPigeonCodec::shared()->decode(*reply);
  const ns::Array* list = answer ? answer->ifArray() : nullptr;
  const bool wellFormed =
      list && (list->size() == 1 || (list->size() == 3 && (*list)[0].isString() &&
                                     ((*list)[1].isNull() || (*list)[1].isString())));
  if (!wellFormed) die("malformed answer on " + channel);

  if (const auto apps = RIRApp::allApps()) {
    for (const auto& [name, app] : *apps) app->deleteApp(nullptr);
  }
  return 0;
}
