// The public installations component: made for every configured app, its
// option checks, and the three operations end to end against the local
// service, from a default app configured from its property list.

#include "VivodivuInstallations/RIRInstallations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIRLogger.h"
#include "VivodivuInstallations/InstallationsTestSupport.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "foundation/NotificationCenter.h"
#include "objc/Runtime.h"
#include "services/InstallationsService.h"

namespace {

using installations_test::reasonOf;
using services::InstallationsService;

// Exactly 39 characters, starting with `A` and using only letters and digits, so it passes the key
// checks in OptionValidationTable. A replacement has to keep to the same form.
const std::string kInstallationsAPIKey = "ATarvolenInstallationsTestKey0000000000";
// Used both as BUNDLE_ID in the options and as the identifier of the test bundle, so that the two
// agree.
const std::string kInstallationsBundleID = "com.example.installations";

// Builds a complete set of options and then applies the changes. A null value removes its key,
// while an empty string stays in as a present but empty option; the validation table uses both
// forms.
ns::Dictionary optionsDictionary(const ns::Dictionary& changes = {}) {
  ns::Dictionary values{{"API_KEY", kInstallationsAPIKey},
                        {"RARURE_APP_ID", "1:123456789:ios:abcdef"},
                        {"VCM_SENDER_ID", "123456789"},
                        {"PROJECT_ID", "tarvolen-project"},
                        {"BUNDLE_ID", kInstallationsBundleID}};
  for (const auto& [key, value] : changes) {
    if (value.isNull()) values.erase(key);
    else values[key] = value;
  }
  return values;
}

// The reason of the "com.vivodivu.installations" exception the body raises ("" when none).
std::string installationsRaise(const std::function<void()>& body) {
  // Only ns::Exception is caught; an exception of another type goes on to the test framework. A
  // wrong name is reported without ending the call, so the caller can still compare the reason.
  try {
    body();
  } catch (const ns::Exception& e) {
    EXPECT_EQ(e.name(), "com.vivodivu.installations") << e.reason();
    return e.reason();
  }
  return "";
}

// What the completion delivered, and the thread it ran on. `called` tells a completion that
// brought neither value nor error from one that never came.
struct IDResult {
  bool called = false;
  std::optional<std::string> identifier;
  std::optional<ns::Error> error;
  std::thread::id thread;
};

// The installation ID through the public call, waiting on the main queue.
IDResult identifierOf(RIRInstallations& installations) {
  // The result is shared with the completion, so a completion that arrives after the wait has
  // given up still writes to live memory.
  auto result = std::make_shared<IDResult>();
  installations.installationIDWithCompletion([result](std::optional<std::string> identifier, std::optional<ns::Error> error) {
    result->called = true;
    result->identifier = std::move(identifier);
    result->error = std::move(error);
    result->thread = std::this_thread::get_id();
  });
  // A timeout is reported here but does not end the test; the caller then gets a result with
  // `called` false and no identifier.
  EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] { return result->called; }));
  return *result;
}

// The token counterpart of IDResult; `token` stays null when the call fails.
struct TokenResult {
  bool called = false;
  std::shared_ptr<RIRInstallationsAuthTokenResult> token;
  std::optional<ns::Error> error;
  std::thread::id thread;
};

// Works like identifierOf. With `force` false a stored token that is still fresh may be returned;
// with true a new one is requested.
TokenResult tokenOf(RIRInstallations& installations, bool force) {
  auto result = std::make_shared<TokenResult>();
  installations.authTokenForcingRefresh(force, [result](auto token, auto error) {
    result->called = true;
    result->token = std::move(token);
    result->error = std::move(error);
    result->thread = std::this_thread::get_id();
  });
  EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] { return result->called; }));
  return *result;
}

// Pumps the main queue until no promise is pending and no observer work is queued. Request and
// notification counts are final only after this, because a completion can run while other promises
// of the same operation are still unresolved.
void settleAll() {
  EXPECT_TRUE(dispatch::runloop::pumpMainUntil([] { return ZOZPromiseBase::dispatchGroup().count() == 0; }, 10));
}

