// Stored events are read back from bytes that another writer, an older
// version or a damaged file may have left. Any bytes: when they decode to an
// event, that event is one the SDK could have made (valid origin and name,
// every parameter a value, "_o" its origin, items one level deep), and its
// own encoding reads back as the same event and encodes to the same bytes
// (times beyond 2^53 ms, which seconds in a double cannot hold to the
// millisecond, may move by a unit in the last place).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "MeasurementFuzzSupport.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/core/VUZValue.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NANOAccessors.h"
#include "measurement/proto/NanoCodec.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkParameters(const ns::Dictionary& parameters, bool nested) {
  for (const auto& [key, value] : parameters) {
    const auto held = value.ifObject<VUZValue>();
    check(held != nullptr);
    if (!held->isArray()) continue;
    check(!nested);
    for (const auto& item : held->value().asArray()) {
      check(item.isDictionary());
      checkParameters(item.asDictionary(), true);
    }
  }
}

// The parameters as bytes: a NaN value equals itself there.
std::optional<ns::Data> parameterBytes(const VUZEvent& event) {
  auto message = ANMPBEvent::initWithMessageInfo();
  NANOSetArray(message, ANMPBEventField::params,
               ns::Value(VUZEventParamProtoFromDictionary(event.parameters(), event.name(), false)));
  return message->protoBuffer();
}

void run(const std::uint8_t* data, std::size_t size) {
  auto proto = ANMPBEvent::initWithBuffer(std::span<const std::uint8_t>(data, size));
  if (!proto) return;
  auto event = VUZEvent::initWithEventProto(proto);
  if (!event) return;

  check(VUZDataTypeValidator::isValidInternalEventName(event->name()));
  const auto origin = event->parameters().find("_o");
  check(origin != event->parameters().end());
  check(origin->second == ns::Value(VUZValue::initWithString(event->origin())));
  checkParameters(event->parameters(), false);

  const auto bytes = event->protoEvent()->protoBuffer();
  check(bytes.has_value());
  auto again = VUZEvent::initWithEventProto(ANMPBEvent::initWithBuffer(*bytes));
  check(again != nullptr);
  check(again->name() == event->name() && again->origin() == event->origin());
  check(parameterBytes(*again) == parameterBytes(*event));
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  auto exact = [&](std::int32_t field) {
    const std::int64_t ms = NANOGetInt64(proto, field);
    return ms >= -kExact && ms <= kExact;
  };
  if (exact(ANMPBEventField::timestamp_millis) && exact(ANMPBEventField::previous_timestamp_millis)) {
    check(again->protoEvent()->protoBuffer() == bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("core_event_wire");
  fuzzsupport::silenceCodecOutput();
  run(data, size);
  fuzzsupport::settleAtExit();
  return 0;
}
