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
  return RUN_ALL_TESTS();
}
