/*
 * Reads and writes message records whose fields are cells in a pointer array, addressed by field
 * index and described by a flag word per field. The typed accessors go through open, which checks
 * the record, the index, the cardinality and the kind, and logs one line on a misfit; getters then
 * return a zero or empty value and setters do nothing. A singular field is set when its cell is
 * non-null, whereas a list cell has to exist beforehand and holds an array of element pointers.
 * Setters store copies and clear through the message's own function, except that list elements can
 * be moved in, and NANOForEachArrayMessage lends elements without copying.
 */
#include "measurement/proto/NANOAccessors.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/Format.h"
#include "foundation/Unicode.h"
#include "measurement/proto/MessageSchema.h"
#include "measurement/proto/NanoCodec.h"
#include "oslog/OSLog.h"

namespace {

// Accessor lines are cut as a 512-byte buffer holds them.
constexpr std::size_t kLineLimit = 511;

// Accessor failures go to the system log, as plain process logging does.
void logLine(const std::string& text) { os_log(OS_LOG_DEFAULT, text); }

// Passing a null pointer to a %s conversion is undefined, so the texts get this placeholder
// instead.
const char* orNull(const char* s) { return s ? s : "(null)"; }

// The class a value would have on the platform, for the element texts.
using ns::classNameOf;

// A field fits when its cardinality equals repeated exactly and its flag word shares at least one
// bit with accepts.
struct Accessor {
  const char* uninitialized;  // the record or its fields are missing
  const char* mismatch;       // the field's flag word does not fit (or the index is out of range)
  std::uint32_t accepts;      // kind flags accepted
  bool repeated;              // whether the field must be a list
};

// Enums and both 32-bit integer kinds share one cell format, so a single pair of accessors serves
// all three.
constexpr std::uint32_t kInt32Kinds = nano::kEnum | nano::kInt32 | nano::kUInt32;
constexpr std::uint32_t kInt64Kinds = nano::kInt64 | nano::kUInt64;
// The low four bits are left out so that a cardinality flag alone never counts as a kind: 0x4008 &
// 0xfff0 gives 0x4000 and fits, while 0x0008 gives 0 and does not.
constexpr std::uint32_t kAnyKind = 0xfff0;

// The mismatch texts of these rows are formatted with the message identifier first and the index
// second, so a changed text must keep %s before %d.
const Accessor kGetBool{"ProtocolBuffer message hasn't been initialized. GetBool can't be performed",
                        "<Nano/Failure> Field type isn't a scalar BOOL. Message: %s, field ID: %d", nano::kBool, false};
const Accessor kSetBool{"ProtocolBuffer message hasn't been initialized. SetBool can't be performed",
                        "<Nano/Failure> Field type isn't a scalar BOOL. Message: %s, field ID: %d", nano::kBool, false};
const Accessor kGetInt32{"ProtocolBuffer message hasn't been initialized. GetInt32 can't be performed",
                         "<Nano/Failure> Field type isn't a scalar INT32. Message: %s, field ID: %d", kInt32Kinds, false};
const Accessor kSetInt32{"ProtocolBuffer message hasn't been initialized. SetInt32 can't be performed",
                         "<Nano/Failure> Field type isn't a scalar INT32. Message: %s, field ID: %d", kInt32Kinds, false};
const Accessor kGetInt64{"ProtocolBuffer message hasn't been initialized. GetInt64 can't be performed",
                         "<Nano/Failure> Field type isn't a scalar INT64. Message: %s, field ID: %d", kInt64Kinds, false};
const Accessor kSetInt64{"ProtocolBuffer message hasn't been initialized. SetInt64 can't be performed",
                         "<Nano/Failure> Field type isn't a scalar INT64. Message: %s, field ID: %d", kInt64Kinds, false};
// Only double is accepted here, so a singular float field is refused by NANOGetDouble and
// NANOSetDouble.
const Accessor kGetDouble{"ProtocolBuffer message hasn't been initialized. GetDouble can't be performed",
                          "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: %s, field ID: %d", nano::kDouble,
                          false};
const Accessor kSetDouble{"ProtocolBuffer message hasn't been initialized. SetDouble can't be performed",
                          "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: %s, field ID: %d", nano::kDouble,
                          false};
const Accessor kGetString{"ProtocolBuffer message hasn't been initialized. GetString can't be performed",
                          "<Nano/Failure> Field type isn't a scalar STRING. Message: %s, field ID: %d", nano::kString,
                          false};
const Accessor kSetString{"ProtocolBuffer message hasn't been initialized. SetString can't be performed",
                          "<Nano/Failure> Field type isn't a scalar STRING. Message: %s, field ID: %d", nano::kString,
                          false};
const Accessor kGetMessage{"ProtocolBuffer message hasn't been initialized. GetMessage can't be performed",
                           "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: %s, field ID: %d",
                           nano::kMessage, false};
const Accessor kSetMessage{"ProtocolBuffer message hasn't been initialized. SetMessage can't be performed",
                           "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: %s, field ID: %d",
                           nano::kMessage, false};
// The array rows take any kind but insist on a list, so a singular field is refused even when its
// kind would match.
const Accessor kGetArray{"ProtocolBuffer message hasn't been initialized. GetArray can't be performed",
                         "<Nano/Failure> Field type isn't REPEATED. Message: %s, field ID: %d", kAnyKind, true};
const Accessor kSetArray{"ProtocolBuffer message hasn't been initialized. SetArray can't be performed",
                         "<Nano/Failure> Field type isn't REPEATED. Message: %s, field ID: %d", kAnyKind, true};

// HasField and ClearField accept any kind; only an index outside the message is refused.
constexpr const char* kIndexOutOfRange = "<Nano/Failure> Field index is out of range. Message: %s, field ID: %d";

// A record without a schema counts as having no fields, which makes every index out of range.
std::uint32_t fieldCountOf(const MessageInfo* info) { return info->schema ? info->schema->fieldCount : 0; }

// Valid indices run from 0 to the field count less one, so index 4 of a message with 4 fields is
// refused. The typed accessors, NANOHasField and NANOClearField all rely on this before they touch
// fields or fieldTypes.
bool inRange(const MessageInfo* info, std::int32_t index) {
  return index >= 0 && static_cast<std::uint32_t>(index) < fieldCountOf(info);
}

// The common opening: the record when the field fits the accessor, else null
// after the accessor's line.
MessageInfo* open(NANOMessageRef message, std::int32_t index, const Accessor& accessor) {
  MessageInfo* info = message ? message->messageInfo() : nullptr;
  if (info == nullptr || info->fields == nullptr) {
    logLine(accessor.uninitialized);
    return nullptr;
  }
  // The range has to be settled before the flag word is read, since fieldTypes has no entry for an
  // index outside the message.
  bool fits = inRange(info, index);
  if (fits) {
    std::uint32_t flags = info->fieldTypes[index];
    bool repeated = (flags & nano::kRepeated) != 0;
    // For example 0x202, a singular int64, passes kGetInt64, while 0x208, its repeated form, fails
    // there on cardinality and passes kGetArray.
    fits = repeated == accessor.repeated && (flags & accessor.accepts) != 0;
  }
  if (!fits) {
    logLine(ns::formatPrefix(kLineLimit, accessor.mismatch, orNull(info->messageId), index));
    return nullptr;
  }
  return info;
}

// Converting a double outside the 64-bit range to an integer is undefined in C++, so such values
// are clamped first; values within the range are cut towards zero, as -2.7 to -2.
std::int64_t saturatingInt64(double d) {
  // Both comparisons below are false for NaN, so without this test it would reach the cast.
  if (std::isnan(d)) return 0;
  // The limit is 2^63, which a double holds exactly; INT64_MAX itself would round up to it, hence
  // the test for greater or equal.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  // Here -2^63 is itself a valid result, so only values strictly below it are clamped.
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

// The platform number conversions: longLongValue, unsignedIntValue, boolValue, doubleValue.
std::int64_t longLongValue(const ns::Value& v) {
  if (auto b = v.ifBool()) return *b ? 1 : 0;
  if (auto i = v.ifInteger()) return *i;
  if (auto d = v.ifDouble()) return saturatingInt64(*d);
  // A value that is not a number gives 0; setElement therefore checks isNumber before it converts.
  return 0;
}
// Only the low 32 bits are kept, without clamping: -1 becomes 4294967295 and 4294967297 becomes 1.
// This lets signed and unsigned fields share the conversion.
std::uint32_t unsignedIntValue(const ns::Value& v) { return static_cast<std::uint32_t>(longLongValue(v)); }
bool boolValue(const ns::Value& v) {
  if (auto b = v.ifBool()) return *b;
  if (auto i = v.ifInteger()) return *i != 0;
  // A double is compared directly and not cut to an integer first, so 0.5 counts as true.
  if (auto d = v.ifDouble()) return *d != 0.0;
  return false;
}
double doubleValue(const ns::Value& v) {
  if (auto b = v.ifBool()) return *b ? 1.0 : 0.0;
  // Integers beyond 2^53 in magnitude may be rounded, since a double has 53 bits of precision.
  if (auto i = v.ifInteger()) return static_cast<double>(*i);
  if (auto d = v.ifDouble()) return *d;
  return 0.0;
}

// The length comes from size and not from a terminator, so embedded zero bytes survive. Null data
// means no string, while non-null data of size 0 gives an empty string.
std::optional<std::string> stringFrom(const ArrayInfo* array) {
  if (array == nullptr || array->data == nullptr) return std::nullopt;
  std::string text(static_cast<const char*>(array->data), array->size);
  // Bytes that are not valid UTF-8 look the same to the caller as a field that is not set.
  if (!ns::isValidUTF8(text)) return std::nullopt;
  return text;
}

// Where a message of another type than the field's would go, the records
// would no longer match their tables: refused with one line.
bool messageTypeFits(const MessageInfo* parent, std::int32_t index, const MessageInfo* value) {
  // The index must already have passed open, as fields is read here without a range check.
  const nano::MessageSchema* expected = parent->schema ? parent->schema->fields[index].message : nullptr;
  // Types are compared by schema address, so a record without a schema never fits, nor does a
  // field that names no message type.
  if (expected != nullptr && value != nullptr && value->schema == expected) return true;
  logLine(ns::formatPrefix(kLineLimit,
                           "<Nano/Failure> Message type mismatch. Field expects %s, got %s. Message: %s, field ID: %d",
                           expected ? expected->messageId : "(null)", value ? orNull(value->messageId) : "(null)",
                           orNull(parent->messageId), index));
  return false;
}

// The old data pointer is overwritten without being freed, so the caller has to release it first.
// On failure the array is left as it was.
bool fillBytes(ArrayInfo* array, const void* bytes, std::size_t length) {
  // ArrayInfo keeps its size in 32 bits, and a longer value would be cut silently by the cast
  // below.
  if (length > UINT32_MAX) return false;
  void* data = std::malloc(length > 0 ? length : 1);  // never null, also for an empty value
  if (data == nullptr) return false;
  if (length > 0) std::memcpy(data, bytes, length);
  array->data = data;
  array->size = static_cast<std::uint32_t>(length);
  return true;
}

}  // namespace

bool NANOConvertStringToArrayInfo(const ns::Value& object, ArrayInfo* array) {
  // A null object succeeds and leaves the array as it is, even when the array pointer is null, so
  // callers that want null to clear a field must handle it themselves.
  if (object.isNull()) return true;
  const std::string* text = object.ifString();
  if (text == nullptr || array == nullptr) return false;
  return fillBytes(array, text->data(), text->size());
}

bool NANOConvertNSDataToArrayInfo(const ns::Value& object, ArrayInfo* array) {
  // The null rule is the same as for strings, but the payload must be Data and is copied without
  // any check of its content.
  if (object.isNull()) return true;
  const ns::Data* data = object.ifData();
  if (data == nullptr || array == nullptr) return false;
  return fillBytes(array, data->data(), data->size());
}

bool NANOHasField(NANOMessageRef message, std::int32_t index) {
  MessageInfo* info = message ? message->messageInfo() : nullptr;
  if (info == nullptr || info->fields == nullptr) {
    logLine(ns::formatPrefix(kLineLimit,
                             "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. "
                             "Message name %s",
                             message ? orNull(message->messageID()) : "(null)"));
    return false;
  }
  if (!inRange(info, index)) {
    logLine(ns::formatPrefix(kLineLimit, kIndexOutOfRange, orNull(info->messageId), index));
    return false;
  }
  // A list field counts as present even when it is empty, so callers need NANOGetArrayCount to
  // tell whether it has elements.
  if ((info->fieldTypes[index] & nano::kRepeated) != 0) return true;
  return info->fields[index] != nullptr;
}

void NANOClearField(NANOMessageRef message, std::int32_t index) {
  MessageInfo* info = message ? message->messageInfo() : nullptr;
  if (info == nullptr || info->fields == nullptr) {
    logLine("ProtocolBuffer message hasn't been initialized. ClearField can't be performed");
    return;
  }
  if (!inRange(info, index)) {
    logLine(ns::formatPrefix(kLineLimit, kIndexOutOfRange, orNull(info->messageId), index));
    return;
  }
  // Freeing is left to the message's own function, which knows the field's type; the range check
  // above makes the cast to unsigned harmless.
  message->deallocMessageFieldFn()(info, static_cast<std::uint32_t>(index));
}

bool NANOGetBool(NANOMessageRef message, std::int32_t index) {
  MessageInfo* info = open(message, index, kGetBool);
  if (info == nullptr) return false;
  // Only the low byte counts and it must be exactly 1, which is what NANOSetBool stores;
  // NANOGetArray instead takes any non-zero low byte as true.
  return (nano::cellWord(info->fields[index]) & 0xff) == 1;
}

void NANOSetBool(NANOMessageRef message, std::int32_t index, bool value) {
  MessageInfo* info = open(message, index, kSetBool);
  // The address of the cell is passed, not its content, because an unset field has a null cell
  // that the setter must fill.
  if (info != nullptr) nano_set_uint32(&info->fields[index], value ? 1 : 0);
}

std::int32_t NANOGetInt32(NANOMessageRef message, std::int32_t index) {
  MessageInfo* info = open(message, index, kGetInt32);
  if (info == nullptr) return 0;
  // The word is first cut to its low 32 bits and then read as signed, so 0xFFFFFFFF comes back as
  // -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(nano::cellWord(info->fields[index])));
}

void NANOSetInt32(NANOMessageRef message, std::int32_t index, std::int32_t value) {
  MessageInfo* info = open(message, index, kSetInt32);
  if (info != nullptr) nano_set_uint32(&info->fields[index], static_cast<std::uint32_t>(value));
}

std::int64_t NANOGetInt64(NANOMessageRef message, std::int32_t index) {
  MessageInfo* info = open(message, index, kGetInt64);
  if (info == nullptr) return 0;
  // Unsigned 64-bit fields are read through here as well, so values above INT64_MAX come back
  // negative with the same bits.
  return static_cast<std::int64_t>(nano::cellWord(info->fields[index]));
}

void NANOSetInt64(NANOMessageRef message, std::int32_t index, std::int64_t value) {
  MessageInfo* info = open(message, index, kSetInt64);
  if (info != nullptr) nano_set_uint64(&info->fields[index], static_cast<std::uint64_t>(value));
}

double NANOGetDouble(NANOMessageRef message, std::int32_t index) {
  MessageInfo* info = open(message, index, kGetDouble);
  if (info == nullptr) return 0.0;
  return nano::cellDouble(info->fields[index]);
}

void NANOSetDouble(NANOMessageRef message, std::int32_t index, double value) {
  MessageInfo* info = open(message, index, kSetDouble);
  if (info != nullptr) nano_set_double(&info->fields[index], value);
}

// An empty optional covers a refused access, an unset field and invalid UTF-8 alike; only the
// first of these writes a log line.
std::optional<std::string> NANOGetString(NANOMessageRef message, std::int32_t index) {
  MessageInfo* info = open(message, index, kGetString);
  if (info == nullptr) return std::nullopt;
  return stringFrom(static_cast<const ArrayInfo*>(info->fields[index]));
}

void NANOSetString(NANOMessageRef message, std::int32_t index, const ns::Value& value) {
  MessageInfo* info = open(message, index, kSetString);
  if (info == nullptr) return;
  // Null is how a caller unsets the field; an empty string, by contrast, is stored and keeps the
  // field present.
  if (value.isNull()) {
    message->deallocMessageFieldFn()(info, static_cast<std::uint32_t>(index));
    return;
  }
  // Anything but a string would leave a field that can never be encoded.
  if (!value.isString()) {
    logLine(ns::formatPrefix(kLineLimit, "<ERROR> Invalid object type. String fields expect NSString. Type: %s",
                             classNameOf(value).c_str()));
    return;
  }
  void** slot = &info->fields[index];
  // An existing ArrayInfo is reused, and a new one is zeroed so that the nano_free_string call
  // below finds no stale pointer.
  if (*slot == nullptr) {
    *slot = std::calloc(1, sizeof(ArrayInfo));
    if (*slot == nullptr) return;
  }
  auto* array = static_cast<ArrayInfo*>(*slot);
  // The old bytes must go before the conversion, because fillBytes overwrites the data pointer.
  nano_free_string(array);
  // If the copy fails, the cell is removed as well, so NANOHasField does not report a string that
  // has no data.
  if (!NANOConvertStringToArrayInfo(value, array)) {
    message->deallocMessageFieldFn()(info, static_cast<std::uint32_t>(index));
  }
}

std::shared_ptr<NANOMessageBase> NANOGetMessage(NANOMessageRef message, std::int32_t index,
                                                const NANOMessageClass& messageClass) {
  MessageInfo* info = open(message, index, kGetMessage);
  // An unset field gives null without a log line, since open has already accepted the access
  // itself.
  if (info == nullptr || info->fields[index] == nullptr) return nullptr;
  if (messageClass.initWithMessageInfo == nullptr) {
    logLine(ns::formatPrefix(kLineLimit,
                             "<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s",
                             orNull(messageClass.name)));
    return nullptr;
  }
  // The class receives the record that still sits in the parent's cell, as a const pointer, and
  // builds its object from it.
  return messageClass.initWithMessageInfo(static_cast<const MessageInfo*>(info->fields[index]));
}

void NANOSetMessage(NANOMessageRef message, std::int32_t index, NANOMessageRef value) {
  MessageInfo* info = open(message, index, kSetMessage);
  if (info == nullptr) return;
  if (!value) {
    message->deallocMessageFieldFn()(info, static_cast<std::uint32_t>(index));
    return;
  }
  const MessageInfo* source = value->messageInfo();
  // The type is checked before anything is cleared, so a value of the wrong type leaves the old
  // sub-message in place.
  if (!messageTypeFits(info, index, source)) return;
  message->deallocMessageFieldFn()(info, static_cast<std::uint32_t>(index));
  auto* child = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  // The old value is already gone at this point, so running out of memory leaves the field unset.
  if (child == nullptr) return;
  // The child is initialised before the copy runs. The copy gets the address of the pointer and
  // may change it, which is why the failure branch tests child for null again.
  if (!value->initMessageInfoFn()(child) || !value->copyMessageInfoFn()(&child, source)) {
    // Here source->schema cannot be null, because messageTypeFits has matched it with the field's
    // schema.
    if (child != nullptr) source->schema->free(child);
    return;
  }
  // The parent takes over the child only after a complete copy, so a half-filled record never
  // becomes visible.
  info->fields[index] = child;
}

std::int64_t NANOGetArrayCount(NANOMessageRef message, std::int32_t index) {
  MessageInfo* info = open(message, index, kGetArray);
  if (info == nullptr) return 0;
  const auto* list = static_cast<const ArrayInfo*>(info->fields[index]);
  // Null elements are counted too, so the result can exceed the number of values that NANOGetArray
  // returns.
  return list == nullptr || list->data == nullptr ? 0 : list->size;
}

// A null value signals a refused access or a missing list, while a list without data gives an
// empty array. Elements that cannot be converted are left out, so positions in the result may not
// match positions in the list.
ns::Value NANOGetArray(NANOMessageRef message, std::int32_t index, const NANOMessageClass* elementClass) {
  MessageInfo* info = open(message, index, kGetArray);
  if (info == nullptr) return nullptr;
  auto* list = static_cast<const ArrayInfo*>(info->fields[index]);
  if (list == nullptr) {
    logLine("<ERROR> Repeated field should have been allocated");
    return nullptr;
  }
  if (list->data == nullptr) return ns::Array{};
  std::uint32_t flags = info->fieldTypes[index];
  void* const* elements = static_cast<void* const*>(list->data);
  ns::Array out;
  out.reserve(list->size);
  for (std::uint32_t i = 0; i < list->size; ++i) {
    const void* element = elements[i];
    if (element == nullptr) {
      logLine("<ERROR> Unable to convert NULL data to an ObjC object");
      continue;
    }
    // Elements of string, bytes and message lists point to ArrayInfo or MessageInfo records and
    // must not be read as number words.
    std::uint64_t word = nano::cellWord((flags & (nano::kString | nano::kBytes | nano::kMessage)) ? nullptr : element);
    if (flags & nano::kBool) {
      out.emplace_back((word & 0xff) != 0);
    } else if (flags & nano::kInt32) {
      // Signed and unsigned fields hold the same bits and part only here: 0xFFFFFFFF becomes -1 in
      // this branch and 4294967295 in the next.
      out.emplace_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(word)));
    } else if (flags & nano::kUInt32) {
      out.emplace_back(static_cast<std::uint32_t>(word));
    } else if (flags & (nano::kInt64 | nano::kUInt64)) {
      // Both 64-bit kinds come out as signed integers, so an unsigned value above INT64_MAX
      // appears negative.
      out.emplace_back(static_cast<std::int64_t>(word));
    } else if (flags & nano::kFloat) {
      out.emplace_back(nano::cellFloat(element));
    } else if (flags & nano::kDouble) {
      out.emplace_back(nano::cellDouble(element));
    } else if (flags & nano::kEnum) {
      out.emplace_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(word)));
    } else if (flags & nano::kString) {
      // A string with null data or invalid UTF-8 is dropped without a log line.
      if (auto text = stringFrom(static_cast<const ArrayInfo*>(element))) out.emplace_back(std::move(*text));
    } else if (flags & nano::kBytes) {
      auto* bytes = static_cast<const ArrayInfo*>(element);
      if (bytes->data != nullptr) {
        auto* begin = static_cast<const std::uint8_t*>(bytes->data);
        out.emplace_back(ns::Data(begin, begin + bytes->size));
      }
    } else if (flags & nano::kMessage) {
      // The class is needed only for message lists, so callers may pass null for other kinds; here
      // its absence costs one log line per element.
      if (elementClass == nullptr || elementClass->initWithMessageInfo == nullptr) {
        logLine(ns::formatPrefix(kLineLimit,
                                 "<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s",
                                 elementClass ? orNull(elementClass->name) : "(null)"));
        continue;
      }
      // An element for which the class returns no object is skipped, so the result never holds a
      // null object.
      if (auto object = elementClass->initWithMessageInfo(static_cast<const MessageInfo*>(element))) {
        out.emplace_back(std::move(object));
      }
    } else {
      logLine(ns::formatPrefix(kLineLimit, "<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d",
                               static_cast<int>(flags)));
    }
  }
  return out;
}

