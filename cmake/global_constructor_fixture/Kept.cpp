// The same constant made at compile time, and a class registration at start
// in the one form the libraries allow: the build takes both, so a refusal of
// Planted.cpp is the flag's and not a broken compiler call's.
#include <string_view>

#include "objc/LoadAtStart.h"

inline constexpr std::string_view kKeptKey = "kept";

namespace {
bool load() { return !kKeptKey.empty(); }
}  // namespace

OBJC_LOAD_AT_START(KeptRegistration, load());
