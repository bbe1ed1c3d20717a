#include "foundation/Home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "foundation/FileManager.h"
#include "testsupport/TestHome.h"

namespace {

// Puts the process's umask back when the test ends.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The home's folders hold the keychain, the preferences and the measurement
// files: a folder on the way that others may write into would let them put
// their own file in the place of one of ours.
TEST(Home, FoldersItMakesAreTheUsersAloneWhateverTheUmask) {
  testsupport::ScopedHome home;
  const std::string root = home.path();
  ScopedUmask openToAll(0);
  const struct {
    const char* name;
    std::function<std::string()> make;
    const char* path;
  } cases[] = {
      {"application support", ns::applicationSupportDirectory, "/Library/Application Support"},
      {"caches", ns::cachesDirectory, "/Library/Caches"},
      {"preferences", ns::preferencesDirectory, "/Library/Preferences"},
      {"temporary", ns::temporaryDirectory, "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make(), root + c.path);
  }
  for (const std::string& folder : {root + "/Library", root + "/Library/Application Support", root + "/Library/Caches",
                                    root + "/Library/Preferences", root + "/tmp"}) {
    auto attributes = ns::FileManager::attributesOfItemAtPath(folder, nullptr);
    ASSERT_TRUE(attributes) << folder;
    EXPECT_TRUE(attributes->isDirectory) << folder;
    EXPECT_EQ(attributes->permissions, 0700u) << folder;
  }
}

// A folder the user made, or widened on purpose, is the user's business.
TEST(Home, ExistingFoldersKeepTheirMode) {
  testsupport::ScopedHome home;
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(home.path() + "/Library", false, nullptr, 0750));
  EXPECT_EQ(ns::applicationSupportDirectory(), home.path() + "/Library/Application Support");
  EXPECT_EQ(ns::FileManager::attributesOfItemAtPath(home.path() + "/Library", nullptr)->permissions, 0750u);
}

}  // namespace
