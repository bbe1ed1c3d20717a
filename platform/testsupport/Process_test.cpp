/*
 * Checks the process helpers against real children: forked functions, a shell, and this test
 * program started again. Results come back as exit statuses, pipe text or files in a temporary
 * folder.
 */
#include "testsupport/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport/FakeTools.h"
#include "testsupport/TestHome.h"

namespace testsupport {
namespace {

TEST(ProcessTest, ChildrenAndTheirStatus) {
  EXPECT_EQ(runInChild([] { return 3; }), 3);
  EXPECT_EQ(runInChild([] { return raise(SIGKILL); }), 128 + SIGKILL);
  // More than the 65,536 bytes a Linux pipe holds by default, so this passes only if the parent
  // reads while the child still writes.
  EXPECT_EQ(readInChild([] { return std::string(100000, 'r'); }), std::string(100000, 'r'));
  EXPECT_EQ(readInChild([]() -> std::string { _exit(4); }), "<child ended with status 4>");
}

TEST(ProcessTest, SpawnedProgramsGetTheirEnvironmentAndStreams) {
  TempDir dir;
  // Set here so that the child would inherit it if the nullopt entry did not remove it.
  setenv("TV_PROCESS_TEST_DROPPED", "x", 1);
  SpawnOptions options;
  options.environment = {{"TV_PROCESS_TEST_SET", "set"}, {"TV_PROCESS_TEST_DROPPED", std::nullopt}};
  options.standardInput = dir.path() + "/in";
  options.standardOutput = dir.path() + "/out";
  options.standardError = dir.path() + "/err";
  std::ofstream(options.standardInput) << "input";
  // `${NAME-unset}` without a colon prints "unset" only for a missing variable, not for an empty
  // one.
  const int status = spawnAndWait(
      {"sh", "-c", "cat; echo \" $TV_PROCESS_TEST_SET ${TV_PROCESS_TEST_DROPPED-unset}\"; echo oops >&2; exit 5"}, options);
  unsetenv("TV_PROCESS_TEST_DROPPED");
  EXPECT_EQ(status, 5);
  EXPECT_EQ(slurp(options.standardOutput), "input set unset\n");
  EXPECT_EQ(slurp(options.standardError), "oops\n");
  EXPECT_EQ(spawnAndWait({dir.path() + "/missing"}), -1);
}

// Runs only as the child of the test below.
TEST(ProcessTestChild, ExitsByItsPart) {
  const char* part = std::getenv("TV_PROCESS_TEST_PART");
  if (!part) GTEST_SKIP() << "runs only as the child of another test";
  EXPECT_STREQ(part, "pass");
}

TEST(ProcessTest, TheTestProgramRunsAgainAsAFreshProcess) {
  SpawnOptions options;
  options.environment = {{"TV_PROCESS_TEST_PART", "pass"}};
  EXPECT_EQ(runTestProgram("ProcessTestChild.*", {}, options), 0);
  // A child that never received the variable would skip and exit with 0, so the failure shows that
  // it arrived.
  options.environment = {{"TV_PROCESS_TEST_PART", "fail"}};
  options.standardOutput = "/dev/null";  // the child's failure is expected
  EXPECT_NE(runTestProgram("ProcessTestChild.*", {}, options), 0);
}

}  // namespace
}  // namespace testsupport
