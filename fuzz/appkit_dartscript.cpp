// Scripts of the scripted Dart side and the replies it prints: any text is
// parsed without a crash into entries whose messages and calls read back, or
// refused with a reason; any reply bytes are decoded and printed as JSON that
// reads back.
//
// The first byte chooses: even, the rest is a script; odd, the rest is a reply.
// Both are read as the Dart end reads: with the writer's cap, which is what
// a script's values are written with and what replies may nest to.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "appkit/DartScript.h"
#include "appkit/DartScriptValue.h"
#include "flutter/FlutterCodecs.h"
#include "foundation/JSON.h"
#include "foundation/Limits.h"

namespace {
constexpr int kDartReadsNesting = ns::limits::kDartReadDepth;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool reply = (data[0] & 1) != 0;
  ++data;
  --size;
  if (!reply) {
    std::string error;
    auto script = DartScript::parse(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!script) {
      if (error.empty()) std::abort();
      return 0;
    }
    // What each entry will send reads back on the Dart side's codecs.
    for (const auto& entry : script->entries) {
      if (entry.channel.empty()) std::abort();
      switch (entry.kind) {
        case DartScriptEntry::Kind::Message:
          if (!dartscript::messageCodec()->decode(entry.bytes, nullptr, kDartReadsNesting)) std::abort();
          break;
        case DartScriptEntry::Kind::Raw: break;
        default: {
          auto call = dartscript::methodCodec()->decodeMethodCall(entry.bytes, nullptr, kDartReadsNesting);
          if (!call || call->method != entry.method) std::abort();
        }
      }
    }
    return 0;
  }
  ns::Data bytes(data, data + size);
  auto value = dartscript::messageCodec()->decode(bytes, nullptr, kDartReadsNesting);
  if (!value) return 0;
  std::string json = dartscript::jsonFromValue(*value);
  ns::JSONReadingOptions options;
  options.fragmentsAllowed = true;
  options.maxDepth = ns::limits::kFuzzTaggedJSONDepth;
  auto back = ns::JSON::parse(json, nullptr, options);
  if (!back) std::abort();
  // What was printed reads back as the same value.
  std::string error;
  auto again = dartscript::valueFromJSON(*back, &error);
  if (!again) std::abort();
  if (dartscript::jsonFromValue(*again) != json) std::abort();
  return 0;
}
