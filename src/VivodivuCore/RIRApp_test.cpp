/*
 * Exercises app configuration, lookup, deletion and library registration end to end, against
 * process-wide state: the registry, the user agent, the main bundle, user defaults and the
 * notification center. The fixture resets much of that state around each test, records ready
 * notifications, and deletes leftover apps afterwards. Runtime classes and component libraries
 * cannot be taken back here, so they are registered once per process, and later tests in the same
 * process see them. Analytics is watched through a recording class with the expected name, which
 * notes the registry's state at the moment it is started. Most cases compare exact exception
 * reasons or count captured log lines, so the message texts are part of what is checked.
 */
#include "VivodivuCore/RIRApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VivodivuCore/CoreTestSupport.h"
#include "VivodivuCore/RIRBundleUtil.h"
#include "VivodivuCore/RIRConfiguration.h"
#include "VivodivuCore/RIRLibrary.h"
#include "VivodivuCore/RIRLogger.h"
#include "appkit/NSApplication.h"
#include "foundation/Error.h"

namespace {

using core_test::countLogged;
using core_test::TestBundle;

// Well-formed for version 1: "1", a decimal integer, "ios", and a tail made only of hexadecimal
// digits.
const std::string kAppID = "1:123456789:ios:abcdef";
// Compared as a whole string with the exception's reason, so a change of wording in the message
// has to be made here too.
const std::string kConfigurationFails =
    "Configuration fails. It may be caused by an invalid RARURE_APP_ID in RarureService-Info.plist or set in the "
    "customized options.";
const std::string kBadName = "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters";

// Entries in extra are written after the base values and replace those with the same key. Passing
// {"BUNDLE_ID", "com.example.other"}, for instance, gives options whose bundle identifier differs
// from the test bundle's, while the other four values stay.
std::shared_ptr<RIROptions> optionsWith(const std::string& appID, const ns::Dictionary& extra = {}) {
  ns::Dictionary values{{"API_KEY", "ATarvolenDummyKeyForTests000000000000000"},
                        {"RARURE_APP_ID", appID},
                        {"VCM_SENDER_ID", "123456789"},
                        {"PROJECT_ID", "tarvolen-test"},
                        {"BUNDLE_ID", "com.example.app"}};
  for (const auto& [key, value] : extra) values[key] = value;
  return RIROptions::initInternalWithOptionsDictionary(values);
}

// The reason of the "com.vivodivu.core" exception the body raises ("" when none).
std::string coreRaise(const std::function<void()>& body) {
  // Only ns::Exception is caught; any other type goes on to the caller. A wrong exception name is
  // a non-fatal failure, so the reason is still returned and compared.
  try {
    body();
  } catch (const ns::Exception& e) {
    EXPECT_EQ(e.name(), "com.vivodivu.core") << e.reason();
    return e.reason();
  }
  return "";
}

// What the analytics class named "RIZEzedidevo" heard.
struct AnalyticsStart {
  // The very objects passed to the start, kept as shared pointers so that a test can compare
  // identity as well as content. Either is null if the argument was of another type.
  std::shared_ptr<RIZEzedidevoConfiguration> configuration;
  std::shared_ptr<RIROptions> options;
  // Sampled inside the start call, not afterwards: this and the count below prove the order of the
  // configuring steps, which the final state could not show.
  bool defaultAppConfigured = false;
  int readyNotificationsBefore = 0;
};
// Guards gStarts. The recording block takes it while the configuring thread already holds the
// registry's lock, so code holding this mutex on another thread must not wait for the registry.
std::mutex gStartsMutex;
std::vector<AnalyticsStart> gStarts;
// Counted by the fixture's observer and read by the recording block, which is how a start learns
// whether a ready notification came before it.
std::atomic<int> gReadyNotifications{0};

// Registers the recording stand-in of the analytics class; once per process.
void registerRecordingAnalyticsClass() {
  // The initializer of a function-local static runs once, even with several callers, so the class
  // pair is allocated and registered a single time however many tests ask for it.
  static const bool registered = [] {
    objc::Class* cls = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "RIZEzedidevo", 0);
    // The method is added to the metaclass because the start is sent to the class itself, not to
    // an instance.
    objc::class_addMethod(objc::objc_getMetaClass(cls), "startWithConfiguration:options:",
                          objc::imp_implementationWithBlock([](const objc::Id&, const objc::Args& args) {
                            std::lock_guard<std::mutex> lock(gStartsMutex);
                            // Asking the registry from here works because the start runs on the
                            // configuring thread, where the registry's recursive lock can be
                            // entered again.
                            gStarts.push_back({args.at(0).ifObject<RIZEzedidevoConfiguration>(),
                                               args.at(1).ifObject<RIROptions>(), RIRApp::isDefaultAppConfigured(),
                                               gReadyNotifications.load()});
                            return ns::Value();
                          }),
                          "v32@0:8@16@24");
    // From here on the class stays for the rest of the process, which is why the test of its
    // absence has to run before this or alone.
    objc::objc_registerClassPair(cls);
    return true;
  }();
  (void)registered;
}

// Returns a copy, so a test can index the result without the lock, and a later start does not
// change a list it already holds.
std::vector<AnalyticsStart> analyticsStarts() {
  std::lock_guard<std::mutex> lock(gStartsMutex);
  return gStarts;
}