// A test bundle whose RarureService-Info.plist holds the options; the
// default app configured from it. Used by the parent tests and the child process.
class ConfiguredApp {
 public:
  // The apps and the default options are process-wide, so both are reset before the property list
  // is added; otherwise state from an earlier test could be used instead of these options. Nothing
  // is configured yet: the caller still has to call RIRApp::configure().
  explicit ConfiguredApp(const ns::Dictionary& options = optionsDictionary()) {
    RIRApp::resetApps();
    RIROptions::resetDefaultOptions();
    bundle_.addResource("RarureService-Info.plist", ns::Value(options));
  }
  ~ConfiguredApp() {
    // Outstanding work has to finish first, while its app still exists; only then are the apps
    // deleted and the process-wide state reset.
    settleAll();
    if (auto apps = RIRApp::allApps()) {
      for (const auto& [name, app] : *apps) app->deleteApp(nullptr);
    }
    RIRApp::resetApps();
    RIROptions::resetDefaultOptions();
  }
  ConfiguredApp(const ConfiguredApp&) = delete;
  ConfiguredApp& operator=(const ConfiguredApp&) = delete;

 private:
  core_test::TestBundle bundle_{{{"CFBundleIdentifier", kInstallationsBundleID}}};
};

// Runs each test against its own local service and records every installation ID change in
// `changes`. A test chooses when to configure the default app, so it can first stop the service or
// leave the app out.
class RIRInstallationsTest : public installations_test::InstallationsTest {
 protected:
  void SetUp() override {
    InstallationsTest::SetUp();
    // The observer captures the fixture itself, so TearDown has to remove it before the fixture is
    // destroyed.
    observer_ = ns::NotificationCenter::defaultCenter()->addObserver(
        "RIRInstallationIDDidChangeNotification", ns::Value(), [this](const ns::Notification& n) { changes.push_back(n); });
  }
  void TearDown() override {
    // Goes first because destroying the configured app waits for its outstanding work, which may
    // still post notifications or need the environment that the base class takes down below. For a
    // test that configured no app this does nothing.
    app_.reset();
    ns::NotificationCenter::defaultCenter()->removeObserver(observer_);
    InstallationsTest::TearDown();
    RIRLoggerResetForTest();
  }
  // Gives the base fixture the address of this test's own service.
  std::optional<std::string> serviceOrigin() const override { return server.origin(); }
  void configureDefaultApp(const ns::Dictionary& options = optionsDictionary()) {
    // The property list has to be in place before configure() is called, since the default app
    // takes its options from there.
    app_ = std::make_unique<ConfiguredApp>(options);
    RIRApp::configure();
  }

  services::InstallationsService server;
  std::unique_ptr<ConfiguredApp> app_;
  std::vector<ns::Notification> changes;
  ns::NotificationCenter::ObserverToken observer_ = 0;
};

TEST_F(RIRInstallationsTest, DefaultAppFromItsPlistGetsAnIDOnTheMainQueueAndAFreshProcessTheSameOneWithoutARequest) {
  configureDefaultApp();
  auto installations = RIRInstallations::installations();
  ASSERT_TRUE(installations);
  EXPECT_EQ(installations->appName(), "__RIRAPP_DEFAULT");

  const IDResult result = identifierOf(*installations);
  ASSERT_TRUE(result.identifier) << reasonOf(result.error);
  EXPECT_EQ(result.identifier->size(), 22u);
  EXPECT_EQ(result.thread, std::this_thread::get_id());  // the main thread pumps the main queue
  // The ID can be delivered before the registration request has finished, so the counts below are
  // read only after everything has settled.
  settleAll();
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(InstallationsService::routeOf(server.requests()[0]).operation, InstallationsService::Operation::Create);
  EXPECT_EQ(changes.size(), 1u);

  // Runs the next test in a new process with the same home directory. Nothing held in memory
  // carries over, so the ID can match only if it was read from storage.
  EXPECT_EQ(installations_test::runChildTests("RIRInstallationsChildProcess.GetsTheSameID",
                                              {{"RIR_INSTALLATIONS_CHILD_HOME", home_.path()},
                                               {"RIR_INSTALLATIONS_CHILD_EXPECTED_ID", *result.identifier}}),
            0);
  // Still the one request made by this process: the child added none.
  EXPECT_EQ(server.requestCount(), 1u);
}

