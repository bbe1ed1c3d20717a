/*
 * Builds the log text for names and parameter dictionaries. The event, parameter and user property
 * functions each pass their own table to one shared lookup. Dictionaries and arrays are formatted
 * by two functions that call each other through the value formatter, so nested items come out in
 * the same form as the outer level. Each of them asks the shared monitor for debug mode itself and
 * falls back to a plain description without it.
 */
#include "measurement/core/VUZFormatting.h"

#include <algorithm>
#include <vector>

#include "foundation/StringCompare.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZValue.h"
#include "objc/Runtime.h"

namespace {

bool isDebugMode() { return VUZMeasurementMonitor().isDebugModeEnabled(); }

// The comparison is clipped to the text's length, so a shorter text simply does not match: "_e"
// against "_exp_" gives false.
bool startsWith(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string valueText(const std::string& key, const ns::Value& value) {
  auto wrapped = value.ifObject<VUZValue>();
  if (value.isArray() || (wrapped && wrapped->isArray())) {
    // The nested formatter expects a plain array, so a wrapped one is taken out of its wrapper
    // first.
    return VUZFormattedNestedParametersDescription(wrapped ? wrapped->value() : value);
  }
  // The key tested is the internal name, before formatting. A plain number or a wrapped non-int64
  // under it falls through to the ordinary description.
  if (key == "_err" && wrapped && wrapped->isInt64()) {
    const std::int64_t code = wrapped->int64Value();
    const auto& names = VUZErrorEventCodeNames();
    auto it = names.find(code);
    return it == names.end() ? std::to_string(code) : it->second + " (" + std::to_string(code) + ")";
  }
  return VUZObjectDescription(value);
}

}  // namespace

std::string VUZFormattedName(const ns::Value& name, const VUZNameTable& table) {
  const std::string* text = name.ifString();
  if (!text) return VUZObjectDescription(name);
  if (text->empty() || table.empty() || VUZEventUtilIsPublicName(name)) return *text;
  if (!isDebugMode() || objc::objc_getClass("RIZEzedidevo") == nullptr) return *text;
  const std::string* found = nullptr;
  for (const auto& [publicName, internalName] : table) {
    // A match whose key starts with "vivodivu_" is only kept as a fallback while the search goes
    // on; the first match with another key replaces it and ends the loop.
    if (internalName != *text) continue;
    found = &publicName;
    if (!startsWith(publicName, "vivodivu_")) break;
  }
  return found ? *found + " (" + *text + ")" : *text;
}

std::string VUZFormattedEventName(const ns::Value& name) { return VUZFormattedName(name, VUZInternalEventNames()); }

std::string VUZFormattedParameterName(const ns::Value& name) {
  return VUZFormattedName(name, VUZInternalParameterNames());
}

std::string VUZFormattedUserPropertyName(const ns::Value& name) {
  // Tested before the shared lookup, so experiment names get their label outside debug mode too.
  if (const std::string* text = name.ifString(); text && startsWith(*text, "_exp_")) {
    return "experiment_id (" + *text + ")";
  }
  return VUZFormattedName(name, VUZInternalUserPropertyNames());
}

std::string VUZFormattedParametersDescription(const ns::Value& parameters) {
  return VUZFormattedParametersDescriptionWithIndentation(parameters, "");
}

std::string VUZFormattedParametersDescriptionWithIndentation(const ns::Value& parameters,
                                                             const std::string& indentation) {
  const ns::Dictionary* dictionary = parameters.ifDictionary();
  if (!isDebugMode() || !dictionary) return VUZObjectDescription(parameters);
  std::vector<std::string> lines;
  lines.reserve(dictionary->size());
  for (const auto& [key, value] : *dictionary) {
    // A nested array's line breaks stay inside this one string, so the sort below moves the entry
    // as a whole.
    lines.push_back(indentation + "    " + VUZFormattedParameterName(key) + " = " + valueText(key, value) + ";\n");
  }
  // The order follows the displayed text, not the internal key: "_err" is sorted as "va_error
  // (_err) = ...".
  std::sort(lines.begin(), lines.end(),
            [](const std::string& a, const std::string& b) { return ns::caseInsensitiveCompare(a, b) < 0; });
  std::string out = indentation + "{\n";
  for (const auto& line : lines) out += line;
  // No line break follows the closing brace; the caller adds ";" or "," right after it.
  return out + indentation + "}";
}

std::string VUZFormattedNestedParametersDescription(const ns::Value& array) {
  const ns::Array* items = array.ifArray();
  if (!isDebugMode() || !items) return VUZObjectDescription(array);
  std::string out = "[\n";
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += ",\n";
    // The indentation applies to dictionary items only; any other item is added as its bare
    // description. An empty array gives "[", an empty line and the indented "]".
    out += VUZFormattedParametersDescriptionWithIndentation((*items)[i], "    ");
  }
  return out + "\n    ]";
}
