/*
 * Turns tagged JSON into standard codec values and back, and supplies codecs that carry custom
 * type bytes. Reading goes through Converter, which keeps its own path of frames and builds
 * containers from the inside out, while tags that hold no other value are made in one step. A
 * malformed tag throws a Failure, which valueFromJSON turns into an empty result and a reason.
 * Writing hands kJSONForm to ns::writeText, and the form supplies the tagged pieces. Both
 * directions must agree on which keys look like tags, or printed values would not read back.
 */
#include "appkit/DartScriptValue.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/JSON.h"
#include "foundation/KeyedHash.h"
#include "foundation/NoDestroy.h"

namespace dartscript {

// ---------------------------------------------------------------------------
// Custom values and the codec

bool CustomValue::isEqualAtThisLevel(const ns::Object& other, ns::EqualityWalk& walk) const {
  // An object of another class gives a null cast and so compares unequal; the payloads are
  // compared only once the type bytes match.
  auto o = dynamic_cast<const CustomValue*>(&other);
  return o && o->typeByte_ == typeByte_ && walk.equal(value_, o->value_);
}

// The frame points at the payload inside this object, so the CustomValue must outlive it. The
// payload comes from next(), its hash goes to take(), and result() is read last. Equality uses the
// same two parts, so equal values hash alike; a field added to one must be added to the other.
std::unique_ptr<ns::HashFrame> CustomValue::hashFrame() const {
  // The type byte, then the payload's hash.
  class Frame final : public ns::HashFrame {
   public:
    explicit Frame(const CustomValue& custom) : payload_(&custom.value_) { hash_.addWord(custom.typeByte_); }
    // Hands out the payload once: the exchange leaves null behind, so a second call reports that
    // nothing is left.
    const ns::Value* next(const ns::HashRule*&) override { return std::exchange(payload_, nullptr); }
    void take(std::uint64_t hash) override { hash_.addWord(hash); }
    std::optional<std::uint64_t> result() override { return hash_.finish(); }

   private:
    const ns::Value* payload_;
    ns::KeyedHasher hash_;
  };
  return std::make_unique<Frame>(*this);
}

bool CustomValue::describeAtThisLevel(ns::DescriptionWalk& walk) const {
  // to_string takes the byte as an int, so 129 prints as digits and not as a character.
  walk.text("CustomValue(" + std::to_string(typeByte_) + ", ");
  walk.value(value_);
  walk.text(")");
  return true;
}

namespace {

class Writer final : public FlutterStandardWriter {
 public:
  using FlutterStandardWriter::FlutterStandardWriter;
  void writeValue(const ns::Value& value) override {
    // Custom values have to be caught before the base class sees them; any other value keeps its
    // standard encoding.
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
    // The payload is a complete value with its own type byte, read by this same reader, so custom
    // values may nest: the bytes 130, 130, 0 give a custom value around a custom value around
    // null.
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

// Made on the first call and shared by both codecs below, so messages and method calls treat
// custom bytes alike.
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

// Carries the reason for a refusal from any depth of the conversion straight to valueFromJSON,
// which is where it is caught.
struct Failure {
  std::string why;
};

std::optional<double> numberOf(const ns::Value& v) {
  // Above 2^53 not every integer has a double of its own, so the nearest is taken:
  // 9007199254740993 becomes 9007199254740992.
  if (auto i = v.ifInteger()) return static_cast<double>(*i);
  if (auto d = v.ifDouble()) return *d;
  // Where a double is asked for, an integer of any size is one.
  if (auto big = v.ifObject<ns::JSONOutOfRangeInteger>()) return std::strtod(big->text().c_str(), nullptr);
  return std::nullopt;
}

// Numbers are tried first, then the three exact spellings; "nan" in lower case is refused.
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
  // The size check keeps an object with extra keys from passing as a number. A lone "$double" with
  // a bad content fails with doubleTag's own message, not the list's.
  if (auto d = v.ifDictionary(); d && d->size() == 1 && d->count("$double")) return doubleTag(d->at("$double"));
  throw Failure{std::string("\"") + tag + "\" takes a list of numbers"};
}

// Returns a reference into `v`, so `v` must outlive its use.
const ns::Array& listTag(const ns::Value& v, const char* tag) {
  auto a = v.ifArray();
  if (!a) throw Failure{std::string("\"") + tag + "\" takes a list"};
  return *a;
}

// A tag that holds no other value, made at once.
ns::Value convertLeafTag(const ns::Dictionary& d) {
  // A tag counts only when it is the sole key, which also makes the d.at() calls below sure to
  // find it. {"$double":1,"x":2} matches none of them and ends at the unknown-tag failure.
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
      // The range is checked before the cast, which would otherwise change the value silently:
      // 2147483648 is refused, 2147483647 is kept. A double such as 1.5 gives no integer and fails
      // too.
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
      // Converting a finite double beyond the float range is undefined in C++, so 1e39 is refused
      // here. NaN and the infinities have float counterparts and pass.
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
  std::string keys;
  // Lists all the keys, quoted and separated by commas, so the message shows which extra or
  // misspelt key spoiled the tag.
  for (auto& [k, v] : d) keys += (keys.empty() ? "" : ", ") + jsonString(k);
  throw Failure{"unknown tagged value with keys " + keys};
}

// JSON to a codec value without recursion: a value that holds others (a
// list, a map without tags, "$map" and "$custom") is a frame on the path
// while what it holds is made, one after the other; the rest are made at
// once.
class Converter {
 public:
  // `made` holds a finished value, or nothing when open() has just put a frame on the path. For
  // [1,[2]] the outer list opens, 1 is stored in it, the inner list opens, takes 2 and finishes,
  // and then goes into the outer one. Frames point into `root`, which must stay alive and
  // unchanged until this returns.
  ns::Value convert(const ns::Value& root) {
    std::optional<ns::Value> made = open(root);
    for (;;) {
      if (made) {
        // With no frame left to receive it, the finished value is the root's.
        if (path_.empty()) return std::move(*made);
        path_.back().made.push_back(std::move(*made));
      }
      // This reference is good only until open() pushes a frame, which may move the vector's
      // storage. `part` stays valid, since it points into the JSON and not into the frame.
      Frame& top = path_.back();
      if (const ns::Value* part = top.next()) {
        made = open(*part);  // may put a frame on the path
      } else {
        // finish() must run before pop_back(), which destroys the frame and its parts.
        made = top.finish();
        path_.pop_back();
      }
    }
  }

