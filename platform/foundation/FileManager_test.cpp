/*
 * Runs ns::FileManager's directory, read, write, move, attribute and backup calls against real
 * files under a temporary directory held by the fixture, and its path functions on plain strings.
 * Most tests build the items they need under ASSERT_TRUE, since the later checks depend on them,
 * then look at both the returned result and the Error. One Error object is reused through a test,
 * and its code is read only right after a call that was expected to fail. The last test kills a
 * writing process and reads what it left.
 */
#include "foundation/FileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/KilledWriter.h"
#include "testsupport/TestHome.h"

namespace {

using ns::FileManager;

// GoogleTest builds a new fixture object for each test, so the directory counts below include only
// what that test wrote.
class FileManagerTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
};

TEST_F(FileManagerTest, CreateDirectoryWithParents) {
  ns::Error error;
  std::string deep = path("a/b/c");
  // Without parents the missing a/b makes the creation of c fail; with parents the same path is
  // built in full.
  EXPECT_FALSE(FileManager::createDirectoryAtPath(deep, false, &error));
  EXPECT_EQ(error.code, ns::NSFileNoSuchFileError);
  EXPECT_TRUE(FileManager::createDirectoryAtPath(deep, true, &error)) << error.description();
  EXPECT_TRUE(FileManager::isDirectory(deep));
  EXPECT_TRUE(FileManager::createDirectoryAtPath(deep, true, &error));  // already there: fine
  // The parents flag also decides how an existing directory counts: success with true, an error
  // with false.
  EXPECT_FALSE(FileManager::createDirectoryAtPath(deep, false, &error));
  EXPECT_EQ(error.code, ns::NSFileWriteFileExistsError);
  ASSERT_TRUE(FileManager::writeAtomically(path("file"), "x", &error));
  // `file` is a regular file, so no directory can be made beneath it even when parents are
  // allowed.
  EXPECT_FALSE(FileManager::createDirectoryAtPath(path("file/sub"), true, &error));
}

TEST_F(FileManagerTest, AtomicWriteAndRead) {
  ns::Error error;
  std::string p = path("f.txt");
  ASSERT_TRUE(FileManager::writeAtomically(p, "first", &error)) << error.description();
  EXPECT_EQ(*FileManager::stringContentsAtPath(p, &error), "first");
  // The explicit mode applies to a replacement too: p exists already and ends up at 0600.
  ASSERT_TRUE(FileManager::writeAtomically(p, ns::Data{'s', 'e', 'c'}, &error, {.mode = 0600}));
  EXPECT_EQ(*FileManager::stringContentsAtPath(p, &error), "sec");
  EXPECT_EQ(FileManager::attributesOfItemAtPath(p, &error)->permissions, 0600u);
  // A replacement without a mode keeps the mode of the file it replaces.
  ASSERT_TRUE(FileManager::writeAtomically(p, "", &error));
  EXPECT_EQ(FileManager::attributesOfItemAtPath(p, &error)->permissions, 0600u);
  // An empty file gives a present result of size 0, which is distinct from a failed read.
  EXPECT_EQ(FileManager::contentsAtPath(p, &error)->size(), 0u);
  // A new file without a mode gets 0666 less the umask.
  mode_t old = umask(027);
  // The mask 027 takes away group write and everything for others: 0666 & ~027 = 0640.
  ASSERT_TRUE(FileManager::writeAtomically(path("g.txt"), "x", &error));
  umask(old);
  EXPECT_EQ(FileManager::attributesOfItemAtPath(path("g.txt"), &error)->permissions, 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(FileManager::contentsOfDirectoryAtPath(dir.path(), &error)->size(), 2u);
}

TEST_F(FileManagerTest, ReadErrors) {
  ns::Error error;
  EXPECT_FALSE(FileManager::contentsAtPath(path("missing"), &error));
  EXPECT_EQ(error.domain, ns::NSCocoaErrorDomain);
  EXPECT_EQ(error.code, ns::NSFileReadNoSuchFileError);
  // The Cocoa error carries the path, and the POSIX error beneath it keeps the system's own
  // reason, ENOENT.
  EXPECT_EQ(error.userInfo[ns::NSFilePathErrorKey], ns::Value(path("missing")));
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->domain, ns::NSPOSIXErrorDomain);
  EXPECT_EQ(error.underlyingError()->code, ENOENT);

  EXPECT_FALSE(FileManager::contentsAtPath(dir.path(), &error));

  // The third argument of contentsAtPath is an inclusive limit in bytes: a file of 100 bytes fails
  // at 99 and passes at 100.
  ASSERT_TRUE(FileManager::writeAtomically(path("big"), std::string(100, 'x'), &error));
  EXPECT_FALSE(FileManager::contentsAtPath(path("big"), &error, 99));
  EXPECT_EQ(error.code, ns::NSFileReadTooLargeError);
  EXPECT_TRUE(FileManager::contentsAtPath(path("big"), &error, 100));
}

TEST_F(FileManagerTest, WriteIntoMissingFolderFails) {
  ns::Error error;
  EXPECT_FALSE(FileManager::writeAtomically(path("nope/f"), "x", &error));
  EXPECT_EQ(error.code, ns::NSFileNoSuchFileError);
  // The directory exists, but a path ending in a slash leaves no file name to write to.
  EXPECT_FALSE(FileManager::writeAtomically(dir.path() + "/", "x", &error));
}

