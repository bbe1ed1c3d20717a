#include "measurement/core/VUZRecordWire.h"

#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include "foundation/Unicode.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZValue.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/MessageSchema.h"
#include "measurement/proto/NANOAccessors.h"

namespace {

// The string, int64 or double value of a parameter, the first one present;
// `unreadable` tells a string field that is there but not valid UTF-8.
std::shared_ptr<VUZValue> scalarValue(NANOMessageRef param, bool* unreadable = nullptr) {
  if (NANOHasField(param, ANMPBEventParamField::string_value)) {
    if (auto text = NANOGetString(param, ANMPBEventParamField::string_value)) return VUZValue::initWithString(*text);
    if (unreadable) *unreadable = true;
    return nullptr;
  }
  if (NANOHasField(param, ANMPBEventParamField::int_value)) {
    return VUZValue::initWithInt64(NANOGetInt64(param, ANMPBEventParamField::int_value));
  }
  if (NANOHasField(param, ANMPBEventParamField::double_value)) {
    return VUZValue::initWithDouble(NANOGetDouble(param, ANMPBEventParamField::double_value));
  }
  return nullptr;
}

const ns::Array& elementsOf(const ns::Value& list) {
  static const ns::Array& none = *new ns::Array();  // never destroyed: read during exit too
  const ns::Array* array = list.ifArray();
  return array ? *array : none;
}

}  // namespace

ns::Value VUZWireString(const std::string& text) {
  return ns::isValidUTF8(text) ? ns::Value(text) : ns::Value(ns::sanitizeUTF8(text));
}

