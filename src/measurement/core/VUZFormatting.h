#pragma once
// The display forms of internal names and parameter dictionaries used in log
// messages. Outside debug mode (the monitor's switch) they are plain; in debug
// mode an internal name gains its public name, "first_open (_f)", and a
// parameter dictionary becomes one sorted line per parameter.
//
// Stateless; any thread.

#include <string>

#include "foundation/Value.h"
#include "measurement/core/VUZNameTables.h"

// Not a string: its description. Empty, a public name, an empty table, outside
// debug mode or without the public analytics class: the name itself.
// Otherwise "<public> (<internal>)" for the first key whose value is the name
// and that does not start with "vivodivu_" (else the last such key), or the
// name when no key has it.
std::string VUZFormattedName(const ns::Value& name, const VUZNameTable& table);
std::string VUZFormattedEventName(const ns::Value& name);
std::string VUZFormattedParameterName(const ns::Value& name);
// "_exp_..." names give "experiment_id (<name>)".
std::string VUZFormattedUserPropertyName(const ns::Value& name);

// Outside debug mode, or for a non-dictionary: its description. In debug mode:
//   <indentation>{
//   <indentation>    <formatted name> = <value>;      (one line per entry, sorted
//   <indentation>}                                      without regard to case)
// An array value is shown by VUZFormattedNestedParametersDescription; an
// int64 "_err" value shows its code's name, "InvalidEventName (2)".
std::string VUZFormattedParametersDescription(const ns::Value& parameters);
std::string VUZFormattedParametersDescriptionWithIndentation(const ns::Value& parameters,
                                                             const std::string& indentation);
// "[\n" + each item as a dictionary indented by four spaces, joined by ",\n" + "\n    ]".
std::string VUZFormattedNestedParametersDescription(const ns::Value& array);
