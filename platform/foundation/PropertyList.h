#pragma once
// Property lists in the XML and binary ("bplist00") formats, read and written
// by libplist (2.2).
//
// A property-list value is a bool, integer, double, string, data, date, or an
// array or dictionary (string keys) of property-list values. Null and objects
// are not. Kinds survive a round trip: an integer stays an integer, a double a
// double, a bool a bool. A value holds any kind at the top level.
//
// Reading checks what the library leaves open: a malformed or hostile file
// (bad offsets, cycles, nesting past kMaxDepth, shared sub-objects that would
// expand past the budgets below, text that is not UTF-8) fails with an error
// instead of crashing. The binary form is checked before the library decodes
// it (the library recurses once per level and expands shared sub-objects). The
// nesting of the XML form is counted by a scan before the library reads it
// (the library frees a malformed document's partial tree by recursion): the
// containers open at once, as the reader counts them, in the markup the
// library reads (comments, CDATA, processing instructions and the document
// type are skipped as it skips them); past kMaxDepth the file is refused. A
// document holding a NUL character is not XML (the library would read it
// unlike the scan) and is refused as malformed.
//
// Whatever the writer produces, the reader takes back. The binary writer
// stores equal strings, numbers and data once and refers to them from every
// place they occur (containers are written out each time), so a small file
// can stand for a large value. Both sides therefore count the same things,
// every occurrence over:
// - objects (containers, scalars and dictionary keys): at most kMaxObjects;
//   a binary file is also refused past 8 per byte of its size, which a
//   written file never reaches, as every occurrence costs a reference of at
//   least one byte;
// - string, key and data bytes as the binary form holds them (one byte per
//   character of an ASCII string, two per UTF-16 unit of any other): at most
//   kMaxPayloadBytes, and in a binary file at most
//   kPayloadBytesPerFileByte (64) times the file's size plus
//   kPayloadAllowance (1 MiB). What a file stands for is so bounded by its
//   own size: a binary file whose shared strings and data would expand past
//   that is damaged (a few kilobytes could otherwise stand for 64 MB).
// A value past any of these limits is not written
// (NSPropertyListWriteInvalidError).
//
// Limits of the library, kept rather than worked around by a codec of our own:
// - Integers are 64 bits. One above INT64_MAX in a file (XML, or a 16-byte
//   binary integer) is read with its low 64 bits as a signed number:
//   9223372036854775808 reads as INT64_MIN, 18446744073709551615 as -1.
// - Dates are written as int32 seconds from 2001 plus microseconds, so only
//   1932-12-13T20:45:52Z to 2069-01-19T03:14:07Z can be written (a date
//   outside fails with NSPropertyListWriteInvalidError, and is not a
//   property-list value). Binary dates keep microseconds, XML dates whole
//   seconds (rounded down). Any finite date is read exactly.
// - Strings and keys are C strings to the library: one holding a NUL cannot be
//   written (NSPropertyListWriteInvalidError; not a property-list value).
//   Invalid UTF-8 is written with U+FFFD in its place. Control characters go
//   into XML as they are (libplist reads them back; strict XML readers do not).
// - The XML reader accepts some malformed text and gives a value for it:
//   <integer>abc</integer> is 0, <real>1.5x</real> is 1.5, an unreadable date
//   is 1970-01-01, an impossible day rolls over (2021-02-29 is March 1), a fraction of a second is
//   dropped, bad base64 is skipped, a key without a value is dropped, and
//   anything after the root element is ignored. -0.0 is written as 0.0.
// - A binary string of the ASCII kind holding bytes above 0x7F is not UTF-8 and
//   is refused; a lone UTF-16 surrogate can make the library drop the string's
//   text.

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
  static constexpr std::size_t kMaxPayloadBytes = std::size_t{64} << 20;
  static constexpr std::size_t kPayloadBytesPerFileByte = 64;
  static constexpr std::size_t kPayloadAllowance = std::size_t{1} << 20;
  // The string, key and data bytes a binary file of `fileBytes` may stand for.
  static constexpr std::uint64_t payloadBudget(std::size_t fileBytes) {
    const std::uint64_t grown = std::uint64_t{kPayloadBytesPerFileByte} * fileBytes + kPayloadAllowance;
    return grown < kMaxPayloadBytes ? grown : kMaxPayloadBytes;
  }

  // Reads either format (detected from the first bytes). `format`, when given, receives the one found.
  static std::optional<Value> read(std::string_view bytes, Error* error, Format* format = nullptr);
  static std::optional<Value> read(const Data& bytes, Error* error, Format* format = nullptr);

  // Fails (NSPropertyListWriteInvalidError) on a value that is not a property-list value.
  static std::optional<Data> write(const Value& value, Format format, Error* error);

  // True when `write` takes the value in either format, size limits aside.
  static bool isPropertyListValue(const Value& value);
};

}  // namespace ns