namespace {

// Stores one element of NANOSetArray; false (after the element's line) when it does not fit.
bool setElement(const MessageInfo* info, std::int32_t index, std::uint32_t flags, void** slot,
                const ns::Value& element) {
  // The helper logs the element's class and returns false, so that each kind can refuse in a
  // single return statement.
  auto refuse = [&](const char* text) {
    logLine(ns::formatPrefix(kLineLimit, text, classNameOf(element).c_str()));
    return false;
  };
  if (flags & nano::kBool) {
    if (!element.isNumber()) return refuse("<ERROR> Invalid object type. Boolean fields expect NSNumber. Type: %s");
    return nano_set_bool(slot, boolValue(element));
  }
  if (flags & (nano::kInt32 | nano::kUInt32)) {
    if (!element.isNumber()) return refuse("<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: %s");
    // Signed fields use the unsigned conversion too, because the cell keeps the same 32 bits: -5
    // is stored as 4294967291 and reads back as -5.
    return nano_set_uint32(slot, unsignedIntValue(element));
  }
  if (flags & (nano::kInt64 | nano::kUInt64)) {
    if (!element.isNumber()) return refuse("<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: %s");
    return nano_set_uint64(slot, static_cast<std::uint64_t>(longLongValue(element)));
  }
  if (flags & nano::kFloat) {
    if (!element.isNumber()) return refuse("<ERROR> Invalid object type. Float fields expect NSNumber. Type: %s");
    return nano_set_float(slot, static_cast<float>(doubleValue(element)));
  }
  if (flags & nano::kDouble) {
    if (!element.isNumber()) return refuse("<ERROR> Invalid object type. Double fields expect NSNumber. Type: %s");
    return nano_set_double(slot, doubleValue(element));
  }
  if (flags & nano::kEnum) {
    if (!element.isNumber()) return refuse("<ERROR> Invalid object type. Enum fields expect NSNumber. Type: %s");
    return nano_set_uint32(slot, unsignedIntValue(element));
  }
  // The type is tested before the ArrayInfo is allocated, so a null element is refused here and
  // does not reach the converters, which would accept it.
  if (flags & (nano::kString | nano::kBytes)) {
    bool isString = (flags & nano::kString) != 0;
    if (isString ? !element.isString() : !element.isData()) {
      return refuse(isString ? "<ERROR> Invalid object type. String fields expect NSString. Type: %s"
                             : "<ERROR> Invalid object type. Bytes fields expect NSData. Type: %s");
    }
    *slot = std::calloc(1, sizeof(ArrayInfo));
    if (*slot == nullptr) return false;
    auto* array = static_cast<ArrayInfo*>(*slot);
    // When the conversion fails, the new ArrayInfo stays in the slot, and setList releases it by
    // clearing the whole list.
    return isString ? NANOConvertStringToArrayInfo(element, array) : NANOConvertNSDataToArrayInfo(element, array);
  }
  if (flags & nano::kMessage) {
    auto object = element.ifObject<NANOMessageBase>();
    if (object == nullptr) {
      return refuse("<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: %s");
    }
    const MessageInfo* source = object->messageInfo();
    if (!messageTypeFits(info, index, source)) return false;
    // The slot is still null from setList's calloc, so the copy function gets no initialised
    // record here, unlike in NANOSetMessage.
    return object->copyMessageInfoFn()(reinterpret_cast<MessageInfo**>(slot), source);
  }
  logLine(ns::formatPrefix(kLineLimit, "<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d",
                           static_cast<int>(flags)));
  return false;
}

}  // namespace