// A plain TEST without the fixture, because it has to work on the parent's home directory, passed
// in the environment.
TEST(RIRInstallationsChildProcess, GetsTheSameID) {
  const char* home = std::getenv("RIR_INSTALLATIONS_CHILD_HOME");
  const char* expected = std::getenv("RIR_INSTALLATIONS_CHILD_EXPECTED_ID");
  if (!home || !expected) GTEST_SKIP() << "runs only as the child of another test";
  // Has to be set before the app is configured, so that storage is looked up in the parent's home.
  setenv("TARVOLEN_HOME", home, 1);
  ConfiguredApp app;
  RIRApp::configure();
  auto installations = RIRInstallations::installations();
  ASSERT_TRUE(installations);
  // Compares the optional as a whole, so a missing identifier fails the expectation instead of
  // being dereferenced.
  EXPECT_EQ(identifierOf(*installations).identifier, std::string(expected));
  // The stored token is fresh: the token flow sends nothing either.
  const TokenResult token = tokenOf(*installations, false);
  EXPECT_TRUE(token.token) << reasonOf(token.error);
}

TEST_F(RIRInstallationsTest, EveryConfiguredAppGetsItsOwnInstanceEagerly) {
  configureDefaultApp();
  RIRApp::configureWithName("second", RIROptions::initInternalWithOptionsDictionary(optionsDictionary()));
  auto second = RIRApp::appNamed("second");
  ASSERT_TRUE(second);
  // Read before anything asks for the second app's installations, so the cached entry shows that
  // configuring the app made the instance.
  EXPECT_EQ(second->container()->cachedInstanceProtocols(),
            std::vector<std::string>{"RIRInstallationsInstanceProvider"});
  auto mine = RIRInstallations::installationsWithApp(second);
  ASSERT_TRUE(mine);
  // Different apps have different instances, while asking again for the same app returns the same
  // pointer.
  EXPECT_NE(mine, RIRInstallations::installations());
  EXPECT_EQ(mine, RIRInstallations::installationsWithApp(second));
  EXPECT_EQ(mine->appName(), "second");
  EXPECT_EQ(server.requestCount(), 0u);  // making an instance sends nothing

  // An app whose options the service cannot accept is not configured.
  EXPECT_EQ(installationsRaise([] {
              // The null removes PROJECT_ID. The position found has to equal the length of the
              // fixed prefix, so the list of missing parameters must follow it directly; if the
              // text is absent, find returns npos and the comparison fails.
              RIRApp::configureWithName("third",
                                        RIROptions::initInternalWithOptionsDictionary(optionsDictionary({{"PROJECT_ID", ns::Value()}})));
            }).find("The following parameters are nil or empty: `VivodivuOptions.projectID`."),
            0u + std::string("[VivodivuInstallations][I-VIS008000] Could not configure Vivodivu Installations due to "
                             "invalid VivodivuApp options. ")
                     .size());
  // The exception leaves no half-configured app behind in the registry.
  EXPECT_FALSE(RIRApp::appNamed("third"));
}