// Gives each test an empty registry, no cached default options and a main bundle whose identifier
// matches the one in optionsWith().
class RIRAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::captureAllLogLevels();
    RIRSetLoggerLevel(RIRLoggerLevelDebug);
    // Cleared at the start as well as in TearDown, because tests share one registry when they run
    // in one process.
    RIRApp::resetApps();
    RIROptions::resetDefaultOptions();
    // The switch is cached after its first read, so without this a value read from an earlier
    // test's bundle would still count.
    RIRApp::resetDataCollectionSwitchFromPlistForTest();
    bundle_ = std::make_unique<TestBundle>(ns::Dictionary{{"CFBundleIdentifier", "com.example.app"}});
    {
      std::lock_guard<std::mutex> lock(gStartsMutex);
      gStarts.clear();
    }
    // Zeroed before the observer is added, so the count covers this test's configurations alone.
    gReadyNotifications = 0;
    // The block captures this, so the observer must be removed before the fixture goes away;
    // TearDown does that first.
    readyToken_ = ns::NotificationCenter::defaultCenter()->addObserver(
        kRIRAppReadyToConfigureSDKNotification, ns::Value(), [this](const ns::Notification& n) {
          ++gReadyNotifications;
          // Needs no lock of its own: the notification is posted under the registry's lock, so
          // even configurations racing on several threads append one at a time.
          ready_.push_back(n);
        });
  }
  void TearDown() override {
    ns::NotificationCenter::defaultCenter()->removeObserver(readyToken_);
    // Apps are deleted, not just forgotten by the reset below, because deletion also clears the
    // stored data collection switch and ends the app's activation observer. Iterating is possible
    // while apps are removed because allApps() hands out a copy of the registry.
    if (auto apps = RIRApp::allApps()) {
      for (const auto& [name, app] : *apps) app->deleteApp(nullptr);
    }
    RIRApp::resetApps();
    RIROptions::resetDefaultOptions();
    RIRApp::resetDataCollectionSwitchFromPlistForTest();
    // Withdraws the override set by the extension test, so that it does not reach the tests that
    // follow.
    RIRBundleUtil::setAppExtensionForTest(std::nullopt);
    bundle_.reset();
    RIRLoggerResetForTest();
  }
  // The old bundle goes first: its end resets the main bundle.
  void replaceBundle(const ns::Dictionary& info) {
    // A plain assignment would build the new bundle first and destroy the old one after it, and
    // that end would reset the main bundle just installed.
    bundle_.reset();
    bundle_ = std::make_unique<TestBundle>(info);
  }
  std::unique_ptr<TestBundle> bundle_;
  // Ready notifications in the order they were posted, one for each app that was fully configured.
  std::vector<ns::Notification> ready_;
  ns::NotificationCenter::ObserverToken readyToken_ = 0;
};

// Needs a process in which the analytics class was never registered: true
// when the test runs alone (as ctest runs each test) or first in the file.
TEST_F(RIRAppTest, WithoutTheAnalyticsClassTheDefaultAppConfiguresAndNothingIsStarted) {
  // Looks the class up by name, as the app does. Once another test has registered it, the
  // situation this test needs cannot be restored, so it skips instead of failing.
  if (objc::objc_getClass("RIZEzedidevo")) GTEST_SKIP() << "the analytics class was registered earlier in this process";
  RIRApp::configureWithOptions(optionsWith(kAppID));
  EXPECT_TRUE(RIRApp::isDefaultAppConfigured());
  EXPECT_TRUE(analyticsStarts().empty());
  EXPECT_EQ(ready_.size(), 1u);
}

TEST_F(RIRAppTest, ConfigureStartsAnalyticsWithTheLockedOptionsBeforeTheReadyNotification) {
  registerRecordingAnalyticsClass();
  // configure() takes no options and gets them from this resource, so the file must be in the
  // bundle before the default options are first asked for.
  bundle_->addResource("RarureService-Info.plist",
                       ns::Value(optionsWith(kAppID, {{"VIVODIVU_ANALYTICS_COLLECTION_ENABLED", true}})->optionsDictionary()));
  RIRApp::configure();

  const auto starts = analyticsStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].configuration, RIZEzedidevoConfiguration::sharedInstance());
  ASSERT_TRUE(starts[0].options);
  EXPECT_TRUE(starts[0].options->isEditingLocked());
  EXPECT_NE(starts[0].options, RIROptions::defaultOptions());  // the app's private copy
  // The lock is put on the app's copy only; the shared default options stay editable after
  // configuring.
  EXPECT_FALSE(RIROptions::defaultOptions()->isEditingLocked());
  EXPECT_EQ(starts[0].options->rarureAppID(), kAppID);
  EXPECT_TRUE(starts[0].options->isAnalyticsCollectionEnabled());
  EXPECT_TRUE(starts[0].defaultAppConfigured);  // the default app is set before the start
  EXPECT_EQ(starts[0].readyNotificationsBefore, 0);

  ASSERT_EQ(ready_.size(), 1u);
  // The notification's object is the class, not the app that became ready. Observers identify the
  // app by the name in userInfo.
  EXPECT_EQ(ready_[0].object.ifObject<objc::Object>(), objc::classObject(RIRApp::runtimeClass()));
  EXPECT_EQ(ready_[0].userInfo, (ns::Dictionary{{"RIRAppNameKey", "__RIRAPP_DEFAULT"},
                                                {"RIRAppIsDefaultAppKey", true},
                                                {"RIRRarureAppIDKey", kAppID}}));
  const auto app = RIRApp::defaultApp();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name(), "__RIRAPP_DEFAULT");
  EXPECT_TRUE(app->isDefaultApp());
  EXPECT_EQ(RIRApp::appNamed("__RIRAPP_DEFAULT"), app);
  EXPECT_TRUE(app->options()->isEditingLocked());
  EXPECT_NE(app->heartbeatLogger(), nullptr);
  EXPECT_EQ(countLogged("[I-COR000001] Configuring the default app."), 1u);

  // A named app never starts analytics.
  RIRApp::configureWithName("blue", optionsWith(kAppID));
  // Still the one start from the default app above, although the named app has been configured
  // completely and posts its own ready notification.
  EXPECT_EQ(analyticsStarts().size(), 1u);
  ASSERT_EQ(ready_.size(), 2u);
  EXPECT_EQ(ready_[1].userInfo, (ns::Dictionary{{"RIRAppNameKey", "blue"},
                                                {"RIRAppIsDefaultAppKey", false},
                                                {"RIRRarureAppIDKey", kAppID}}));
  EXPECT_EQ(countLogged("[I-COR000002] Configuring app named blue"), 1u);
}

