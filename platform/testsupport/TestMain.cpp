#include <gmock/gmock.h>

#include <cstdlib>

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
  // The log configuration, which tests switch while threads of the system
  // run, is in the environment before any of them starts (empty is the same
  // as none): switching it then replaces a value in place. Adding or removing
  // a variable moves the environment, and glibc may free the array a reading
  // thread walks. A configuration the developer gave stays.
  setenv("TARVOLEN_OS_LOG", "", 0);
  return RUN_ALL_TESTS();
}
