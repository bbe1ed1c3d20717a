/*
 * Checks the package info answers from end to end: a call starts on the engine's Dart side,
 * reaches the plugin registered in SetUp and comes back as a map. The main bundle and the process
 * info are process-wide, so the fixture swaps in its own and TearDown puts them back. Some tests
 * also build a plugin directly to call its helper methods; it reads the same process-wide state as
 * the registered one.
 */
#include "package_info/FPPPackageInfoPlugin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "dispatch/Dispatch.h"
#include "flutter/FlutterEngine.h"
#include "foundation/Bundle.h"
#include "foundation/FileManager.h"
#include "foundation/Home.h"
#include "foundation/ProcessInfo.h"
#include "foundation/PropertyList.h"
#include "testsupport/TestHome.h"

namespace {

using Kind = FlutterDartSide::MethodReply::Kind;

// Both names are present and differ, so a test can tell that the display name wins over
// CFBundleName.
const ns::Dictionary kFullInfo{
    {"CFBundleIdentifier", "com.example.vpn"},   {"CFBundleDisplayName", "Example VPN"},
    {"CFBundleName", "Example"},                 {"CFBundleShortVersionString", "2.4.1"},
    {"CFBundleVersion", "241"},
};

// Sets a folder's modification time to a whole number of seconds plus nanoseconds.
void setModificationTime(const std::string& path, time_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  // The first entry is the access time and the second the modification time; both get the same
  // value. A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PackageInfoTest : public ::testing::Test {
 protected:
  // Makes the bundle's folder but installs no bundle from it, so a test calls useInfo before it
  // asks for bundle values.
  void SetUp() override {
    bundlePath = bundleDir.path() + "/Bundle";
    ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(bundlePath, true, nullptr));
    // Starts each test outside the sandbox, whatever environment the test program itself was
    // started with.
    useEnvironment({});
    FPPPackageInfoPlugin::registerWithRegistrar(engine->registrarForPlugin("FPPPackageInfoPlugin"));
  }
  void TearDown() override {
    ns::Bundle::resetMainBundleForTest();
    ns::ProcessInfo::setProcessInfoForTest(nullptr);
    dispatch::runloop::drainMain();
  }
  void useInfo(const ns::Dictionary& info) {
    auto bytes = ns::PropertyList::write(info, ns::PropertyList::Format::XML, nullptr);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(ns::FileManager::writeAtomically(bundlePath + "/Info.plist", *bytes, nullptr));
    // The plist has to be on disk before this, since the bundle keeps the values it read when it
    // was made.
    ns::Bundle::setMainBundleForTest(ns::Bundle::bundleWithPath(bundlePath));
    // Comes last because writing Info.plist into the folder changes the folder's own modification
    // time. The value is 1700000000123.456789 milliseconds, which the plugin cuts to
    // "1700000000123".
    setModificationTime(bundlePath, 1700000000, 123456789);
  }
  // Replaces the whole environment and merges nothing. A plugin that already exists sees the
  // change, because it asks for the process info on every check.
  void useEnvironment(std::map<std::string, std::string> environment) {
    auto info = std::make_shared<ns::ProcessInfo>();
    info->setEnvironmentForTest(std::move(environment));
    ns::ProcessInfo::setProcessInfoForTest(info);
  }
  ns::Dictionary getAll() {
    auto reply = engine->dartSide().invokeMethod(kFPPPackageInfoChannelName, "getAll");
    EXPECT_EQ(reply.kind, Kind::Success);
    auto map = reply.result.ifDictionary();
    EXPECT_TRUE(map) << reply.result.description();
    // A reply that is not a map has already failed the expectation above; the empty map lets the
    // test go on without a null dereference.
    return map ? *map : ns::Dictionary{};
  }

  testsupport::ScopedHome home;
  testsupport::TempDir bundleDir;
  std::string bundlePath;
  // Declared last, so it is destroyed before the home and the temporary folder above it.
  std::shared_ptr<FlutterEngine> engine = FlutterEngine::create();
};

// The "numbers" case shows the name falling back, since a display name of true is no string and
// CFBundleName takes over. The "empty strings" case shows the opposite: "" is a string, so it
// stays and "Example" is not used.
TEST_F(PackageInfoTest, GetAllAnswersTheSevenKeysFromTheBundle) {
  struct Case {
    const char* name;
    ns::Dictionary info;
    ns::Value appName, packageName, version, buildNumber;
  } cases[] = {
      {"full", kFullInfo, "Example VPN", "com.example.vpn", "2.4.1", "241"},
      {"no display name",
       {{"CFBundleName", "Example"}, {"CFBundleIdentifier", "com.example.vpn"}},
       "Example", "com.example.vpn", {}, {}},
      {"empty", {}, {}, {}, {}, {}},
      // Values that are not strings travel as null.
      {"numbers",
       {{"CFBundleVersion", 241}, {"CFBundleShortVersionString", 2.5}, {"CFBundleDisplayName", true}, {"CFBundleName", "Example"}},
       "Example", {}, {}, {}},
      {"name not a string", {{"CFBundleName", ns::Array{"x"}}, {"CFBundleIdentifier", 5}}, {}, {}, {}, {}},
      {"empty strings", {{"CFBundleDisplayName", ""}, {"CFBundleName", "Example"}, {"CFBundleVersion", ""}}, "", {}, {}, ""},
  };
  for (const auto& c : cases) {
    // Every case writes to the same path, so the new plist replaces the former one and a new
    // bundle is loaded from it.
    useInfo(c.info);
    auto all = getAll();
    EXPECT_EQ(all.size(), 7u) << c.name;
    EXPECT_EQ(all["appName"], c.appName) << c.name;
    EXPECT_EQ(all["packageName"], c.packageName) << c.name;
    EXPECT_EQ(all["version"], c.version) << c.name;
    EXPECT_EQ(all["buildNumber"], c.buildNumber) << c.name;
    EXPECT_EQ(all["installerStore"], ns::Value()) << c.name;
    EXPECT_EQ(all["updateTime"], ns::Value("1700000000123")) << c.name;
    // SetUp left the sandbox variable out, so the install time here is the borrowed update time.
    EXPECT_EQ(all["installTime"], ns::Value("1700000000123")) << c.name;
  }
}

