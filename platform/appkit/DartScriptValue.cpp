#include "appkit/DartScriptValue.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "foundation/Base64.h"
#include "foundation/JSON.h"
#include "foundation/NoDestroy.h"

namespace dartscript {

// ---------------------------------------------------------------------------
// Custom values and the codec

std::string CustomValue::description() const {
  return "CustomValue(" + std::to_string(typeByte_) + ", " + value_.description() + ")";
}

bool CustomValue::isEqual(const ns::Object& other) const {
  auto o = dynamic_cast<const CustomValue*>(&other);
  return o && o->typeByte_ == typeByte_ && o->value_ == value_;
}

std::size_t CustomValue::hash() const { return value_.hash() * 31 + typeByte_; }

namespace {

class Writer final : public FlutterStandardWriter {
 public:
  using FlutterStandardWriter::FlutterStandardWriter;
  void writeValue(const ns::Value& value) override {
    if (auto custom = value.ifObject<CustomValue>()) {
      writeCustomValue(custom->typeByte(), custom->value());
      return;
    }
    FlutterStandardWriter::writeValue(value);
  }
};

class Reader final : public FlutterStandardReader {
 public:
  using FlutterStandardReader::FlutterStandardReader;
  ns::Value readValueOfType(std::uint8_t type) override {
    if (type >= 128) return ns::Value(std::make_shared<CustomValue>(type, readValue()));
    return FlutterStandardReader::readValueOfType(type);
  }
};

class ReaderWriter final : public FlutterStandardReaderWriter {
 public:
  std::shared_ptr<FlutterStandardWriter> writerWithData(ns::Data& data) const override {
    return std::make_shared<Writer>(data);
  }
  std::shared_ptr<FlutterStandardReader> readerWithData(const ns::Data& data) const override {
    return std::make_shared<Reader>(data);
  }
};

}  // namespace

std::shared_ptr<const FlutterStandardReaderWriter> readerWriter() {
  static const ns::NoDestroy<std::shared_ptr<const ReaderWriter>> rw(  // used until the end
      std::make_shared<const ReaderWriter>());
  return *rw;
}

std::shared_ptr<const FlutterStandardMessageCodec> messageCodec() {
  static const ns::NoDestroy<std::shared_ptr<const FlutterStandardMessageCodec>> codec(  // used until the end
      std::make_shared<const FlutterStandardMessageCodec>(readerWriter()));
  return *codec;
}

std::shared_ptr<const FlutterStandardMethodCodec> methodCodec() {
  static const ns::NoDestroy<std::shared_ptr<const FlutterStandardMethodCodec>> codec(  // used until the end
      std::make_shared<const FlutterStandardMethodCodec>(readerWriter()));
  return *codec;
}

// ---------------------------------------------------------------------------
// Base64

std::string base64Encode(const ns::Data& data) { return ns::base64Encode(data); }

// Padding may be left out; bits below the last byte must be zero.
std::optional<ns::Data> base64Decode(std::string_view text) { return ns::base64Decode(text); }

// ---------------------------------------------------------------------------
// JSON → value

namespace {

struct Failure {
  std::string why;
};

std::optional<double> numberOf(const ns::Value& v) {
  if (auto i = v.ifInteger()) return static_cast<double>(*i);
  if (auto d = v.ifDouble()) return *d;
  // Where a double is asked for, an integer of any size is one.
  if (auto big = v.ifObject<ns::JSONOutOfRangeInteger>()) return std::strtod(big->text().c_str(), nullptr);
  return std::nullopt;
}

double doubleTag(const ns::Value& v) {
  if (auto n = numberOf(v)) return *n;
  if (auto s = v.ifString()) {
    if (*s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (*s == "Infinity") return std::numeric_limits<double>::infinity();
    if (*s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  throw Failure{"\"$double\" takes a number, \"NaN\", \"Infinity\" or \"-Infinity\""};
}

// A number in a float list: a plain number or a "$double" tag.
double floatElement(const ns::Value& v, const char* tag) {
  if (auto n = numberOf(v)) return *n;
  if (auto d = v.ifDictionary(); d && d->size() == 1 && d->count("$double")) return doubleTag(d->at("$double"));
  throw Failure{std::string("\"") + tag + "\" takes a list of numbers"};
}

const ns::Array& listTag(const ns::Value& v, const char* tag) {
  auto a = v.ifArray();
  if (!a) throw Failure{std::string("\"") + tag + "\" takes a list"};
  return *a;
}

ns::Value convert(const ns::Value& json);

ns::Value convertTag(const ns::Dictionary& d) {
  auto only = [&](const char* tag) { return d.size() == 1 && d.count(tag); };
  if (only("$double")) return ns::Value(doubleTag(d.at("$double")));
  if (only("$bytes")) {
    auto s = d.at("$bytes").ifString();
    if (!s) throw Failure{"\"$bytes\" takes a base64 string"};
    auto bytes = base64Decode(*s);
    if (!bytes) throw Failure{"\"$bytes\" is not valid base64"};
    return ns::Value(std::move(*bytes));
  }
  if (only("$int32list")) {
    std::vector<std::int32_t> out;
    for (auto& e : listTag(d.at("$int32list"), "$int32list")) {
      auto i = e.ifInteger();
      if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
        throw Failure{"\"$int32list\" takes a list of 32-bit integers"};
      out.push_back(static_cast<std::int32_t>(*i));
    }
    return ns::Value(FlutterStandardTypedData::fromElements(out));
  }
  if (only("$int64list")) {
    std::vector<std::int64_t> out;
    for (auto& e : listTag(d.at("$int64list"), "$int64list")) {
      auto i = e.ifInteger();
      if (!i) throw Failure{"\"$int64list\" takes a list of 64-bit integers"};
      out.push_back(*i);
    }
    return ns::Value(FlutterStandardTypedData::fromElements(out));
  }
  if (only("$float32list")) {
    std::vector<float> out;
    for (auto& e : listTag(d.at("$float32list"), "$float32list")) {
      double v = floatElement(e, "$float32list");
      if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
        throw Failure{"a \"$float32list\" element is out of the range of a 32-bit float"};
      out.push_back(static_cast<float>(v));
    }
    return ns::Value(FlutterStandardTypedData::fromElements(out));
  }
  if (only("$float64list")) {
    std::vector<double> out;
    for (auto& e : listTag(d.at("$float64list"), "$float64list")) out.push_back(floatElement(e, "$float64list"));
    return ns::Value(FlutterStandardTypedData::fromElements(out));
  }
  if (only("$map")) {
    auto map = std::make_shared<FlutterStandardMap>();
    for (auto& pair : listTag(d.at("$map"), "$map")) {
      auto p = pair.ifArray();
      if (!p || p->size() != 2) throw Failure{"each \"$map\" entry is a list of a key and a value"};
      map->set(convert((*p)[0]), convert((*p)[1]));
    }
    return ns::Value(map);
  }
  if (d.size() == 2 && d.count("$custom") && d.count("value")) {
    auto t = d.at("$custom").ifInteger();
    if (!t || *t < 128 || *t > 255) throw Failure{"\"$custom\" takes a type byte from 128 to 255"};
    return ns::Value(std::make_shared<CustomValue>(static_cast<std::uint8_t>(*t), convert(d.at("value"))));
  }
  std::string keys;
  for (auto& [k, v] : d) keys += (keys.empty() ? "" : ", ") + jsonString(k);
  throw Failure{"unknown tagged value with keys " + keys};
}

ns::Value convert(const ns::Value& json) {
  switch (json.kind()) {
    case ns::Value::Kind::Array: {
      ns::Array out;
      out.reserve(json.asArray().size());
      for (auto& e : json.asArray()) out.push_back(convert(e));
      return ns::Value(std::move(out));
    }
    case ns::Value::Kind::Dictionary: {
      auto& d = json.asDictionary();
      for (auto& [k, v] : d)
        if (!k.empty() && k[0] == '$') return convertTag(d);
      ns::Dictionary out;
      for (auto& [k, v] : d) out.emplace(k, convert(v));
      return ns::Value(std::move(out));
    }
    case ns::Value::Kind::Null:
    case ns::Value::Kind::Bool:
    case ns::Value::Kind::Integer:
    case ns::Value::Kind::Double:
    case ns::Value::Kind::String:
      return json;
    default:
      // The codec's integers are 64 bits; taken as a double it would reach the channel as another value.
      if (auto big = json.ifObject<ns::JSONOutOfRangeInteger>()) {
        throw Failure{"the integer " + big->text() +
                      " is outside the 64-bit range (a double is written with a fraction or an exponent)"};
      }
      throw Failure{"not a JSON value: " + json.description()};
  }
}

}  // namespace

std::optional<ns::Value> valueFromJSON(const ns::Value& json, std::string* error) {
  try {
    return convert(json);
  } catch (const Failure& f) {
    if (error) *error = f.why;
  } catch (const ns::Exception& e) {
    if (error) *error = e.reason();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Value → JSON

std::string jsonString(std::string_view text) {
  ns::JSONStringEscaping escaping;
  escaping.deleteCharacter = true;
  std::string out;
  ns::appendJSONString(out, text, escaping);
  return out;
}

namespace {

std::string doubleJSON(double d) {
  if (std::isnan(d)) return R"({"$double":"NaN"})";
  if (std::isinf(d)) return d > 0 ? R"({"$double":"Infinity"})" : R"({"$double":"-Infinity"})";
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

void emit(const ns::Value& v, std::string& out);

template <class T, class Each>
void emitList(const FlutterStandardTypedData& t, const char* tag, std::string& out, Each each) {
  out += "{\"";
  out += tag;
  out += "\":[";
  for (std::size_t i = 0; i < t.elementCount(); ++i) {
    if (i) out += ',';
    out += each(t.element<T>(i));
  }
  out += "]}";
}

void emitPairs(const std::vector<std::pair<ns::Value, ns::Value>>& pairs, std::string& out) {
  out += "{\"$map\":[";
  bool first = true;
  for (auto& [k, v] : pairs) {
    if (!first) out += ',';
    first = false;
    out += '[';
    emit(k, out);
    out += ',';
    emit(v, out);
    out += ']';
  }
  out += "]}";
}

void emit(const ns::Value& v, std::string& out) {
  switch (v.kind()) {
    case ns::Value::Kind::Null: out += "null"; return;
    case ns::Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case ns::Value::Kind::Integer: out += std::to_string(v.asInteger()); return;
    case ns::Value::Kind::Double: out += doubleJSON(v.asDouble()); return;
    case ns::Value::Kind::String: out += jsonString(v.asString()); return;
    case ns::Value::Kind::Data: out += "{\"$bytes\":\"" + base64Encode(v.asData()) + "\"}"; return;
    case ns::Value::Kind::Date: out += "{\"$object\":" + jsonString(v.description()) + "}"; return;
    case ns::Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (auto& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        emit(e, out);
      }
      out += ']';
      return;
    }
    case ns::Value::Kind::Dictionary: {
      auto& d = v.asDictionary();
      bool tagLike = false;
      for (auto& [k, e] : d) tagLike = tagLike || (!k.empty() && k[0] == '$');
      if (tagLike) {
        // Keys that would read as a tag go in the pair form.
        std::vector<std::pair<ns::Value, ns::Value>> pairs;
        for (auto& [k, e] : d) pairs.emplace_back(ns::Value(k), e);
        emitPairs(pairs, out);
        return;
      }
      out += '{';
      bool first = true;
      for (auto& [k, e] : d) {
        if (!first) out += ',';
        first = false;
        out += jsonString(k);
        out += ':';
        emit(e, out);
      }
      out += '}';
      return;
    }
    case ns::Value::Kind::Object: break;
  }
  if (auto custom = v.ifObject<CustomValue>()) {
    out += "{\"$custom\":" + std::to_string(custom->typeByte()) + ",\"value\":";
    emit(custom->value(), out);
    out += '}';
    return;
  }
  if (auto map = v.ifObject<FlutterStandardMap>()) {
    emitPairs(map->entries(), out);
    return;
  }
  if (auto t = v.ifObject<FlutterStandardTypedData>()) {
    using Type = FlutterStandardTypedData::Type;
    switch (t->type()) {
      case Type::UInt8: out += "{\"$bytes\":\"" + base64Encode(t->data()) + "\"}"; return;
      case Type::Int32: emitList<std::int32_t>(*t, "$int32list", out, [](std::int32_t e) { return std::to_string(e); }); return;
      case Type::Int64: emitList<std::int64_t>(*t, "$int64list", out, [](std::int64_t e) { return std::to_string(e); }); return;
      case Type::Float32: emitList<float>(*t, "$float32list", out, [](float e) { return doubleJSON(e); }); return;
      case Type::Float64: emitList<double>(*t, "$float64list", out, [](double e) { return doubleJSON(e); }); return;
    }
  }
  // Nothing a codec reads comes here; other objects show their description.
  out += "{\"$object\":" + jsonString(v.asObject()->description()) + "}";
}

}  // namespace

std::string jsonFromValue(const ns::Value& value) {
  std::string out;
  emit(value, out);
  return out;
}

}  // namespace dartscript
