#pragma once
// Property lists in the XML and binary ("bplist00") forms, read and written
// by a codec of our own: PropertyListBinary.h and PropertyListXML.h say how
// each form is read and written; this class chooses between them and holds
// the budget they share.
//
// A property-list value is a bool, integer (64 bits, signed), double,
// string, data, date, or an array or dictionary (string keys) of
// property-list values, nested at most limits::kPropertyListMaxDepth deep.
// Null and objects are not. Kinds survive a round trip: an integer stays an
// integer, a double a double, a bool a bool. A value holds any kind at the
// top level.
//
// What a standard writer writes reads back; what is malformed is refused
// with NSPropertyListReadCorruptError, never read as a value made up for it
// (the forms' headers list what each takes). An integer outside the signed
// 64-bit range (a 16-byte binary integer, or XML digits, that do not fit)
// is refused, never wrapped. Any date a binary file stores reads back
// exactly, finite or not; an XML date of any year.
//
// What is written reads back equal, in either form, through any number of
// rewrites, with what each form cannot carry refused by its writer with
// NSPropertyListWriteInvalidError, never written to read back different:
// the XML form carries no control character but tab, line feed and carriage
// return (nor U+FFFE, U+FFFF), no date past years of 11 digits or that is
// not finite. Two things the forms do carry differently: XML dates are
// whole seconds (a fraction is dropped, rounding down), and an XML NaN is
// the one NaN (its payload is dropped). Invalid UTF-8 is written, in either
// form, with U+FFFD in its place.
//
// One budget holds for the reader and the writer alike, in either form,
// whoever wrote the file and whatever its size (limits::kPropertyListBudgetBytes):
// every object at every occurrence costs limits::kPropertyListObjectBytes
// (containers, scalars and dictionary keys), plus the bytes of its text or
// data in the binary form (one a character of ASCII text, two a UTF-16 unit
// of any other, one a byte of data). Standard writers store an equal object
// once and refer to it from every place it occurs, so a small file can stand
// for a large value; it reads back as long as the value is within the
// budget. A value past it is not written (NSPropertyListWriteInvalidError);
// a file past it is refused (NSPropertyListReadCorruptError, "too large")
// and costs nothing: a binary file is counted, every reference expanded,
// before a value is built, an XML file as it is read, so that memory stays
// near the budget (a small multiple of it at most) whatever the file's size.
//
// Every table of the codec whose keys come from outside is keyed (the
// binary writer's, through foundation/KeyedHash.h; expat's own) or ordered
// (dictionaries), so keys chosen to collide cost what others cost; no walk
// recurses. Thread-safe: every call works on its own arguments alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

  // Reads either form (binary when the bytes begin with "bplist", else XML).
  // `format`, when given, receives the one found, also when the reading fails.
  static std::optional<Value> read(std::string_view bytes, Error* error, Format* format = nullptr);
  static std::optional<Value> read(const Data& bytes, Error* error, Format* format = nullptr);

  // Reads the file at `path` as `read` reads bytes: an XML file as it
  // streams from the disk, whatever its size (the time is linear in it,
  // the memory near the budget); a binary file, which is read whole, of at
  // most limits::kPropertyListBinaryFileBytes (a larger one is refused as
  // too large, NSPropertyListReadCorruptError, once that much is read). A
  // file that cannot be read fails with the error of
  // FileManager::contentsAtPath (NSFileReadNoSuchFileError, ...).
  static std::optional<Value> readFile(const std::string& path, Error* error, Format* format = nullptr);

  // Fails (NSPropertyListWriteInvalidError) on a value that is not a
  // property-list value, past the budget, or holding what the form cannot
  // carry (see above).
  static std::optional<Data> write(const Value& value, Format format, Error* error);

  // True when the value is made of property-list kinds within the depth
  // cap: the binary form writes every such value within the budget (the XML
  // form refuses the text and dates it cannot carry).
  static bool isPropertyListValue(const Value& value);

  // What `value` costs against the budget, counted as the reader and the
  // writer count it; nullopt when it is not a property-list value (or nests
  // past the depth cap, `value` itself at level 1: a value one level down, in
  // a dictionary or array, may nest one level less). Walks the value once,
  // without recursion.
  static std::optional<std::uint64_t> budgetCost(const Value& value);
  // What a dictionary key costs against the budget (an object with its text).
  static std::uint64_t keyBudgetCost(std::string_view key);

  // Whether a dictionary of property-list values, as a property list's top,
  // holds no more than the budget: kPropertyListObjectBytes for the
  // dictionary, plus keyBudgetCost of each key and budgetCost of its value,
  // at most limits::kPropertyListBudgetBytes, without building or writing
  // anything. False too when it is not a property-list value.
  static bool isWithinBudget(const Dictionary& dictionary);
};

}  // namespace ns
