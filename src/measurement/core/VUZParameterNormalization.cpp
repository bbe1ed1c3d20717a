/*
 * Rewrites an event's parameters in two passes: the first judges each entry and notes removals and
 * replacements aside, the second merges input and notes into a new dictionary and caps its public
 * names. Arrays make this recursive, since each dictionary item goes back through the same code as
 * a nested dictionary, sharing the limits and counters of its event but keeping its own error
 * entries. A silent check mirrors the non-public, non-nested path, so a change to one needs the
 * same change in the other. Around them stand helpers that count and trim names, check conversion
 * values and filter by key.
 */
#include "measurement/core/VUZParameterNormalization.h"

#include <algorithm>
#include <limits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "foundation/Unicode.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZDiagnosticsCounts.h"
#include "measurement/core/VUZErrorEvents.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZNameTables.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZStringUtilities.h"
#include "measurement/core/VUZValue.h"

namespace {

void count(VUZDiagnosticsCounts* counts, std::string_view name, std::int64_t by = 1) {
  if (counts) counts->incrementCountBy(by, std::string(name));
}

// A public name: non-empty and not starting with "_" (an empty one is reported).
bool isPublicKey(const std::string& key) {
  // Indexing an empty string reads its terminating null character, which is not "_", so without
  // this branch an empty name would count as public and go unreported.
  if (key.empty()) return VUZEventUtilIsPublicName(ns::Value(key));
  return key[0] != '_';
}

bool isPriorityParamName(const std::string& key) {
  return key == "currency" || key == "transaction_id" || key == "value";
}

std::optional<std::string> stringOf(const std::shared_ptr<VUZValue>& value) {
  return value ? value->stringValue() : std::nullopt;
}

// The limits a dictionary is checked against, read once for it.
struct Limits {
  std::int32_t publicValueLength;
  std::int32_t internalValueLength;
  std::int32_t maxPublicParams;
  std::int32_t maxItemCustomParams;

