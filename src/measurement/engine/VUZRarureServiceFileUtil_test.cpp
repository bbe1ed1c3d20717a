#include "measurement/engine/VUZRarureServiceFileUtil.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/FileManager.h"
#include "measurement/engine/MeasurementSDKTestSupport.h"
#include "testsupport/HostileFiles.h"

namespace {

class VUZRarureServiceFileUtilTest : public sdk_test::MeasurementSDKTest {};

// The settings file is read for its dictionary; one that cannot be read as
// one gives none, whatever is in it, and never ends the process.
TEST_F(VUZRarureServiceFileUtilTest, OnlyADictionaryIsTaken) {
  useRarureAppID("1:42:macos:first");
  EXPECT_EQ(VUZRarureServiceFileUtil::dictionaryFromRarureServiceInfoPlist(),
            (ns::Dictionary{{"RARURE_APP_ID", "1:42:macos:first"}}));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not a property list", "RARURE_APP_ID=1:42:macos:first"},
      {"an array", "<plist><array><string>1:42:macos:first</string></array></plist>"},
      // Far deeper than the depth cap: within the
      // size read, and the larger ones beyond it.
      {"nested too deeply", testsupport::unclosedNestedArraysXML(145000)},
      {"175,000 levels", testsupport::unclosedNestedArraysXML()},
      {"ten million <dict> tags", testsupport::manyDictTagsXML()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ns::FileManager::writeAtomically(VUZRarureServiceFileUtil::rarureServiceInfoPlistPath(), c.bytes,
                                                 nullptr));
    EXPECT_EQ(VUZRarureServiceFileUtil::dictionaryFromRarureServiceInfoPlist(), std::nullopt);
  }
}

}  // namespace
