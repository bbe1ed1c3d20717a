/*
 * Checks how names turn into paths under the home root, what deleting a file and excluding it from
 * backup report, and how a preference suite becomes a persistent dictionary. The path and
 * migration tests walk tables of named cases, so a failure tells which one broke. The migration
 * cases reuse one suite name and therefore the same two paths, so each clears both before building
 * its own starting point.
 */
#include "measurement/core/VUZFileLocations.h"

#include <gtest/gtest.h>

#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/PropertyList.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZUserDefaults.h"

namespace {

using core_test::MeasurementCoreTest;

class VUZFileLocationsTest : public MeasurementCoreTest {
 protected:
  std::string root() const { return ns::homeRoot(); }
};

TEST_F(VUZFileLocationsTest, PathTable) {
  const std::string measurement = root() + "/Library/Application Support/Rarure/Measurement/";
  const std::string preferences = root() + "/Library/Preferences/";
  struct Case {
    const char* name;
    std::string (*path)(std::string_view);
    const char* argument;
    std::string expected;
  };
  // A dictionary name gains .plist only when it does not already end with it: a.plist stays, while
  // a.db becomes a.db.plist. A preference name gains it regardless, so a.plist becomes
  // a.plist.plist. An empty name gives an empty path, not the bare folder.
  const Case cases[] = {
      {"database", VUZFilePathForDatabaseName, "rarure-app-measurement.sql", measurement + "rarure-app-measurement.sql"},
      {"dictionary", VUZFilePathForPersistentDictionaryName, "a", measurement + "a.plist"},
      {"dictionary with extension", VUZFilePathForPersistentDictionaryName, "a.plist", measurement + "a.plist"},
      {"dictionary with another extension", VUZFilePathForPersistentDictionaryName, "a.db", measurement + "a.db.plist"},
      {"preferences", VUZFilePathForPreferencesName, "suite", preferences + "suite.plist"},
      {"preferences always add", VUZFilePathForPreferencesName, "a.plist", preferences + "a.plist.plist"},
      {"empty database", VUZFilePathForDatabaseName, "", ""},
      {"empty dictionary", VUZFilePathForPersistentDictionaryName, "", ""},
      {"empty preferences", VUZFilePathForPreferencesName, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path(c.argument), c.expected);
  }
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(measurement)) << "computing a path creates nothing";
}

TEST_F(VUZFileLocationsTest, DeletingAndExcluding) {
  ns::Error error;
  EXPECT_FALSE(VUZDeleteFile("", &error));
  EXPECT_EQ(error, vuz_errorWithCode(1, "Received empty path for deleting file"));

  const std::string path = root() + "/file";
  // A missing file fails with the file system's own code, unlike the empty path above, which is
  // refused with a measurement error of code 1.
  EXPECT_FALSE(VUZDeleteFile(path, &error));
  EXPECT_EQ(error.code, ns::NSFileNoSuchFileError);
  EXPECT_FALSE(VUZExcludeFilePathFromBackup(path, &error));
  // Exclusion fails while nothing is at the path, so the file has to exist before the second try.
  ASSERT_TRUE(ns::FileManager::writeAtomically(path, std::string("x"), nullptr));
  EXPECT_TRUE(VUZExcludeFilePathFromBackup(path, &error));
  EXPECT_TRUE(ns::FileManager::isExcludedFromBackup(path));
  EXPECT_TRUE(VUZDeleteFile(path, &error));
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(path));
}

// Turning a preference suite into a persistent dictionary, from each starting point.
TEST_F(VUZFileLocationsTest, MigrationOfASuiteIntoADictionary) {
  const std::string suite = "com.rarure.measurement.persisted";
  enum class Item { None, File, Folder };
  struct Case {
    const char* name;
    Item preferenceFile;
    Item dictionary;
    bool answer;
    bool preferenceFileAfter;
    const char* dictionaryValueAfter;  // null: not a readable dictionary file
    bool suiteStillReads;
  };
  // When both files exist the dictionary wins: its value stays, the preference file goes and the
  // answer is still true. When a folder blocks the dictionary path the answer is false and the
  // suite keeps its file and value, so nothing is lost.
  const Case cases[] = {
      {"nothing to move", Item::None, Item::None, true, false, nullptr, false},
      {"moved", Item::File, Item::None, true, false, "from suite", false},
      {"dictionary exists: preference file deleted", Item::File, Item::File, true, false, "from dictionary", false},
      {"dictionary is a folder", Item::File, Item::Folder, false, true, nullptr, true},
      {"preference file is a folder", Item::Folder, Item::None, false, false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    const std::string preferencePath = VUZFilePathForPreferencesName(suite);
    const std::string dictionaryPath = VUZFilePathForPersistentDictionaryName(suite);
    // The previous case may have left a file or a folder at either path. Often there is nothing to
    // remove, so the results are ignored.
    ns::FileManager::removeItemAtPath(preferencePath, nullptr);
    ns::FileManager::removeItemAtPath(dictionaryPath, nullptr);
    if (c.preferenceFile == Item::File) VUZUserDefaults(suite).setObject("from suite", "value");
    if (c.preferenceFile == Item::Folder) ns::FileManager::createDirectoryAtPath(preferencePath, true, nullptr);
    // Both File and Folder need the parent folder first. With None it is not made here, so the
    // moved case leaves that to the migration.
    if (c.dictionary != Item::None) {
      ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(ns::FileManager::deletingLastPathComponent(dictionaryPath),
                                                         true, nullptr));
    }
    if (c.dictionary == Item::File) {
      auto bytes = ns::PropertyList::write(ns::Dictionary{{"value", "from dictionary"}},
                                           ns::PropertyList::Format::XML, nullptr);
      ASSERT_TRUE(ns::FileManager::writeAtomically(dictionaryPath, *bytes, nullptr));
    }
    if (c.dictionary == Item::Folder) ns::FileManager::createDirectoryAtPath(dictionaryPath, true, nullptr);

    EXPECT_EQ(VUZMigrateUserDefaultsToPersistentDictionary(suite), c.answer);
    // Only a regular file counts here; in the last case a folder was put at this path, and
    // existence alone would not tell the two apart.
    EXPECT_EQ(ns::FileManager::fileExistsAtPath(preferencePath) && !ns::FileManager::isDirectory(preferencePath),
              c.preferenceFileAfter);
    auto bytes = ns::FileManager::contentsAtPath(dictionaryPath, nullptr);
    auto dictionary = bytes ? ns::PropertyList::read(*bytes, nullptr) : std::nullopt;
    if (c.dictionaryValueAfter) {
      // Guards the dereference below; a failure here ends the whole test, including the cases
      // still to come.
      ASSERT_TRUE(dictionary && dictionary->isDictionary());
      EXPECT_EQ((*dictionary)["value"], ns::Value(c.dictionaryValueAfter));
    } else {
      EXPECT_FALSE(dictionary);
    }
    // On success no preference suite of that name is left, in memory either.
    EXPECT_EQ(VUZUserDefaults(suite).objectForKey("value").isNull(), !c.suiteStillReads);
  }
  // An empty suite name is refused, whereas a named suite with nothing to move succeeds.
  EXPECT_FALSE(VUZMigrateUserDefaultsToPersistentDictionary(""));
}

}  // namespace