std::int64_t VUZMillisecondsFromSeconds(double seconds) {
  const double scaled = seconds * 1000.0;
  if (std::isnan(scaled)) return 0;
  // Truncation toward zero, except that a product a few units in the last
  // place short of a whole number is that number: 1.001 s is 1000.9999999999999
  // ms as a double, and a stored 1001 ms must not come back as 1000.
  const double nearest = std::round(scaled);
  const double tolerance = 4 * (std::nextafter(std::fabs(scaled), INFINITY) - std::fabs(scaled));
  const double milliseconds = std::fabs(scaled - nearest) <= tolerance ? nearest : std::trunc(scaled);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (milliseconds >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (milliseconds < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(milliseconds);
}

void VUZSetValueFields(NANOMessageRef message, const VUZValue& value, std::int32_t stringField,
                       std::int32_t intField, std::int32_t doubleField) {
  switch (value.valueType()) {
    case VUZValueType::Double: NANOSetDouble(message, doubleField, value.doubleValue()); break;
    case VUZValueType::Int64: NANOSetInt64(message, intField, value.int64Value()); break;
    case VUZValueType::String: NANOSetString(message, stringField, VUZWireString(value.value().asString())); break;
    case VUZValueType::Array: break;
  }
}

namespace {

// Calls visit(name, value) for each parameter that goes on the wire, in
// dictionary order, reporting each one that does not.
template <class Visit>
void forEachWireParameter(const ns::Dictionary& parameters, const std::string& eventName, bool nested,
                          Visit&& visit) {
  for (const auto& [key, object] : parameters) {
    const auto value = object.ifObject<VUZValue>();
    if (!value) {
      VUZMeasurementMonitor().logWithLevel(2, 16005, "Invalid event param value. Event name, param name",
                                           VUZFormattedEventName(eventName), VUZFormattedParameterName(key));
      continue;
    }
    if (value->isArray() && nested) {
      VUZMeasurementMonitor().logWithLevel(2, 16007,
                                           "Nested params cannot have more than 1 level. Event name, param name",
                                           VUZFormattedEventName(eventName), VUZFormattedParameterName(key));
      continue;
    }
    visit(key, *value);
  }
}

// The item dictionaries of an array value; other elements are left out.
template <class Visit>
void forEachItem(const VUZValue& array, Visit&& visit) {
  for (const ns::Value& element : array.value().asArray()) {
    if (const ns::Dictionary* item = element.ifDictionary()) visit(*item);
  }
}

}  // namespace

ns::Array VUZEventParamProtoFromDictionary(const ns::Dictionary& parameters, const std::string& eventName,
                                           bool nested) {
  ns::Array params;
  params.reserve(parameters.size());
  forEachWireParameter(parameters, eventName, nested, [&](const std::string& key, const VUZValue& value) {
    auto param = ANMPBEventParam::initWithMessageInfo();
    NANOSetString(param, ANMPBEventParamField::name, VUZWireString(key));
    if (!value.isArray()) {
      VUZSetValueFields(param, value, ANMPBEventParamField::string_value, ANMPBEventParamField::int_value,
                        ANMPBEventParamField::double_value);
    } else {
      ns::Array items;
      forEachItem(value, [&](const ns::Dictionary& item) {
        auto itemParam = ANMPBEventParam::initWithMessageInfo();
        NANOSetArrayMovingElements(itemParam, ANMPBEventParamField::param_value,
                                   VUZEventParamProtoFromDictionary(item, eventName, true));
        items.emplace_back(std::move(itemParam));
      });
      NANOSetArrayMovingElements(param, ANMPBEventParamField::param_value, items);
    }
    params.emplace_back(std::move(param));
  });
  return params;
}

namespace {

// Appends the protocol-buffer wire form, as the message encoder writes it:
// fields in tag order, varints, little-endian fixed64, and length-delimited
// strings and messages.
class WireWriter {
 public:
  explicit WireWriter(ns::Data& out) : out_(out) {}

  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
  }
  void key(std::uint32_t tag, std::uint32_t wireType) { varint((std::uint64_t{tag} << 3) | wireType); }
  void int64Field(std::uint32_t tag, std::int64_t value) {
    key(tag, kVarint);
    varint(static_cast<std::uint64_t>(value));
  }
  void doubleField(std::uint32_t tag, double value) {
    key(tag, kFixed64);
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  // Text as VUZWireString makes it.
  void stringField(std::uint32_t tag, const std::string& text) {
    if (ns::isValidUTF8(text)) {
      bytesField(tag, text);
    } else {
      bytesField(tag, ns::sanitizeUTF8(text));
    }
  }
  // A message field: the body is written after a one-byte length, which
  // end() widens when the body came out longer.
  std::size_t begin(std::uint32_t tag) {
    key(tag, kDelimited);
    out_.push_back(0);
    return out_.size();
  }
  void end(std::size_t bodyStart) {
    const std::size_t length = out_.size() - bodyStart;
    std::size_t width = 1;
    for (std::size_t rest = length >> 7; rest != 0; rest >>= 7) ++width;
    if (width > 1) out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(bodyStart), width - 1, 0);
    std::size_t at = bodyStart - 1;
    std::uint64_t value = length;
    while (value >= 0x80) {
      out_[at++] = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    out_[at] = static_cast<std::uint8_t>(value);
  }

 private:
  static constexpr std::uint32_t kVarint = 0, kFixed64 = 1, kDelimited = 2;

  void bytesField(std::uint32_t tag, std::string_view bytes) {
    key(tag, kDelimited);
    varint(bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

  ns::Data& out_;
};

std::uint32_t eventParamTag(std::int32_t index) { return nano::kSchemaEventParam.fields[index].tag; }

// The parameters as EventParam messages in field `tag` of the message being written.
void writeParams(WireWriter& out, std::uint32_t tag, const ns::Dictionary& parameters, const std::string& eventName,
                 bool nested) {
  forEachWireParameter(parameters, eventName, nested, [&](const std::string& key, const VUZValue& value) {
    const std::size_t param = out.begin(tag);
    out.stringField(eventParamTag(ANMPBEventParamField::name), key);
    switch (value.valueType()) {
      case VUZValueType::String:
        out.stringField(eventParamTag(ANMPBEventParamField::string_value), value.value().asString());
        break;
      case VUZValueType::Int64: out.int64Field(eventParamTag(ANMPBEventParamField::int_value), value.int64Value()); break;
      case VUZValueType::Double:
        out.doubleField(eventParamTag(ANMPBEventParamField::double_value), value.doubleValue());
        break;
      case VUZValueType::Array:
        forEachItem(value, [&](const ns::Dictionary& item) {
          const std::size_t itemParam = out.begin(eventParamTag(ANMPBEventParamField::param_value));
          writeParams(out, eventParamTag(ANMPBEventParamField::param_value), item, eventName, true);
          out.end(itemParam);
        });
        break;
    }
    out.end(param);
  });
}

}  // namespace

std::optional<ns::Data> VUZEventWireData(const ns::Dictionary& parameters, const std::string& eventName,
                                         std::int64_t timestampMillis, std::optional<std::int64_t> previousMillis,
                                         const std::string* name) {
  const auto tag = [](std::int32_t index) { return nano::kSchemaEvent.fields[index].tag; };
  ns::Data data;
  data.reserve(32 + 48 * parameters.size());
  WireWriter out(data);
  writeParams(out, tag(ANMPBEventField::params), parameters, eventName, false);
  if (name) out.stringField(tag(ANMPBEventField::name), *name);
  out.int64Field(tag(ANMPBEventField::timestamp_millis), timestampMillis);
  if (previousMillis) out.int64Field(tag(ANMPBEventField::previous_timestamp_millis), *previousMillis);
  // The message encoder's limit.
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  return data;
}

namespace {

// Reads the protocol-buffer wire form; every read fails past the end.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool done() const { return at_ == end_; }
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && at_ != end_; shift += 7) {
      const std::uint8_t byte = *at_++;
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return shift < 63 || byte <= 1;
    }
    return false;
  }
  bool key(std::uint32_t& tag, std::uint32_t& wireType) {
    std::uint64_t word = 0;
    if (!varint(word) || (word >> 3) == 0 || (word >> 3) > 0x1fffffff) return false;
    tag = static_cast<std::uint32_t>(word >> 3);
    wireType = static_cast<std::uint32_t>(word & 7);
    return true;
  }
  bool fixed64(std::uint64_t& value) {
    if (end_ - at_ < 8) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{at_[i]} << (8 * i);
    at_ += 8;
    return true;
  }
  bool fixed32() {
    if (end_ - at_ < 4) return false;
    at_ += 4;
    return true;
  }
  std::size_t offset(std::span<const std::uint8_t> whole) const { return static_cast<std::size_t>(at_ - whole.data()); }
  bool delimited(std::span<const std::uint8_t>& bytes) {
    std::uint64_t length = 0;
    if (!varint(length) || length > static_cast<std::uint64_t>(end_ - at_)) return false;
    bytes = {at_, static_cast<std::size_t>(length)};
    at_ += length;
    return true;
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

constexpr std::uint32_t kVarintType = 0, kFixed64Type = 1, kDelimitedType = 2, kFixed32Type = 5;

std::optional<std::string> plainText(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > nano::kMaxStringLength) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!ns::isValidUTF8(text)) return std::nullopt;
  return text;
}

// One plain EventParam: its name and its one scalar value.
bool readPlainParam(std::span<const std::uint8_t> bytes, std::string& name, std::shared_ptr<VUZValue>& value) {
  const auto tag = [](std::int32_t index) { return nano::kSchemaEventParam.fields[index].tag; };
  WireReader in(bytes);
  bool named = false;
  while (!in.done()) {
    std::uint32_t field = 0, type = 0;
    if (!in.key(field, type)) return false;
    if (field == tag(ANMPBEventParamField::name) && type == kDelimitedType && !named) {
      std::span<const std::uint8_t> text;
      auto read = in.delimited(text) ? plainText(text) : std::nullopt;
      if (!read) return false;
      name = std::move(*read);
      named = true;
    } else if (value) {
      return false;
    } else if (field == tag(ANMPBEventParamField::string_value) && type == kDelimitedType) {
      std::span<const std::uint8_t> text;
      auto read = in.delimited(text) ? plainText(text) : std::nullopt;
      if (!read) return false;
      value = VUZValue::initWithString(std::move(*read));
    } else if (field == tag(ANMPBEventParamField::int_value) && type == kVarintType) {
      std::uint64_t word = 0;
      if (!in.varint(word)) return false;
      value = VUZValue::initWithInt64(static_cast<std::int64_t>(word));
    } else if (field == tag(ANMPBEventParamField::double_value) && type == kFixed64Type) {
      std::uint64_t word = 0;
      if (!in.fixed64(word)) return false;
      value = VUZValue::initWithDouble(std::bit_cast<double>(word));
    } else {
      return false;
    }
  }
  return named && value != nullptr;
}

}  // namespace

std::optional<VUZPlainEventWireData> VUZReadPlainEventWireData(std::span<const std::uint8_t> data) {
  const auto tag = [](std::int32_t index) { return nano::kSchemaEvent.fields[index].tag; };
  WireReader in(data);
  VUZPlainEventWireData event;
  bool timed = false, previous = false, hasOrigin = false;
  while (!in.done()) {
    std::uint32_t field = 0, type = 0;
    if (!in.key(field, type)) return std::nullopt;
    if (field == tag(ANMPBEventField::params) && type == kDelimitedType) {
      std::span<const std::uint8_t> bytes;
      std::string name;
      std::shared_ptr<VUZValue> value;
      if (!in.delimited(bytes) || !readPlainParam(bytes, name, value)) return std::nullopt;
      if (name == "_o") {
        if (!value->isString()) return std::nullopt;
        event.origin = value->value().asString();
        hasOrigin = true;
      } else {
        // Written in the dictionary's order: each goes at the end.
        event.parameters.insert_or_assign(event.parameters.end(), std::move(name), ns::Value(std::move(value)));
      }
    } else if (field == tag(ANMPBEventField::timestamp_millis) && type == kVarintType && !timed) {
      std::uint64_t word = 0;
      if (!in.varint(word)) return std::nullopt;
      timed = true;
    } else if (field == tag(ANMPBEventField::previous_timestamp_millis) && type == kVarintType && !previous) {
      std::uint64_t word = 0;
      if (!in.varint(word)) return std::nullopt;
      event.previousMillis = static_cast<std::int64_t>(word);
      previous = true;
    } else {
      return std::nullopt;
    }
  }
  if (!hasOrigin) return std::nullopt;
  return event;
}

void VUZAppendMessageField(ns::Data& out, std::uint32_t tag, std::span<const std::uint8_t> body) {
  WireWriter writer(out);
  writer.key(tag, 2);
  writer.varint(body.size());
  out.insert(out.end(), body.begin(), body.end());
}

std::optional<ns::Data> VUZSpliceEncodedFields(std::span<const std::uint8_t> encoding, std::uint32_t tag,
                                               std::span<const std::uint8_t> fields) {
  WireReader in(encoding);
  std::size_t at = 0;
  while (!in.done()) {
    std::uint32_t field = 0, type = 0;
    if (!in.key(field, type)) return std::nullopt;
    if (field > tag) break;
    std::uint64_t word = 0;
    std::span<const std::uint8_t> bytes;
    const bool skipped = type == kVarintType      ? in.varint(word)
                         : type == kFixed64Type   ? in.fixed64(word)
                         : type == kDelimitedType ? in.delimited(bytes)
                         : type == kFixed32Type   ? in.fixed32()
                                                  : false;
    if (!skipped) return std::nullopt;
    at = in.offset(encoding);
  }
  ns::Data out;
  out.reserve(encoding.size() + fields.size());
  out.insert(out.end(), encoding.begin(), encoding.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), fields.begin(), fields.end());
  out.insert(out.end(), encoding.begin() + static_cast<std::ptrdiff_t>(at), encoding.end());
  return out;
}

