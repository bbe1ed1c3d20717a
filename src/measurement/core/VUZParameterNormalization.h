#pragma once
// Every parameter dictionary that enters an event passes through here: bad
// names and values are dropped, plain strings, numbers and arrays become
// VUZValues, over-long values of "_ev", "_dlurl" and "_dlqp" are shortened
// instead, array parameters are checked and normalised item by item, and the
// number of public parameters is capped. Nothing here refuses an event: each
// problem drops its entry, adds at most one error triple (the first problem
// wins, see VUZErrorEvents.h) and bumps a diagnostics counter.
//
// Keys are visited in the dictionary's order (sorted), so the same input
// always yields the same result and the same error triple.
//
// Limits read once per dictionary from the remote settings: the value
// lengths, maxPublicEventParams and maxItemScopedCustomParameters.
//
// Pure functions over the caller's dictionaries; counters are touched on the
// caller's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"

class VUZDiagnosticsCounts;
class VUZEvent;
class VUZValue;

// The normalised parameters (name -> VUZValue), or none for an empty input.
// A nil event name counts as a custom event. Nested: the dictionary is an
// item of an array parameter.
std::optional<ns::Dictionary> VUZNormalizedParametersForParametersAndEventName(
    const ns::Dictionary& parameters, const std::optional<std::string>& eventName, bool isPublic, bool nested,
    VUZDiagnosticsCounts* counts);
// No event name, not nested, no counters.
std::optional<ns::Dictionary> VUZNormalizedParametersForParameters(const ns::Dictionary& parameters, bool isPublic);

// Whether normalising these parameters for a non-public event of this name
// (not nested) under the current limits would give them back as they are,
// with no report and no count: every name a valid internal name, every value
// already a VUZValue within the value limits, "_ev", "_dlurl" and "_dlqp"
// needing no shortening, no more public names than allowed. Silent and
// cheaper than the normalisation, and it builds nothing: an event read back
// from storage, normalised when it was logged, usually passes and keeps its
// dictionary; one that does not (the limits changed since, or the row holds
// something the normalisation would change) goes through the normalisation.
bool VUZParametersAreNormalizedForEventName(const ns::Dictionary& parameters, const std::string& eventName);

// An array parameter checked and normalised item by item: an array value, or
// null when the parameter may not be an array here. More than 200 items are
// cut to the first 200 (failure code 12 is left for the caller to record);
// an item that is not a dictionary adds error 4 ("items[3]") to
// `replacements` and is left out.
std::shared_ptr<VUZValue> VUZNormalizeArrayParametersValue(const ns::Array& array, const std::string& parameterName,
                                                           const std::optional<std::string>& eventName,
                                                           ns::Dictionary& replacements, bool nested, bool isPublic,
                                                           std::int64_t* failureCode, VUZDiagnosticsCounts* counts);

// A valid public (or internal) parameter name. A refused name adds, unless
// `replacements` has an "_err", error 14 for a reserved prefix or 3
// otherwise, with the name (the name's length when it is longer than 40).
bool VUZEventUtilIsValidParameterKey(const std::string& key, bool isPublic, ns::Dictionary& replacements);

// The number of public names among the keys, leaving out predefined item
// parameters when ignoreItemParams is set.
std::int32_t VUZEventPublicParameterCountIgnoringAllowlistedParams(const ns::Dictionary& parameters,
                                                                   bool ignoreItemParams);
// With more than `max` counted keys, removes the last ones in character-value
// order ("Z" sorts before "a"), never "currency", "transaction_id" or
// "value", until `max` are left or no candidate is.
void VUZEventTrimEventParametersIgnoringAllowlistedParams(ns::Dictionary& parameters, std::int32_t max,
                                                          bool ignoreItemParams);
void VUZEventTrimEventParameters(ns::Dictionary& parameters, std::int32_t max);

// The "value" and "currency" of a conversion: with no "value" and none
// required, true. A "value" that is not numeric, or one without a
// three-letter "currency", is removed with error 18 or 19; false.
bool VUZValidateConversionEventParameters(ns::Dictionary& parameters, bool requireValue);

// Any of "_si", "_sc", "_sn".
bool VUZHasScreenParameters(const ns::Dictionary& parameters);
// Only the "_sn", "_sc" and "_si" entries.
ns::Dictionary VUZExtractScreenParameters(const ns::Dictionary& parameters);
// Without the keys that start with "rad_".
ns::Dictionary VUZParametersWithoutRADParams(const ns::Dictionary& parameters);
// The items of the event's array parameters, added up (0 for null), saturating at INT32_MAX.
std::int32_t VUZEventUtilNestedParamCount(const VUZEvent* event);