namespace {

// Replaces a list with the elements (null: an empty list), stored whole or
// not at all. With `moving`, a message element's record moves into the list
// when its object can give it away.
bool setList(NANOMessageRef message, std::int32_t index, const ns::Value& array, bool moving) {
  MessageInfo* info = open(message, index, kSetArray);
  if (info == nullptr) return false;
  auto* list = static_cast<ArrayInfo*>(info->fields[index]);
  // Unlike a singular cell, a list cell is not created on demand: it has to exist from the
  // record's initialisation.
  if (list == nullptr) {
    logLine("<ERROR> Repeated field should have been allocated");
    return false;
  }
  // This check comes before the clear, so a value that is neither null nor an array leaves the old
  // list untouched.
  if (!array.isNull() && !array.isArray()) {
    logLine(ns::formatPrefix(kLineLimit, "<ERROR> Invalid object type. Repeated fields expect NSArray. Type: %s",
                             classNameOf(array).c_str()));
    return false;
  }
  NANODeallocMessageFieldFn clear = message->deallocMessageFieldFn();
  // The list pointer taken above is used again after this call, so the clearing function has to
  // keep the ArrayInfo of a repeated field and release only its contents.
  clear(info, static_cast<std::uint32_t>(index));
  if (array.isNull()) return true;
  const ns::Array& elements = array.asArray();
  if (elements.size() > UINT32_MAX) return false;
  // At least one slot is allocated because calloc may return null for a zero count, which would
  // look like a failure. The slots start as null, so a clear after a partial fill meets no stray
  // pointers.
  list->data = std::calloc(elements.empty() ? 1 : elements.size(), sizeof(void*));
  if (list->data == nullptr) {
    logLine("<ERROR> Unable to set NULL data to an ObjC object");
    return false;
  }
  // The size is set before the slots are filled, so that a clear in the middle of the loop covers
  // the elements stored so far.
  list->size = static_cast<std::uint32_t>(elements.size());
  std::uint32_t flags = info->fieldTypes[index];
  // A null elementType switches the moving path off, as happens for plain copies, for lists of
  // other kinds and for records without a schema.
  const nano::MessageSchema* elementType =
      moving && (flags & nano::kMessage) && info->schema ? info->schema->fields[index].message : nullptr;
  void** slots = static_cast<void**>(list->data);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Only a record of the field's type leaves its object; any other element
    // goes the usual way, which reports it.
    if (elementType != nullptr) {
      const auto object = elements[i].ifObject<NANOMessageBase>();
      const MessageInfo* record = object != nullptr ? object->messageInfo() : nullptr;
      if (record != nullptr && record->schema == elementType) {
        // An object that cannot give its record away returns null, and the element is then copied
        // by setElement.
        if (MessageInfo* released = object->releaseMessageInfo()) {
          slots[i] = released;
          continue;
        }
      }
    }
    if (!setElement(info, index, flags, &slots[i], elements[i])) {
      // Records already moved in are cleared along with the list and do not return to their
      // objects.
      clear(info, static_cast<std::uint32_t>(index));  // a list is stored whole or not at all
      return false;
    }
  }
  return true;
}

}  // namespace

