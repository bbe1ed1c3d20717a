/*
 * Checks the real process's facts, then a replacement object with its own version, arguments and
 * environment. The replacement is process-wide state, so the second test puts the real object back
 * before it ends.
 */
#include "foundation/ProcessInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using ns::ProcessInfo;

TEST(ProcessInfoTest, RealProcess) {
  auto info = ProcessInfo::processInfo();
  EXPECT_EQ(info, ProcessInfo::processInfo());
  auto args = info->arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("foundation_test"), std::string::npos);
  // Relies on the test program being built under this name.
  EXPECT_EQ(info->processName(), "foundation_test");
  EXPECT_EQ(info->processIdentifier(), getpid());
  EXPECT_FALSE(info->hostName().empty());
  EXPECT_EQ(info->operatingSystemVersionString().rfind("Linux ", 0), 0u);
  EXPECT_GT(info->operatingSystemVersion().majorVersion, 0);
  // The '=' inside the value checks that entries are split at the first one only.
  setenv("TARVOLEN_PI_TEST", "v=1", 1);
  EXPECT_EQ(info->environment()["TARVOLEN_PI_TEST"], "v=1");
  unsetenv("TARVOLEN_PI_TEST");
  // Gone at once, because environment() reads environ afresh on each call.
  EXPECT_EQ(info->environment().count("TARVOLEN_PI_TEST"), 0u);
}

struct Version15 : ProcessInfo {
  ns::OperatingSystemVersion operatingSystemVersion() const override { return {15, 1, 2}; }
};

TEST(ProcessInfoTest, ReplacedForATest) {
  auto replacement = std::make_shared<Version15>();
  replacement->setArgumentsForTest(std::vector<std::string>{"/bin/app", "-k", "v"});
  replacement->setEnvironmentForTest(std::map<std::string, std::string>{{"A", "1"}});
  ProcessInfo::setProcessInfoForTest(replacement);
  auto info = ProcessInfo::processInfo();
  EXPECT_EQ(info->operatingSystemVersion().patchVersion, 2);
  EXPECT_EQ(info->arguments().size(), 3u);
  // Derived from the overridden "/bin/app", not from the test program's own path.
  EXPECT_EQ(info->processName(), "app");
  EXPECT_EQ(info->environment(), (std::map<std::string, std::string>{{"A", "1"}}));
  ProcessInfo::setProcessInfoForTest(nullptr);
  EXPECT_NE(ProcessInfo::processInfo(), replacement);
}

}  // namespace