 private:
  // One container in the making. next() hands out its parts in order, the converted results gather
  // in `made` in that same order, and finish() assembles them, relying on the two orders matching.
  struct Frame {
    enum class Kind { List, Map, Pairs, Custom };
    Frame(Kind kind, const ns::Value& json, std::uint8_t typeByte = 0) : kind(kind), json(&json), typeByte(typeByte) {
      if (kind == Kind::Map) entry = json.asDictionary().begin();
    }
    Kind kind;
    const ns::Value* json;  // the list, the map, the list of pairs, the custom value's payload
    std::uint8_t typeByte;
    std::size_t at = 0;  // the parts handed out; of pairs, keys and values alike
    // Used by Map alone, in place of `at`. It points into the JSON's dictionary, so moving the
    // frame leaves it valid.
    ns::Dictionary::const_iterator entry{};
    std::vector<ns::Value> made;  // the parts made, in order

    // The next part to make, null when all are.
    const ns::Value* next() {
      switch (kind) {
        case Kind::List: {
          const ns::Array& list = json->asArray();
          return at < list.size() ? &list[at++] : nullptr;
        }
        // Only the values need converting; finish() takes the keys from the JSON again.
        case Kind::Map: return entry == json->asDictionary().end() ? nullptr : &(entry++)->second;
        case Kind::Pairs: {
          const ns::Array& pairs = json->asArray();
          // `at` counts keys and values together: at 5, at / 2 picks the third pair and at % 2 its
          // value. A pair's shape is checked when it is reached, before anything is read from it.
          if (at == 2 * pairs.size()) return nullptr;
          auto p = pairs[at / 2].ifArray();
          if (!p || p->size() != 2) throw Failure{"each \"$map\" entry is a list of a key and a value"};
          const std::size_t which = at++ % 2;
          return &(*p)[which];
        }
        // The payload is the single part, so the second call returns null.
        case Kind::Custom: return at++ == 0 ? json : nullptr;
      }
      return nullptr;
    }
    // Called once next() has returned null, so `made` holds a result for each part. The parts are
    // moved out or consumed, and the frame is of no use afterwards.
    ns::Value finish() {
      switch (kind) {
        case Kind::List: return ns::Value(ns::Array(std::make_move_iterator(made.begin()), std::make_move_iterator(made.end())));
        case Kind::Map: {
          ns::Dictionary out;
          std::size_t i = 0;
          // Walks the dictionary in the order next() did, so made[i] belongs to the i-th key. The
          // keys arrive already in order, which makes the end the right hint.
          for (auto& [k, v] : json->asDictionary()) out.emplace_hint(out.end(), k, std::move(made[i++]));
          return ns::Value(std::move(out));
        }
        case Kind::Pairs: {
          auto map = std::make_shared<FlutterStandardMap>();
          // Keys sit at even places and their values right after them.
          for (std::size_t i = 0; i + 1 < made.size(); i += 2) map->set(made[i], made[i + 1]);
          return ns::Value(std::move(map));
        }
        case Kind::Custom: return ns::Value(std::make_shared<CustomValue>(typeByte, std::move(made.front())));
      }
      return ns::Value();
    }
  };

