#pragma once
// Helpers shared by the installations tests (header only; tests include it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "RarureUtilities/DUVKeychainStorage.h"
#include "VivodivuCore/CoreTestSupport.h"
#include "VivodivuInstallations/RIRInstallationsAPIService.h"
#include "ZOZPromises/ZOZPromise.h"
#include "dispatch/Dispatch.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/JSON.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"
#include "security/SecTestHooks.h"
#include "testsupport/Environment.h"
#include "testsupport/Process.h"

namespace installations_test {

// Runs the main queue until the promise settles; false on time-out.
template <class T>
bool settle(const ZOZPromisePtr<T>& promise, double timeoutSeconds = 10) {
  return dispatch::runloop::pumpMainUntil([&] { return !promise->isPending(); }, timeoutSeconds);
}

// The failure reason of an error, "" when there is none.
inline std::string reasonOf(const ns::Error& error) {
  auto it = error.userInfo.find(ns::NSLocalizedFailureReasonErrorKey);
  return it != error.userInfo.end() && it->second.isString() ? it->second.asString() : std::string();
}

inline std::string reasonOf(const std::optional<ns::Error>& error) { return error ? reasonOf(*error) : "<no error>"; }

// A create reply of the service, registering `fid` with tokens that expire in `expiresIn`.
inline std::string createReply(const std::string& fid, const std::string& expiresIn = "604800s") {
  return R"({"name":"n","fid":")" + fid + R"(","refreshToken":"refresh-1","authToken":{"token":"auth-1","expiresIn":")" +
         expiresIn + R"("}})";
}

// A request body as a value, so that a mismatch shows what was sent.
inline ns::Value jsonOf(const std::string& body) {
  auto value = ns::JSON::parse(body, nullptr);
  return value ? *value : ns::Value("<not JSON: " + body + ">");
}

// A user-defaults suite as its file on disk holds it (null when there is no file).
inline ns::Value suiteFileOnDisk(const std::string& suite) {
  auto bytes = ns::FileManager::contentsAtPath(ns::homeRoot() + "/Library/Preferences/" + suite + ".plist", nullptr);
  if (!bytes) return {};
  auto value = ns::PropertyList::read(*bytes, nullptr);
  return value ? *value : ns::Value();
}

// Starts this test program again, running only the tests of `filter`, with
// the environment variables added; answers its exit status (0: they passed).
inline int runChildTests(const std::string& filter, const std::map<std::string, std::string>& environment) {
  testsupport::SpawnOptions options;
  for (const auto& [name, value] : environment) options.environment[name] = value;
  return testsupport::runTestProgram(filter, {}, options);
}

// The installations service's origin variable is in the environment, empty,
// from the test main on (an empty origin is the built-in one; see
// testsupport/Environment.h), and a fixture that serves the service only
// replaces its value, before anything of its test starts, and empties it
// again once its work has ended: the keychain's, the service's and the
// network's work reads the environment, and some of it outlives a test. A
// child process that reads the origin without the variable is started with
// this marker, so that its test main leaves the variable out.
inline constexpr const char* kChildWithoutOriginVariable = testsupport::kEnvironmentAsGivenVariable;

// Each test starts from an empty home, a reset keychain switchboard, fresh
// user defaults and a log sink that keeps every level, and with the origin
// of the service its fixture serves (serviceOrigin()).
class InstallationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = serviceOrigin();
    if (origin_) setenv(kRIRInstallationsServiceOriginVariable, origin_->c_str(), 1);
    SecTestHooks::reset();
    ns::UserDefaults::resetForTest();
    core_test::captureAllLogLevels();
  }
  void TearDown() override {
    SecTestHooks::reset();
    ns::Clock::useSystem();
    while (dispatch::runloop::drainMain() > 0) {
    }
    // Keychain work the test left queued still reads the home and the
    // environment, which the next test's fixture switches.
    DUVKeychainStorage::waitForQueuedWorkForTesting();
    ns::UserDefaults::resetForTest();
    if (origin_) testsupport::clearVariable(kRIRInstallationsServiceOriginVariable);
  }

  // The origin of the installations service this test serves (the fixture's
  // server is made before SetUp), or none.
  virtual std::optional<std::string> serviceOrigin() const { return std::nullopt; }

  testsupport::ScopedHome home_;

 private:
  std::optional<std::string> origin_;  // as set for this test
};

}  // namespace installations_test
