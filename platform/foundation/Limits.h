#pragma once
// Every depth and size cap of the readers, writers and walks of outside input,
// in one place: each limit is named once, here, with the reason for its
// value; the code that enforces it, its tests and the fuzz targets take it
// from here, so that a reader and the writer that must agree with it cannot
// drift apart. Constants only: nothing here is made at start-up or destroyed
// at exit.

#include <cstddef>
#include <cstdint>

namespace ns::limits {

// ---- Property lists and preferences ----

// Containers nested in one property list, read or written (the outermost is
// level 1). Far past what preferences and bundles nest (the Dart side's
// messages nest at most 130 levels), and low enough that the library's own
// recursion over a tree this deep fits any thread's stack.
inline constexpr std::size_t kPropertyListMaxDepth = 512;

// Levels the property-list reader and writer go by recursion, as values of
// ordinary depth are; below that each goes on with a stack of its own, so
// that a value kPropertyListMaxDepth deep takes a few frames of the thread's.
inline constexpr std::size_t kPropertyListRecursiveLevels = 16;
static_assert(kPropertyListRecursiveLevels < kPropertyListMaxDepth, "the depth cap is checked with a stack");

// What one property list may hold, whoever wrote its file and however small
// the file is: its strings, keys and data, counted at every occurrence in the
// bytes the binary form gives them (one a character of ASCII text, two a
// UTF-16 unit of other text, one a byte of data), and every object at every
// occurrence (containers, scalars and dictionary keys) at
// kPropertyListObjectBytes each. Reader and writer share it, so that what
// the writer takes reads back: a standard writer stores an equal string once
// and refers to it from every place, and such a file stands for all of them.
// Decoded, a value holds its own copy of every occurrence, so the budget is
// what it costs in memory, and the reader takes a small multiple of it at
// most. 32 MiB: twenty times a value the Dart side may set and must read
// back (400 copies of a 4 KB text, 1.6 MB), and half of what a binary file
// of 3,585 bytes can stand for through shared references (65 MB), which is
// refused before the library decodes a byte of it.
inline constexpr std::uint64_t kPropertyListBudgetBytes = std::uint64_t{32} << 20;

// What an object costs in kPropertyListBudgetBytes: about what one takes once
// decoded (the library's node and the value made from it), so that a file of
// shared containers standing for millions of objects is refused rather than
// expanded. The budget holds 262,144 objects, which the host reads in well
// under a second and 128 MB.
inline constexpr std::uint64_t kPropertyListObjectBytes = 128;

// The largest preferences domain file read or written. A binary file within
// kPropertyListBudgetBytes is never larger than the budget (an object takes
// at most 33 bytes of the file, its reference and offset included, against
// 128 of the budget); twice that leaves the XML form room for its markup. A
// larger file is not read into memory at all.
inline constexpr std::size_t kPreferencesMaxFileBytes = 2 * kPropertyListBudgetBytes;

}  // namespace ns::limits