  // A value made at once, or nullopt when it is put on the path.
  std::optional<ns::Value> open(const ns::Value& json) {
    switch (json.kind()) {
      case ns::Value::Kind::Array:
        push(Frame(Frame::Kind::List, json), json.asArray().size());
        return std::nullopt;
      case ns::Value::Kind::Dictionary: {
        auto& d = json.asDictionary();
        bool tagged = false;
        // One key with a leading "$" makes the whole object a tag, so a plain key beside it is an
        // error and not data. An empty object has no such key and becomes an empty map.
        for (auto& [k, v] : d) tagged = tagged || (!k.empty() && k[0] == '$');
        if (!tagged) {
          push(Frame(Frame::Kind::Map, json), d.size());
          return std::nullopt;
        }
        if (d.size() == 1 && d.count("$map")) {
          // Checked before the frame is pushed, because Pairs reads its JSON as an array without
          // asking again.
          const ns::Array& pairs = listTag(d.at("$map"), "$map");
          push(Frame(Frame::Kind::Pairs, d.at("$map")), 2 * pairs.size());
          return std::nullopt;
        }
        if (d.size() == 2 && d.count("$custom") && d.count("value")) {
          auto t = d.at("$custom").ifInteger();
          // The lower bound matches the Reader, which takes only bytes from 128 up as custom. The
          // check also lets the cast to a byte keep the value.
          if (!t || *t < 128 || *t > 255) throw Failure{"\"$custom\" takes a type byte from 128 to 255"};
          push(Frame(Frame::Kind::Custom, d.at("value"), static_cast<std::uint8_t>(*t)), 1);
          return std::nullopt;
        }
        // Anything else with a "$" key lands here, including "$custom" without "value", and is
        // refused unless it is a known leaf tag.
        return convertLeafTag(d);
      }
      case ns::Value::Kind::Null:
      case ns::Value::Kind::Bool:
      case ns::Value::Kind::Integer:
      case ns::Value::Kind::Double:
      case ns::Value::Kind::String: return json;
      default:
        // The codec's integers are 64 bits; taken as a double it would reach the channel as another value.
        if (auto big = json.ifObject<ns::JSONOutOfRangeInteger>()) {
          throw Failure{"the integer " + big->text() +
                        " is outside the 64-bit range (a double is written with a fraction or an exponent)"};
        }
        throw Failure{"not a JSON value: " + json.description()};
    }
  }

  // Reserving the exact number of parts spares `made` from growing while it is filled.
  void push(Frame frame, std::size_t parts) {
    frame.made.reserve(parts);
    path_.push_back(std::move(frame));
  }

