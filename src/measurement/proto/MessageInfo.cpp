/*
 * Stores and reads the heap cells that hold field values. A setter takes the address of a field's
 * slot, creates the cell on first use and overwrites it later, so a non-null slot is what marks a
 * field as present. Scalars share one 64-bit cell format that the cell readers rely on; strings
 * use an ArrayInfo with a separate byte buffer.
 */
#include "measurement/proto/MessageInfo.h"

#include <cstdlib>
#include <cstring>

#include "measurement/proto/NanoCodec.h"

namespace {

// Every scalar cell is one zeroed 64-bit word; floats use its first four bytes.
void* cellFor(void** slot) {
  // If calloc fails the slot stays null, so the field still counts as absent.
  if (*slot == nullptr) *slot = std::calloc(1, sizeof(std::uint64_t));
  return *slot;
}

}  // namespace

bool nano_set_bool(void** slot, bool value) {
  if (slot == nullptr) {
    nano::print("<ERROR> Unable to set bool. Destination pointer is NULL\n");
    return false;
  }
  void* cell = cellFor(slot);
  if (cell == nullptr) return false;
  std::uint64_t word = value ? 1 : 0;
  std::memcpy(cell, &word, sizeof word);
  return true;
}

bool nano_set_uint32(void** slot, std::uint32_t value) {
  if (slot == nullptr) {
    nano::print("<ERROR> Unable to set uint32. Destination pointer is NULL\n");
    return false;
  }
  void* cell = cellFor(slot);
  if (cell == nullptr) return false;
  // Widening clears the upper half: 0xFFFFFFFF is stored as 0x00000000FFFFFFFF, with nothing left
  // over from an earlier 64-bit value.
  std::uint64_t word = value;
  std::memcpy(cell, &word, sizeof word);
  return true;
}

bool nano_set_uint64(void** slot, std::uint64_t value) {
  if (slot == nullptr) {
    nano::print("<ERROR> Unable to set uint64. Destination pointer is NULL\n");
    return false;
  }
  void* cell = cellFor(slot);
  if (cell == nullptr) return false;
  std::memcpy(cell, &value, sizeof value);
  return true;
}

bool nano_set_float(void** slot, float value) {
  if (slot == nullptr) {
    nano::print("<ERROR> Unable to set float. Destination pointer is NULL\n");
    return false;
  }
  void* cell = cellFor(slot);
  if (cell == nullptr) return false;
  // The float fills the first four bytes and the rest stay zero, so cellFloat gets the value back
  // from the start of the cell.
  std::uint64_t word = 0;
  std::memcpy(&word, &value, sizeof value);
  std::memcpy(cell, &word, sizeof word);
  return true;
}

bool nano_set_double(void** slot, double value) {
  if (slot == nullptr) {
    nano::print("<ERROR> Unable to set double. Destination pointer is NULL\n");
    return false;
  }
  void* cell = cellFor(slot);
  if (cell == nullptr) return false;
  std::memcpy(cell, &value, sizeof value);
  return true;
}

bool nano_set_string(void** slot, const std::uint8_t* bytes, std::size_t length) {
  if (slot == nullptr) {
    nano::print("<ERROR> Unable to set string. Destination array is NULL\n");
    return false;
  }
  if (bytes == nullptr && length > 0) return false;
  // `size` has 32 bits; this bound also keeps length + 1 from wrapping where size_t is 32 bits
  // wide.
  if (length > UINT32_MAX - 1) return false;
  if (*slot == nullptr) {
    *slot = std::calloc(1, sizeof(ArrayInfo));
    if (*slot == nullptr) return false;
  }
  auto* array = static_cast<ArrayInfo*>(*slot);
  nano_free_string(array);
  // "abc" takes four bytes with size 3; an empty string still gets one byte, so its data is not
  // null.
  auto* data = static_cast<std::uint8_t*>(std::calloc(length + 1, 1));
  if (data == nullptr) return false;
  if (length > 0) std::memcpy(data, bytes, length);
  array->data = data;
  array->size = static_cast<std::uint32_t>(length);
  return true;
}

void nano_free_string(ArrayInfo* array) {
  if (array == nullptr) {
    nano::print("<ERROR> Unable to dealloc string field. String struct is NULL\n");
    return;
  }
  std::free(array->data);
  array->data = nullptr;
  array->filled = 0;
  array->size = 0;
}

void nano_init_array_info(ArrayInfo* array) {
  if (array == nullptr) {
    nano::print("<ERROR> Unable to initialize the array. Array pointer is NULL\n");
    return;
  }
  // `data` must be null or a heap pointer on entry, so a new ArrayInfo has to be zeroed first.
  // Elements still needed or not yet freed must be dealt with before their pointers go.
  std::free(array->data);
  array->data = nullptr;
  array->filled = 0;
  array->size = 0;
}

namespace nano {

std::uint64_t cellWord(const void* cell) {
  // An absent field and a stored 0 both read as 0; only the slot tells them apart.
  std::uint64_t word = 0;
  if (cell != nullptr) std::memcpy(&word, cell, sizeof word);
  return word;
}

float cellFloat(const void* cell) {
  float value = 0;
  if (cell != nullptr) std::memcpy(&value, cell, sizeof value);
  return value;
}

double cellDouble(const void* cell) {
  double value = 0;
  if (cell != nullptr) std::memcpy(&value, cell, sizeof value);
  return value;
}

}  // namespace nano