// The result tells whether the list was stored; false can also mean that the old list is gone,
// when an element failed after the clear.
bool NANOSetArrayChecked(NANOMessageRef message, std::int32_t index, const ns::Value& array) {
  return setList(message, index, array, false);
}

void NANOSetArray(NANOMessageRef message, std::int32_t index, const ns::Value& array) {
  // The result is dropped, so callers who must know about a failure should use the checked form.
  NANOSetArrayChecked(message, index, array);
}

bool NANOSetArrayMovingElements(NANOMessageRef message, std::int32_t index, const ns::Array& elements) {
  // Wrapping the elements in a Value leaves the message objects shared with the caller, so a
  // successful move empties the caller's own objects.
  return setList(message, index, ns::Value(elements), true);
}

namespace {

// A record lent to NANOForEachArrayMessage's visitor: the accessors see a
// message, nothing is copied, and nothing is freed when it goes.
class BorrowedMessage final : public NANOMessageBase {
 public:
  // The methods below dereference info_->schema without a test, so the creator has to make sure it
  // is set, as NANOForEachArrayMessage does.
  explicit BorrowedMessage(MessageInfo* info) : info_(info) {}
  const char* messageID() const override { return info_->messageId; }
  MessageInfo* messageInfo() const override { return info_; }
  NANOInitMessageInfoFn initMessageInfoFn() const override { return info_->schema->init; }
  NANODeallocMessageFieldFn deallocMessageFieldFn() const override { return info_->schema->freeField; }
  NANOCopyMessageInfoFn copyMessageInfoFn() const override { return info_->schema->copy; }
  std::optional<ns::Data> protoBuffer() const override {
    ns::Data bytes;
    // The encoder asks for its buffer once it knows the size, and the callback grows bytes to fit
    // and hands over its storage.
    const std::int32_t length = nano::encodeMessageWith(*info_->schema, info_, [&](std::size_t size) {
      bytes.resize(size);
      return bytes.data();
    });
    // A negative length means that encoding failed, and any bytes already written are discarded.
    if (length < 0) return std::nullopt;
    return bytes;
  }
  std::string className() const override {
    // Inner messages have a null className, so their identifier stands in.
    return info_->schema->className ? info_->schema->className : info_->schema->messageId;
  }

