#pragma once
// The binary form of property lists ("bplist00"), inside foundation only
// (the public interface is PropertyList.h, which chooses between the forms).
//
// The layout: the 8 bytes "bplist00"; the objects, each a marker byte (its
// kind in the high four bits, a length or a size in the low four, a longer
// length following as an integer object) and its contents; the offset table
// (where each object begins, every offset as wide as the trailer says); a
// trailer of 32 bytes (5 unused, the sort version, the offset width, the
// reference width, then as 64-bit big-endian numbers the count of objects,
// the top object and where the offset table begins). Arrays and
// dictionaries hold references (object numbers, as wide as the trailer
// says), a dictionary its keys' references before its values'; any number
// of references may name one object, so a small file can stand for a large
// value.
//
// Kinds read: false 0x08, true 0x09; integers 0x10-0x14 of 1, 2, 4, 8 or 16
// bytes, big-endian (1, 2 and 4 bytes unsigned, 8 and 16 in two's
// complement); reals 0x22 (float) and 0x23 (double); dates 0x33, a double of
// seconds from 2001; data 0x4n; ASCII text 0x5n; UTF-16 text 0x6n
// (big-endian units); arrays 0xAn; dictionaries 0xDn with text keys. Null,
// fill, identifiers and sets are not property-list values here and are
// refused, as is an integer outside the signed 64-bit range, ASCII text with
// a byte above 0x7F and UTF-16 text with a lone surrogate.
//
// Reading, without recursion, in two passes: the first checks every object
// the top one reaches, its bounds and contents, refuses cycles, nesting past
// limits::kPropertyListMaxDepth and a table of more objects than the budget
// holds, and counts what every object stands for in the budget with every
// reference expanded (each object's count kept, so each is checked once);
// only a file within the budget reaches the second pass, which builds the
// value, an object referred to from several places built once and shared.
//
// Writing, without recursion: equal strings, data, numbers, dates and bools
// are stored once (found through the keyed hash of foundation/KeyedHash.h),
// and an array or dictionary that occurs at several places as the same
// shared container is stored once too; integers in the fewest bytes that
// hold them (negative ones in 8), reals as doubles, ASCII text as ASCII and
// any other as UTF-16. Every occurrence counts against the budget.

#include <cstdint>
#include <string_view>

#include "foundation/Value.h"

namespace ns::propertylist {

// How much work the writer's tables of the objects it stored did: the slots
// looked at, over all lookups (a lookup looks at one slot at least). Tests
// hold the cost of keys chosen to share a hash to what other keys cost.
struct BinaryWriterWork {
  std::uint64_t lookups = 0;
  std::uint64_t probes = 0;
};

// Both throw Failure.
Value readBinary(std::string_view bytes);
Data writeBinary(const Value& value, BinaryWriterWork* work = nullptr);

// The seconds from 2001 that a binary date stores for `date`: the one that
// reads back as `date` exactly, wherever there is one.
double binarySecondsOf(Date date);

}  // namespace ns::propertylist