  std::vector<Frame> path_;  // the values being made, outermost first
};

}  // namespace

// A refusal at any depth discards the whole value; no partial result is returned. `error` may be
// null, and it is left untouched on success.
std::optional<ns::Value> valueFromJSON(const ns::Value& json, std::string* error) {
  try {
    return Converter().convert(json);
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
  // Non-finite values go first, since to_chars would write "nan" or "inf", which JSON does not
  // have.
  if (std::isnan(d)) return R"({"$double":"NaN"})";
  if (std::isinf(d)) return d > 0 ? R"({"$double":"Infinity"})" : R"({"$double":"-Infinity"})";
  char buf[40];
  // Writes the shortest digits that read back as the same double, whatever the locale. The longest
  // such text has 24 characters, so the buffer is large enough.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  // 3.0 comes out of to_chars as "3", which would read back as an integer, so it becomes "3.0".
  // "1e+300" already has an exponent and stays as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// T has to match the list's element type and is named by the caller; `each` turns one element into
// JSON text. An empty list still gets its tag, as in {"$int32list":[]}.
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

// Pairs of keys and values in the pair form of a map, for a walk.
template <class Pairs, class Key>
void writePairs(const Pairs& pairs, ns::DescriptionWalk& walk, Key&& writeKey) {
  walk.text("{\"$map\":[");
  bool first = true;
  for (auto& [k, v] : pairs) {
    walk.text(first ? "[" : ",[");
    first = false;
    // The caller decides how a key is written: a dictionary's strings as plain text, a codec map's
    // keys as values that go through the walk themselves.
    writeKey(k);
    walk.text(",");
    walk.value(v);
    walk.text("]");
  }
  walk.text("]}");
}

// The tagged JSON form, written by ns::writeText.
class JSONForm final : public ns::TextForm {
 public:
  constexpr JSONForm() : TextForm(Punctuation{",", ":"}) {}

  // Returns true when it has written the value, and false to leave it to the ordinary text form or
  // to writeScalar.
  bool writePieces(const ns::Value& v, ns::DescriptionWalk& walk) const override {
    if (const ns::Dictionary* d = v.ifDictionary()) {
      bool tagLike = false;
      // The same test as in Converter::open, and the two must stay alike. {"$bytes":"x"} as plain
      // data is written {"$map":[["$bytes","x"]]}, because the plain form would be read as a
      // base64 tag.
      for (auto& [k, e] : *d) tagLike = tagLike || (!k.empty() && k[0] == '$');
      if (!tagLike) return false;
      // Keys that would read as a tag go in the pair form.
      writePairs(*d, walk, [&](const std::string& k) { walk.text(jsonString(k)); });
      return true;
    }
    if (!v.isObject()) return false;
    if (auto custom = v.ifObject<CustomValue>()) {
      walk.text("{\"$custom\":" + std::to_string(custom->typeByte()) + ",\"value\":");
      walk.value(custom->value());
      walk.text("}");
      return true;
    }
    if (auto map = v.ifObject<FlutterStandardMap>()) {
      writePairs(map->entries(), walk, [&](const ns::Value& k) { walk.value(k); });
      return true;
    }
    return false;
  }

  void writeScalar(std::string& out, const ns::Value& v) const override {
    switch (v.kind()) {
      case ns::Value::Kind::Null: out += "null"; return;
      case ns::Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
      case ns::Value::Kind::Integer: out += std::to_string(v.asInteger()); return;
      case ns::Value::Kind::Double: out += doubleJSON(v.asDouble()); return;
      case ns::Value::Kind::String: out += jsonString(v.asString()); return;
      case ns::Value::Kind::Data: out += "{\"$bytes\":\"" + base64Encode(v.asData()) + "\"}"; return;
      // The "$object" form is for display only: Converter knows no such tag and refuses it.
      case ns::Value::Kind::Date: out += "{\"$object\":" + jsonString(v.description()) + "}"; return;
      case ns::Value::Kind::Array:
      case ns::Value::Kind::Dictionary:
      case ns::Value::Kind::Object: break;
    }
    if (auto t = v.ifObject<FlutterStandardTypedData>()) {
      using Type = FlutterStandardTypedData::Type;
      switch (t->type()) {
        // Shares its tag with plain data above, so both print alike and read back as plain data.
        case Type::UInt8: out += "{\"$bytes\":\"" + base64Encode(t->data()) + "\"}"; return;
        case Type::Int32: emitList<std::int32_t>(*t, "$int32list", out, [](std::int32_t e) { return std::to_string(e); }); return;
        case Type::Int64: emitList<std::int64_t>(*t, "$int64list", out, [](std::int64_t e) { return std::to_string(e); }); return;
        // Each float is widened to double first, so 0.1f prints as 0.10000000149011612; narrowing
        // that on reading gives the same float again.
        case Type::Float32: emitList<float>(*t, "$float32list", out, [](float e) { return doubleJSON(e); }); return;
        case Type::Float64: emitList<double>(*t, "$float64list", out, [](double e) { return doubleJSON(e); }); return;
      }
    }
    // Nothing a codec reads comes here; other objects show their description.
    out += "{\"$object\":" + jsonString(v.asObject()->description()) + "}";
  }

  void writeKey(std::string& out, const std::string& key) const override { out += jsonString(key); }
};

// The form keeps no state of its own between calls, so one constant serves them all.
constexpr JSONForm kJSONForm;

}  // namespace

std::string jsonFromValue(const ns::Value& value) {
  std::string out;
  ns::writeText(out, value, kJSONForm);
  return out;
}

}  // namespace dartscript