  // One settings object supplies all four limits. The braces fill the members in the order they
  // are declared, and all are the same type, so a swapped pair would still compile.
  static Limits current() {
    const auto settings = VUZMeasurementRemoteConfig();
    return {settings->maxPublicEventParameterValueLength(), settings->maxInternalEventParameterValueLength(),
            settings->maxPublicEventParams(), settings->maxItemScopedCustomParameters()};
  }
};

std::optional<ns::Dictionary> normalize(const ns::Dictionary& parameters, const std::optional<std::string>& eventName,
                                        bool isPublic, bool nested, VUZDiagnosticsCounts* counts,
                                        const Limits& limits);

// The returned pointer and the failure code answer different questions: null means the parameter
// has to go, while a code can also come with a usable array that was cut short.
std::shared_ptr<VUZValue> normalizeArray(const ns::Array& array, const std::string& parameterName,
                                         const std::optional<std::string>& eventName, ns::Dictionary& replacements,
                                         bool nested, bool isPublic, std::int64_t* failureCode,
                                         VUZDiagnosticsCounts* counts, const Limits& limits) {
  std::int64_t failure = 0;
  const bool valid =
      VUZDataTypeValidator::isValidArrayParamForEvent(eventName, parameterName, array.size(), nested, &failure);
  if (failureCode) *failureCode = failure;
  // Too many items is the one failure that goes on: 250 items are cut to 200 below, and the code
  // already handed back lets the caller record error 17.
  if (!valid && failure != VUZValidationFailureArrayTooManyItems) return nullptr;
  const std::size_t itemCount =
      std::min(array.size(), static_cast<std::size_t>(VUZDataTypeEventParameterArrayItemsMaxSize));
  ns::Array kept;
  kept.reserve(itemCount);
  for (std::size_t i = 0; i < itemCount; ++i) {
    const ns::Value& item = array[i];
    if (!VUZDataTypeValidator::isValidArrayParamItem(item)) {
      // The index is the item's place in the given array, not in `kept`: for {item, "oops", item}
      // the error names "items[1]", although the second item kept is the third one given.
      VUZAddErrorParameters(replacements, 4, parameterName + "[" + std::to_string(i) + "]",
                            VUZDataTypeEventParameterMaxNameLength, ns::Value());
      continue;
    }
    // Nested is true here, so the item is capped by its custom parameters instead of its public
    // ones. An empty dictionary gives no result and is left out without an error.
    if (auto normalized = normalize(item.asDictionary(), eventName, isPublic, true, counts, limits)) {
      kept.emplace_back(std::move(*normalized));
    }
  }
  return VUZValue::initWithArray(ns::Value(std::move(kept)));
}

// `parameters` is left untouched: entries to drop go to `removed`, while converted values,
// shortened values and error entries go to `replacements`. An entry in neither passes to the
// result as it was, as a VUZValue that needs no change does.
std::optional<ns::Dictionary> normalize(const ns::Dictionary& parameters, const std::optional<std::string>& eventName,
                                        bool isPublic, bool nested, VUZDiagnosticsCounts* counts,
                                        const Limits& limits) {
  if (parameters.empty()) return std::nullopt;
  const bool isCustom = !eventName || (VUZInternalEventNames().count(*eventName) == 0 && !eventName->starts_with("_"));
  // Addresses of keys in `parameters`, pushed in visiting order and at most once per key; the size
  // test and the merge below depend on both.
  std::vector<const std::string*> removed;
  ns::Dictionary replacements;
  auto& monitor = VUZMeasurementMonitor();

  for (const auto& [key, original] : parameters) {
    if (!VUZEventUtilIsValidParameterKey(key, isPublic, replacements)) {
      removed.push_back(&key);
      count(counts, VUZDiagnosticsSignalMetadataInvalidParamName);
      continue;
    }
    std::shared_ptr<VUZValue> value = VUZValue::valueFromObject(original, true);
    if (!value) {
      // An unsupported type is reported and counted but adds no error entry, so a dictionary
      // holding nothing else comes out empty.
      removed.push_back(&key);
      monitor.logWithLevel(3, 18015, "Event parameter value must be of type NSString, NSNumber or NSArray. Type",
                           ns::classNameOf(original));
      count(counts, VUZDiagnosticsSignalMetadataInvalidParamValue);
      continue;
    }
    // The only objects valueFromObject accepts are VUZValues.
    const bool wasValue = original.isObject();
    std::int64_t failure = 0;
    bool failed = false;
    const ns::Value valueObject(value);
    // At most one branch of this chain runs, and its order matters: the public check comes first,
    // and the three shortened keys are tested before the internal length check that would drop
    // them.
    if (isPublic && !VUZDataTypeValidator::isValidValue(valueObject, 0, limits.publicValueLength,
                                                         VUZDataTypeEventParameterValue, &failure)) {
      failed = true;
    } else if (key == "_ev") {
      // An error value is shortened, not dropped (unless it already was).
      const std::int32_t limit = limits.internalValueLength;
      const auto text = value->stringValue();
      if (text && vuz_UTF32Length(*text) > static_cast<std::size_t>(limit)) {
        // Shortening leaves limit + 3 characters, so with a limit of 500 a text of 503 ending in
        // "..." is taken as done and not cut again.
        const bool alreadyTrimmed =
            vuz_UTF32Length(*text) == static_cast<std::size_t>(limit) + 3 && text->ends_with("...");
        // Unless an earlier problem holds these entries, the cut text goes under "_ev" and the
        // full length under "_el": 600 characters become 500 plus "...", with 600 as the length.
        if (!alreadyTrimmed) VUZAddErrorValueAndLengthParameters(replacements, *text, limit, *text);
      }
    } else if (key == "_dlurl" || key == "_dlqp") {
      const std::int32_t limit = limits.internalValueLength;
      const auto text = value->stringValue();
      // Here the dots are part of the limit: 600 characters under a limit of 500 become 497 plus
      // "...". A limit below 3 has no room for them, so the text is left as it is, as is a text
      // that already ends in "...".
      if (limit >= 3 && text && vuz_UTF32Length(*text) > static_cast<std::size_t>(limit) && !text->ends_with("...")) {
        replacements[key] = ns::Value(VUZValue::initWithString(VUZTrimmedErrorValue(*text, limit - 3)));
      }
    } else if (!isCustom && !VUZDataTypeValidator::isValidValue(valueObject, 0, limits.internalValueLength,
                                                                 VUZDataTypeEventParameterValue, &failure)) {
      // Custom events skip this check: 600 characters logged internally under "level_up" stay,
      // while 501 under "_x" are dropped.
      failed = true;
    } else if (value->isArray() && original.isArray()) {
      // Reached for a plain array; one already inside a VUZValue is not an array in `original`, so
      // its items are not visited again.
      auto normalized = normalizeArray(original.asArray(), key, eventName, replacements, nested, isPublic, &failure,
                                       counts, limits);
      if (normalized) {
        value = std::move(normalized);
      } else {
        failed = true;
      }
    }

    if (failed) removed.push_back(&key);
    if (failed && failure == VUZValidationFailureTooLong && !replacements.contains("_err")) {
      const auto text = stringOf(value);
      VUZAddErrorParameters(replacements, 4, key, VUZDataTypeEventParameterMaxNameLength,
                            text ? ns::Value(*text) : ns::Value());
    }
    // Covers a refused array and a cut one alike, since both set a code. The event name goes along
    // because some errors name the event, as 21 does, and others the parameter, as 20 does.
    if (failure != 0 && value->isArray()) {
      VUZAddErrorParametersForEcommerceValidationFailureCode(replacements, failure, key, eventName);
    }
    if (failed) {
      count(counts, VUZDiagnosticsSignalMetadataInvalidParamValue);
    } else if (!wasValue) {
      // A VUZValue needs no entry, as the merge copies it from the input. For a shortened plain
      // text, the entry made above has to win over the full one.
      replacements.try_emplace(key, std::move(value));  // an entry already there wins
    }
  }

  // With every entry removed, `replacements` holds just error entries, so there is nothing to
  // merge or cap. The result may be empty but is not none.
  if (removed.size() == parameters.size()) return replacements;
  // The parameters without the removed ones, with the replacements over
  // them: one ordered merge of the two dictionaries.
  ns::Dictionary result;
  // Both dictionaries are walked in the order of `<` on their keys, which lets each insertion go
  // at the end. For {"1x", "ok"} with "1x" refused, the first round drops "1x"; the second moves
  // "_err" and "_ev" across, then the converted "ok".
  auto replacement = replacements.begin();
  std::size_t nextRemoved = 0;
  for (const auto& [key, value] : parameters) {
    while (replacement != replacements.end() && replacement->first < key) {
      result.emplace_hint(result.end(), std::move(*replacement));
      ++replacement;
    }
    const bool isRemoved = nextRemoved < removed.size() && removed[nextRemoved] == &key;
    if (isRemoved) ++nextRemoved;
    // A replacement is taken even for a removed key, because an error entry can bear the same
    // name.
    if (replacement != replacements.end() && replacement->first == key) {
      result.emplace_hint(result.end(), std::move(*replacement));
      ++replacement;
    } else if (!isRemoved) {
      result.emplace_hint(result.end(), key, value);
    }
  }
  for (; replacement != replacements.end(); ++replacement) result.emplace_hint(result.end(), std::move(*replacement));

  // The cap comes after the merge, so dropped entries take up no room; error entries start with
  // "_" and are not counted.
  if (!nested) {
    const std::int32_t publicCount = VUZEventPublicParameterCountIgnoringAllowlistedParams(result, false);
    const std::int32_t max = limits.maxPublicParams;
    if (publicCount > max) {
      count(counts, VUZDiagnosticsSignalMetadataTooManyParams, static_cast<std::int64_t>(publicCount) - max);
      VUZEventTrimEventParametersIgnoringAllowlistedParams(result, max, false);
      VUZAddErrorParameter(result, 5);
      monitor.logWithLevel(1, 18017, "Event cannot contain more than " + std::to_string(max) + " parameters");
    }
  } else {
    const std::int32_t customCount = VUZEventPublicParameterCountIgnoringAllowlistedParams(result, true);
    const std::int32_t max = limits.maxItemCustomParams;
    if (customCount > max) {
      VUZEventTrimEventParametersIgnoringAllowlistedParams(result, max, true);
      // A limit of 0 gets its own code, 23; with a limit of 27, a 28th custom parameter gives 28.
      VUZAddErrorParameter(result, max == 0 ? 23 : 28);
      count(counts, VUZDiagnosticsSignalMetadataTooManyParams, static_cast<std::int64_t>(customCount) - max);
      monitor.logWithLevel(0, 18016, "Item cannot contain custom parameters");
    }
  }
  return result;
}

// The VUZValue an entry holds when it is of exactly that class; anything
// else (a subclass too) is left to the normalisation to judge.
const VUZValue* normalizationExactValue(const ns::Value& entry) {
  if (!entry.isObject()) return nullptr;
  const ns::Object* object = entry.asObject().get();
  return object && typeid(*object) == typeid(VUZValue) ? static_cast<const VUZValue*>(object) : nullptr;
}

// normalize() of a non-public, non-nested dictionary, asked whether it would
// change anything; each test below is the negation of one of its steps that
// removes, replaces, reports or counts, in its order.
bool normalizationLeavesUnchanged(const ns::Dictionary& parameters, const std::string& eventName) {
  if (parameters.empty()) return true;  // normalize() gives none: the event keeps none either way
  bool limitedKeys = false;
  std::int64_t publicCount = 0;  // as VUZEventPublicParameterCountIgnoringAllowlistedParams counts them
  for (const auto& [key, original] : parameters) {
    if (!VUZDataTypeValidator::isInternalName(key, VUZDataTypeEventParameterMaxNameLength)) return false;
    if (!normalizationExactValue(original)) return false;  // a plain value becomes a VUZValue: a new dictionary
    if (key[0] != '_') {
      ++publicCount;
    } else if (key == "_ev" || key == "_dlurl" || key == "_dlqp") {
      limitedKeys = true;
    }
  }
  const bool isCustom = VUZInternalEventNames().count(eventName) == 0 && !eventName.starts_with("_");
  const Limits limits = Limits::current();
  // A custom event without the specially limited keys has no length to check, so its texts are not
  // measured.
  if (!isCustom || limitedKeys) {
    const std::size_t internalLength = static_cast<std::size_t>(limits.internalValueLength);
    for (const auto& [key, original] : parameters) {
      const VUZValue& value = *normalizationExactValue(original);
      const std::string* text = value.isString() ? &value.value().asString() : nullptr;
      if (key == "_ev") {
        if (text && vuz_UTF32Length(*text) > internalLength &&
            !(vuz_UTF32Length(*text) == internalLength + 3 && text->ends_with("..."))) {
          return false;
        }
      } else if (key == "_dlurl" || key == "_dlqp") {
        if (limits.internalValueLength >= 3 && text && vuz_UTF32Length(*text) > internalLength &&
            !text->ends_with("...")) {
          return false;
        }
      } else if (!isCustom && text &&
                 static_cast<std::int64_t>(vuz_UTF32Length(*text)) > std::int64_t{limits.internalValueLength}) {
        return false;
      }
    }
  }
  // The count is held to INT32_MAX because the counter used by normalize() stops there. A count
  // equal to the limit passes, as 25 under 25.
  return std::min<std::int64_t>(publicCount, std::numeric_limits<std::int32_t>::max()) <= limits.maxPublicParams;
}

}  // namespace

