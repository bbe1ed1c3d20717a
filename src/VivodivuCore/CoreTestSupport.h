#pragma once
// Helpers shared by the tests of Vivodivu core (header only; tests include it).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RarureUtilities/DUVLogger.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/UserDefaults.h"
#include "oslog/OSLog.h"
#include "testsupport/TestHome.h"

namespace core_test {

inline void writePlist(const std::string& path, const ns::Value& value) {
  ns::Error error;
  auto bytes = ns::PropertyList::write(value, ns::PropertyList::Format::XML, &error);
  ASSERT_TRUE(bytes) << error.description();
  ASSERT_TRUE(ns::FileManager::writeAtomically(path, *bytes, &error)) << error.description();
}

// A bundle folder with an Info.plist and resources, installed as the main
// bundle for the life of the object.
class TestBundle {
 public:
  explicit TestBundle(const ns::Dictionary& info = {}) {
    writePlist(dir_.path() + "/Info.plist", ns::Value(info));
    ns::Bundle::setMainBundleForTest(std::make_shared<ns::Bundle>(dir_.path()));
  }
  ~TestBundle() { ns::Bundle::resetMainBundleForTest(); }
  TestBundle(const TestBundle&) = delete;
  TestBundle& operator=(const TestBundle&) = delete;

  void addResource(const std::string& fileName, const ns::Value& plist) { writePlist(dir_.path() + "/" + fileName, plist); }
  void addRawResource(const std::string& fileName, const std::string& bytes) {
    ns::Error error;
    ASSERT_TRUE(ns::FileManager::writeAtomically(dir_.path() + "/" + fileName, bytes, &error));
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};

// The standard defaults as their file on disk holds them (null when there is no file).
inline ns::Value defaultsFileOnDisk() {
  const std::string path = ns::homeRoot() + "/Library/Preferences/" +
                           ns::UserDefaults::standardUserDefaults()->persistentDomainName() + ".plist";
  auto bytes = ns::FileManager::contentsAtPath(path, nullptr);
  if (!bytes) return {};
  auto value = ns::PropertyList::read(*bytes, nullptr);
  return value ? *value : ns::Value();
}

// Every system-log message written so far (after the logger's queue drained).
inline std::vector<std::string> loggedMessages() {
  DUVLoggerWaitForWritesForTest();
  return oslog::capturedMessages();
}

inline std::size_t countLogged(std::string_view fragment) {
  const auto messages = loggedMessages();
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.find(fragment) != std::string::npos;
  }));
}

// Lets every level through the system-log stand-in and keeps standard error quiet.
inline void captureAllLogLevels() {
  setenv("TARVOLEN_OS_LOG", "debug", 1);
  oslog::reloadConfiguration();
  oslog::setWritesToStandardError(false);
  DUVLoggerWaitForWritesForTest();
  oslog::clearCaptured();
}

}  // namespace core_test
