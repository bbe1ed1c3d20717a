#pragma once
// What every test of the host needs now that registering the plugins starts
// analytics: every remote origin points at a closed port of the loopback (no
// test reaches another address), and the test program ends as the
// application does, through the one shutdown, while the analytics start the
// plugins began may still be running. The shared instances are not let go:
// forgetting them before the shutdown hid the engine whose start was still
// running from it (the start then ran on while the exit destroyed statics),
// and forgetting them after it let the next caller make fresh ones, with
// open queues and armed writes, during the exit.

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/Shutdown.h"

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
    // The test main has put every origin variable in place, empty, unless the
    // run was given one: an empty one is replaced (in place, so no reading
    // thread sees the environment move), a given one kept.
    for (const auto& variable : originVariables()) {
      const char* given = std::getenv(variable.c_str());
      if (given == nullptr || *given == '\0') setenv(variable.c_str(), kClosedOrigin.c_str(), 1);
    }
  }
  void TearDown() override {
    dispatch::runloop::drainMain();
    dispatch::shutdown::run();
  }
};

inline const bool kEnvironmentAdded = (::testing::AddGlobalTestEnvironment(new HostEnvironment), true);

}  // namespace runner_test
