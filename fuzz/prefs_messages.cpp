// Sends arbitrary bytes to the preferences plugin's channels, as the Dart side
// would: the first byte picks one of the eleven methods, the rest is the
// message. Every message must get an answer that reads as a result or an
// error triple, and never bring the host down. The values land in user
// defaults under a temporary home, removed at exit.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterEngine.h"
#include "shared_preferences_foundation/SharedPreferencesPlugin.h"
#include "shared_preferences_foundation/messages.h"

namespace {

std::string& home() {
  static std::string path;
  return path;
}

std::shared_ptr<FlutterEngine> makeEngine() {
  char dir[] = "/tmp/prefs_messages.XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  home() = dir;
  setenv("TARVOLEN_HOME", dir, 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home(), ec);
  });
  auto engine = FlutterEngine::create();
  SharedPreferencesPlugin::registerWith(engine->registrarForPlugin("SharedPreferencesPlugin"));
  return engine;
}

const std::vector<std::string>& channels() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    const std::string suite = "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.";
    const std::string legacy = "dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi.";
    for (auto m : {"set", "clear", "getAll", "getValue", "getKeys"}) out.push_back(suite + m);
    for (auto m : {"remove", "setBool", "setDouble", "setValue", "getAll", "clear"}) out.push_back(legacy + m);
    return out;
  }();
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto engine = makeEngine();
  if (size == 0) return 0;
  const auto& channel = channels()[data[0] % channels().size()];
  auto reply = engine->dartSide().sendAndWait(channel, ns::Data(data + 1, data + size));
  if (!reply) {
    std::fprintf(stderr, "no answer on %s\n", channel.c_str());
    std::abort();
  }
  // The answer reads as [result] or as [code, message, details].
  const auto answer = shared_preferences_foundation::MessagesPigeonCodec::shared()->decode(*reply);
  const ns::Array* list = answer ? answer->ifArray() : nullptr;
  const bool wellFormed =
      list && (list->size() == 1 || (list->size() == 3 && (*list)[0].isString() &&
                                     ((*list)[1].isNull() || (*list)[1].isString())));
  if (!wellFormed) {
    std::fprintf(stderr, "malformed answer on %s\n", channel.c_str());
    std::abort();
  }
  return 0;
}
