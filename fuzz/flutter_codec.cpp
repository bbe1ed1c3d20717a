// Feeds arbitrary bytes to the standard codec's reader. Whatever it accepts
// must write back and read again to the same value; whatever it refuses must
// be refused with an error, never a crash. The method codec's call and
// envelope readers get the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "flutter/FlutterCodecs.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "flutter_codec: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const ns::Data input(bytes, bytes + size);
  auto codec = FlutterStandardMessageCodec::sharedInstance();

  ns::Error error;
  auto first = codec->decode(input, &error);
  if (!first) {
    if (error.domain != FlutterCodecErrorDomain) die("refused without a codec error");
  } else {
    ns::Data once = codec->encode(*first);
    auto second = codec->decode(once, &error);
    if (!second) die("a value that was read could not be read back after writing");
    if (codec->encode(*second) != once) die("writing the value read back gave other bytes");
    // A NaN keeps its bits, and equals a NaN of the same bits: a value with
    // NaN inside compares like any other.
    if (!(*first == *second)) die("the value read back differs");
  }

  auto methodCodec = FlutterStandardMethodCodec::sharedInstance();
  if (auto call = methodCodec->decodeMethodCall(input)) {
    auto again = methodCodec->decodeMethodCall(methodCodec->encodeMethodCall(*call));
    if (!again || again->method != call->method) die("a method call did not survive writing");
    if (!(again->arguments == call->arguments))
      die("a method call's arguments did not survive writing");
  }
  if (auto envelope = methodCodec->decodeEnvelope(input)) {
    ns::Data written;
    const auto e = envelope->ifObject<FlutterError>();
    if (e) written = methodCodec->encodeErrorEnvelope(*e);
    else if (!isFlutterMethodNotImplemented(*envelope)) written = methodCodec->encodeSuccessEnvelope(*envelope);
    auto again = methodCodec->decodeEnvelope(written);
    if (!again) die("an envelope did not survive writing");
    if (!(*again == *envelope)) die("an envelope read back differs");
  }
  return 0;
}
