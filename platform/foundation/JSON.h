#pragma once
// JSON reading and writing over ns::Value.
//
// Reading: objects become dictionaries, arrays arrays, strings strings, true
// and false bools, null null; a number without fraction or exponent that fits
// 64 bits stays an integer (one that does not becomes a double, or on request
// stays as written), every other number is a double. Nesting past maxDepth,
// malformed text and invalid UTF-8 give an error (NSCocoaErrorDomain, 3840)
// naming the position.
//
// Writing: only null, bools, integers, finite doubles, strings, arrays and
// dictionaries are JSON; data, dates, objects and NaN or infinite numbers give
// an error (NSCocoaErrorDomain, 3851). Like the platform's JSON encoder, "/"
// is written as "\/" unless withoutEscapingSlashes is set. Dictionary keys
// always come out in sorted order (ns::Dictionary is ordered).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Limits.h"
#include "foundation/Value.h"

namespace ns {

struct JSONReadingOptions {
  bool fragmentsAllowed = false;  // a top level that is neither an array nor an object
  std::size_t maxDepth = limits::kJSONDepth;
  // A number without fraction or exponent that does not fit 64 bits becomes a
  // JSONOutOfRangeInteger (its text) instead of a double, for readers that
  // must not take it for something it is not.
  bool keepsOutOfRangeIntegers = false;
};

// See JSONReadingOptions::keepsOutOfRangeIntegers.
class JSONOutOfRangeInteger : public Object {
 public:
  explicit JSONOutOfRangeInteger(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string className() const override { return "JSONOutOfRangeInteger"; }
  std::string description() const override { return text_; }

 private:
  std::string text_;
};

struct JSONWritingOptions {
  bool sortedKeys = false;  // keys are always sorted; kept for callers that ask for it
  bool prettyPrinted = false;
  bool fragmentsAllowed = false;
  bool withoutEscapingSlashes = false;
};

class JSON {
 public:
  static std::optional<Value> parse(std::string_view text, Error* error, JSONReadingOptions options = {});
  static std::optional<Value> parse(const Data& bytes, Error* error, JSONReadingOptions options = {});

  static std::optional<std::string> serialize(const Value& value, Error* error, JSONWritingOptions options = {});
  static std::optional<Data> serializeData(const Value& value, Error* error, JSONWritingOptions options = {});

  // True when serialize() would succeed without fragmentsAllowed.
  static bool isValidJSONObject(const Value& value);
};

// How a JSON string literal is written. '"' and '\\' are always escaped, and
// so is every control character below U+0020: as \n, \r, \t, \b, \f where
// those exist (shortForms), else as \u00xx (lower-case hex). The text's bytes
// go out as they are otherwise: making it valid UTF-8 is the caller's part.
struct JSONStringEscaping {
  bool slash = false;            // "/" as "\/"
  bool shortForms = true;
  bool deleteCharacter = false;  // U+007F as \u007f
};

// Appends `text` as a JSON string literal, quotes included.
void appendJSONString(std::string& out, std::string_view text, const JSONStringEscaping& escaping = {});

}  // namespace ns
