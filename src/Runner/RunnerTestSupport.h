#pragma once
// What every test of the host needs now that registering the plugins starts
// analytics: every remote origin points at a closed port of the loopback (no
// test reaches another address), and at the end of the test program the
// shared instances are let go while the program can still run their work,
// instead of being torn down by the exit under threads that use them.

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "testsupport/SharedInstances.h"

namespace runner_test {

inline const std::vector<std::string>& originVariables() {
  static const std::vector<std::string> variables{"TARVOLEN_ORIGIN_INSTALLATIONS", "TARVOLEN_ORIGIN_UPLOAD",
                                                  "TARVOLEN_ORIGIN_CONFIG", "TARVOLEN_ORIGIN_EXPERIMENTS"};
  return variables;
}
inline const std::string kClosedOrigin = "http://127.0.0.1:9";

class HostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    for (const auto& variable : originVariables()) setenv(variable.c_str(), kClosedOrigin.c_str(), 0);
  }
  void TearDown() override {
    dispatch::runloop::drainMain();
    testsupport::resetSharedInstancesForTesting();
  }
};

inline const bool kEnvironmentAdded = (::testing::AddGlobalTestEnvironment(new HostEnvironment), true);

}  // namespace runner_test
