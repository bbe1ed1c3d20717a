#include "measurement/core/VUZRecordWire.h"

#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include "foundation/Limits.h"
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
    // Keys, lengths and small numbers take one byte: read at once.
    if (at_ != end_ && *at_ < 0x80) {
      value = *at_++;
      return true;
    }
    return longVarint(value);
  }
  bool longVarint(std::uint64_t& value) {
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

namespace {

// Reads past one field's value of this wire type (a delimited one's bytes in
// `bytes`, a number in `word`); false for a damaged value or a group.
bool skipValue(WireReader& in, std::uint32_t type, std::span<const std::uint8_t>& bytes, std::uint64_t& word) {
  switch (type) {
    case kVarintType: return in.varint(word);
    case kFixed64Type: return in.fixed64(word);
    case kDelimitedType: return in.delimited(bytes);
    case kFixed32Type: return in.fixed32();
    default: return false;
  }
}

// The fields of a plain message, read one by one: each must come in the
// order and the shortest form the message encoder writes them (ascending
// tags, a singular field once, a list's elements together, every number in
// its fewest bytes), so that the encoder, given what the decoder reads of
// them, writes the same bytes. Every bundled event is read so on its way
// out: the reading is kept lean.
class PlainFields {
 public:
  explicit PlainFields(std::span<const std::uint8_t> body) : at_(body.data()), end_(body.data() + body.size()) {}
  bool done() const { return at_ == end_; }
  // The next field; false when it does not walk or is out of order or form.
  [[gnu::always_inline]] bool next(std::uint32_t repeatedTag) {
    std::uint64_t key = 0;
    if (!varint(key) || (key >> 3) == 0 || (key >> 3) > 0x1fffffff) return false;
    field_ = static_cast<std::uint32_t>(key >> 3);
    type_ = static_cast<std::uint32_t>(key & 7);
    if (field_ < last_ || (field_ == last_ && field_ != repeatedTag)) return false;
    last_ = field_;
    std::uint64_t word = 0;
    switch (type_) {
      case kVarintType: return varint(word);
      case kFixed64Type: return skip(8);
      case kFixed32Type: return skip(4);
      case kDelimitedType:
        if (!varint(word) || word > static_cast<std::uint64_t>(end_ - at_)) return false;
        bytes_ = {at_, static_cast<std::size_t>(word)};
        at_ += word;
        return true;
      default: return false;
    }
  }
  std::uint32_t field() const { return field_; }
  std::uint32_t type() const { return type_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  // A varint in its fewest bytes: a longer one ends in a zero byte.
  [[gnu::always_inline]] bool varint(std::uint64_t& value) {
    if (at_ == end_) return false;
    if (*at_ < 0x80) {
      value = *at_++;
      return true;
    }
    value = 0;
    for (int shift = 0; shift < 64 && at_ != end_; shift += 7) {
      const std::uint8_t byte = *at_++;
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return byte != 0 && (shift < 63 || byte <= 1);
    }
    return false;
  }
  bool skip(std::ptrdiff_t length) {
    if (end_ - at_ < length) return false;
    at_ += length;
    return true;
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
  std::uint32_t field_ = 0, type_ = 0, last_ = 0;
  std::span<const std::uint8_t> bytes_;
};

// A string field as the message decoder takes it.
bool decodableString(const PlainFields& in) {
  return in.type() == kDelimitedType && in.bytes().size() <= nano::kMaxStringLength;
}

// The tags of the Event and EventParam fields the plain check knows.
struct PlainTags {
  std::uint32_t params, name, time, previousTime;                           // Event
  std::uint32_t paramName, stringValue, intValue, doubleValue, paramValue;  // EventParam
  static const PlainTags& get() {
    static const PlainTags tags = [] {
      const auto event = [](std::int32_t index) { return nano::kSchemaEvent.fields[index].tag; };
      const auto param = [](std::int32_t index) { return nano::kSchemaEventParam.fields[index].tag; };
      return PlainTags{event(ANMPBEventField::params),
                       event(ANMPBEventField::name),
                       event(ANMPBEventField::timestamp_millis),
                       event(ANMPBEventField::previous_timestamp_millis),
                       param(ANMPBEventParamField::name),
                       param(ANMPBEventParamField::string_value),
                       param(ANMPBEventParamField::int_value),
                       param(ANMPBEventParamField::double_value),
                       param(ANMPBEventParamField::param_value)};
    }();
    return tags;
  }
};

// An EventParam (at `depth`, its nested items one deeper) holding only the
// fields the writers write, each of its own wire type, as the encoder writes them.
bool isPlainEventParam(std::span<const std::uint8_t> body, int depth, const PlainTags& tags) {
  if (depth > ns::limits::kPlainEventParamDepth) return false;  // the decoder's to read
  PlainFields in(body);
  while (!in.done()) {
    if (!in.next(tags.paramValue)) return false;
    const std::uint32_t field = in.field();
    if (field == tags.paramName || field == tags.stringValue) {
      if (!decodableString(in)) return false;
    } else if (field == tags.intValue) {
      if (in.type() != kVarintType) return false;
    } else if (field == tags.doubleValue) {
      if (in.type() != kFixed64Type) return false;
    } else if (field == tags.paramValue) {
      if (in.type() != kDelimitedType || !isPlainEventParam(in.bytes(), depth + 1, tags)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// An Event holding only the fields the writers write, each of its own wire
// type, as the encoder writes them.
bool isPlainEvent(std::span<const std::uint8_t> body, const PlainTags& tags) {
  PlainFields in(body);
  while (!in.done()) {
    if (!in.next(tags.params)) return false;
    const std::uint32_t field = in.field();
    if (field == tags.params) {
      if (in.type() != kDelimitedType || !isPlainEventParam(in.bytes(), 0, tags)) return false;
    } else if (field == tags.name) {
      if (!decodableString(in)) return false;
    } else if (field == tags.time || field == tags.previousTime) {
      if (in.type() != kVarintType) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Calls `visit` with each whole field's tag, wire type, value bytes (for a
// delimited one) and whole bytes (key included), in order; stops when it
// answers false. False for an encoding that does not walk.
template <class Visit>
bool forEachField(std::span<const std::uint8_t> encoding, Visit&& visit) {
  WireReader in(encoding);
  std::size_t at = 0;
  while (!in.done()) {
    std::uint32_t field = 0, type = 0;
    std::span<const std::uint8_t> bytes;
    std::uint64_t word = 0;
    if (!in.key(field, type) || !skipValue(in, type, bytes, word)) return false;
    const std::size_t end = in.offset(encoding);
    if (!visit(field, type, bytes, encoding.subspan(at, end - at))) return true;
    at = end;
  }
  return true;
}

}  // namespace

std::optional<ns::Data> VUZSpliceEncodedFields(std::span<const std::uint8_t> encoding, std::uint32_t tag,
                                               std::span<const std::uint8_t> fields) {
  std::size_t at = 0;  // where the fields go: past every field of a lower tag
  const bool walked = forEachField(encoding, [&](std::uint32_t field, std::uint32_t, auto, auto whole) {
    if (field > tag) return false;
    at = static_cast<std::size_t>(whole.data() + whole.size() - encoding.data());
    return true;
  });
  if (!walked) return std::nullopt;
  ns::Data out;
  out.reserve(encoding.size() + fields.size());
  out.insert(out.end(), encoding.begin(), encoding.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), fields.begin(), fields.end());
  out.insert(out.end(), encoding.begin() + static_cast<std::ptrdiff_t>(at), encoding.end());
  return out;
}

std::optional<VUZPartedEncoding> VUZPartEncodedFields(std::span<const std::uint8_t> encoding, std::uint32_t tag) {
  VUZPartedEncoding parted;
  parted.rest.reserve(encoding.size());
  const bool walked = forEachField(encoding, [&](std::uint32_t field, std::uint32_t type, auto, auto whole) {
    if (field == tag && type == kDelimitedType) {
      parted.fields.insert(parted.fields.end(), whole.begin(), whole.end());
      ++parted.count;
    } else {
      parted.rest.insert(parted.rest.end(), whole.begin(), whole.end());
    }
    return true;
  });
  if (!walked) return std::nullopt;
  return parted;
}

namespace {

std::size_t wireVarintSize(std::uint64_t value) {
  std::size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

// One whole field of an encoding: its tag, wire type, value and bytes.
struct WireField {
  std::uint32_t tag = 0, type = 0;
  std::uint64_t word = 0;
  std::span<const std::uint8_t> value, whole;
};

// The next field of `in` (reading `encoding`); false at the end or when it does not walk.
bool nextWireField(WireReader& in, std::span<const std::uint8_t> encoding, WireField& field, bool& walked) {
  walked = true;
  if (in.done()) return false;
  const std::size_t start = in.offset(encoding);
  if (!in.key(field.tag, field.type) || !skipValue(in, field.type, field.value, field.word)) {
    walked = false;
    return false;
  }
  field.whole = encoding.subspan(start, in.offset(encoding) - start);
  return true;
}

// Whether the encoder, given what the decoder reads of this field, writes
// these very bytes again.
bool encodesAsStored(const nano::WireFieldSchema& schema, const WireField& field) {
  if ((schema.flags & nano::kSingular) == 0 || schema.index < 0) return false;
  const std::size_t key = wireVarintSize(std::uint64_t{field.tag} << 3 | field.type);
  if (schema.flags & (nano::kString | nano::kBytes)) {
    return field.type == kDelimitedType && field.value.size() <= nano::kMaxStringLength &&
           field.whole.size() == key + wireVarintSize(field.value.size()) + field.value.size();
  }
  if (field.type != kVarintType || field.whole.size() != key + wireVarintSize(field.word)) return false;
  // What the decoder keeps of the number, as the encoder writes it again.
  if (schema.flags & (nano::kInt64 | nano::kUInt64)) return true;
  if (schema.flags & nano::kInt32) {
    return field.word ==
           static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(
               static_cast<std::uint32_t>(field.word))));
  }
  if (schema.flags & (nano::kEnum | nano::kUInt32)) return field.word <= UINT32_MAX;
  if (schema.flags & nano::kBool) return field.word <= 1;
  return false;
}

}  // namespace

std::optional<VUZPartedEncoding> VUZPartKeptFields(std::span<const std::uint8_t> encoding,
                                                   const nano::MessageSchema& schema,
                                                   const std::function<bool(std::uint32_t tag)>& keep) {
  VUZPartedEncoding parted;
  parted.rest.reserve(encoding.size());
  WireReader in(encoding);
  WireField field;
  bool walked = true;
  std::uint32_t last = 0;
  std::uint32_t w = 0;  // the schema's fields come in ascending tag order too
  while (nextWireField(in, encoding, field, walked)) {
    while (w < schema.wireFieldCount && schema.wireFields[w].tag < field.tag) ++w;
    const nano::WireFieldSchema* known =
        w < schema.wireFieldCount && schema.wireFields[w].tag == field.tag ? &schema.wireFields[w] : nullptr;
    const bool singular = known && (known->flags & nano::kSingular);
    if (field.tag < last || (field.tag == last && singular)) return std::nullopt;
    last = field.tag;
    if (known && keep(field.tag) && encodesAsStored(*known, field)) {
      parted.fields.insert(parted.fields.end(), field.whole.begin(), field.whole.end());
      ++parted.count;
    } else {
      parted.rest.insert(parted.rest.end(), field.whole.begin(), field.whole.end());
    }
  }
  if (!walked) return std::nullopt;
  return parted;
}

std::optional<ns::Data> VUZMergeEncodedFields(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  ns::Data out;
  out.reserve(a.size() + b.size());
  WireReader inA(a), inB(b);
  WireField fieldA, fieldB;
  bool walkedA = true, walkedB = true;
  bool hasA = nextWireField(inA, a, fieldA, walkedA);
  bool hasB = nextWireField(inB, b, fieldB, walkedB);
  while (hasA || hasB) {
    if (hasB && (!hasA || fieldB.tag < fieldA.tag)) {
      out.insert(out.end(), fieldB.whole.begin(), fieldB.whole.end());
      hasB = nextWireField(inB, b, fieldB, walkedB);
    } else {
      out.insert(out.end(), fieldA.whole.begin(), fieldA.whole.end());
      hasA = nextWireField(inA, a, fieldA, walkedA);
    }
  }
  if (!walkedA || !walkedB) return std::nullopt;
  return out;
}

bool VUZArePlainEncodedEvents(std::span<const std::uint8_t> fields) {
  const PlainTags& tags = PlainTags::get();
  bool plain = true;
  const bool walked = forEachField(fields, [&](std::uint32_t, std::uint32_t type, auto body, auto) {
    plain = type == kDelimitedType && isPlainEvent(body, tags);
    return plain;
  });
  return walked && plain;
}

bool VUZEncodedEventsHoldName(std::span<const std::uint8_t> fields, std::string_view name) {
  const PlainTags& tags = PlainTags::get();
  bool found = false;
  forEachField(fields, [&](std::uint32_t, std::uint32_t, auto event, auto) {
    // A plain event names itself once, after its params.
    PlainFields in(event);
    while (!in.done() && in.next(tags.params) && in.field() <= tags.name) {
      if (in.field() != tags.name) continue;
      found = std::string_view(reinterpret_cast<const char*>(in.bytes().data()), in.bytes().size()) == name;
      break;
    }
    return !found;
  });
  return found;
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