bool VUZParametersAreNormalizedForEventName(const ns::Dictionary& parameters, const std::string& eventName) {
  return normalizationLeavesUnchanged(parameters, eventName);
}

std::optional<ns::Dictionary> VUZNormalizedParametersForParametersAndEventName(
    const ns::Dictionary& parameters, const std::optional<std::string>& eventName, bool isPublic, bool nested,
    VUZDiagnosticsCounts* counts) {
  // Returns before the settings are read; normalize() repeats the test because array items reach
  // it without passing here.
  if (parameters.empty()) return std::nullopt;
  return normalize(parameters, eventName, isPublic, nested, counts, Limits::current());
}

std::optional<ns::Dictionary> VUZNormalizedParametersForParameters(const ns::Dictionary& parameters, bool isPublic) {
  return VUZNormalizedParametersForParametersAndEventName(parameters, std::nullopt, isPublic, false, nullptr);
}

std::shared_ptr<VUZValue> VUZNormalizeArrayParametersValue(const ns::Array& array, const std::string& parameterName,
                                                           const std::optional<std::string>& eventName,
                                                           ns::Dictionary& replacements, bool nested, bool isPublic,
                                                           std::int64_t* failureCode, VUZDiagnosticsCounts* counts) {
  return normalizeArray(array, parameterName, eventName, replacements, nested, isPublic, failureCode, counts,
                        Limits::current());
}