TEST_F(FileManagerTest, RemoveAndMove) {
  ns::Error error;
  ASSERT_TRUE(FileManager::createDirectoryAtPath(path("d/e"), true, &error));
  ASSERT_TRUE(FileManager::writeAtomically(path("d/e/f"), "x", &error));
  ASSERT_TRUE(FileManager::writeAtomically(path("g"), "y", &error));
  // An existing target makes the move fail; g is neither put inside d nor put in its place. It
  // stays where it was, which the next move relies on.
  EXPECT_FALSE(FileManager::moveItemAtPath(path("g"), path("d"), &error));
  EXPECT_EQ(error.code, ns::NSFileWriteFileExistsError);
  EXPECT_TRUE(FileManager::moveItemAtPath(path("g"), path("h"), &error));
  EXPECT_FALSE(FileManager::fileExistsAtPath(path("g")));
  EXPECT_EQ(*FileManager::stringContentsAtPath(path("h"), &error), "y");
  EXPECT_FALSE(FileManager::moveItemAtPath(path("g"), path("i"), &error));
  EXPECT_EQ(error.code, ns::NSFileNoSuchFileError);

  // d still holds e/f here, so removal has to take the whole tree.
  EXPECT_TRUE(FileManager::removeItemAtPath(path("d"), &error));
  EXPECT_FALSE(FileManager::fileExistsAtPath(path("d")));
  // Removing something that is already gone counts as an error, not as a quiet success.
  EXPECT_FALSE(FileManager::removeItemAtPath(path("d"), &error));
  EXPECT_EQ(error.code, ns::NSFileNoSuchFileError);
}

TEST_F(FileManagerTest, ListingAndAttributes) {
  ns::Error error;
  ASSERT_TRUE(FileManager::writeAtomically(path("b"), "12345", &error));
  ASSERT_TRUE(FileManager::createDirectoryAtPath(path("a"), false, &error));
  // b was made before a, yet a is expected first: the list goes by name, not by creation.
  auto list = FileManager::contentsOfDirectoryAtPath(dir.path(), &error);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_TRUE((*list)[0].isDirectory);
  EXPECT_EQ((*list)[1].path, path("b"));
  EXPECT_FALSE((*list)[1].isDirectory);

  auto attrs = FileManager::attributesOfItemAtPath(path("b"), &error);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->size, 5u);
  EXPECT_FALSE(attrs->isDirectory);
  // A minute of tolerance absorbs a slow run and coarse file system timestamps.
  EXPECT_NEAR(attrs->modificationDate.timeIntervalSince1970, static_cast<double>(time(nullptr)), 60);
  if (attrs->creationDate) {  // only where the file system keeps birth times
    EXPECT_NEAR(attrs->creationDate->timeIntervalSince1970, static_cast<double>(time(nullptr)), 60);
    EXPECT_EQ((*list)[1].creationDate, attrs->creationDate);
  }
  EXPECT_FALSE(FileManager::attributesOfItemAtPath(path("none"), &error));
  EXPECT_FALSE(FileManager::contentsOfDirectoryAtPath(path("none"), &error));
}

TEST_F(FileManagerTest, ExcludeFromBackup) {
  ns::Error error;
  ASSERT_TRUE(FileManager::writeAtomically(path("f"), "x", &error));
  ASSERT_TRUE(FileManager::setExcludedFromBackup(path("f"), true, &error)) << error.localizedDescription();
  EXPECT_TRUE(FileManager::isExcludedFromBackup(path("f")));
  EXPECT_TRUE(FileManager::setExcludedFromBackup(path("f"), false, &error));
  EXPECT_FALSE(FileManager::isExcludedFromBackup(path("f")));
  EXPECT_TRUE(FileManager::setExcludedFromBackup(path("f"), false, &error));  // nothing to remove
  // A missing item is reported, not taken for marked.
  EXPECT_FALSE(FileManager::setExcludedFromBackup(path("missing"), true, &error));
  EXPECT_EQ(error.code, ns::NSFileNoSuchFileError);
  EXPECT_FALSE(FileManager::isExcludedFromBackup(path("missing")));
}

// A trailing slash does not count as an empty last component. The parent of a top-level item is
// "/", while a bare name has the empty string as its parent.
TEST(PathTest, Components) {
  EXPECT_EQ(FileManager::lastPathComponent("/a/b.txt"), "b.txt");
  EXPECT_EQ(FileManager::lastPathComponent("/a/b/"), "b");
  EXPECT_EQ(FileManager::lastPathComponent("b"), "b");
  EXPECT_EQ(FileManager::deletingLastPathComponent("/a/b"), "/a");
  EXPECT_EQ(FileManager::deletingLastPathComponent("/a"), "/");
  EXPECT_EQ(FileManager::deletingLastPathComponent("a"), "");
}

// A process killed while it replaces a file leaves the old or the new content, never a mix.
TEST_F(FileManagerTest, KilledWriterLeavesAWholeFile) {
  std::string p = path("state");
  // Each content is a single repeated letter, so a mixed or shortened file equals neither string.
  std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  // A whole file is in place before the first kill, so every round has old content to fall back
  // on.
  ASSERT_TRUE(FileManager::writeAtomically(p, a, nullptr));
  for (int round = 0; round < 3; ++round) {
    const auto run = testsupport::killWriter(
        [&](testsupport::WriterProgress& progress) {
          // The loop has no end of its own and runs until the process is killed. It writes b for
          // even i and a for odd i, and acknowledges i only after that write has returned.
          for (int i = 0;; ++i) {
            FileManager::writeAtomically(p, i % 2 ? a : b, nullptr);
            progress.acknowledge(i);
          }
        },
        testsupport::KillPoint::randomlyAfter(5, std::chrono::milliseconds(1)));
    // A round proves something only if the writer really was killed, so any other ending stops the
    // test.
    ASSERT_TRUE(run.killed()) << run.description;
    auto content = FileManager::stringContentsAtPath(p, nullptr);
    ASSERT_TRUE(content);
    EXPECT_TRUE(*content == a || *content == b);
  }
}

}  // namespace
