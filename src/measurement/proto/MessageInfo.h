#pragma once
// The in-memory form of every wire message: one cell per field index, the
// message's table of field-type flags and its name. Cells are separate heap
// allocations (calloc/free); the records of the lists sit in one block with
// the slots, made and freed with the record (nano::initMessage,
// nano::freeMessage), and for the records the codecs make themselves that
// block follows the record in the same allocation. A record owns all of its
// cells, lists and children recursively.

#include <cstddef>
#include <cstdint>

#include "foundation/Limits.h"

namespace nano {

struct MessageSchema;

// Field-type flags: one cardinality flag ORed with one kind flag.
inline constexpr std::uint32_t kSingular = 0x2;
inline constexpr std::uint32_t kRepeated = 0x8;
inline constexpr std::uint32_t kBool = 0x20;
inline constexpr std::uint32_t kEnum = 0x40;
inline constexpr std::uint32_t kInt32 = 0x80;
inline constexpr std::uint32_t kUInt32 = 0x100;
inline constexpr std::uint32_t kInt64 = 0x200;
inline constexpr std::uint32_t kUInt64 = 0x400;
inline constexpr std::uint32_t kFloat = 0x800;
inline constexpr std::uint32_t kDouble = 0x1000;
inline constexpr std::uint32_t kString = 0x2000;
inline constexpr std::uint32_t kMessage = 0x4000;
inline constexpr std::uint32_t kBytes = 0x8000;

// The longest string or bytes value a decode accepts.
inline constexpr std::size_t kMaxStringLength = ns::limits::kMessageStringBytes;
// How deep messages may nest through lists in a decoded input.
inline constexpr int kMaxNestingDepth = ns::limits::kMessageDepth;

}  // namespace nano

// The record behind every string, bytes value and list.
struct ArrayInfo {
  std::uint32_t filled;  // decode's second pass: elements placed so far
  std::uint32_t size;    // byte length of a string or bytes value; element count of a list
  void* data;            // the bytes, or `size` element pointers; may be null
};

struct MessageInfo {
  void** fields;                       // one slot per field index; null: absent
  const std::uint32_t* fieldTypes;     // one flag word per field index
  const char* messageId;               // the message's name (its exported name constant)
  const nano::MessageSchema* schema;   // the message's tables; fieldCount slots
  // The slots sit in the record's own allocation, behind it (records the
  // codecs make themselves); false for a record its caller allocated.
  bool slotsInline;
};

// Cell setters shared by the codecs and the accessors. A null slot gets a new
// cell; an existing cell is overwritten in place. A null slot address prints
// one line and changes nothing; each answers false then or when memory runs out.
bool nano_set_bool(void** slot, bool value);
bool nano_set_uint32(void** slot, std::uint32_t value);
bool nano_set_uint64(void** slot, std::uint64_t value);
bool nano_set_float(void** slot, float value);
bool nano_set_double(void** slot, double value);
// Stores `length` bytes followed by one zero byte that `size` does not count.
bool nano_set_string(void** slot, const std::uint8_t* bytes, std::size_t length);

// Frees a string's bytes and zeroes the record (which stays).
void nano_free_string(ArrayInfo* array);
// Frees a list's pointer array (not the elements) and zeroes the record.
void nano_init_array_info(ArrayInfo* array);

namespace nano {

// Reading cells; a null cell reads as 0.
std::uint64_t cellWord(const void* cell);
float cellFloat(const void* cell);
double cellDouble(const void* cell);

}  // namespace nano
