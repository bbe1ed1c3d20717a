#include "foundation/AtomicWriteLeftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "foundation/FileManager.h"
#include "testsupport/KilledWriter.h"
#include "testsupport/TestHome.h"

namespace {

testsupport::WriterProgress* leftoverWriterToKill = nullptr;

void plantLeftover(const std::string& path, double ageSeconds) {
  std::ofstream(path) << "partial";
  timespec times[2]{};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= static_cast<time_t>(ageSeconds);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(AtomicWriteLeftoversTest, OnlyTheFilesOwnTemporaryNamesCount) {
  const std::pair<const char*, bool> cases[] = {
      {".state.plist.tmp-a1B2c3", true},
      {".state.plist.tmp-ZZZZZZ", true},
      {".state.plist.tmp-a1B2c", false},     // one short
      {".state.plist.tmp-a1B2c3d", false},   // one more
      {".state.plist.tmp-a1B2-3", false},    // not a letter or digit
      {"state.plist.tmp-a1B2c3", false},     // not hidden
      {".other.plist.tmp-a1B2c3", false},    // another file's
      {".state.plist.lock", false},
      {".state.plist.tmp-a1B2c3.plist", false},
      {".xstate.plist.tmp-a1B2c3", false},
  };
  for (const auto& [entry, expected] : cases) {
    EXPECT_EQ(ns::isAtomicWriteTemporaryName(entry, "state.plist"), expected) << entry;
  }
  EXPECT_FALSE(ns::isAtomicWriteTemporaryName("..tmp-a1B2c3", ""));
}

// Only the file's own temporary files old enough go; a young one (a write
// still under way), a future one (a clock set back), look-alikes, another
// file's, a folder and a link stay.
TEST(AtomicWriteLeftoversTest, OnlyOldEnoughTemporaryFilesOfTheFileAreRemoved) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/state.plist";
  const std::string in = dir.path() + "/";
  std::ofstream(path) << "whole";
  plantLeftover(in + ".state.plist.tmp-old111", 120);
  plantLeftover(in + ".state.plist.tmp-young1", 5);
  plantLeftover(in + ".state.plist.tmp-future", -3600);
  plantLeftover(in + ".state.plist.tmp-short", 120);
  plantLeftover(in + ".other.plist.tmp-old222", 120);
  ASSERT_EQ(::mkdir((in + ".state.plist.tmp-folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path.c_str(), (in + ".state.plist.tmp-link11").c_str()), 0);

  EXPECT_EQ(ns::removeAtomicWriteLeftovers(path, 60), 1u);
  EXPECT_FALSE(ns::FileManager::fileExistsAtPath(in + ".state.plist.tmp-old111"));
  EXPECT_TRUE(ns::FileManager::fileExistsAtPath(in + ".state.plist.tmp-young1"));
  EXPECT_TRUE(ns::hasAtomicWriteLeftovers(path));

  EXPECT_EQ(ns::removeAtomicWriteLeftovers(path, 0), 1u) << "the young one; the future one is never old enough";
  for (const char* kept : {".state.plist.tmp-future", ".state.plist.tmp-short", ".other.plist.tmp-old222",
                           ".state.plist.tmp-folder", ".state.plist.tmp-link11", "state.plist"}) {
    struct stat st {};
    EXPECT_EQ(::lstat((in + kept).c_str(), &st), 0) << kept;
  }
  EXPECT_EQ(ns::removeAtomicWriteLeftovers(dir.path() + "/missing/state.plist", 0), 0u);
}

// A writer killed between its temporary file and the rename leaves the file
// as it was and one temporary file of it, which is what the stores clear.
TEST(AtomicWriteLeftoversTest, AWriteKilledBeforeItsRenameLeavesOneTemporaryFile) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/state.plist";
  ASSERT_TRUE(ns::FileManager::writeAtomically(path, "old", nullptr));
  const auto run = testsupport::killWriter(
      [&](testsupport::WriterProgress& progress) {
        leftoverWriterToKill = &progress;
        ns::setBeforeAtomicReplaceHookForTesting([](const std::string&) { leftoverWriterToKill->holdForKill(); });
        ns::FileManager::writeAtomically(path, "new", nullptr);
        return 1;  // the write was not held
      },
      testsupport::KillPoint::whenHeld());
  ASSERT_TRUE(run.killed()) << run.description;
  EXPECT_EQ(ns::FileManager::stringContentsAtPath(path, nullptr), "old");
  EXPECT_TRUE(ns::hasAtomicWriteLeftovers(path));
  EXPECT_EQ(ns::removeAtomicWriteLeftovers(path, 0), 1u);
  EXPECT_EQ(ns::FileManager::stringContentsAtPath(path, nullptr), "old");
}

}  // namespace
