#pragma once
// The readable form of the standard codec's values used by scripts of the
// scripted Dart side: JSON, with tagged objects for what JSON lacks.
//
//   null, true, false, strings, arrays   as themselves
//   integers                             JSON numbers without fraction or exponent,
//                                        within 64 bits (any other is refused)
//   doubles                              numbers with a fraction or exponent (1.0, 2.5e3),
//                                        or {"$double": 1}, {"$double": "NaN"},
//                                        {"$double": "Infinity"}, {"$double": "-Infinity"}
//   maps with string keys                JSON objects whose keys do not start with "$"
//   any other map                        {"$map": [[key, value], ...]} (pairs in order)
//   Uint8List                            {"$bytes": "<base64>"}
//   Int32List, Int64List                 {"$int32list": [1, 2]}, {"$int64list": [...]}
//   Float32List, Float64List             {"$float32list": [0.5]}, {"$float64list": [...]}
//   custom type byte 128-255             {"$custom": 129, "value": <value>}: the byte,
//                                        then the value as the standard codec writes it
//
// An object with a key that starts with "$" is a tag and must be exactly one
// of the forms above. Replies are written back in the same form; a double
// always shows a fraction or an exponent ("2.0"), or is tagged when it is not
// finite.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flutter/FlutterCodecs.h"
#include "foundation/Value.h"

namespace dartscript {

// A value under a custom type byte: what a plugin's own codec writes as that
// byte followed by the payload. Equal to a custom value of the same byte and
// an equal payload, hashed from both, described as "CustomValue(129, <the
// payload's description>)": all three walk the payload as ns::Value's walks
// do, so custom values nested at any depth take no more of the stack than one.
class CustomValue : public ns::ValueHolder {
 public:
  CustomValue(std::uint8_t typeByte, ns::Value value) : typeByte_(typeByte), value_(std::move(value)) {}
  std::uint8_t typeByte() const { return typeByte_; }
  const ns::Value& value() const { return value_; }
  std::string className() const override { return "CustomValue"; }
  bool isEqualAtThisLevel(const ns::Object& other, ns::EqualityWalk& walk) const override;
  std::unique_ptr<ns::HashFrame> hashFrame() const override;
  bool describeAtThisLevel(ns::DescriptionWalk& walk) const override;

 private:
  std::uint8_t typeByte_;
  ns::Value value_;
};

// The standard codec's reader and writer, with custom type bytes read and
// written as CustomValue.
std::shared_ptr<const FlutterStandardReaderWriter> readerWriter();
std::shared_ptr<const FlutterStandardMessageCodec> messageCodec();
std::shared_ptr<const FlutterStandardMethodCodec> methodCodec();

// A parsed JSON value (ns::JSON, read with keepsOutOfRangeIntegers) in the
// tagged form, as a codec value. Null and `error` filled in when a tag is
// malformed or an integer is outside the 64-bit range (where a double is
// asked for, in "$double" and the float lists, such an integer is taken as
// one). Without recursion: a value nested at any depth takes a few frames of
// the thread's stack.
std::optional<ns::Value> valueFromJSON(const ns::Value& json, std::string* error);
// A codec value as one line of JSON in the tagged form, written without
// recursion (ns::writeText).
std::string jsonFromValue(const ns::Value& value);
// A string as a JSON string literal.
std::string jsonString(std::string_view text);

std::string base64Encode(const ns::Data& data);
// Standard alphabet; padding optional but, when present, correct. Null on any other character.
std::optional<ns::Data> base64Decode(std::string_view text);

}  // namespace dartscript
