#pragma once
// The built-in methods of strings and arrays, looked up by name when a
// program calls a method on a string, or on an array whose named properties
// do not hold the name. The tables start empty; the string and array method
// sets register into them. A name no table holds is error 17.

#include <span>
#include <string_view>

#include "measurement/pixie/ANMPRuntimeValue.h"

class ANMPArrayValue;

using ANMPStringMethod = ANMPRuntimeValue (*)(const ANMPRuntimeValue& receiver,
                                              std::span<const ANMPRuntimeValue> arguments, ANMPScope& scope,
                                              ANMPContext& cx);
using ANMPArrayMethod = ANMPRuntimeValue (*)(ANMPArrayValue& receiver, std::span<const ANMPRuntimeValue> arguments,
                                             ANMPScope& scope, ANMPContext& cx);

// Null when no method has the name.
ANMPStringMethod ANMPFindStringMethod(std::u16string_view name);
ANMPArrayMethod ANMPFindArrayMethod(std::u16string_view name);

// The rule of values without methods of their own (numbers, booleans,
// statements, control values), which maps and functions fall back on:
// "toString" gives a new string of the receiver's string form, any other name error 17.
ANMPRuntimeValue ANMPApplyBaseMethod(const ANMPRuntimeValue& receiver, const ANMPStringValue& name, ANMPContext& cx);
