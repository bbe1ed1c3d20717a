#pragma once
// Tests switch variables that the system reads on its own threads (the
// services' origins, the log configuration), and some of those threads
// outlive a test. Adding or removing a variable moves the environment, and
// glibc may free the array a reading thread walks; replacing a value does
// not. So the test main puts these variables in place before any thread
// starts, empty (which every reader takes as unset), and tests clear one by
// emptying it, never by removing it.

#include <cstdlib>
#include <string>

namespace testsupport {

inline constexpr const char* kSwitchedVariables[] = {
    "TARVOLEN_OS_LOG",
    "TARVOLEN_ORIGIN_ATTRIBUTION",
    "TARVOLEN_ORIGIN_CONFIG",
    "TARVOLEN_ORIGIN_DEEP_LINK",
    "TARVOLEN_ORIGIN_EXPERIMENTS",
    "TARVOLEN_ORIGIN_INSTALLATIONS",
    "TARVOLEN_ORIGIN_SET_MEMBERSHIP",
    "TARVOLEN_ORIGIN_UPLOAD",
};

// Set in a child test process that reads what a variable's absence means:
// its test main leaves the environment as the parent gave it.
inline constexpr const char* kEnvironmentAsGivenVariable = "TV_TEST_ENVIRONMENT_AS_GIVEN";

// Empties the variable when it is there; never removes it.
inline void clearVariable(const std::string& name) {
  if (std::getenv(name.c_str()) != nullptr) setenv(name.c_str(), "", 1);
}

}  // namespace testsupport
