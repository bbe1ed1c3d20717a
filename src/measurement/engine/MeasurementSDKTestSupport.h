#pragma once
// Helpers of the measurement SDK's tests (header only; tests and benchmarks
// include it): a fixture over a fresh home whose main bundle the test writes.

#include <gtest/gtest.h>

#include <string>

#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "foundation/Value.h"
#include "measurement/core/MeasurementCoreTestSupport.h"

namespace sdk_test {

// A restarted process over a fresh home, whose main bundle is a folder of
// the home with the Info.plist the test gives (an identifier and version
// until it gives one).
class MeasurementSDKTest : public core_test::MeasurementCoreTest {
 protected:
  void SetUp() override {
    core_test::MeasurementCoreTest::SetUp();
    useInfo(defaultInfo());
  }
  void TearDown() override {
    ns::Bundle::resetMainBundleForTest();
    core_test::MeasurementCoreTest::TearDown();
  }

  static ns::Dictionary defaultInfo() {
    return {{"CFBundleIdentifier", "net.tarvolen.vpn"},
            {"CFBundleShortVersionString", "2.4.1"},
            {"CFBundleVersion", "2.4.1"}};
  }

  // The main bundle from now on: Info.plist holding `info`.
  void useInfo(const ns::Dictionary& info) {
    const std::string path = bundlePath();
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(path, true, nullptr));
    const auto plist = ns::PropertyList::write(ns::Value(info), ns::PropertyList::Format::XML, nullptr);
    ASSERT_TRUE(plist && ns::FileManager::writeAtomically(path + "/Info.plist", *plist, nullptr));
    ns::Bundle::setMainBundleForTest(ns::Bundle::bundleWithPath(path));
  }

  static std::string bundlePath() { return ns::homeRoot() + "/Bundle"; }
};

}  // namespace sdk_test