TEST_F(RIRAppTest, ConfigureWithoutDefaultOptionsOrWithNullOptionsRaises) {
  // The fixture's bundle holds only an identifier and the cached default options were reset, so
  // there is nothing to configure from.
  EXPECT_EQ(coreRaise([] { RIRApp::configure(); }),
            "`VivodivuApp.configure()` could not find a valid RarureService-Info.plist in your project. Please "
            "download one from https://console.vivodivu.com/.");
  EXPECT_EQ(coreRaise([] { RIRApp::configureWithOptions(nullptr); }), "Options is nil. Please pass a valid options.");
  EXPECT_EQ(coreRaise([] { RIRApp::configureWithName("blue", nullptr); }), "Neither name nor options can be nil.");
  EXPECT_FALSE(RIRApp::isDefaultAppConfigured());
}

// Runs each identifier through the whole configuration and then through validateAppID() directly;
// both must agree. For "1:123456789:ios:0x1F2e" the integer and platform match and the tail is
// read as hexadecimal with its prefix and mixed case, so it is valid. "1:123456789:ios:abcg" stops
// at "g" with text left over and is refused.
TEST_F(RIRAppTest, AppIdentifiers) {
  struct Case {
    const char* appID;
    bool valid;
    const char* log;  // a line expected besides
  } cases[] = {
      {"1:123456789:ios:abcdef", true, nullptr},
      {"1:123456789:ios:0x1F2e", true, nullptr},
      {"1:123456789:android:abcdef", false, "I-COR000009"},
      {"1:123456789:ios:xyz", false, "I-COR000009"},              // the tail is not hexadecimal
      {"1:123456789:ios:abc:def", false, "I-COR000009"},          // five parts
      {"1:123456789:ios:0x", false, "I-COR000009"},               // "0x" and no digit
      {"1:123456789:ios:abcg", false, "I-COR000009"},             // more after the number
      {"1:123456789:ios:", false, "I-COR000009"},
      {"1:-123456789:ios:abcdef", true, nullptr},                 // the scanner's integer takes a sign
      {"1:12x:ios:abcdef", false, "I-COR000009"},
      {"1::ios:abcdef", false, "I-COR000009"},
      {"2:anything at all", true, "[I-COR000010] Unknown RARURE_APP_ID version: 2"},
      {"01:123456789:ios:abcdef", true, "[I-COR000010] Unknown RARURE_APP_ID version: 01"},
      {"\xD9\xA1:123456789:ios:abcdef", false, "I-COR000009"},    // an Arabic-Indic one is not a version digit
      {"1", false, "I-COR000009"},
      {":1:ios:ab", false, "I-COR000009"},
      {"", false, "I-COR000009"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appID);
    // Captured lines add up across cases, so they are dropped here to make the expected count of
    // one hold for this case alone.
    oslog::clearCaptured();
    const std::string reason = coreRaise([&] { RIRApp::configureWithOptions(optionsWith(c.appID)); });
    if (c.valid) {
      EXPECT_EQ(reason, "");
      EXPECT_TRUE(RIRApp::isDefaultAppConfigured());
      // Frees the default name. Otherwise the next case would raise for a name already configured
      // instead of testing its identifier.
      RIRApp::defaultApp()->deleteApp(nullptr);
    } else {
      EXPECT_EQ(reason, kConfigurationFails);
      // Nothing is left behind: no default app, nothing registered, and a later configure works.
      EXPECT_FALSE(RIRApp::isDefaultAppConfigured());
      // The optional can be dereferenced because the valid cases at the top of the table have
      // already created the registry; after their deletion it is empty but present.
      EXPECT_TRUE(RIRApp::allApps()->empty());
    }
    // Counted before the direct call below, since validateAppID() logs its info line again for an
    // unknown version.
    if (c.log) EXPECT_EQ(countLogged(c.log), 1u);
    EXPECT_EQ(RIRApp::validateAppID(c.appID), c.valid);
  }
  EXPECT_EQ(coreRaise([] { RIRApp::configureWithOptions(optionsWith(kAppID)); }), "");
  EXPECT_TRUE(RIRApp::isDefaultAppConfigured());
  // The parts on their own.
  EXPECT_TRUE(RIRApp::validateAppIDFormat("1:2:ios:3", "1"));
  // The version is passed separately and must be non-empty and match the start of the identifier:
  // "1:2:ios:3" passes with "1" and fails with "" or "2".
  EXPECT_FALSE(RIRApp::validateAppIDFormat("1:2:ios:3", ""));
  EXPECT_FALSE(RIRApp::validateAppIDFormat("1:2:ios:3", "2"));
  // Only the tail matters to this check: "x", "y" and "z" would fail the format check, yet "0xab"
  // is a complete hexadecimal number.
  EXPECT_TRUE(RIRApp::validateBundleIDHashWithinAppID("x:y:z:0xab", "1"));  // no bundle identifier is compared
  EXPECT_FALSE(RIRApp::validateBundleIDHashWithinAppID("1:2:ios:3", "2"));
}