bool VUZEventUtilIsValidParameterKey(const std::string& key, bool isPublic, ns::Dictionary& replacements) {
  std::int64_t failure = 0;
  const ns::Value name(key);
  // A public name that passes is also a valid internal name, so one check decides.
  const bool valid = isPublic ? VUZDataTypeValidator::isValidPublicEventParameterName(name, &failure)
                              : VUZDataTypeValidator::isValidInternalEventParameterName(name, &failure);
  if (valid) return true;
  if (failure != 0 && !replacements.contains("_err")) {
    const std::int64_t code = failure == VUZValidationFailureReserved ? 14 : 3;
    // Passing the name as the value makes the error record its length: 41 letters give 40 plus
    // "..." in "_ev" and 41 in "_el". A shorter bad name such as "1x" gets no "_el".
    const bool tooLong = vuz_UTF32Length(key) > static_cast<std::size_t>(VUZDataTypeEventParameterMaxNameLength);
    VUZAddErrorParameters(replacements, code, name, VUZDataTypeEventParameterMaxNameLength,
                          tooLong ? name : ns::Value());
  }
  return false;
}

std::int32_t VUZEventPublicParameterCountIgnoringAllowlistedParams(const ns::Dictionary& parameters,
                                                                   bool ignoreItemParams) {
  std::int32_t n = 0;
  for (const auto& [key, value] : parameters) {
    if (!isPublicKey(key)) continue;
    if (ignoreItemParams && VUZEventUtilIsPredefinedEcommerceItemsParam(key)) continue;
    if (n < std::numeric_limits<std::int32_t>::max()) ++n;
  }
  return n;
}

