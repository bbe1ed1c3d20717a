// The same state as Planted.cpp, never destroyed and constant: the build
// takes it, so a refusal of Planted.cpp is the flag's and not a broken
// compiler call's.
#include <string>
#include <string_view>

#include "foundation/NoDestroy.h"

const std::string& keptName() {
  static const ns::NoDestroy<std::string> name("kept");  // read until the end
  return *name;
}

inline constexpr std::string_view kKeptName = "kept";