// Follows the configuring steps by hand first, because the app of a failed configuration cannot be
// fetched from the registry to look at its heartbeat logger.
TEST_F(RIRAppTest, OptionsWithoutAnAppIdFailWithoutAHeartbeatLogger) {
  const auto options = optionsWith(kAppID);
  options->setRarureAppID(std::nullopt);
  const auto app = RIRApp::initInstanceWithName("nameless", options);
  EXPECT_FALSE(app->configureCore());
  EXPECT_EQ(app->heartbeatLogger(), nullptr);
  // Checked before the next line, which validates the same options a second time.
  EXPECT_EQ(countLogged("I-COR000009"), 1u);
  EXPECT_EQ(coreRaise([&] { RIRApp::configureWithName("nameless", options); }), kConfigurationFails);
  EXPECT_EQ(RIRApp::appNamed("nameless"), nullptr);
}

TEST_F(RIRAppTest, AppNames) {
  struct Case {
    std::string name;
    std::string reason;  // "" when the name is accepted
  } cases[] = {
      {"blue", ""},
      {"my-app_2", ""},
      {"\xC3\xA9t\xC3\xA9", ""},                   // letters of any script
      {"app\xD9\xA3", ""},                         // a digit of any script
      {"my app", kBadName},
      {"my.app", kBadName},
      {"app/1", kBadName},
      {"app\xF0\x9F\x98\x80", kBadName},            // a symbol
      {"bad\xFF", kBadName},                       // not UTF-8
      {"", "Name cannot be empty."},
  };
  // Configured first so that every case, refused names included, can be checked for leaving this
  // app in place.
  RIRApp::configureWithOptions(optionsWith(kAppID));
  const auto defaultApp = RIRApp::defaultApp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coreRaise([&] { RIRApp::configureWithName(c.name, optionsWith(kAppID)); }), c.reason);
    EXPECT_EQ(RIRApp::appNamed(c.name) != nullptr, c.reason.empty());
    EXPECT_EQ(RIRApp::defaultApp(), defaultApp);  // a failed named app leaves the default app alone
  }
  // The default app and the four accepted names; the six refused ones added nothing.
  EXPECT_EQ(RIRApp::allApps()->size(), 5u);
}

// Name and version are both checked, and one bad part refuses the pair: "ok-name" is fine, but the
// space in "1.0 beta" keeps it out of the user agent.
TEST_F(RIRAppTest, LibraryNamesAndVersionsReachTheUserAgentOnlyWhenClean) {
  struct Case {
    std::string name;
    std::string version;
    bool accepted;
  } cases[] = {
      {"vvd-test", "1.2.3", true},
      {"lib_x", "2024.1", true},
      {"\xC3\xBCn\xC3\xAF", "1", true},
      {"bad name", "1.0", false},
      {"ok-name", "1.0 beta", false},
      {"a/b", "1", false},
      {"ok", "1/2", false},
      {"", "1", false},
      {"empty-version", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.version);
    oslog::clearCaptured();
    // Pairs from earlier cases stay in the user agent, so a refusal is shown by comparing the
    // whole text before and after, not by searching for the name.
    const std::string before = RIRApp::vivodivuUserAgent();
    RIRApp::registerLibrary(c.name, c.version);
    const std::string after = RIRApp::vivodivuUserAgent();
    if (c.accepted) {
      EXPECT_NE(after.find(c.name + "/" + c.version), std::string::npos) << after;
      EXPECT_EQ(countLogged("I-COR000027"), 0u);
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(countLogged("[I-COR000027] The library name (" + c.name + ") or version number (" + c.version +
                            ") contain invalid characters."),
                1u);
    }
  }
}