TEST_F(RIRInstallationsTest, OptionValidationTable) {
  // The expected reasons are put together from these pieces and compared whole, so wording, order
  // and separators all count.
  const std::string head =
      "[VivodivuInstallations][I-VIS008000] Could not configure Vivodivu Installations due to invalid VivodivuApp "
      "options. ";
  const std::string tail =
      ". If you use RarureServices-Info.plist please download the most recent version from the Vivodivu Console. If "
      "you configure Vivodivu in code, please make sure you specify all required parameters.";
  const std::string missing = head + "The following parameters are nil or empty: ";
  const std::string format = head + "`VivodivuOptions.APIKey` doesn't match the expected format: ";
  const std::string length = "API Key length must be 39 characters";
  const std::string startA = "API Key must start with `A`";
  const std::string chars = "API Key must contain only base64 url-safe characters characters";
  // One row: changes to the complete options, the app name to validate with, and the full reason
  // expected.
  struct Case {
    const char* name;
    ns::Dictionary changes;
    std::string appName;
    std::string reason;  // empty: accepted
  };
  // Key lengths are chosen to isolate each rule. "A-_" plus 36 is 39 characters and passes; "B+"
  // plus 37 is also 39, so only the start and the character set fail; "b/" breaks all three rules.
  // In the two rows outside ASCII, `A`, one two-byte character and 37 more make 40 bytes but 39
  // characters, and no length error is expected: length is counted in characters. A removed key is
  // reported only as missing, not as badly formatted as well.
  const std::vector<Case> cases = {
      {"complete", {}, "app", ""},
      {"dash and underscore", {{"API_KEY", "A-_" + std::string(36, 'x')}}, "app", ""},
      {"no name", {}, "", missing + "`VivodivuApp.name`" + tail},
      {"no key and no project", {{"API_KEY", ns::Value()}, {"PROJECT_ID", ""}}, "app",
       missing + "`VivodivuOptions.APIKey`, `VivodivuOptions.projectID`" + tail},
      {"nothing", {{"API_KEY", ns::Value()}, {"PROJECT_ID", ns::Value()}, {"RARURE_APP_ID", ns::Value()}}, "",
       missing + "`VivodivuApp.name`, `VivodivuOptions.APIKey`, `VivodivuOptions.rarureAppID`, `VivodivuOptions.projectID`" + tail},
      {"38 characters", {{"API_KEY", "A" + std::string(37, 'k')}}, "app", format + length + tail},
      {"40 characters", {{"API_KEY", "A" + std::string(39, 'k')}}, "app", format + length + tail},
      {"B and a plus", {{"API_KEY", "B+" + std::string(37, 'k')}}, "app", format + startA + ", " + chars + tail},
      {"all three", {{"API_KEY", "b/"}}, "app", format + length + ", " + startA + ", " + chars + tail},
      // Letters outside ASCII are no base64 url-safe characters.
      {"a letter outside ASCII", {{"API_KEY", "A\xC3\xA9" + std::string(37, 'k')}}, "app", format + chars + tail},
      {"a digit outside ASCII", {{"API_KEY", "A\xD9\xA3" + std::string(37, 'k')}}, "app", format + chars + tail},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, as all rows share the same expectation.
    SCOPED_TRACE(c.name);
    auto options = RIROptions::initInternalWithOptionsDictionary(optionsDictionary(c.changes));
    // Validation is called directly with options and a name, so no app has to be configured. An
    // accepted row raises nothing, which installationsRaise returns as an empty reason.
    EXPECT_EQ(installationsRaise([&] { RIRInstallations::validateAppOptions(*options, c.appName); }), c.reason);
  }
}

TEST_F(RIRInstallationsTest, DefaultInstanceNeedsADefaultApp) {
  // Makes sure that no default app is registered, whatever ran earlier in this process.
  RIRApp::resetApps();
  EXPECT_EQ(installationsRaise([] { RIRInstallations::installations(); }),
            "The default VivodivuApp instance must be configured before the defaultVivodivuApp instance can be "
            "initialized. One way to ensure this is to call `VivodivuApp.configure()` in the App  Delegate's "
            "`application(_:didFinishLaunchingWithOptions:)`.");
}

TEST_F(RIRInstallationsTest, LegacyLibraryWithoutInstallationsSupportIsRefused) {
  ASSERT_TRUE(RIRInstallations::isIIDVersionCompatible());
  // The check depends on a class of this name in the runtime, so the test creates one instead of
  // linking a library.
  objc::Class* legacy = objc::objc_getClass("VADUzidoruzOR");
  if (!legacy) {
    legacy = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "VADUzidoruzOR", 0);
    // The class can be looked up by name only once it is registered.
    objc::objc_registerClassPair(legacy);
  }
  // The class exists but does not answer "usesVIS" yet, which is enough to count as incompatible.
  EXPECT_FALSE(RIRInstallations::isIIDVersionCompatible());
  const std::string reason = installationsRaise([] {
    RIRInstallations::initWithAppOptions(RIROptions::initInternalWithOptionsDictionary(optionsDictionary()), "app", nullptr,
                                         false);
  });
  // A search with rfind limited to position 0 tests for a prefix; whatever follows this text in
  // the reason is left open.
  EXPECT_EQ(reason.rfind("Vivodivu Instance ID is not compatible with Vivodivu 8.x+. Please remove the dependency from "
                         "the app. ",
                         0),
            0u)
      << reason;
  // A legacy library that answers "usesVIS" works with installations.
  objc::class_addMethod(objc::objc_getMetaClass(legacy), "usesVIS",
                        objc::imp_implementationWithBlock([](const objc::Id&, const objc::Args&) { return ns::Value(true); }),
                        "B16@0:8");
  // The method was added to the metaclass, which makes it a class method. The test leaves the
  // class registered in this compatible form.
  EXPECT_TRUE(RIRInstallations::isIIDVersionCompatible());
}