bool VUZHasProtoParameter(const ns::Array& params, const std::string& parameterName) {
  for (const ns::Value& element : params) {
    auto param = element.ifObject<NANOMessageBase>();
    if (!param) continue;
    if (NANOGetString(param, ANMPBEventParamField::name) == parameterName) {
      VUZMeasurementMonitor().logWithLevel(4, 23156, "Event parameter already exists. Parameter name",
                                           VUZFormattedParameterName(parameterName));
      return true;
    }
  }
  return false;
}

std::optional<ns::Dictionary> VUZParamDictionaryFromEventParam(NANOMessageRef param, bool nested, ns::Error* error) {
  if (!param) {
    VUZSetError(error, 1, "Failed to parse empty event params data");
    return std::nullopt;
  }
  const auto name = NANOGetString(param, ANMPBEventParamField::name);
  if (!nested && !name) {
    VUZSetError(error, 1, "Event parameter name is empty");
    return std::nullopt;
  }
  bool unreadable = false;
  if (auto value = scalarValue(param, &unreadable)) {
    if (!name) {
      VUZSetError(error, 1, "Event parameter name is empty");
      return std::nullopt;
    }
    return ns::Dictionary{{*name, ns::Value(std::move(value))}};
  }
  const ns::Value list = NANOGetArray(param, ANMPBEventParamField::param_value, ANMPBEventParam::messageClass());
  const ns::Array& elements = elementsOf(list);
  if (unreadable || (elements.empty() && NANOHasField(param, ANMPBEventParamField::float_value))) {
    VUZSetError(error, 2, "Failed to parse invalid event params data");
    return std::nullopt;
  }
  if (!nested) {
    ns::Array items;
    items.reserve(elements.size());
    for (const ns::Value& element : elements) {
      if (auto item = VUZParamDictionaryFromEventParam(element.ifObject<NANOMessageBase>().get(), true, nullptr)) {
        items.emplace_back(std::move(*item));
      }
    }
    return ns::Dictionary{{*name, ns::Value(VUZValue::initWithArray(ns::Value(std::move(items))))}};
  }
  // One item: its named sub-parameters that hold a value. Deeper lists are
  // not read, so a crafted message cannot make this recurse further.
  ns::Dictionary item;
  for (const ns::Value& element : elements) {
    auto sub = element.ifObject<NANOMessageBase>();
    if (!sub) continue;
    const auto subName = NANOGetString(sub, ANMPBEventParamField::name);
    if (!subName) continue;
    if (auto value = scalarValue(sub)) item.insert_or_assign(*subName, ns::Value(std::move(value)));
  }
  return item;
}