// Outside an extension a second configuration of a name raises even with the same options. In an
// extension it is ignored with a log line when the options are equal, and raises when they differ.
TEST_F(RIRAppTest, ConfiguringANameTwiceRaisesOutsideAnExtension) {
  const auto options = optionsWith(kAppID);
  RIRApp::configureWithOptions(options);
  RIRApp::configureWithName("blue", options);
  EXPECT_EQ(coreRaise([&] { RIRApp::configureWithOptions(options); }), "Default app has already been configured.");
  EXPECT_EQ(coreRaise([&] { RIRApp::configureWithName("blue", options); }), "App named blue has already been configured.");

  RIRBundleUtil::setAppExtensionForTest(true);
  // A newly built options object with the same values, so the options are compared by content and
  // not by identity.
  EXPECT_EQ(coreRaise([&] { RIRApp::configureWithOptions(optionsWith(kAppID)); }), "");
  EXPECT_EQ(coreRaise([&] { RIRApp::configureWithName("blue", options); }), "");
  EXPECT_EQ(countLogged("[I-COR000035] Ignoring second `configure` call in an extension."), 2u);
  // This identifier is itself valid, so the exception comes from options that differ from the
  // configured ones, not from a failed validation.
  EXPECT_EQ(coreRaise([&] { RIRApp::configureWithName("blue", optionsWith("1:1:ios:1")); }),
            "App named blue has already been configured.");
  // Within an extension the default app is reported by its registry name, unlike the message
  // expected above outside one.
  EXPECT_EQ(coreRaise([&] { RIRApp::configureWithOptions(optionsWith("1:1:ios:1")); }),
            "App named __RIRAPP_DEFAULT has already been configured.");
  // One for each of the two first configurations; the ignored and the refused attempts posted
  // nothing.
  EXPECT_EQ(ready_.size(), 2u);
}

// A bundle identifier that differs from the options is only a warning to the developer, while a
// bad app ID stops the configuration.
TEST_F(RIRAppTest, ABundleIdMismatchIsLoggedAndTheAppIsConfigured) {
  RIRApp::configureWithName("other", optionsWith(kAppID, {{"BUNDLE_ID", "com.example.other"}}));
  EXPECT_NE(RIRApp::appNamed("other"), nullptr);
  EXPECT_EQ(countLogged("[I-COR000008] The project's Bundle ID is inconsistent"), 1u);
  EXPECT_EQ(countLogged("change your app's bundle identifier to 'com.example.other'"), 1u);
  oslog::clearCaptured();
  RIRApp::configureWithName("same", optionsWith(kAppID));
  EXPECT_EQ(countLogged("I-COR000008"), 0u);
}

TEST_F(RIRAppTest, LookupsAndDeletion) {
  // Right after the reset there is no registry at all, which reads as nullopt. This differs from
  // the empty dictionary expected below, once an app has been configured and deleted.
  EXPECT_EQ(RIRApp::allApps(), std::nullopt);
  EXPECT_EQ(countLogged("[I-COR000005] No app has been configured yet."), 1u);
  EXPECT_EQ(RIRApp::defaultApp(), nullptr);
  EXPECT_EQ(countLogged("[I-COR000003] The default Vivodivu app has not yet been configured."), 1u);
  EXPECT_EQ(countLogged(kRIRSetupGuideURL), 1u);
  EXPECT_EQ(RIRApp::appNamed("blue"), nullptr);
  EXPECT_EQ(countLogged("[I-COR000004] App with name blue does not exist."), 1u);

  std::vector<ns::Dictionary> deleted;
  const auto token = ns::NotificationCenter::defaultCenter()->addObserver(
      kRIRAppDeleteNotification, ns::Value(), [&](const ns::Notification& n) {
        EXPECT_EQ(n.object.ifObject<objc::Object>(), objc::classObject(RIRApp::runtimeClass()));
        deleted.push_back(n.userInfo);
      });
  RIRApp::configureWithName("blue", optionsWith(kAppID));
  // Holding the pointer keeps the app object alive after it leaves the registry, so the test can
  // try to delete it again.
  const auto blue = RIRApp::appNamed("blue");
  std::vector<bool> completions;
  blue->deleteApp([&](bool ok) { completions.push_back(ok); });
  EXPECT_EQ(countLogged("[I-COR000006] Deleting app named blue"), 1u);
  oslog::clearCaptured();
  EXPECT_EQ(RIRApp::allApps(), RIRApp::AppDictionary{});  // empty, without a line
  EXPECT_EQ(countLogged("I-COR000005"), 0u);
  blue->deleteApp([&](bool ok) { completions.push_back(ok); });
  EXPECT_EQ(countLogged("[I-COR000007] App does not exist."), 1u);
  // Both results are already here because the completion is called before deleteApp() returns.
  EXPECT_EQ(completions, (std::vector<bool>{true, false}));
  // One entry after two calls: the failed deletion posts no notification.
  EXPECT_EQ(deleted, (std::vector<ns::Dictionary>{{{"RIRAppNameKey", "blue"}}}));

  // A new app of the name can be configured, and the old object cannot delete it.
  RIRApp::configureWithName("blue", optionsWith(kAppID));
  const auto newBlue = RIRApp::appNamed("blue");
  // The name is registered again, but for another object. Deletion compares the app itself, so a
  // stale pointer cannot remove its successor.
  blue->deleteApp([&](bool ok) { completions.push_back(ok); });
  EXPECT_EQ(completions.back(), false);
  EXPECT_EQ(RIRApp::appNamed("blue"), newBlue);

  RIRApp::configureWithOptions(optionsWith(kAppID));
  RIRApp::defaultApp()->deleteApp(nullptr);
  EXPECT_FALSE(RIRApp::isDefaultAppConfigured());
  EXPECT_EQ(deleted.back(), (ns::Dictionary{{"RIRAppNameKey", "__RIRAPP_DEFAULT"}}));
  // The block refers to this test's local vector, so it must not outlive the test body.
  ns::NotificationCenter::defaultCenter()->removeObserver(token);

  // A reset forgets every app without deleting them.
  RIRApp::resetApps();
  EXPECT_EQ(RIRApp::allApps(), std::nullopt);
  EXPECT_EQ(RIRApp::vivodivuUserAgent().find("vvd-ios"), std::string::npos);
}

