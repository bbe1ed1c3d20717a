/*
 * Checks the user agent text as a whole and pair by pair: sorting, environment values winning over
 * library values, the cache being dropped on a change, and the cleaning of odd characters. The
 * fixture fixes the system version and each test puts a TestBundle in place for the Info.plist
 * entries, so the device model is the value left to the machine. That bundle has to exist before
 * the agent's first request, since the agent reads its environment once and keeps the result.
 */
#include "VivodivuCore/RIRVivodivuUserAgent.h"

#include <gtest/gtest.h>

#include "RarureUtilities/DUVAppEnvironmentUtil.h"
#include "VivodivuCore/CoreTestSupport.h"
#include "VivodivuCore/RIRVivodivuVersion.h"

namespace {

using core_test::TestBundle;

class FixedProcessInfo : public ns::ProcessInfo {
 public:
  // Appears in the text as "6.1": the zero patch number is not shown.
  ns::OperatingSystemVersion operatingSystemVersion() const override { return {6, 1, 0}; }
};

// What the agent makes of the machine's model.
std::string device() {
  // Repeats the replacement rule of the code under test, because the model differs between
  // machines and cannot be written out as a constant.
  std::string model = DUVAppEnvironmentUtil::deviceModel();
  for (char& c : model) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '/') c = '_';
  }
  return model;
}

class RIRVivodivuUserAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { DUVAppEnvironmentUtil::setProcessInfoForTest(std::make_shared<FixedProcessInfo>()); }
  void TearDown() override { DUVAppEnvironmentUtil::setProcessInfoForTest(nullptr); }
  const ns::Dictionary info_{{"DTSDKBuild", "22A380"}, {"DTXcodeBuild", "14A309"}};
};

TEST_F(RIRVivodivuUserAgentTest, PairsAreSortedWithoutRegardToCase) {
  TestBundle bundle(info_);
  RIRVivodivuUserAgent agent;
  agent.setValue(RIRVivodivuVersion(), "vvd-ios");
  // The "vvd-ios" pair sorts after "os-version", as "v" follows "o".
  EXPECT_EQ(agent.vivodivuUserAgent(), "apple-platform/macos apple-sdk/22A380 appstore/false deploy/swiftpm device/" +
                                           device() + " os-version/6.1 vvd-ios/12.19.0 xcode/14A309");
  RIRVivodivuUserAgent mixed;
  for (const char* name : {"Zeta", "alpha", "Beta", "beta2", "ALPHA-x", "ZETA"}) mixed.setValue("lib", name);
  std::string text = mixed.vivodivuUserAgent();
  std::vector<std::string> libraries;
  // Cuts the text at its spaces. For the last pair end becomes the text size, so start moves past
  // it and the loop stops.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    // Library pairs carry the version "lib" here, which tells them from the environment pairs
    // mixed in among them.
    if (pair.ends_with("/lib")) libraries.push_back(pair);
    start = end + 1;
  }
  // '-' sorts before '/' and '/' before '2', hence "ALPHA-x" ahead of "alpha" and "Beta" ahead of
  // "beta2". "ZETA" and "Zeta" differ in case alone, so plain byte order puts the capital E first.
  EXPECT_EQ(libraries, (std::vector<std::string>{"ALPHA-x/lib", "alpha/lib", "Beta/lib", "beta2/lib", "ZETA/lib", "Zeta/lib"}));
}

TEST_F(RIRVivodivuUserAgentTest, EnvironmentOverridesLibrariesAndChangesDropTheCachedText) {
  TestBundle bundle(info_);
  RIRVivodivuUserAgent agent;
  agent.setValue("99", "os-version");
  const std::string first = agent.vivodivuUserAgent();
  EXPECT_NE(first.find("os-version/6.1"), std::string::npos);
  EXPECT_EQ(first.find("os-version/99"), std::string::npos);

  agent.setValue("3.2", "vvd-install");
  // The spaces on both sides show that the pair stands whole between two others, here after
  // "os-version" and before "xcode".
  EXPECT_NE(agent.vivodivuUserAgent().find(" vvd-install/3.2 "), std::string::npos);
  agent.setValue("3.3", "vvd-install");
  EXPECT_NE(agent.vivodivuUserAgent().find(" vvd-install/3.3 "), std::string::npos);
  agent.setValue(std::nullopt, "vvd-install");
  // Removing the pair must bring back exactly the text from before it was added.
  EXPECT_EQ(agent.vivodivuUserAgent(), first);

  // After a reset only the environment pairs remain.
  agent.setValue(RIRVivodivuVersion(), "vvd-ios");
  agent.reset();
  EXPECT_EQ(agent.vivodivuUserAgent().find("vvd-ios"), std::string::npos);
  EXPECT_EQ(agent.environmentComponents().size(), 7u);
}

TEST_F(RIRVivodivuUserAgentTest, EnvironmentPairsAreReadOncePerAgentAndSanitised) {
  {
    // The space, slash, tab and newline each become one underscore. The number 1400 is not a
    // string, so that entry yields no pair.
    TestBundle bundle({{"DTSDKBuild", "13 A/B\tC\n"}, {"DTXcodeBuild", 1400}});
    const auto components = RIRVivodivuUserAgent::makeEnvironmentComponents();
    EXPECT_EQ(components.at("apple-sdk"), "13_A_B_C_");
    EXPECT_EQ(components.count("xcode"), 0u);  // not a string
    EXPECT_EQ(components.at("device"), device());
    EXPECT_EQ(components.at("appstore"), "false");
    EXPECT_EQ(components.at("deploy"), "swiftpm");
    EXPECT_EQ(components.at("apple-platform"), "macos");
    EXPECT_EQ(components.at("os-version"), "6.1");
    // Every pair keeps the "name/version" form: no space or slash in a value.
    RIRVivodivuUserAgent agent;
    const std::string text = agent.vivodivuUserAgent();
    // There is one more pair than there are spaces; without "xcode" six of the seven environment
    // pairs remain.
    std::size_t pairs = 1;
    for (char c : text) pairs += c == ' ';
    EXPECT_EQ(pairs, 6u) << text;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      const std::string pair = text.substr(start, end - start);
      EXPECT_EQ(std::count(pair.begin(), pair.end(), '/'), 1) << pair;
      start = end + 1;
    }
  }
  TestBundle plain;  // no DTSDKBuild, no DTXcodeBuild
  RIRVivodivuUserAgent agent;
  const std::string text = agent.vivodivuUserAgent();
  EXPECT_EQ(text.find("xcode"), std::string::npos);
  EXPECT_EQ(text.find("apple-sdk"), std::string::npos);
  {
    TestBundle later(info_);
    agent.setValue("1", "x");  // rebuilt, but over the environment this agent read first
    EXPECT_EQ(agent.vivodivuUserAgent().find("xcode"), std::string::npos);
    // A new agent has nothing kept from earlier and so reads the bundle now in place.
    EXPECT_NE(RIRVivodivuUserAgent().vivodivuUserAgent().find("xcode/14A309"), std::string::npos);
  }
}

}  // namespace