TEST_F(PackageInfoTest, OnlyGetAllIsImplemented) {
  useInfo(kFullInfo);
  // The method name is compared as a whole, so a change of case, a trailing blank or the name of a
  // C++ method does not match.
  for (const char* method : {"GetAll", "getall", "getAll ", "", "getInstallDate"}) {
    EXPECT_EQ(engine->dartSide().invokeMethod(kFPPPackageInfoChannelName, method).kind, Kind::NotImplemented) << method;
  }
  // Arguments are ignored.
  auto reply = engine->dartSide().invokeMethod(kFPPPackageInfoChannelName, "getAll", ns::Array{1, "x"});
  EXPECT_EQ(reply.kind, Kind::Success);
}

TEST_F(PackageInfoTest, InstallAndUpdateTimes) {
  useInfo(kFullInfo);
  const std::string documents = ns::homeRoot() + "/Documents";
  const ns::Value update("1700000000123");

  // Outside the sandbox there is no install date, even with a documents folder.
  ASSERT_TRUE(ns::FileManager::createDirectoryAtPath(documents, true, nullptr));
  FPPPackageInfoPlugin plugin;
  // The folder made above exists at this point, so the missing install date can come only from the
  // sandbox check.
  EXPECT_FALSE(plugin.isRunningInSandbox());
  EXPECT_FALSE(plugin.getInstallDate());
  auto all = getAll();
  EXPECT_EQ(all["installTime"], update);
  EXPECT_EQ(all["updateTime"], update);

  // In the sandbox (whatever the variable's value) the documents folder's creation date is the install date,
  // where the file system records one.
  useEnvironment({{"APP_SANDBOX_CONTAINER_ID", ""}});
  EXPECT_TRUE(plugin.isRunningInSandbox());
  // Read back from the file system because the test cannot choose a creation date. It may be
  // empty, and the expectation for installTime below covers both outcomes.
  auto created = ns::FileManager::attributesOfItemAtPath(documents, nullptr)->creationDate;
  EXPECT_EQ(plugin.getInstallDate(), created);
  all = getAll();
  EXPECT_EQ(all["updateTime"], update);
  EXPECT_EQ(all["installTime"], created ? ns::Value(*plugin.getTimeMillisStringFromDate(created)) : update);

  // Without a documents folder the install time falls back to the update time.
  ASSERT_TRUE(ns::FileManager::removeItemAtPath(documents, nullptr));
  // The sandbox variable is still set, so it is the removed folder alone that takes the date away.
  EXPECT_FALSE(plugin.getInstallDate());
  EXPECT_EQ(getAll()["installTime"], update);

  // Without the bundle's folder there is neither.
  ASSERT_TRUE(ns::FileManager::removeItemAtPath(bundlePath, nullptr));
  // The bundle object outlives its folder: its path no longer has attributes, so both times are
  // null, while its strings are still answered.
  all = getAll();
  EXPECT_EQ(all["installTime"], ns::Value());
  EXPECT_EQ(all["updateTime"], ns::Value());
  EXPECT_EQ(all["appName"], ns::Value("Example VPN"));  // read when the bundle was made
}

TEST_F(PackageInfoTest, MillisecondTexts) {
  FPPPackageInfoPlugin plugin;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> seconds;
    std::optional<std::string> text;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {1.5, "1500"},
      {0, "0"},
      {1.0009, "1000"},
      {-1.5, "-1500"},
      {-0.0001, "0"},
      {1700000000.123456, "1700000000123"},
      {9223372036854774.0, "9223372036854773760"},
      {9.3e15, std::nullopt},
      {-9.3e15, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<ns::Date> date;
    // Without seconds the date stays empty, which tests the absent date apart from a date of 0.
    if (c.seconds) date = ns::Date{*c.seconds};
    EXPECT_EQ(plugin.getTimeMillisStringFromDate(date), c.text) << (c.seconds ? std::to_string(*c.seconds) : "none");
  }
}

// Passes when the call returns; there is no channel to look at afterwards.
TEST_F(PackageInfoTest, ANullRegistrarIsIgnored) { FPPPackageInfoPlugin::registerWithRegistrar(nullptr); }

}  // namespace
