#pragma once
// What the fuzz targets of a plugin's channels share: an engine over a
// temporary home removed at exit, the round trip through the plugin's codec
// that every message must survive, and the shape every answer must have (a
// one-entry result or an error triple).
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterEngine.h"
#include "foundation/Limits.h"
#include "oslog/OSLog.h"

namespace channelfuzz {

inline std::string& targetName() {
  static std::string name;
  return name;
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", targetName().c_str(), what.c_str());
  std::abort();
}

// Call once, before the plugin registers with the engine it returns.
inline std::shared_ptr<FlutterEngine> makeEngine(const std::string& target) {
  targetName() = target;
  static std::string home;
  std::string pattern = "/tmp/" + target + ".XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  home = pattern;
  setenv("TARVOLEN_HOME", home.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  });
  // Refusals log at error level; the fuzzer's own output stays readable.
  oslog::setWritesToStandardError(false);
  return FlutterEngine::create();
}

// Whatever the codec reads must write back to bytes that read the same.
template <class Codec>
void checkCodecRoundTrip(const Codec& codec, const ns::Data& message) {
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

// Sends the message and checks that the answer reads, as the Dart end reads
// it, as a result or an error triple; answers it.
template <class Codec>
ns::Value sendAndCheckAnswer(FlutterEngine& engine, const Codec& codec, const std::string& channel,
                             const ns::Data& message) {
  const auto reply = engine.dartSide().sendAndWait(channel, message);
  if (!reply) die("no answer on " + channel);
  const auto answer = codec->decode(*reply, nullptr, ns::limits::kDartReadDepth);
  const ns::Array* list = answer ? answer->ifArray() : nullptr;
  const bool wellFormed =
      list && (list->size() == 1 || (list->size() == 3 && (*list)[0].isString() &&
                                     ((*list)[1].isNull() || (*list)[1].isString())));
  if (!wellFormed) die("malformed answer on " + channel);
  return *answer;
}

}  // namespace channelfuzz
