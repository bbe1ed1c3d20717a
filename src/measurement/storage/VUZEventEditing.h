#pragma once
// The event-editing runtime as the remote settings drive it: the settings
// make one editor per configuration that carries programs, offer it three
// modules, and load the configuration's first program into it.
//
// The runtime itself lives in the script library, which never depends on
// this one; whoever links both installs a maker (VUZSetEventEditingMaker)
// that answers an editor over a runtime of its own and turns the module
// descriptions below into the runtime's own function objects. Without a
// maker no editor can be made, and a configuration's programs are reported
// as not loaded.
//
// Modules are made on demand, each time a program asks for one by name, by
// the creator registered under that name.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "measurement/proto/ANMPBMessages.h"

// A function of that name whose property "getValue" answers the value of a
// key (a string), or nothing.
struct VUZKeyValueStoreModule {
  std::string functionName;
  std::function<std::optional<std::string>(const std::string& key)> getValue;
};

// A function of that name that provides the dictionary the block answers,
// asked afresh on each call.
struct VUZObjectProviderModule {
  std::string name;
  std::function<ns::Dictionary()> block;
};

// A module with the functions "log", "silent" and "unmonitored", which log
// through a new logger of script messages.
struct VUZMessageLoggerModule {};

using VUZEventEditingModule = std::variant<VUZKeyValueStoreModule, VUZObjectProviderModule, VUZMessageLoggerModule>;
using VUZEventEditingModuleCreator = std::function<VUZEventEditingModule()>;

class VUZEventEditing {
 public:
  virtual ~VUZEventEditing();
  // A later registration under the same name replaces the earlier one.
  virtual void setModuleCreator(VUZEventEditingModuleCreator creator, const std::string& name) = 0;
  // Runs the program's runtime entities and takes its activities. Failure is
  // reported through `error` only (given a place to put it, it is set exactly
  // when the program did not load).
  virtual void loadProgram(const std::shared_ptr<ANMPBProgram>& program, ns::Error* error) = 0;
};

// Makes a new editor with its own runtime; null when it cannot.
using VUZEventEditingMaker = std::function<std::shared_ptr<VUZEventEditing>()>;
// Installs the maker (an empty one: none). Any thread.
void VUZSetEventEditingMaker(VUZEventEditingMaker maker);
// A new editor from the installed maker; null without one.
std::shared_ptr<VUZEventEditing> VUZMakeEventEditing();
