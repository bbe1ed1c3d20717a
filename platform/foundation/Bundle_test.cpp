/*
 * Runs bundles over a temporary folder. The fixture empties the main bundle slot and points
 * TARVOLEN_BUNDLE at that folder, so the first mainBundle() call reads whatever Info.plist the
 * test has written by then. A bundle reads its plist just once, so a test that rewrites the file
 * must reset the slot before it looks again. The slot and the environment belong to the whole
 * process, which is why teardown clears both.
 */
#include "foundation/Bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/FileManager.h"
#include "foundation/PropertyList.h"
#include "oslog/OSLog.h"
#include "testsupport/HostileFiles.h"
#include "testsupport/TestHome.h"

namespace {

using ns::Bundle;

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops a bundle that an earlier test in the same process may have left in the slot.
    Bundle::resetMainBundleForTest();
    setenv("TARVOLEN_BUNDLE", dir.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TARVOLEN_BUNDLE");
    Bundle::resetMainBundleForTest();
  }
  // A failed ASSERT returns from this helper only; the calling test still runs on.
  void writeInfo(const ns::Value& v, ns::PropertyList::Format format = ns::PropertyList::Format::XML) {
    auto bytes = ns::PropertyList::write(v, format, nullptr);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(ns::FileManager::writeAtomically(dir.path() + "/Info.plist", *bytes, nullptr));
  }
  testsupport::TempDir dir;
};

TEST_F(BundleTest, MainBundleFromTheEnvironment) {
  writeInfo(ns::Dictionary{{"CFBundleIdentifier", "com.example.app"}, {"CFBundleVersion", "12"}, {"Flag", false}});
  ASSERT_TRUE(ns::FileManager::writeAtomically(dir.path() + "/Service-Info.plist", "x", nullptr));
  auto main = Bundle::mainBundle();
  // Shared pointers compare by address, so this checks for the same object and not for equal
  // contents.
  EXPECT_EQ(main, Bundle::mainBundle());  // one per process
  EXPECT_EQ(main->bundlePath(), dir.path());
  EXPECT_EQ(main->bundleIdentifier(), "com.example.app");
  EXPECT_EQ(main->objectForInfoDictionaryKey("CFBundleVersion"), ns::Value("12"));
  EXPECT_EQ(main->objectForInfoDictionaryKey("Flag"), ns::Value(false));
  EXPECT_TRUE(main->objectForInfoDictionaryKey("Missing").isNull());
  EXPECT_EQ(main->infoDictionary().size(), 3u);
  EXPECT_EQ(main->pathForResource("Service-Info", "plist"), dir.path() + "/Service-Info.plist");
  // With an empty type the name is taken as the whole file name, and no dot is added.
  EXPECT_EQ(main->pathForResource("Service-Info.plist", ""), dir.path() + "/Service-Info.plist");
  EXPECT_FALSE(main->pathForResource("Other", "plist"));
  // This path leads back into the same folder, to an Info.plist that does exist, so only the check
  // for ".." can make it fail.
  EXPECT_FALSE(main->pathForResource("../" + ns::FileManager::lastPathComponent(dir.path()) + "/Info", "plist"));
}

// The receipt: none, the store's, and the test environment's, which wins.
TEST_F(BundleTest, AppStoreReceiptURL) {
  // One bundle object serves the whole test: receipts written after it was made are still found,
  // because each call looks at the disk.
  const auto bundle = Bundle::bundleWithPath(dir.path());
  EXPECT_FALSE(bundle->appStoreReceiptURL());
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(dir.path() + "/_MASReceipt", true, nullptr));
  // The folder alone is not enough; one of the two files must be in it.
  EXPECT_FALSE(bundle->appStoreReceiptURL());
  ASSERT_TRUE(ns::FileManager::writeAtomically(dir.path() + "/_MASReceipt/receipt", "r", nullptr));
  EXPECT_EQ(bundle->appStoreReceiptURL(), dir.path() + "/_MASReceipt/receipt");
  // The plain receipt stays in place, so the next check shows which of the two is preferred.
  ASSERT_TRUE(ns::FileManager::writeAtomically(dir.path() + "/_MASReceipt/sandboxReceipt", "s", nullptr));
  EXPECT_EQ(bundle->appStoreReceiptURL(), dir.path() + "/_MASReceipt/sandboxReceipt");
}