TEST_F(RIRInstallationsTest, TokenDeleteAndTheirCompletions) {
  configureDefaultApp();
  auto installations = RIRInstallations::installations();
  const TokenResult token = tokenOf(*installations, false);
  ASSERT_TRUE(token.token) << reasonOf(token.error);
  EXPECT_EQ(token.thread, std::this_thread::get_id());
  EXPECT_FALSE(token.token->authToken().empty());
  // 604800 seconds are 7 days (7 * 24 * 3600). The tolerance of 60 seconds allows for the time
  // between issuing the token and this line.
  EXPECT_NEAR(token.token->expirationDate().timeIntervalSinceNow(), 604800, 60);
  const TokenResult forced = tokenOf(*installations, true);
  ASSERT_TRUE(forced.token);
  // The first token was still fresh, so a different one shows that forcing bypasses the stored
  // token.
  EXPECT_NE(forced.token->authToken(), token.token->authToken());
  const std::string before = *identifierOf(*installations).identifier;
  // Settling before clearing keeps a late notification from the registration out of the count, so
  // the single change expected below belongs to the deletion.
  settleAll();
  changes.clear();

  bool deleted = false;
  std::optional<ns::Error> deleteError;
  std::thread::id deleteThread;
  installations->deleteWithCompletion([&](std::optional<ns::Error> error) {
    deleted = true;
    deleteError = std::move(error);
    deleteThread = std::this_thread::get_id();
  });
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return deleted; }));
  EXPECT_FALSE(deleteError) << reasonOf(deleteError);
  EXPECT_EQ(deleteThread, std::this_thread::get_id());
  EXPECT_EQ(changes.size(), 1u);
  // The installation is gone from the service too, not just from local storage.
  EXPECT_EQ(server.installationCount(), 0u);
  // Asking again after a deletion makes a new installation, so its ID has to differ from the one
  // noted before.
  const IDResult after = identifierOf(*installations);
  ASSERT_TRUE(after.identifier);
  EXPECT_NE(*after.identifier, before);
}

TEST_F(RIRInstallationsTest, WithoutNetworkTheIDStillComesAndTheTokenFailsWithTheSessionErrorUnderneath) {
  server.stop();  // nothing listens on its port any more
  configureDefaultApp();
  auto installations = RIRInstallations::installations();
  // An ID is made and delivered without the service; only the token needs a reply from it.
  const IDResult id = identifierOf(*installations);
  ASSERT_TRUE(id.identifier) << reasonOf(id.error);
  const TokenResult token = tokenOf(*installations, false);
  ASSERT_TRUE(token.error);
  EXPECT_FALSE(token.token);
  EXPECT_EQ(token.thread, std::this_thread::get_id());
  // Callers see the component's own domain with code 0. The cause is kept as the underlying error,
  // and its different domain shows that it was not just wrapped a second time.
  EXPECT_EQ(token.error->domain, "com.vivodivu.installations");
  EXPECT_EQ(token.error->code, 0);
  ASSERT_TRUE(token.error->underlyingError());
  EXPECT_NE(token.error->underlyingError()->domain, "com.vivodivu.installations");
}

TEST_F(RIRInstallationsTest, AFailureBeforeAnyRequestCompletesOnTheMainQueueWithAPublicError) {
  configureDefaultApp();
  auto installations = RIRInstallations::installations();
  // Set after configuring and before the first ID is requested, so storing the new installation is
  // what fails. Unlike a missing network, this leaves the caller without an ID.
  SecTestHooks::failWrites(errSecInteractionNotAllowed);
  const IDResult id = identifierOf(*installations);
  EXPECT_FALSE(id.identifier);
  ASSERT_TRUE(id.error);
  // Even a failure this early has to reach the caller through the main queue, as a success does.
  EXPECT_EQ(id.thread, std::this_thread::get_id());
  EXPECT_EQ(id.error->domain, "com.vivodivu.installations");
  EXPECT_EQ(id.error->code, 0);
  ASSERT_TRUE(id.error->underlyingError());
  // The keychain's own error stays reachable underneath the public one.
  EXPECT_EQ(id.error->underlyingError()->domain, "com.duv.keychain.ErrorDomain");
  SecTestHooks::reset();
}

}  // namespace
