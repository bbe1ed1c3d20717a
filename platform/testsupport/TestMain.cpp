#include <gmock/gmock.h>

#include <cstdlib>

#include "testsupport/Environment.h"
#include "testsupport/TestHome.h"

// Every test process gets its own home, so no test reads or writes the
// developer's real files and parallel test processes never share state; and
// its URL loading may reach this machine's loopback only.
int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  testsupport::TempDir home;
  setenv("TARVOLEN_HOME", home.path().c_str(), 1);
  setenv("TARVOLEN_LOOPBACK_ONLY", "1", 1);
  // The variables tests switch while threads of the system run are in the
  // environment before any of them starts (see Environment.h); a value the
  // developer gave stays.
  if (std::getenv(testsupport::kEnvironmentAsGivenVariable) == nullptr) {
    for (const char* name : testsupport::kSwitchedVariables) setenv(name, "", 0);
  }
  return RUN_ALL_TESTS();
}
