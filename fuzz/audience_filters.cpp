// Audience definitions come from the server inside the remote measurement
// configuration, and their results are read back from the database. Any
// bytes: decoded as an audience, validation answers and every filter of it
// is evaluated against an event and user property values of each kind
// (patterns ending within their limits); decoded as stored results, the
// word reader agrees with the message decoder wherever that one reads them.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "MeasurementFuzzSupport.h"
#include "measurement/consent/VUZAudience.h"
#include "measurement/consent/VUZAudienceConditions.h"
#include "measurement/consent/VUZAudienceFields.h"
#include "measurement/consent/VUZAudienceResultData.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZValue.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::shared_ptr<VUZValue>> sampleValues() {
  return {VUZValue::initWithString(ns::Value("12.5")), VUZValue::initWithString(ns::Value("aaaaaaaaaaaaaaaaaaaaaaaa!")),
          VUZValue::initWithInt64(7), VUZValue::initWithDouble(-2.5)};
}

void evaluateAudience(const std::shared_ptr<ANMPBAudience>& audience) {
  ns::Error error;
  VUZIsValidAudienceProto(audience, {}, &error);
  const auto values = sampleValues();
  for (const auto& filter : VUZMessagesOfField<ANMPBEventFilter>(audience, ANMPBAudienceField::event_filters)) {
    std::string name = NANOGetString(filter, ANMPBEventFilterField::event_name).value_or("");
    if (name.empty()) name = "purchase";
    const auto aggregates = VUZEventAggregates::initWithName(name, 3, 0, 2, 0);
    for (const auto& value : values) {
      ns::Dictionary parameters;
      for (const auto& condition : VUZMessagesOfField<ANMPBFilter>(filter, ANMPBEventFilterField::filters)) {
        if (auto parameter = NANOGetString(condition, ANMPBFilterField::param_name)) parameters[*parameter] = ns::Value(value);
      }
      VUZAudienceEvaluateEventFilter(filter, name, parameters, aggregates);
    }
  }
  for (const auto& filter : VUZMessagesOfField<ANMPBPropertyFilter>(audience, ANMPBAudienceField::property_filters)) {
    const auto condition = NANOGetMessage<ANMPBFilter>(filter, ANMPBPropertyFilterField::filter);
    for (const auto& value : values) VUZAudienceEvaluateFilterWithValue(condition, value);
  }
}

void run(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto audience = ANMPBAudience::initWithBuffer(bytes)) evaluateAudience(audience);

  std::vector<std::uint64_t> status, results;
  const bool read = VUZResultDataWordsFromBuffer(bytes, status, results);
  if (const auto decoded = ANMPBResultData::initWithBuffer(bytes)) {
    check(read);
    check(status == VUZResultDataWords(decoded, ANMPBResultDataField::status));
    check(results == VUZResultDataWords(decoded, ANMPBResultDataField::results));
  }
  if (!read) check(status.empty() && results.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::useTemporaryHome("audience_filters");
  run(data, size);
  fuzzsupport::settleAtExit();
  return 0;
}