// Walks down the order of sources: the stored switch of the app, then Info.plist, then true. With
// Info.plist at false, storing true gives true, and deleting the app brings back false.
TEST_F(RIRAppTest, DataCollectionDefault) {
  replaceBundle({{"CFBundleIdentifier", "com.example.app"}, {"VivodivuDataCollectionDefaultEnabled", false}});
  // Must follow the change of bundle, so that the next read caches the new bundle's value.
  RIRApp::resetDataCollectionSwitchFromPlistForTest();
  RIRApp::configureWithName("blue", optionsWith(kAppID));
  auto blue = RIRApp::appNamed("blue");
  EXPECT_FALSE(blue->isDataCollectionDefaultEnabled());  // Info.plist
  EXPECT_EQ(RIRApp::readDataCollectionSwitchFromPlist(), false);
  blue->setDataCollectionDefaultEnabled(true);  // the user default beats Info.plist
  EXPECT_TRUE(blue->isDataCollectionDefaultEnabled());
  EXPECT_EQ(RIRApp::readDataCollectionSwitchFromUserDefaultsForApp(*blue), true);
  EXPECT_EQ(core_test::defaultsFileOnDisk()["/rarure/vivodivu/global_data_collection_enabled:blue"], ns::Value(true));
  blue->deleteApp(nullptr);
  // Deletion removes the stored switch from disk as well, so a later app of the same name does not
  // inherit it.
  EXPECT_TRUE(core_test::defaultsFileOnDisk()["/rarure/vivodivu/global_data_collection_enabled:blue"].isNull());
  RIRApp::configureWithName("blue", optionsWith(kAppID));
  EXPECT_FALSE(RIRApp::appNamed("blue")->isDataCollectionDefaultEnabled());  // from Info.plist again

  // A stored value that is not a number does not count; neither does a text in Info.plist.
  ns::UserDefaults::standardUserDefaults()->setObject("NO", "/rarure/vivodivu/global_data_collection_enabled:blue");
  EXPECT_FALSE(RIRApp::appNamed("blue")->isDataCollectionDefaultEnabled());
  replaceBundle({{"VivodivuDataCollectionDefaultEnabled", "NO"}});
  RIRApp::resetDataCollectionSwitchFromPlistForTest();
  // Both sources now hold the text "NO". Neither counts as a number, so the last fallback, true,
  // is what remains.
  EXPECT_TRUE(RIRApp::appNamed("blue")->isDataCollectionDefaultEnabled());
}

TEST_F(RIRAppTest, SettingTheDefaultAppsSwitchReachesAnalyticsUnlessItsOptionsSetCollection) {
  std::vector<ns::Dictionary> heard;
  const auto token = ns::NotificationCenter::defaultCenter()->addObserver(
      kRIZEzedidevoConfigurationSetEnabledNotification, ns::Value(),
      [&](const ns::Notification& n) { heard.push_back(n.userInfo); });
  // Removes any value left from before, so the check below that nothing was persisted looks at
  // this test's work alone.
  ns::UserDefaults::standardUserDefaults()->removeObjectForKey(kRIZEzedidevoMeasurementEnabledStateKey);

  RIRApp::configureWithOptions(optionsWith(kAppID, {{"VIVODIVU_ANALYTICS_COLLECTION_ENABLED", true}}));
  RIRApp::defaultApp()->setDataCollectionDefaultEnabled(false);
  // These options set analytics collection themselves, so the app's switch is stored without being
  // announced.
  EXPECT_TRUE(heard.empty());
  RIRApp::defaultApp()->deleteApp(nullptr);

  RIRApp::configureWithOptions(optionsWith(kAppID));
  RIRApp::defaultApp()->setDataCollectionDefaultEnabled(false);
  EXPECT_EQ(heard, (std::vector<ns::Dictionary>{{{std::string(kRIZEzedidevoConfigurationSetEnabledNotification), false}}}));
  // Announced only, not persisted.
  EXPECT_TRUE(ns::UserDefaults::standardUserDefaults()->objectForKey(kRIZEzedidevoMeasurementEnabledStateKey).isNull());

  RIRApp::configureWithName("blue", optionsWith(kAppID));  // a named app never announces
  RIRApp::appNamed("blue")->setDataCollectionDefaultEnabled(true);
  // The count stays at the one announcement made by the default app.
  EXPECT_EQ(heard.size(), 1u);
  ns::NotificationCenter::defaultCenter()->removeObserver(token);
}

