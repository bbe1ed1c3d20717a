/*
 * Checks the bundle helpers against temporary bundles: the order of the search, the tolerance for
 * badly typed property list entries, and identifier matching inside and outside an extension. The
 * tests that go through the main bundle rely on a live TestBundle answering as that bundle. The
 * identifier test also sets the process-wide extension override and must clear it before it ends.
 */
#include "VivodivuCore/RIRBundleUtil.h"

#include <gtest/gtest.h>

#include "VivodivuCore/CoreTestSupport.h"

namespace {

using core_test::TestBundle;

TEST(RIRBundleUtilTest, RelevantBundlesAreTheMainBundleTwice) {
  TestBundle bundle({{"CFBundleIdentifier", "com.example.app"}});
  const auto bundles = RIRBundleUtil::relevantBundles();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0], ns::Bundle::mainBundle());
  EXPECT_EQ(bundles[1], ns::Bundle::mainBundle());
}

TEST(RIRBundleUtilTest, ResourcesAreTakenFromTheFirstBundleThatHasThem) {
  TestBundle first, second;
  // Just the second bundle has the file at first, so the search has to move past a bundle that
  // misses.
  second.addResource("RarureService-Info.plist", ns::Value(ns::Dictionary{}));
  const auto a = std::make_shared<ns::Bundle>(first.path());
  const auto b = std::make_shared<ns::Bundle>(second.path());
  EXPECT_EQ(RIRBundleUtil::optionsDictionaryPathWithResourceName("RarureService-Info", "plist", {a, b}),
            second.path() + "/RarureService-Info.plist");
  // Now both bundles have the file and the earlier one in the list must win, which also shows that
  // the previous answer was not remembered.
  first.addResource("RarureService-Info.plist", ns::Value(ns::Dictionary{}));
  EXPECT_EQ(RIRBundleUtil::optionsDictionaryPathWithResourceName("RarureService-Info", "plist", {a, b}),
            first.path() + "/RarureService-Info.plist");
  EXPECT_EQ(RIRBundleUtil::optionsDictionaryPathWithResourceName("Missing", "plist", {a, b}), std::nullopt);
  EXPECT_EQ(RIRBundleUtil::optionsDictionaryPathWithResourceName("RarureService-Info", "plist", {}), std::nullopt);
}

TEST(RIRBundleUtilTest, UrlSchemesSkipEntriesOfTheWrongType) {
  struct Case {
    const char* name;
    ns::Value types;
    std::vector<std::string> schemes;  // from one bundle; the main bundle counts twice
  } cases[] = {
      {"none", ns::Value(), {}},
      {"empty", ns::Value(ns::Array{}), {}},
      {"two entries",
       ns::Value(ns::Array{ns::Dictionary{{"CFBundleURLSchemes", ns::Array{"one", "two"}}},
                           ns::Dictionary{{"CFBundleURLSchemes", ns::Array{"one"}}}}),
       {"one", "two", "one"}},
      {"not an array", ns::Value("tarvolen"), {}},
      {"entries of the wrong type",
       ns::Value(ns::Array{"tarvolen", 5, ns::Dictionary{{"CFBundleURLSchemes", "flat"}},
                           ns::Dictionary{{"CFBundleURLSchemes", ns::Array{7, "ok", ns::Array{"deep"}}}},
                           ns::Dictionary{{"CFBundleURLName", "no schemes"}}}),
       {"ok"}},
  };
  for (const auto& c : cases) {
    ns::Dictionary info;
    // A null value leaves the key out altogether, so the "none" case covers a missing entry rather
    // than one of the wrong type.
    if (!c.types.isNull()) info["CFBundleURLTypes"] = c.types;
    TestBundle bundle(info);
    // The declared list is repeated as a whole, not scheme by scheme: {"one", "two", "one"} is
    // expected as one, two, one, one, two, one.
    std::vector<std::string> expected = c.schemes;
    expected.insert(expected.end(), c.schemes.begin(), c.schemes.end());
    EXPECT_EQ(RIRBundleUtil::relevantURLSchemes(), expected) << c.name;
  }
}

TEST(RIRBundleUtilTest, BundleIdentifierMatchesExactlyOrInAnExtensionWithoutItsLastPart) {
  TestBundle bundle({{"CFBundleIdentifier", "com.example.app.widget"}});
  const auto bundles = RIRBundleUtil::relevantBundles();
  // The two flags hold the expected answer for the same identifier with the override set to
  // application and to extension. "com.example.app." fails in both because removing the last part
  // also removes its dot, and "" fails because the shortened identifier still has text.
  struct Case {
    const char* expected;
    bool inApplication;
    bool inExtension;
  } cases[] = {
      {"com.example.app.widget", true, true},
      {"com.example.app", false, true},  // one part shorter
      {"com.example", false, false},
      {"com.example.app.widget.more", false, false},
      {"com.example.app.", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    RIRBundleUtil::setAppExtensionForTest(false);
    EXPECT_EQ(RIRBundleUtil::hasBundleIdentifierPrefix(c.expected, bundles), c.inApplication) << c.expected;
    RIRBundleUtil::setAppExtensionForTest(true);
    EXPECT_EQ(RIRBundleUtil::hasBundleIdentifierPrefix(c.expected, bundles), c.inExtension) << c.expected;
  }
  // The override outlives this test, so it is cleared here; a failed EXPECT above does not stop
  // the test, so this line is still reached. The next check then gets its answer from the probe.
  RIRBundleUtil::setAppExtensionForTest(std::nullopt);
  EXPECT_FALSE(RIRBundleUtil::isAppExtension());
  EXPECT_EQ(RIRBundleUtil::bundleIdentifierByRemovingLastPartFrom("a.b.c"), "a.b");
  EXPECT_EQ(RIRBundleUtil::bundleIdentifierByRemovingLastPartFrom("abc"), "");
  EXPECT_EQ(RIRBundleUtil::bundleIdentifierByRemovingLastPartFrom("a."), "a");
}

}  // namespace