TEST_F(BundleTest, BinaryInfoPlist) {
  // The reader is not told the format, so it has to recognise the binary form from the bytes.
  writeInfo(ns::Dictionary{{"CFBundleIdentifier", "b.id"}}, ns::PropertyList::Format::Binary);
  EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), "b.id");
}

TEST_F(BundleTest, MissingOrBadInfoPlistGivesAnEmptyDictionary) {
  // No Info.plist has been written yet. This call also caches a bundle with an empty dictionary,
  // which the loop below has to drop.
  EXPECT_TRUE(Bundle::mainBundle()->infoDictionary().empty());
  EXPECT_FALSE(Bundle::mainBundle()->bundleIdentifier());

  // The last two nest far deeper than the depth cap.
  const std::string bad[] = {"<plist><dict><key>x</key>", "<plist><array/></plist>", "\xFF\xFE garbage",
                             testsupport::unclosedNestedArraysXML(), testsupport::manyDictTagsXML()};
  for (const auto& text : bad) {
    ASSERT_TRUE(ns::FileManager::writeAtomically(dir.path() + "/Info.plist", text, nullptr));
    // Without this reset mainBundle() would return the bundle of the round before, and the new
    // text would not be read.
    Bundle::resetMainBundleForTest();
    // Capture has to start before mainBundle(), since the warning is written while the bundle is
    // being made.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Bundle::mainBundle()->infoDictionary().empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("warning"), std::string::npos);
  }
  // A well-formed plist this time, whose empty identifier must still read as none.
  writeInfo(ns::Dictionary{{"CFBundleIdentifier", ""}});
  Bundle::resetMainBundleForTest();
  EXPECT_FALSE(Bundle::mainBundle()->bundleIdentifier());
}

TEST_F(BundleTest, AMalformedInfoPlistIsWarnedOfInTheSystemLog) {
  ASSERT_TRUE(ns::FileManager::writeAtomically(dir.path() + "/Info.plist", "<plist><array/></plist>", nullptr));
  Bundle::resetMainBundleForTest();
  oslog::setWritesToStandardError(false);
  // Clearing just before the read lets the test expect exactly one entry below.
  oslog::clearCaptured();
  EXPECT_TRUE(Bundle::mainBundle()->infoDictionary().empty());
  oslog::setWritesToStandardError(true);
  const auto entries = oslog::capturedEntries();
  // ASSERT rather than EXPECT, because the checks below index the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].subsystem, "com.tarvolen.foundation");
  EXPECT_EQ(entries[0].category, "bundle");
  EXPECT_NE(entries[0].message.find("Info.plist: the top level is not a dictionary"), std::string::npos)
      << entries[0].message;
}

// The variable still names the fixture's folder, so getting the other bundle back shows that the
// slot comes first. Teardown undoes the replacement.
TEST_F(BundleTest, ReplacedForATest) {
  testsupport::TempDir other;
  auto b = Bundle::bundleWithPath(other.path());
  ASSERT_TRUE(b);
  Bundle::setMainBundleForTest(b);
  EXPECT_EQ(Bundle::mainBundle(), b);
  EXPECT_FALSE(Bundle::bundleWithPath(other.path() + "/none"));
}

// Runs without the fixture, so it clears the variable and the slot itself, and empties the slot
// again at the end for the tests that follow.
TEST(BundleDefaultTest, ResourcesBesideTheExecutable) {
  unsetenv("TARVOLEN_BUNDLE");
  Bundle::resetMainBundleForTest();
  std::string path = Bundle::mainBundle()->bundlePath();
  EXPECT_EQ(ns::FileManager::lastPathComponent(path), "Resources");
  // Only the executable's folder is checked, by looking for a file named "foundation_test" in it;
  // "Resources" itself need not exist, as the main bundle is made without that check.
  EXPECT_TRUE(ns::FileManager::fileExistsAtPath(ns::FileManager::deletingLastPathComponent(path) + "/foundation_test"));
  Bundle::resetMainBundleForTest();
}

}  // namespace
