#pragma once
// Property lists in the XML and binary ("bplist00") formats.
//
// A property-list value is a bool, integer, double, string, data, date, or an
// array or dictionary (string keys) of property-list values. Null and objects
// are not. Reading checks everything: a malformed or hostile file (bad
// syntax, bad offsets, cycles, nesting past kMaxDepth, shared sub-objects that
// would expand past kMaxObjects) fails with an error instead of crashing.
// Kinds survive a round trip: an integer stays an integer, a double a double,
// a bool a bool. An integer above INT64_MAX in a file (legal in both formats)
// is read as a double, the nearest value this platform can hold.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Value.h"

namespace ns {

inline constexpr std::int64_t NSPropertyListReadCorruptError = 3840;
inline constexpr std::int64_t NSPropertyListWriteInvalidError = 3851;

class PropertyList {
 public:
  enum class Format { XML = 100, Binary = 200 };

  static constexpr std::size_t kMaxDepth = 512;
  static constexpr std::size_t kMaxObjects = 1u << 22;

  // Reads either format (detected from the first bytes). `format`, when given, receives the one found.
  static std::optional<Value> read(std::string_view bytes, Error* error, Format* format = nullptr);
  static std::optional<Value> read(const Data& bytes, Error* error, Format* format = nullptr);

  // Fails (NSPropertyListWriteInvalidError) on a value that is not a property-list value.
  static std::optional<Data> write(const Value& value, Format format, Error* error);

  static bool isPropertyListValue(const Value& value);
};

}  // namespace ns