void VUZEventTrimEventParametersIgnoringAllowlistedParams(ns::Dictionary& parameters, std::int32_t max,
                                                          bool ignoreItemParams) {
  std::int64_t counted = 0;
  // The UTF-16 form comes first in the pair so that sorting goes by it; the pointer leads back to
  // the key to erase.
  std::vector<std::pair<std::u16string, const std::string*>> candidates;
  for (const auto& [key, value] : parameters) {
    if (!isPublicKey(key)) continue;
    if (ignoreItemParams && VUZEventUtilIsPredefinedEcommerceItemsParam(key)) continue;
    ++counted;
    if (!isPriorityParamName(key)) candidates.emplace_back(ns::utf8ToUTF16(key), &key);
  }
  if (counted <= max) return;
  // Character-value order is that of UTF-16 units, where a character outside
  // the basic plane sorts before U+E000..U+FFFF (not after, as in UTF-8).
  std::sort(candidates.begin(), candidates.end());
  std::int64_t excess = counted - max;
  // Names are copied before erasing, because the pointers refer to key strings that erase()
  // destroys.
  std::vector<std::string> doomed;
  // Goes from the last name backwards: of "p000" to "p100" under a limit of 100, "p100" goes. With
  // {"currency", "transaction_id", "value", "z"} and a limit of 1, "z" is the one candidate and
  // three names stay.
  for (auto it = candidates.rbegin(); it != candidates.rend() && excess > 0; ++it, --excess) doomed.push_back(*it->second);
  for (const auto& key : doomed) parameters.erase(key);
}

void VUZEventTrimEventParameters(ns::Dictionary& parameters, std::int32_t max) {
  VUZEventTrimEventParametersIgnoringAllowlistedParams(parameters, max, false);
}

bool VUZValidateConversionEventParameters(ns::Dictionary& parameters, bool requireValue) {
  if (!requireValue && !parameters.contains("value")) return true;
  const std::int32_t limit = VUZMeasurementRemoteConfig()->maxInternalEventParameterValueLength();
  // A missing key reads as an empty ns::Value, so absence and a wrong type fail the same check;
  // that is how a required but absent "value" gets error 18.
  const auto lookup = [&](const char* key) {
    const auto it = parameters.find(key);
    return it == parameters.end() ? ns::Value() : it->second;
  };
  if (!VUZDataTypeValidator::isValidNumericValue(lookup("value"))) {
    parameters.erase("value");
    VUZAddErrorParameters(parameters, 18, "value", limit, ns::Value());
    return false;
  }
  // The number has passed its check at this point, but it is dropped without a valid currency; the
  // "currency" entry itself stays, as "E1R" does.
  if (!VUZDataTypeValidator::isValidCurrencyCode(lookup("currency"))) {
    VUZMeasurementMonitor().logWithLevel(3, 18014,
                                         "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency "
                                         "code in the currency parameter.");
    parameters.erase("value");
    VUZAddErrorParameters(parameters, 19, "currency", limit, ns::Value());
    return false;
  }
  return true;
}

bool VUZHasScreenParameters(const ns::Dictionary& parameters) {
  return parameters.contains("_si") || parameters.contains("_sc") || parameters.contains("_sn");
}

ns::Dictionary VUZExtractScreenParameters(const ns::Dictionary& parameters) {
  ns::Dictionary screen;
  for (const char* key : {"_sn", "_sc", "_si"}) {
    if (auto it = parameters.find(key); it != parameters.end()) screen.insert(*it);
  }
  return screen;
}

ns::Dictionary VUZParametersWithoutRADParams(const ns::Dictionary& parameters) {
  ns::Dictionary kept;
  for (const auto& entry : parameters) {
    // The underscore is part of the prefix, so "radius" stays. The input is sorted, which makes
    // the end the right hint.
    if (!entry.first.starts_with("rad_")) kept.insert(kept.end(), entry);
  }
  return kept;
}

std::int32_t VUZEventUtilNestedParamCount(const VUZEvent* event) {
  if (event == nullptr) return 0;
  std::int64_t total = 0;
  for (const auto& [key, value] : event->parameters()) {
    // Entries that are not array VUZValues add nothing; for an array its items are counted, not
    // the parameters inside them.
    if (auto vuzValue = value.ifObject<VUZValue>(); vuzValue && vuzValue->isArray()) {
      total += static_cast<std::int64_t>(vuzValue->value().count());
    }
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
}
