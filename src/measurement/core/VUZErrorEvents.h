#pragma once
// How the SDK records what it dropped instead of refusing: one error triple
// in a parameter dictionary, "_err" (the error code, int64), "_ev" (the
// offending name or value, shortened) and "_el" (the offending value's
// length, int64), the first problem winning; and the separate "_err" events
// that the entry class logs when a whole event or user property is refused.
//
// Error parameters are stored as VUZValues, as every normalised parameter is.
//
// Error events go to the engine's sink (VUZEngineAnswers::errorEventSink);
// while it names none they are dropped, as events are while no engine
// exists. The sink is called on the caller's thread and must not block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

// The diagnostics counters of parameter problems.
inline constexpr char VUZDiagnosticsSignalMetadataInvalidParamName[] = "invalid_param_name";
inline constexpr char VUZDiagnosticsSignalMetadataInvalidParamValue[] = "invalid_param_value";
inline constexpr char VUZDiagnosticsSignalMetadataTooManyParams[] = "too_many_params";

// "_err" = code, unless the dictionary has an "_err".
void VUZAddErrorParameter(ns::Dictionary& parameters, std::int64_t code);
// Only when the dictionary has none of "_ev", "_el", "_err": "_err" = code,
// then VUZAddErrorValueAndLengthParameters.
void VUZAddErrorParameters(ns::Dictionary& parameters, std::int64_t code, const ns::Value& name,
                           std::int32_t maxLength, const ns::Value& value);
// Only when the dictionary has neither "_ev" nor "_el": "_ev" = the name
// shortened to maxLength; with a value (not null), "_el" = its length in
// Unicode scalar values (a string), its element count (an array) or 0.
void VUZAddErrorValueAndLengthParameters(ns::Dictionary& parameters, const ns::Value& name, std::int32_t maxLength,
                                         const ns::Value& value);
// The error of a refused array parameter: failure code 10 gives error 21
// with the event name, 11 gives 20, 12 gives 17 and 13 gives 22, each with
// the parameter name (limit 40); other codes add nothing.
void VUZAddErrorParametersForEcommerceValidationFailureCode(ns::Dictionary& parameters, std::int64_t failureCode,
                                                            const std::string& parameterName,
                                                            const std::optional<std::string>& eventName);
// "(nil)" for null; a non-string's class name; a string of more than
// maxLength Unicode scalar values: its first maxLength of them and "...";
// else the string. A character outside the basic plane is never cut in two,
// and invalid UTF-8 comes out as U+FFFD.
std::string VUZTrimmedErrorValue(const ns::Value& object, std::int32_t maxLength);

// Nothing for code 0; else an "_err" event with {"_err": code}.
void VUZLogErrorEventWithCode(std::int64_t code);
// Nothing for code 0; else an "_err" event with "_err" = code and "_ev" = the
// name shortened to maxLength; "_el" only when a value is given and the code
// is 4 or 7, or the value is a string longer than maxLength.
void VUZLogErrorEventWithParameters(std::int64_t code, const ns::Value& name, std::int32_t maxLength,
                                    const ns::Value& value);
