#pragma once
// The message protocol every message class follows, and the accessors through
// which the rest of the measurement SDK reads and writes message fields by
// field index. No accessor raises or reports an error: a failure is one line
// in the system log and a neutral result (false, 0, 0.0, nothing) or no change.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "foundation/Value.h"
#include "measurement/proto/MessageInfo.h"

using NANOInitMessageInfoFn = bool (*)(MessageInfo* info);
using NANODeallocMessageFieldFn = bool (*)(MessageInfo* info, std::uint32_t index);
using NANOCopyMessageInfoFn = bool (*)(MessageInfo** destination, const MessageInfo* source);

// A message object: owns one record and knows the operations of its message.
class NANOMessageBase : public ns::Object {
 public:
  // The message's name, e.g. "MeasurementBatch" (constant, not owned by the caller).
  virtual const char* messageID() const = 0;
  // The owned record, borrowed by the caller while the object lives.
  virtual MessageInfo* messageInfo() const = 0;
  virtual NANOInitMessageInfoFn initMessageInfoFn() const = 0;
  virtual NANODeallocMessageFieldFn deallocMessageFieldFn() const = 0;
  virtual NANOCopyMessageInfoFn copyMessageInfoFn() const = 0;
  // The encoded message; nothing when it cannot be encoded.
  virtual std::optional<ns::Data> protoBuffer() const = 0;
  // Hands the owned record over to the caller, who frees it, and keeps an
  // empty message of the same type in its place; null (and no change) when
  // the object cannot give its record away.
  virtual MessageInfo* releaseMessageInfo() { return nullptr; }
};

// A message class as the accessors receive it, to make the objects they return.
struct NANOMessageClass {
  const char* name;
  // A new instance holding a deep copy of the record (null for a record of
  // another message type); null when the class cannot be made from a record.
  std::shared_ptr<NANOMessageBase> (*initWithMessageInfo)(const MessageInfo* info);
};

// The message an accessor works on: a raw pointer or any shared message object; may be null.
class NANOMessageRef {
 public:
  NANOMessageRef(std::nullptr_t = nullptr) {}
  NANOMessageRef(NANOMessageBase* message) : message_(message) {}
  template <class T>
    requires std::is_base_of_v<NANOMessageBase, T>
  NANOMessageRef(const std::shared_ptr<T>& message) : message_(message.get()) {}
  NANOMessageBase* get() const { return message_; }
  NANOMessageBase* operator->() const { return message_; }
  explicit operator bool() const { return message_ != nullptr; }

 private:
  NANOMessageBase* message_ = nullptr;
};

// Every list answers true, also when it is empty; a singular field when it is present.
bool NANOHasField(NANOMessageRef message, std::int32_t index);
// A singular field becomes absent; a list becomes empty.
void NANOClearField(NANOMessageRef message, std::int32_t index);

bool NANOGetBool(NANOMessageRef message, std::int32_t index);
void NANOSetBool(NANOMessageRef message, std::int32_t index, bool value);
// Enum, int32 and uint32 fields; the low 32 bits as a signed value.
std::int32_t NANOGetInt32(NANOMessageRef message, std::int32_t index);
void NANOSetInt32(NANOMessageRef message, std::int32_t index, std::int32_t value);
// Int64 and uint64 fields (a uint64 keeps its bits).
std::int64_t NANOGetInt64(NANOMessageRef message, std::int32_t index);
void NANOSetInt64(NANOMessageRef message, std::int32_t index, std::int64_t value);
double NANOGetDouble(NANOMessageRef message, std::int32_t index);
void NANOSetDouble(NANOMessageRef message, std::int32_t index, double value);

// Nothing when the field is absent or its bytes are not valid UTF-8.
std::optional<std::string> NANOGetString(NANOMessageRef message, std::int32_t index);
// A string sets the field, null clears it; any other value is refused and the field stays as it was.
void NANOSetString(NANOMessageRef message, std::int32_t index, const ns::Value& value);

// A new object of the given class holding a deep copy of the sub-message; null when absent.
std::shared_ptr<NANOMessageBase> NANOGetMessage(NANOMessageRef message, std::int32_t index,
                                                const NANOMessageClass& messageClass);
template <class T>
std::shared_ptr<T> NANOGetMessage(NANOMessageRef message, std::int32_t index) {
  return std::dynamic_pointer_cast<T>(NANOGetMessage(message, index, T::messageClass()));
}
// Stores a deep copy of the value (which must be of the field's message type); null clears the field.
void NANOSetMessage(NANOMessageRef message, std::int32_t index, NANOMessageRef value);

// The elements of a list as values (numbers, strings, data, or objects of the
// given class for message elements); null when the list is missing.
ns::Value NANOGetArray(NANOMessageRef message, std::int32_t index, const NANOMessageClass* elementClass = nullptr);
inline ns::Value NANOGetArray(NANOMessageRef message, std::int32_t index, const NANOMessageClass& elementClass) {
  return NANOGetArray(message, index, &elementClass);
}
// The number of elements of a list, without copying them; 0 when it is missing.
std::int64_t NANOGetArrayCount(NANOMessageRef message, std::int32_t index);
// Replaces a list with the elements of an array (null: an empty list). The
// list is stored whole or, when an element does not fit, left empty.
void NANOSetArray(NANOMessageRef message, std::int32_t index, const ns::Value& array);
// The same, answering whether the list now holds every element of the array
// (true for null: an empty list). A caller that must not go on with a list
// left empty, such as a bundle that would be stored without its events,
// checks the answer.
bool NANOSetArrayChecked(NANOMessageRef message, std::int32_t index, const ns::Value& array);
// The same for a list of messages whose objects the caller no longer needs:
// each object's record moves into the list instead of being copied, and the
// object is left holding an empty message (an object that cannot give its
// record away is copied as NANOSetArrayChecked would). What the list holds
// afterwards is the same as after NANOSetArrayChecked.
bool NANOSetArrayMovingElements(NANOMessageRef message, std::int32_t index, const ns::Array& elements);

// Calls `visit` with each message element of a list in place, in order: the
// element is lent for the call, not copied, and must neither be kept past it
// nor outlive a change of the list. `visit` answers false to stop. Nothing
// is visited when the field is not a list of messages (reported as
// NANOGetArray reports it).
void NANOForEachArrayMessage(NANOMessageRef message, std::int32_t index,
                             const std::function<bool(NANOMessageRef element)>& visit);

// Fill an empty record from a string (or data) value: true, and no change for
// null; false, and no change, for a value of another kind.
bool NANOConvertStringToArrayInfo(const ns::Value& object, ArrayInfo* array);
bool NANOConvertNSDataToArrayInfo(const ns::Value& object, ArrayInfo* array);
