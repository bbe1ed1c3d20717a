#pragma once
// Helpers shared by the installations tests (header only; tests include it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "VivodivuCore/CoreTestSupport.h"
#include "ZOZPromises/ZOZPromise.h"
#include "dispatch/Dispatch.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/JSON.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"
#include "security/SecTestHooks.h"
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

// Each test starts from an empty home, a reset keychain switchboard, fresh
// user defaults and a log sink that keeps every level.
class InstallationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SecTestHooks::reset();
    ns::UserDefaults::resetForTest();
    core_test::captureAllLogLevels();
  }
  void TearDown() override {
    SecTestHooks::reset();
    ns::Clock::useSystem();
    while (dispatch::runloop::drainMain() > 0) {
    }
    ns::UserDefaults::resetForTest();
  }
  testsupport::ScopedHome home_;
};

}  // namespace installations_test