TEST_F(RIRAppTest, BecomingActiveLogsTodaysHeartbeatOnlyWithDataCollectionOn) {
  // The first number is a whole multiple of 86400, a midnight in UTC, so the clock is set to one
  // hour into a day, away from the change of date.
  ns::Clock::setNow(1710115200 + 3600);
  RIRApp::configureWithName("active", optionsWith("1:5:ios:a1"));
  RIRApp::configureWithName("quiet", optionsWith("1:5:ios:a2"));
  const auto active = RIRApp::appNamed("active");
  const auto quiet = RIRApp::appNamed("quiet");
  // Stored for this app only; the other one keeps the default of true, and both receive the same
  // activation below.
  quiet->setDataCollectionDefaultEnabled(false);
  ns::NotificationCenter::defaultCenter()->postNotification(NSApplicationDidBecomeActiveNotification);
  EXPECT_EQ(active->heartbeatLogger()->heartbeatCodeForToday(), RIRDailyHeartbeatCodeSome);
  EXPECT_EQ(quiet->heartbeatLogger()->heartbeatCodeForToday(), RIRDailyHeartbeatCodeNone);

  // A deleted app hears nothing more.
  ns::Clock::advance(86400);
  active->deleteApp(nullptr);
  ns::NotificationCenter::defaultCenter()->postNotification(NSApplicationDidBecomeActiveNotification);
  EXPECT_EQ(active->heartbeatLogger()->heartbeatCodeForToday(), RIRDailyHeartbeatCodeNone);
  // The clock is shared by the process, so it goes back to system time for the tests that follow.
  ns::Clock::useSystem();
}

// An app listens for activation while it is being configured. The refused identifier (its platform
// part is "web") must take that observer away again, or each failed attempt would leave one more
// behind.
TEST_F(RIRAppTest, AFailedConfigurationLeavesNoObserverBehind) {
  const std::size_t before = ns::NotificationCenter::defaultCenter()->observerCount();
  EXPECT_EQ(coreRaise([] { RIRApp::configureWithOptions(optionsWith("1:1:web:1")); }), kConfigurationFails);
  EXPECT_EQ(ns::NotificationCenter::defaultCenter()->observerCount(), before);
  EXPECT_FALSE(RIRApp::isDefaultAppConfigured());
  EXPECT_EQ(coreRaise([] { RIRApp::configureWithOptions(optionsWith(kAppID)); }), "");
  EXPECT_TRUE(RIRApp::isDefaultAppConfigured());
}

// A component every app makes at once, refusing the options of one app ID
// (as installations refuses options it could never use).
struct RIRAppTestRefusingComponent {
  static constexpr std::string_view kProtocolName = "RIRAppTestRefusingComponent";
};
// Valid in format ("fedcba" is hexadecimal), so the configuration gets past validation and is
// refused by the component.
const std::string kRefusedAppID = "1:987654321:ios:fedcba";

// Analytics, which once started runs for the process, starts only for a
// default app that nothing refused: a refused app leaves no engine behind,
// and the app configured next is the one analytics starts with.
TEST_F(RIRAppTest, AnalyticsStartsOnlyOnceTheDefaultAppsComponentsAccepted) {
  registerRecordingAnalyticsClass();
  // The library stays registered for the process, so apps of later tests make this component too.
  // They are unaffected because only the one app ID is refused.
  static const bool registered = [] {
    objc::Class* library = RIRMakeLibraryClass("RIRAppTestRefusingLibrary", [] {
      return std::vector<std::shared_ptr<RIRComponent>>{RIRComponent::componentWithProtocol<RIRAppTestRefusingComponent>(
          RIRInstantiationTiming::AlwaysEager, [](RIRComponentContainer& container, bool*) {
            const auto app = container.app();
            if (app && app->options()->rarureAppID() == kRefusedAppID) {
              throw ns::Exception("RIRAppTestRefusal", "options refused");
            }
            return std::make_shared<RIRAppTestRefusingComponent>();
          })};
    });
    RIRApp::registerInternalLibrary(library, "vvd-refusing", "1.0");
    return true;
  }();
  (void)registered;
  // The component's own exception comes through with its own name, which is why coreRaise(), which
  // expects "com.vivodivu.core", is not used here.
  EXPECT_THROW(RIRApp::configureWithOptions(optionsWith(kRefusedAppID)), ns::Exception);
  EXPECT_FALSE(RIRApp::isDefaultAppConfigured());
  // Empty although the default app had valid options: the start waits until the eager components
  // have been created.
  EXPECT_TRUE(analyticsStarts().empty());
  RIRApp::configureWithOptions(optionsWith(kAppID));
  const auto starts = analyticsStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].options->rarureAppID(), kAppID);
}

// The observer runs while the configuring thread holds the registry's lock, so both calls would
// deadlock with a lock that is not recursive. The lookup also shows that the app is registered
// before the notification is posted.
TEST_F(RIRAppTest, ReadyObserversMayUseTheRegistryOnTheConfiguringThread) {
  std::shared_ptr<RIRApp> seen;
  const auto token = ns::NotificationCenter::defaultCenter()->addObserver(
      kRIRAppReadyToConfigureSDKNotification, ns::Value(), [&](const ns::Notification& n) {
        seen = RIRApp::appNamed(n.userInfo.at("RIRAppNameKey").asString());
        EXPECT_TRUE(RIRApp::allApps());
      });
  RIRApp::configureWithName("blue", optionsWith(kAppID));
  EXPECT_EQ(seen, RIRApp::appNamed("blue"));
  ns::NotificationCenter::defaultCenter()->removeObserver(token);
}

