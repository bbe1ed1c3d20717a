#pragma once
// Experiment flags travel as wire Flag messages: a name and one value in one
// of four fields. These two functions turn a value into a flag and back.
//
// Reports (experiments monitor, level 1): 850000 "Flag name must not be nil",
// 850001 "Flag name must be a string" (context the name's class), 850002
// "Flag value is invalid" (context the value's class).

#include <memory>

#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

// A new flag carrying one value, or null for a name that is null or no
// string, or a value that is neither a number nor a string. A string goes to
// string_value, a double to double_value, any other number (a boolean too)
// to int_value; bool_value is never written.
std::shared_ptr<ANMPBFlag> ANMEFlagWithName(const ns::Value& name, const ns::Value& value);

// The flag's value from the first field present of int_value (an integer),
// double_value (a double), string_value (a string), bool_value (a boolean);
// null for a null flag or one without a value.
ns::Value ANMEValueFromFlagProto(const std::shared_ptr<ANMPBFlag>& flag);