 private:
  // The record belongs to the list, so this object must not outlive the element it points to.
  MessageInfo* const info_;
};

}  // namespace

void NANOForEachArrayMessage(NANOMessageRef message, std::int32_t index,
                             const std::function<bool(NANOMessageRef element)>& visit) {
  MessageInfo* info = open(message, index, kGetArray);
  if (info == nullptr) return;
  const auto* list = static_cast<const ArrayInfo*>(info->fields[index]);
  if (list == nullptr) {
    logLine("<ERROR> Repeated field should have been allocated");
    return;
  }
  // The open call with kGetArray lets any kind through, so the message kind needs its own test
  // before elements are treated as MessageInfo records.
  if ((info->fieldTypes[index] & nano::kMessage) == 0) {
    logLine(ns::formatPrefix(kLineLimit, kGetMessage.mismatch, orNull(info->messageId), index));
    return;
  }
  if (list->data == nullptr) return;
  // This pointer is held across the visits, so a visitor must not set or clear the same field
  // while the loop runs.
  void* const* elements = static_cast<void* const*>(list->data);
  for (std::uint32_t i = 0; i < list->size; ++i) {
    auto* element = static_cast<MessageInfo*>(elements[i]);
    // A broken element is logged and skipped, so the visitor may be called fewer times than
    // NANOGetArrayCount suggests.
    if (element == nullptr || element->schema == nullptr) {
      logLine("<ERROR> Unable to convert NULL data to an ObjC object");
      continue;
    }
    BorrowedMessage borrowed(element);
    // The reference points to a local object and is valid only during the call; a visitor that
    // wants to keep the element has to copy it. Returning false ends the walk.
    if (!visit(NANOMessageRef(&borrowed))) return;
  }
}
