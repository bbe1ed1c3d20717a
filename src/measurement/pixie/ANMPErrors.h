#pragma once
// The error domain of the script runtime and its codes. A failing operation
// reports one of these codes through its ANMPContext and answers the undefined
// value (the conversions answer "", NaN or false); nothing in the runtime
// throws into its caller.

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view ANMPErrorDomain = "com.rarure.ziv.measurement.pixie.ErrorDomain";

enum class ANMPErrorCode : std::int32_t {
  None = 0,
  UndeclaredAssignment = 2,        // assignment to a name no enclosing scope declares
  NoBooleanForm = 3,               // statement and control values
  NoNumberForm = 4,
  NoStringForm = 5,
  PropertyOfNullOrUndefined = 6,   // property assignment on null or undefined
  MethodOnNullOrUndefined = 7,     // method call on null or undefined
  ReduceOfEmptyArray = 8,
  ArgumentCount = 9,
  ArgumentType = 10,
  InvalidArrayLength = 11,         // also: a length or index past ANMPLimits::arrayLength
  UnrecognisedEntity = 12,         // an entity kind the converter does not know
  NoRuntimeForm = 13,              // a platform object with no runtime form
  NamelessStatement = 14,
  NoModule = 15,                   // a module creator produced nothing
  NotIterable = 16,
  NoSuchMethod = 17,
  // The runtime's resource limits: the instruction budget, the evaluation and
  // conversion depth, the heap, the longest string and the work meter.
  InstructionLimit = 18,
  // Not of this domain: an error another component reported through the
  // runtime (ANMPContext::failOutside), such as a pattern that does not compile.
  OutsideDomain = -1,
};
