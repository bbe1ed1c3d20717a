#pragma once
// The built-in methods of strings and arrays, looked up by name when a
// program calls a method on a string, or on an array whose named properties
// do not hold the name. A name no table holds is error 17. Each method
// evaluates the arguments it receives (as they stand in the program) in the
// calling scope, in order, before it does anything else; an argument that
// fails ends the call with its error.

#include <cstddef>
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

// The rows of the two tables (each method set in its own file).
template <class Method>
struct ANMPMethodRow {
  std::u16string_view name;
  Method method;
};
std::span<const ANMPMethodRow<ANMPStringMethod>> ANMPStringMethodRows();
std::span<const ANMPMethodRow<ANMPArrayMethod>> ANMPArrayMethodRows();

// The rule of values without methods of their own (numbers, booleans,
// statements, control values), which maps and functions fall back on:
// "toString" gives a new string of the receiver's string form, any other name error 17.
ANMPRuntimeValue ANMPApplyBaseMethod(const ANMPRuntimeValue& receiver, const ANMPStringValue& name, ANMPContext& cx);

// What the methods share.
// The integer form of an argument: its number form truncated toward zero
// (NaN gives 0, infinities stay), as a double.
double ANMPIntegerForm(const ANMPRuntimeValue& value, ANMPContext& cx);
// A position clamped into 0 .. n while still a double, so that infinities
// and 1e300 never reach an integer conversion.
std::size_t ANMPClampPosition(double position, std::size_t n);
// The same after a negative position is counted from the end (position + n).
std::size_t ANMPRelativePosition(double position, std::size_t n);
// The start and end that the first two arguments give over n units or slots
// (0 and n when absent), each through ANMPRelativePosition or, without
// `relative`, ANMPClampPosition; false with the error of a failed number form.
bool ANMPPositionArguments(std::span<const ANMPRuntimeValue> arguments, std::size_t n, bool relative,
                           std::size_t& start, std::size_t& end, ANMPContext& cx);
