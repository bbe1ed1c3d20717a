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
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"
#include "measurement/proto/MessageSchema.h"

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
// With `name`, its name field too (through VUZWireString): the whole Event's encoding.
std::optional<ns::Data> VUZEventWireData(const ns::Dictionary& parameters, const std::string& eventName,
                                         std::int64_t timestampMillis, std::optional<std::int64_t> previousMillis,
                                         const std::string* name = nullptr);
// Appends a message field of tag `tag` holding `body` (key, length, body).
void VUZAppendMessageField(ns::Data& out, std::uint32_t tag, std::span<const std::uint8_t> body);
// A message's encoding with `fields` (whole fields of tag `tag`, as
// VUZAppendMessageField writes them) placed where the message encoder
// writes that tag: after every field of a lower tag, ahead of the others.
// What comes out is the encoding of the message holding those fields too.
// None when the encoding does not walk (a damaged or grouped field).
std::optional<ns::Data> VUZSpliceEncodedFields(std::span<const std::uint8_t> encoding, std::uint32_t tag,
                                               std::span<const std::uint8_t> fields);
// A message's encoding parted in two: `fields`, its whole length-delimited
// fields of one tag (key, length, body; `count` of them, in their order),
// and `rest`, every other field in its order. VUZSpliceEncodedFields puts
// the fields back where the encoder writes them.
struct VUZPartedEncoding {
  ns::Data rest;
  ns::Data fields;
  std::int64_t count = 0;
};
// None when the encoding does not walk (a damaged or grouped field).
std::optional<VUZPartedEncoding> VUZPartEncodedFields(std::span<const std::uint8_t> encoding, std::uint32_t tag);
// A message's encoding parted for a reader that changes only some of its
// fields: `fields` holds, as stored and in their order, the singular string,
// bytes, integer and bool fields of the schema whose tag `keep` accepts and
// whose bytes the message encoder would write again as they are (every key,
// length and number in its fewest bytes, a string within the decoder's
// bound); `rest` every other field, for the decoder to judge. Merged back
// (VUZMergeEncodedFields) with the encoding of the rest as decoded, they are
// the bytes the whole message would encode to. None when the encoding does
// not walk, or its tags do not ascend (a singular field twice, a list's
// elements apart): only the decoder can tell what such an encoding holds.
std::optional<VUZPartedEncoding> VUZPartKeptFields(std::span<const std::uint8_t> encoding,
                                                   const nano::MessageSchema& schema,
                                                   const std::function<bool(std::uint32_t tag)>& keep);
// Two encodings whose fields each come in ascending tag order, with no tag
// in both, as one holding all their fields in that order: the encoding the
// message holding both would encode to. None when either does not walk.
std::optional<ns::Data> VUZMergeEncodedFields(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// Whether whole events fields (as VUZPartEncodedFields parts a bundle's)
// hold only what the writers write, each field of its own wire type: an
// Event's params, name and times; an EventParam's name, string, int and
// double values and nested items (a few levels deep); strings within the
// decoder's length. The message decoder reads such events without fail.
// False says nothing of the others: the decoder is the judge of them.
bool VUZArePlainEncodedEvents(std::span<const std::uint8_t> fields);
// Whether one of the plain events (VUZArePlainEncodedEvents) is named `name`.
bool VUZEncodedEventsHoldName(std::span<const std::uint8_t> fields, std::string_view name);
// What a raw-event row's stored encoding holds besides its name and time.
struct VUZPlainEventWireData {
  std::string origin;         // the "_o" parameter
  ns::Dictionary parameters;  // the others, each a string, int64 or double VUZValue
  std::int64_t previousMillis = 0;
};
// Reads the stored encoding straight into parameters, without decoding a
// message, for the plain form VUZEventWireData writes for scalar values:
// only params, timestamp_millis and previous_timestamp_millis (each time at
// most once); each param a non-empty valid UTF-8 name and exactly one
// string (non-empty, valid UTF-8), int or double value; a non-empty string
// origin. What it answers is what decoding the message and reading its
// params would give. None for anything else (arrays, other fields, damaged
// bytes), which only the message decoder reads, with its own reports.
std::optional<VUZPlainEventWireData> VUZReadPlainEventWireData(std::span<const std::uint8_t> data);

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
