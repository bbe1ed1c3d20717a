// The upload sends the fields of a stored bundle it never changes as they
// were stored, and decodes only the rest. Stored bytes may come from another
// writer, an older version or a damaged file. Any bytes, with any field held
// back from the kept ones: when they part, the rest decodes exactly when the
// whole does, and the kept fields merged with the rest's encoding are the
// bytes the whole message encodes to. A row the whole decode would refuse is
// never sent because of the parting, and a sent one carries the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "MeasurementFuzzSupport.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/NanoCodec.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // The first byte picks the tag the reader changes (0: keeps every tag).
  const std::uint32_t changed = data[0];
  const std::span<const std::uint8_t> whole(data + 1, size - 1);
  const auto parted = VUZPartKeptFields(whole, nano::kSchemaMeasurementBundle,
                                        [&](std::uint32_t tag) { return tag != changed; });
  if (!parted) return;
  const auto decodedWhole = ANMPBMeasurementBundle::initWithBuffer(whole);
  const auto decodedRest = ANMPBMeasurementBundle::initWithBuffer(parted->rest);
  check(static_cast<bool>(decodedWhole) == static_cast<bool>(decodedRest));
  if (!decodedWhole) return;
  const auto wholeBytes = decodedWhole->protoBuffer();
  const auto restBytes = decodedRest->protoBuffer();
  check(wholeBytes.has_value() == restBytes.has_value());
  if (!wholeBytes) return;
  const auto merged = VUZMergeEncodedFields(*restBytes, parted->fields);
  check(merged.has_value());
  check(*merged == *wholeBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("core_kept_fields");
  fuzzsupport::silenceCodecOutput();
  run(data, size);
  fuzzsupport::settleAtExit();
  return 0;
}
