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
// (bad offsets, cycles, nesting past limits::kPropertyListMaxDepth, more than
// the budget below, text that is not UTF-8) fails with an error instead of
// crashing. The binary form is checked before the library decodes it (the
// library recurses once per level and expands shared sub-objects). The
// nesting of the XML form is counted by a scan before the library reads it
// (the library frees a malformed document's partial tree by recursion): the
// containers open at once, as the reader counts them, in the markup the
// library reads (comments, CDATA, processing instructions and the document
// type are skipped as it skips them); past the depth cap the file is refused.
// A document holding a NUL character is not XML (the library would read it
// unlike the scan) and is refused as malformed.
//
// One budget holds for the reader and the writer alike, whoever wrote the
// file and whatever its size (limits::kPropertyListBudgetBytes): the
// strings, keys and data a value holds, at every occurrence, in the bytes of
// the binary form (one a character of ASCII text, two a UTF-16 unit of any
// other, one a byte of data), and limits::kPropertyListObjectBytes for every
// object at every occurrence (containers, scalars and dictionary keys). The
// binary writer stores equal strings and numbers once and refers to them
// from every place they occur (data it stores at each), and standard writers
// may share any object, so a small file can stand for a large value; it
// reads back as long as the value is within the budget. A value past it is not written (NSPropertyListWriteInvalidError);
// a file past it is damaged, and costs nothing: a binary file's structure is
// counted, every reference expanded, before the library decodes anything,
// and an XML file's objects by the scan before the library reads it (its
// text is counted as it is converted; the file holds all of it).
//
// Keys and strings from outside never reach the library's own hash tables,
// whose hash takes no key, nor its comparisons of keys, so that keys chosen
// to share its hash, or long keys alike but for their ends, cost what others
// cost:
// - the XML reader hands the library each dictionary key behind a prefix of
//   its own (16 hex digits of the per-process keyed hash of its number,
//   between two 0xFF bytes, which no UTF-8 text holds), which the
//   conversion takes off again;
// - the XML writer hands it, for each key, 0x01 and the key's number, and
//   puts each key in its place in the text written;
// - the binary writer hands it, for every distinct string and key, a
//   stand-in of the same length in the binary form, numbered from its first
//   character, and puts each text in its stand-in's place in the file
//   written;
// - the binary reader builds dictionaries without looking their keys up.
// The binary writer's table of the numbers and dates it stores once is
// still the library's (see limits of the library below).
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
// - The binary writer finds equal numbers and dates through a hash of its
//   own that takes no key: numbers chosen to share it cost more to write
//   than others (16,384 chosen 8-byte integers about 100 times as much).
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
#include "foundation/Limits.h"
#include "foundation/Value.h"

namespace ns {

inline constexpr std::int64_t NSPropertyListReadCorruptError = 3840;
inline constexpr std::int64_t NSPropertyListWriteInvalidError = 3851;

class PropertyList {
 public:
  enum class Format { XML = 100, Binary = 200 };

  // The depth cap, under the name the walks over values and their tests use.
  static constexpr std::size_t kMaxDepth = limits::kPropertyListMaxDepth;

  // Reads either format (detected from the first bytes). `format`, when given, receives the one found.
  static std::optional<Value> read(std::string_view bytes, Error* error, Format* format = nullptr);
  static std::optional<Value> read(const Data& bytes, Error* error, Format* format = nullptr);

  // Fails (NSPropertyListWriteInvalidError) on a value that is not a property-list value.
  static std::optional<Data> write(const Value& value, Format format, Error* error);

  // True when `write` takes the value in either format, size limits aside.
  static bool isPropertyListValue(const Value& value);
  // Whether a dictionary of property-list values, as a property list's top,
  // holds no more than the budget, counted as the writer counts it, without
  // building or writing anything.
  static bool isWithinBudget(const Dictionary& dictionary);

  // What `value` costs against the budget, counted as the reader and the
  // writer count it; nullopt when it is not a property-list value (or nests
  // past the depth cap).
  static std::optional<std::uint64_t> budgetCost(const Value& value);
  // What a dictionary key costs against the budget (an object with its text).
  static std::uint64_t keyBudgetCost(std::string_view key);
};

}  // namespace ns