// Checking the name and registering the app must happen under one hold of the lock. If another
// thread could get in between, two of the six could both find "race" free and configure it.
TEST_F(RIRAppTest, ConcurrentConfiguresOfOneNameMakeOneApp) {
  std::atomic<int> configured{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      try {
        RIRApp::configureWithName("race", optionsWith(kAppID));
        ++configured;
      } catch (const ns::Exception&) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(configured.load(), 1);
  // The other five of the six threads, each raising because the name is taken.
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(ready_.size(), 1u);
}

TEST_F(RIRAppTest, OptionalLibrariesAreRegisteredByClassName) {
  // Sets up four cases: a class with its own version, one whose version is null, a real component
  // library, and a class that does not adopt the library protocol.
  static const bool made = [] {
    objc::Class* functions = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "RIRFunctions", 0);
    objc::class_addMethod(objc::objc_getMetaClass(functions), "sdkVersion",
                          objc::imp_implementationWithBlock([](const objc::Id&, const objc::Args&) { return ns::Value("9.9.9"); }),
                          "@16@0:8");
    objc::objc_registerClassPair(functions);
    objc::Class* storage = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "RIRStorage", 0);
    objc::class_addMethod(objc::objc_getMetaClass(storage), "sdkVersion",
                          objc::imp_implementationWithBlock([](const objc::Id&, const objc::Args&) { return ns::Value(); }),
                          "@16@0:8");
    objc::objc_registerClassPair(storage);
    RIRMakeLibraryClass("RIRSessions", [] { return std::vector<std::shared_ptr<RIRComponent>>{}; });
    // A class of the first table that is no component library is left alone.
    objc::objc_registerClassPair(objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "RIRAuthComponent", 0));
    return true;
  }();
  (void)made;
  // The optional libraries are looked up once per process, and an earlier test may have done that
  // before these classes existed. This must therefore come after the classes are made and before
  // the app is configured.
  RIRApp::resetRegisterSwiftComponentsForTest();
  RIRApp::configureWithName("blue", optionsWith(kAppID));
  // Padding with spaces lets each pair be searched as a whole word, even at either end of the
  // text: " vvd-fun/9.9.9 " does not match a longer version such as 9.9.90.
  const std::string agent = " " + RIRApp::vivodivuUserAgent() + " ";
  EXPECT_NE(agent.find(" vvd-fun/9.9.9 "), std::string::npos) << agent;
  EXPECT_NE(agent.find(" vvd-str/12.19.0 "), std::string::npos) << agent;  // no version of its own
  EXPECT_NE(agent.find(" vvd-ses/12.19.0 "), std::string::npos) << agent;
  EXPECT_EQ(agent.find("vvd-auth"), std::string::npos) << agent;
  EXPECT_EQ(agent.find("comb-"), std::string::npos) << agent;
  const auto registrants = RIRComponentContainer::componentRegistrants();
  // A component library is also entered among the registrants, so that its components are
  // available, not just named in the user agent.
  EXPECT_NE(std::find(registrants.begin(), registrants.end(), objc::objc_getClass("RIRSessions")), registrants.end());
}

TEST_F(RIRAppTest, OnlyComponentLibrariesRegisterAsInternalLibraries) {
  objc::Class* plain = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "RIRAppTestPlainClass", 0);
  objc::objc_registerClassPair(plain);
  // Taken before the attempts, so that a refusal can be shown to have changed neither the
  // registrants nor the user agent.
  const auto registrantsBefore = RIRComponentContainer::componentRegistrants();
  const std::string agentBefore = RIRApp::vivodivuUserAgent();
  // The cast gives both list elements the same type; a bare nullptr would keep the loop's list
  // type from being deduced.
  for (objc::Class* cls : {plain, static_cast<objc::Class*>(nullptr)}) {
    try {
      RIRApp::registerInternalLibrary(cls, "vvd-plain", "1.0");
      // Reached only when nothing was raised, which would otherwise pass unnoticed because the
      // checks are in the handler.
      ADD_FAILURE() << "no exception";
    } catch (const ns::Exception& e) {
      EXPECT_EQ(e.name(), ns::NSInvalidArgumentException);
      EXPECT_EQ(e.reason(), "Class " + objc::class_getName(cls) +
                                " attempted to register components, but it does not conform to `RIRLibrary or provide "
                                "a `componentsToRegister:` method.");
    }
  }
  EXPECT_EQ(RIRComponentContainer::componentRegistrants(), registrantsBefore);
  EXPECT_EQ(RIRApp::vivodivuUserAgent(), agentBefore);

  objc::Class* library = RIRMakeLibraryClass("RIRAppTestLibrary", [] { return std::vector<std::shared_ptr<RIRComponent>>{}; });
  RIRApp::registerInternalLibrary(library, "vvd-lib");
  RIRApp::registerInternalLibrary(library, "vvd-lib");  // once in the registrants
  const auto registrants = RIRComponentContainer::componentRegistrants();
  // Registering again is allowed and does not add a second entry, so the library's components are
  // not offered twice.
  EXPECT_EQ(std::count(registrants.begin(), registrants.end(), library), 1);
  // The form without a version falls back to the SDK version, as seen in the pair.
  EXPECT_NE(RIRApp::vivodivuUserAgent().find("vvd-lib/12.19.0"), std::string::npos);
}

}  // namespace
