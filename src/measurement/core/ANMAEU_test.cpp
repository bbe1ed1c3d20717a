/*
 * Builds small bundles under the test home and checks what the install probes answer for them.
 * Each bundle is a directory with an Info.plist and placeholder files, made the main bundle before
 * the probes run, so the table's cases differ only in which files exist and in the receipt switch.
 * The same test then goes on to the kept answer, the forced answer and the extension check. Those
 * steps must stay in order, because the clock and the forced answer hold until teardown.
 */
#include "measurement/core/ANMAEU.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Bundle.h"
#include "foundation/Date.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "measurement/core/MeasurementCoreTestSupport.h"

namespace {

class ANMAEUTest : public core_test::MeasurementCoreTest {
 protected:
  // The main bundle points into this test's home, so it is dropped here; the base class then
  // restores the system clock and clears the forced isFAS answer.
  void TearDown() override {
    ns::Bundle::resetMainBundleForTest();
    core_test::MeasurementCoreTest::TearDown();
  }

  // A main bundle named `name` with the Info.plist switch (when given) and these files.
  static void useBundle(const std::string& name, const ns::Value& receiptCheck, const std::vector<std::string>& files) {
    const std::string path = ns::homeRoot() + "/" + name;
    // Creates the bundle directory along with its receipt folder, so the files written below have
    // a parent in every case.
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(path + "/_MASReceipt", true, nullptr));
    ns::Dictionary info{{"CFBundleIdentifier", "net.tarvolen.vpn"}};
    // A null switch leaves the key out, which lets a case tell an absent switch from an explicit
    // false.
    if (!receiptCheck.isNull()) info["VivodivuAppStoreReceiptURLCheckEnabled"] = receiptCheck;
    const auto plist = ns::PropertyList::write(ns::Value(info), ns::PropertyList::Format::XML, nullptr);
    ASSERT_TRUE(plist && ns::FileManager::writeAtomically(path + "/Info.plist", *plist, nullptr));
    for (const auto& file : files) ASSERT_TRUE(ns::FileManager::writeAtomically(path + "/" + file, "x", nullptr));
    ns::Bundle::setMainBundleForTest(ns::Bundle::bundleWithPath(path));
  }
};

TEST_F(ANMAEUTest, StoreProbes) {
  struct Case {
    const char* name;
    ns::Value receiptCheck;
    std::vector<std::string> files;
    std::optional<std::string> receipt;  // last path component
    bool sandbox;
    bool fromStore;
  };
  // The switch changes two answers at once: with sandboxReceipt and SC_Info both present, false
  // hides the receipt, so isASRS is false and isFAS true, while an absent switch gives the
  // reverse.
  const std::vector<Case> cases = {
      {"no receipt", ns::Value(), {}, std::nullopt, false, false},
      {"store receipt", ns::Value(), {"_MASReceipt/receipt"}, "receipt", false, false},
      {"store receipt of an encrypted install", ns::Value(), {"_MASReceipt/receipt", "SC_Info"}, "receipt", false, true},
      {"test environment receipt", ns::Value(), {"_MASReceipt/sandboxReceipt", "SC_Info"}, "sandboxReceipt", true,
       false},
      {"receipt check switched off", false, {"_MASReceipt/sandboxReceipt", "SC_Info"}, std::nullopt, false, true},
      {"receipt check switched on", true, {"_MASReceipt/sandboxReceipt"}, "sandboxReceipt", true, false},
      {"a development profile", ns::Value(), {"embedded.mobileprovision"}, std::nullopt, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A directory per case, Bundle0 to Bundle6, keeps one case's files and kept answer away from
    // the next.
    useBundle("Bundle" + std::to_string(n++), c.receiptCheck, c.files);
    const auto receipt = ANMAEU::appStoreRURL();
    EXPECT_EQ(receipt ? std::optional<std::string>(ns::FileManager::lastPathComponent(*receipt)) : std::nullopt,
              c.receipt)
        << c.name;
    EXPECT_EQ(ANMAEU::isASRS(), c.sandbox) << c.name;
    EXPECT_EQ(ANMAEU::isFAS(), c.fromStore) << c.name;
  }
  // Asked for every stored event: the answer is kept for the bundle, and a
  // file the bundle gains later is seen once the hour of wall time changes.
  ns::Clock::setNow(1'700'000'000);
  useBundle("Later", ns::Value(), {});
  // This call makes the probe keep its false answer; without it the check after SC_Info appears
  // would prove nothing.
  EXPECT_FALSE(ANMAEU::isFAS());
  ASSERT_TRUE(ns::FileManager::writeAtomically(ns::homeRoot() + "/Later/SC_Info", "x", nullptr));
  EXPECT_FALSE(ANMAEU::isFAS());
  // The start lies 800 seconds into hour 472222 since 1970, so a full 3600 seconds lands in the
  // next hour.
  ns::Clock::advance(3600);
  EXPECT_TRUE(ANMAEU::isFAS());

  ANMAEU::setIsFASForTesting(true);
  EXPECT_TRUE(ANMAEU::isFAS());
  EXPECT_FALSE(ANMAEU::isAEX());
  useBundle("Share.appex", ns::Value(), {});
  EXPECT_TRUE(ANMAEU::isAEX());
  EXPECT_FALSE(ANMAEU::deviceModel().empty());
}

}  // namespace
