#pragma once
// Events and user properties in their wire form: an Event message holds one
// EventParam per parameter (name and one of string_value, int_value,
// double_value); an array parameter's EventParam holds in param_value one
// unnamed EventParam per item, whose own param_value holds the item's named
// parameters. float_value is never written or read.
//
// One parameter decoder serves every reader of stored events, so an array
// parameter comes back as the array it was written as, whichever road reads it.
//
// Messages are not thread-safe: keep each on the queue that made it.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

class VUZValue;

// Seconds x 1000, truncated toward zero (1.9999 s is 1999 ms), except that a
// product within a few units in the last place of a whole number is that
// number, so a time read back from milliseconds (1.001 s) gives the same
// milliseconds again. NaN gives 0 and values past the int64 range the
// nearest limit, so no time ever overflows on its way out.
std::int64_t VUZMillisecondsFromSeconds(double seconds);

// Text as string fields hold it: valid UTF-8, with U+FFFD in place of each
// bad sequence (a field that is not valid UTF-8 would not read back).
ns::Value VUZWireString(const std::string& text);

// Writes a string, int64 or double value into the field of its kind (an
// array value writes nothing); the indices are the message's three fields.
void VUZSetValueFields(NANOMessageRef message, const VUZValue& value, std::int32_t stringField,
                       std::int32_t intField, std::int32_t doubleField);

// The EventParam messages (as objects in an array) of a parameter dictionary.
// A value that is not a VUZValue is skipped (level 2, 16005), as is an array
// inside an item (nested; level 2, 16007); array elements that are not
// dictionaries are left out. Text goes through VUZWireString.
ns::Array VUZEventParamProtoFromDictionary(const ns::Dictionary& parameters, const std::string& eventName,
                                           bool nested);
// The encoded Event message of these parameters and times without a name
// (the form a raw-event row keeps): the bytes an Event with
// VUZEventParamProtoFromDictionary's params and the times would encode to,
// with the same reports, written directly instead of through the message.
// None past the encoder's 2 GiB limit.
std::optional<ns::Data> VUZEventWireData(const ns::Dictionary& parameters, const std::string& eventName,
                                         std::int64_t timestampMillis, std::optional<std::int64_t> previousMillis);
// Whether an EventParam of the array is named so; the first match reports
// level 4, 23156.
bool VUZHasProtoParameter(const ns::Array& params, const std::string& parameterName);

// One EventParam as a dictionary:
//  - its name -> a string, int64 or double VUZValue, the first of those
//    fields present (float_value is never read);
//  - not nested, with items: its name -> an array VUZValue of the items (the
//    elements read with nested set); with neither a value nor items (as an
//    empty array is written): its name -> an empty array;
//  - nested (one item): the item itself, {sub-name: value, ...}, from the
//    named sub-parameters that hold a value; others are left out.
// None, with error 1 "Failed to parse empty event params data" (no param) or
// "Event parameter name is empty" (no name where one is needed), or error 2
// "Failed to parse invalid event params data" (only a float_value, or a
// string_value that is not valid UTF-8).
std::optional<ns::Dictionary> VUZParamDictionaryFromEventParam(NANOMessageRef param, bool nested, ns::Error* error);
