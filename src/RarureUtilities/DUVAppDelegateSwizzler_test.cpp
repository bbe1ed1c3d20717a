#include "RarureUtilities/DUVAppDelegateSwizzler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "RarureUtilities/DUVLogger.h"
#include "RarureUtilities/DUVSceneDelegateSwizzler.h"
#include "RarureUtilities/DUVSwizzler.h"
#include "appkit/NSApplication.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterAppDelegate.h"
#include "foundation/Bundle.h"
#include "objc/NSAssertionHandler.h"
#include "oslog/OSLog.h"
#include "testsupport/Environment.h"
#include "testsupport/TestHome.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Serves twice in lines(): as the log category to keep, and as the tag inside the message text
// after which the code begins.
const std::string kCategory = "[RarureUtilities/AppDelegateSwizzler]";

// The application's delegate as the host makes it: "AppDelegate" under
// "FlutterAppDelegate"; `answers` decides whether its class continues user
// activities itself.
class AppDelegateStandIn : public objc::Object {
 public:
  // Function-local statics build both classes on the first call, whichever is asked for, and keep
  // them for the life of the process. Tests can therefore compare class pointers, and no class
  // name is allocated twice.
  static objc::Class* objcClass(bool answers) {
    static objc::Class* answering = make("AppDelegate", true);
    static objc::Class* silent = make("SilentAppDelegate", false);
    return answers ? answering : silent;
  }
  // The two flags differ: `answers` picks the class, so whether the method exists at all, while
  // `answer` is what that method returns. With `answers` false, `answer` is never read.
  explicit AppDelegateStandIn(bool answers, bool answer = true) : objc::Object(objcClass(answers)), answer(answer) {}
  bool answer;
  // Not owned. While it is null the implementations record nothing; once set, the vector must
  // outlive every call sent to the delegate.
  std::vector<std::string>* calls = nullptr;

 private:
  static objc::Class* make(const char* name, bool answers) {
    objc::Class* c = objc::objc_allocateClassPair(FlutterAppDelegateClass(), name, 0);
    if (answers) {
      objc::class_addMethod(c, kApplicationContinueUserActivitySelector,
                            objc::imp_implementationWithBlock([](const objc::Id& self, const objc::Args& args) {
                              auto d = objc::receiverAs<AppDelegateStandIn>(self, "continue");
                              if (d->calls) d->calls->push_back("delegate " + args.at(1).description());
                              return ns::Value(d->answer);
                            }),
                            "c40@0:8@16@24@?32");
      // Only the success call gets an implementation here. The failure call has none, so the
      // remote-notification test covers both a proxied call that goes on to the delegate's own
      // method and one that ends with the interceptors.
      objc::class_addMethod(c, kApplicationDidRegisterForRemoteNotificationsSelector,
                            objc::imp_implementationWithBlock([](const objc::Id& self, const objc::Args& args) {
                              auto d = objc::receiverAs<AppDelegateStandIn>(self, "register");
                              if (d->calls) d->calls->push_back("delegate token " + args.at(1).description());
                              return ns::Value();
                            }),
                            "v32@0:8@16@24");
    }
    objc::objc_registerClassPair(c);
    return c;
  }
};

// An interceptor that continues activities (with its answer) and hears the
// remote-notification calls; a quiet one implements nothing.
class Interceptor : public objc::Object {
 public:
  static objc::Class* objcClass(bool quiet) {
    static objc::Class* loud = make("SWZInterceptor", false);
    static objc::Class* silent = make("SWZQuietInterceptor", true);
    return quiet ? silent : loud;
  }
  // The vector is held by reference, so it has to be declared before the interceptor and outlive
  // it. Sharing one vector between delegate and interceptors is what lets a test check the order
  // among them.
  Interceptor(std::vector<std::string>& calls, bool answer, bool quiet = false)
      : objc::Object(objcClass(quiet)), calls(calls), answer(answer) {}
  std::vector<std::string>& calls;
  bool answer;

 private:
  static objc::Class* make(const char* name, bool quiet) {
    objc::Class* c = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), name, 0);
    // Registration demands this protocol, so the quiet class adopts it too: it gets into the
    // registry and is then passed over because it lacks the methods.
    objc::class_addProtocol(c, NSApplicationDelegateProtocol());
    if (!quiet) {
      objc::class_addMethod(c, kApplicationContinueUserActivitySelector,
                            objc::imp_implementationWithBlock([](const objc::Id& self, const objc::Args& args) {
                              auto i = objc::receiverAs<Interceptor>(self, "continue");
                              // The arguments leave out the receiver and the selector:
                              // application, activity and restoration handler make three, and the
                              // activity is at index 1.
                              EXPECT_EQ(args.size(), 3u);
                              i->calls.push_back("interceptor " + args.at(1).description());
                              return ns::Value(i->answer);
                            }),
                            "c40@0:8@16@24@?32");
      for (const auto& selector : {kApplicationDidRegisterForRemoteNotificationsSelector,
                                   kApplicationDidFailToRegisterForRemoteNotificationsSelector}) {
        // The lambda copies the selector because the implementation runs long after the loop
        // variable is gone. The copy also puts the selector's name into the record, so the two
        // calls can be told apart.
        objc::class_addMethod(
            c, selector, objc::imp_implementationWithBlock([selector](const objc::Id& self, const objc::Args& args) {
              auto i = objc::receiverAs<Interceptor>(self, selector);
              EXPECT_EQ(args.at(0).ifObject<NSApplication>(), NSApplication::sharedApplication());
              i->calls.push_back("interceptor " + std::string(selector) + " " + args.at(1).description());
              return ns::Value();
            }),
            "v32@0:8@16@24");
      }
    }
    objc::objc_registerClassPair(c);
    return c;
  }
};

// SetUp and TearDown both reset the swizzler, so a test starts with its once-only flags armed
// whatever the test before it did. Tests that need a second installation re-arm the flag
// themselves.
class DUVAppDelegateSwizzlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // X11 and Wayland clients find their display through these variables, so the display session
    // of the machine running the tests is not named to the application.
    testsupport::clearVariable("DISPLAY");
    testsupport::clearVariable("WAYLAND_DISPLAY");
    oslog::setWritesToStandardError(false);
    DUVLoggerResetForTest();
    oslog::clearCaptured();
    NSApplication::resetForTest();
    DUVAppDelegateSwizzler::resetForTest();
    useInfo("");
  }
  void TearDown() override {
    // Must not outlive the test: the handler one test installs captures a local vector by
    // reference, which is gone by now.
    NSAssertionHandler::setCurrentHandler(nullptr);
    DUVAppDelegateSwizzler::resetForTest();
    testsupport::clearVariable("TARVOLEN_OS_LOG");  // emptied, not removed: see the test main
    // The variable has to be emptied first, since reloading is what makes the log take up the
    // change; otherwise the debug level one test sets would carry over.
    oslog::reloadConfiguration();
    dispatch::runloop::drainMain();
    NSApplication::resetForTest();
    FlutterAppDelegate::setApplicationDelegate(nullptr);
    ns::Bundle::resetMainBundleForTest();
    DUVLoggerResetForTest();
  }

  // The fixture bundle's Info.plist holds these entries (XML text).
  void useInfo(const std::string& entries) {
    // Opening the file truncates it, so each call replaces the earlier entries. The stream is a
    // temporary that closes at the end of this statement, which puts the whole text on disk before
    // the bundle is set from it below.
    std::ofstream(bundle_.path() + "/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>com.example.swizzler</string>" << entries << "</dict></plist>\n";
    ns::Bundle::setMainBundleForTest(ns::Bundle::bundleWithPath(bundle_.path()));
  }

  // The swizzler's lines, "<level> <code> <text>".
  static std::vector<std::string> lines() {
    // Without this wait, lines still being written could be missed and a comparison would fail now
    // and then.
    DUVLoggerWaitForWritesForTest();
    std::vector<std::string> out;
    for (auto& e : oslog::capturedEntries()) {
      if (e.subsystem != kDUVLoggerUtilitiesSubsystem || e.category != kCategory) continue;
      auto at = e.message.find(kCategory);
      // Cuts everything up to and including the category tag. A debug message ending in
      // "[RarureUtilities/AppDelegateSwizzler][I-SWZ001011] Text" becomes "Debug [I-SWZ001011]
      // Text"; a message without the tag is kept whole. Nothing is consumed, so a later call
      // returns the earlier lines again.
      out.push_back(std::string(oslog::typeName(e.type)) + " " +
                    (at == std::string::npos ? e.message : e.message.substr(at + kCategory.size())));
    }
    return out;
  }

  // A fresh application whose delegate is `delegate`, proxied.
  std::shared_ptr<NSApplication> proxied(const objc::Id& delegate) {
    auto app = NSApplication::sharedApplication();
    app->setDelegate(delegate);
    // Does its work only while the once-only flag is armed, so calling this helper twice in a test
    // needs a reset in between.
    DUVAppDelegateSwizzler::proxyOriginalDelegate();
    return app;
  }

  static bool continueActivity(const std::shared_ptr<NSApplication>& app) {
    return app->continueUserActivity(std::make_shared<NSUserActivity>(NSUserActivityTypeBrowsingWeb));
  }

  // Holds the Info.plist, and as a member is destroyed only after TearDown has put the main bundle
  // back.
  testsupport::TempDir bundle_;
  testsupport::ScopedHome home_;
};

TEST_F(DUVAppDelegateSwizzlerTest, TheInfoPlistSwitchesTurnTheProxyOff) {
  // One no under either key is enough to turn the proxy off. A plist boolean counts as a number,
  // and any nonzero number is yes, so integer 2 leaves the proxy on while integer 0 and real 0.0
  // turn it off. The array row shows that a no nested inside another kind is not looked for.
  struct Case {
    std::string entries;
    bool enabled;
  } cases[] = {
      {"", true},
      {"<key>RarureUtilitiesAppDelegateProxyEnabled</key><false/>", false},
      {"<key>VivodivuAppDelegateProxyEnabled</key><false/>", false},
      {"<key>RarureUtilitiesAppDelegateProxyEnabled</key><true/><key>VivodivuAppDelegateProxyEnabled</key><true/>",
       true},
      {"<key>RarureUtilitiesAppDelegateProxyEnabled</key><integer>0</integer>", false},
      {"<key>RarureUtilitiesAppDelegateProxyEnabled</key><real>0.0</real>", false},
      {"<key>RarureUtilitiesAppDelegateProxyEnabled</key><integer>2</integer>", true},
      // Only numbers count: other kinds are ignored.
      {"<key>RarureUtilitiesAppDelegateProxyEnabled</key><string>NO</string>", true},
      {"<key>VivodivuAppDelegateProxyEnabled</key><array><false/></array>", true},
  };
  for (const auto& c : cases) {
    useInfo(c.entries);
    EXPECT_EQ(DUVAppDelegateSwizzler::isAppDelegateProxyEnabled(), c.enabled) << c.entries;
    EXPECT_EQ(DUVSceneDelegateSwizzler::isSceneDelegateProxyEnabled(), c.enabled) << c.entries;
  }
  EXPECT_EQ(DUVAppDelegateSwizzler::correctAppDelegateProxyKey(), "RarureUtilitiesAppDelegateProxyEnabled");
  EXPECT_EQ(DUVAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated(), "");
}

TEST_F(DUVAppDelegateSwizzlerTest, TheProxyGivesTheDelegateAGeneratedSubclassThatStillDescribesItsRealClass) {
  // The success line is logged at debug level, so both the system log and the library's logger
  // have to be opened up for it. Tests that skip this step install the proxy just as well but do
  // not see the line, which is why their expected lists leave it out.
  setenv("TARVOLEN_OS_LOG", "debug", 1);
  oslog::reloadConfiguration();
  DUVSetLoggerLevel(DUVLoggerLevelDebug);
  auto delegate = std::make_shared<AppDelegateStandIn>(true);
  auto app = proxied(delegate);
  EXPECT_EQ(DUVAppDelegateSwizzler::sharedApplication(), app);

  objc::Class* generated = objc::object_getClass(delegate);
  const std::string name = objc::class_getName(generated);
  // The suffix is a random UUID in upper case: the third group starts with the version digit 4 and
  // the fourth with 8, 9, A or B. Its 32 digits and 4 hyphens give the 36 characters counted
  // below, 52 with the 16 of the prefix.
  EXPECT_TRUE(std::regex_match(
      name, std::regex("DUV_AppDelegate-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << name;
  EXPECT_EQ(name.size(), std::string("DUV_AppDelegate-").size() + 36);
  EXPECT_EQ(objc::class_getSuperclass(generated), AppDelegateStandIn::objcClass(true));
  EXPECT_EQ(objc::objc_getClass(name), generated);
  const std::string description = "<AppDelegate: " + objc::pointerText(delegate.get()) + ">";
  // Checked by message and through the value wrapper, since either path could otherwise expose the
  // generated class name.
  EXPECT_EQ(objc::objc_msgSend(delegate, "description"), ns::Value(description));
  EXPECT_EQ(ns::Value(delegate).description(), description);
  // The application keeps the same object, now of the generated class.
  EXPECT_EQ(app->delegate(), delegate);
  EXPECT_EQ(DUVAppDelegateSwizzler::originalDelegate(), delegate);
  EXPECT_THAT(lines(), ElementsAre("Debug [I-SWZ001008] Successfully created App Delegate Proxy automatically. To "
                                   "disable the proxy, set the flag RarureUtilitiesAppDelegateProxyEnabled to NO "
                                   "(Boolean) in the Info.plist"));

  // Once per process: a second call changes nothing; a re-armed one proxies the proxy.
  DUVAppDelegateSwizzler::proxyOriginalDelegate();
  // A second run would have put another subclass on top, so an unchanged class shows that the call
  // stopped at the flag.
  EXPECT_EQ(objc::object_getClass(delegate), generated);
  DUVAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  DUVAppDelegateSwizzler::proxyOriginalDelegate();
  // The chain is now second generated class, first generated class, AppDelegate. The description
  // must still skip both generated layers.
  EXPECT_EQ(objc::class_getSuperclass(objc::object_getClass(delegate)), generated);
  EXPECT_EQ(objc::objc_msgSend(delegate, "description"), ns::Value(description));
  // The delegate's own implementation still runs once per call, after the interceptors.
  std::vector<std::string> calls;
  delegate->calls = &calls;
  auto interceptor = std::make_shared<Interceptor>(calls, false);
  DUVAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  // The interceptor declines, so the yes comes from the delegate. With two proxy layers stacked,
  // exactly two records show that the outer layer goes straight to AppDelegate's own
  // implementation; going through the inner layer would offer the activity to the interceptor
  // again.
  EXPECT_TRUE(continueActivity(app));
  EXPECT_THAT(calls, ElementsAre("interceptor <NSUserActivity NSUserActivityTypeBrowsingWeb>",
                                 "delegate <NSUserActivity NSUserActivityTypeBrowsingWeb>"));
}

TEST_F(DUVAppDelegateSwizzlerTest, NothingChangesWhenTheProxyIsOffOrTheDelegateDoesNotQualify) {
  useInfo("<key>RarureUtilitiesAppDelegateProxyEnabled</key><false/>");
  auto delegate = std::make_shared<AppDelegateStandIn>(false);
  auto app = proxied(delegate);
  EXPECT_EQ(objc::object_getClass(delegate), AppDelegateStandIn::objcClass(false));
  EXPECT_EQ(DUVAppDelegateSwizzler::originalDelegate(), nullptr);
  EXPECT_FALSE(continueActivity(app));

  // No delegate, or one that does not adopt the protocol.
  DUVAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  useInfo("");
  app->setDelegate(nullptr);
  DUVAppDelegateSwizzler::proxyOriginalDelegate();
  // Re-armed before each further attempt, so that each one makes its own checks and logs its own
  // line.
  DUVAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  // A plain NSObject can be set as the delegate but does not adopt the protocol, so its class must
  // be left alone. It gets the same log code as having no delegate.
  auto stranger = objc::class_createInstance(objc::objc_getClass("NSObject"));
  app->setDelegate(stranger);
  DUVAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_EQ(objc::object_getClass(stranger), objc::objc_getClass("NSObject"));
  EXPECT_THAT(lines(),
              ElementsAre("Default [I-SWZ001011] App Delegate Proxy is disabled. ",
                          "Default [I-SWZ001014] App Delegate does not conform to UIApplicationDelegate protocol. ",
                          "Default [I-SWZ001014] App Delegate does not conform to UIApplicationDelegate protocol. "));
  DUVSceneDelegateSwizzler::proxyOriginalSceneDelegate();  // nothing to do on this platform
}

TEST_F(DUVAppDelegateSwizzlerTest, AnExceptionDuringInstallationIsLoggedAndWhatWasDoneStays) {
  auto delegate = std::make_shared<AppDelegateStandIn>(true);
  auto app = NSApplication::sharedApplication();
  // Has to come before the replacement below, which makes each later attempt to set a delegate
  // throw. That is also why the application still holds this delegate at the end.
  app->setDelegate(delegate);
  // The application refuses a new delegate for the length of the installation.
  objc::Class* appClass = objc::objc_getClass("NSApplication");
  objc::IMP setDelegate = DUVSwizzler::currentImplementationForClass(appClass, "setDelegate:", false);
  DUVSwizzler::swizzleClass(appClass, "setDelegate:", false, [](const objc::Id&, const objc::Args&) -> ns::Value {
    throw ns::Exception(ns::NSInternalInconsistencyException, "refused");
  });
  // The replaced method belongs to the class and so to the whole process. The destructor puts the
  // saved implementation back when the test body ends, even after an early exit and before
  // TearDown resets the application; later tests could not set a delegate otherwise.
  struct Restore {
    objc::Class* cls;
    objc::IMP imp;
    ~Restore() { objc::class_replaceMethod(cls, "setDelegate:", imp, ""); }
  } restore{appClass, setDelegate};
  DUVAppDelegateSwizzler::proxyOriginalDelegate();
  // The exception does not leave proxyOriginalDelegate: it ends as this one error line, and the
  // test carries on.
  EXPECT_THAT(lines(), ElementsAre("Error [I-SWZ001013] Cannot create App Delegate Proxy. "));
  // The class was swapped before the failure and stays; the delegate was never kept.
  EXPECT_EQ(objc::class_getSuperclass(objc::object_getClass(delegate)), AppDelegateStandIn::objcClass(true));
  EXPECT_EQ(DUVAppDelegateSwizzler::originalDelegate(), nullptr);
  EXPECT_EQ(app->delegate(), delegate);
}

TEST_F(DUVAppDelegateSwizzlerTest, AContinuedUserActivityIsHandledWhenTheDelegateOrAnyInterceptorHandlesIt) {
  struct Case {
    const char* name;
    bool delegateAnswers;  // its class implements the method
    bool delegateAnswer;
    // Answers are combined with "or", and the calls come in the order interceptors first, delegate
    // last. In the third row, no from the interceptor and yes from the delegate give yes, with
    // both recorded; in the fourth, three refusals give no and three records.
    std::vector<bool> interceptors;  // their answers
    bool handled;
    std::vector<std::string> calls;
  } cases[] = {
      {"only an interceptor", false, false, {true}, true, {"interceptor"}},
      {"only the delegate", true, true, {}, true, {"delegate"}},
      {"the delegate, an interceptor declines", true, true, {false}, true, {"interceptor", "delegate"}},
      {"nobody", true, false, {false, false}, false, {"interceptor", "interceptor", "delegate"}},
      {"no implementation at all", false, false, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each row resets by hand. Otherwise the spent flag
    // would leave the new delegate without a proxy, and the registry would still hold entries from
    // the row before.
    NSApplication::resetForTest();
    DUVAppDelegateSwizzler::resetForTest();
    std::vector<std::string> calls;
    auto delegate = std::make_shared<AppDelegateStandIn>(c.delegateAnswers, c.delegateAnswer);
    delegate->calls = &calls;
    // Keeps the interceptors alive for the row, since the registry holds them only weakly.
    std::vector<std::shared_ptr<Interceptor>> interceptors;
    for (bool answer : c.interceptors) {
      interceptors.push_back(std::make_shared<Interceptor>(calls, answer));
      ASSERT_TRUE(DUVAppDelegateSwizzler::registerAppDelegateInterceptor(interceptors.back()));
    }
    // One that does not implement the method is not asked.
    auto quiet = std::make_shared<Interceptor>(calls, true, true);
    DUVAppDelegateSwizzler::registerAppDelegateInterceptor(quiet);
    auto app = proxied(delegate);
    EXPECT_EQ(continueActivity(app), c.handled);
    std::vector<std::string> who;
    // Keeps the text before the first space, so "interceptor <NSUserActivity ...>" becomes
    // "interceptor" and the table need not spell out the activity.
    for (auto& call : calls) who.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(who, c.calls);
  }
}

TEST_F(DUVAppDelegateSwizzlerTest, AFreedInterceptorIsDroppedWithOneWarningAndNeverCalled) {
  auto app = proxied(std::make_shared<AppDelegateStandIn>(false));
  std::vector<std::string> calls;
  // Answers yes while the kept one answers no, so a no from the application shows that the freed
  // one was not asked.
  auto freed = std::make_shared<Interceptor>(calls, true);
  auto kept = std::make_shared<Interceptor>(calls, false);
  auto freedID = DUVAppDelegateSwizzler::registerAppDelegateInterceptor(freed);
  DUVAppDelegateSwizzler::registerAppDelegateInterceptor(kept);
  freed.reset();
  EXPECT_FALSE(continueActivity(app));  // only the live one, which declines, is asked
  EXPECT_FALSE(continueActivity(app));
  // Two activities times one live interceptor. The first walk removes the dead entry, which is why
  // the second adds no further warning.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(DUVAppDelegateSwizzler::interceptors().count(), 1u);
  EXPECT_THAT(lines(), ElementsAre("Default [I-SWZ001010] AppDelegateProxy cannot find interceptor with ID " +
                                   *freedID + ". Removing the interceptor."));
}

TEST_F(DUVAppDelegateSwizzlerTest, ReplacingTheApplicationsDelegateDropsTheOriginalDelegate) {
  auto delegate = std::make_shared<AppDelegateStandIn>(true);
  auto app = proxied(delegate);
  objc::Class* generated = objc::object_getClass(delegate);
  // Each assignment may be reported to the swizzler, so it must tell the same object from a new
  // one; only a different delegate ends its hold on the original.
  app->setDelegate(delegate);  // the same delegate again is no change
  EXPECT_EQ(DUVAppDelegateSwizzler::originalDelegate(), delegate);
  auto other = std::make_shared<AppDelegateStandIn>(true);
  app->setDelegate(other);
  EXPECT_EQ(DUVAppDelegateSwizzler::originalDelegate(), nullptr);
  EXPECT_EQ(objc::object_getClass(delegate), generated);  // the generated class stays
  // Replacing the delegate does not carry the proxy over: the new object keeps its plain class,
  // and its calls do not reach the interceptors.
  EXPECT_EQ(objc::object_getClass(other), AppDelegateStandIn::objcClass(true));
  // Observing stopped: putting the first back does not make it the original again.
  app->setDelegate(delegate);
  EXPECT_EQ(DUVAppDelegateSwizzler::originalDelegate(), nullptr);
}

TEST_F(DUVAppDelegateSwizzlerTest, RegisteringAndUnregisteringInterceptors) {
  std::vector<std::string> calls;
  auto interceptor = std::make_shared<Interceptor>(calls, true);
  auto first = DUVAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  auto second = DUVAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->rfind("DUV_", 0), 0u);
  EXPECT_EQ(DUVAppDelegateSwizzler::interceptors().count(), 1u);
  auto entry = DUVAppDelegateSwizzler::interceptors().objectForKey(*first).ifObject<DUVZeroingWeakContainer>();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->object(), interceptor);
  // The interceptor is a temporary that dies at the end of this statement. Its ID is stale from
  // here on, though its entry stays in the registry.
  auto another = DUVAppDelegateSwizzler::registerAppDelegateInterceptor(std::make_shared<Interceptor>(calls, true));
  EXPECT_NE(another, first);

  // Unknown, stale, nil and empty IDs change nothing.
  DUVAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID("DUV_unknown");
  DUVAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(another);  // its interceptor is gone
  std::vector<std::string> assertions;
  // Installed only now: the unknown and the stale ID above ran under the default handler, which
  // raises, so they are shown to be logged without counting as programming errors. This handler
  // records and returns, which lets the code after the assertion run and its result be checked.
  NSAssertionHandler::setCurrentHandler([&](const std::string& d) { assertions.push_back(d); });
  DUVAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(std::nullopt);
  DUVAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID("");
  // The live interceptor and the dead entry of the temporary one. Removing the first leaves just
  // the dead one, which stays because no proxied call walks the registry in this test.
  EXPECT_EQ(DUVAppDelegateSwizzler::interceptors().count(), 2u);
  DUVAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(first);
  EXPECT_EQ(DUVAppDelegateSwizzler::interceptors().count(), 1u);

  // Nothing, or an object that does not adopt the protocol, is refused.
  EXPECT_EQ(DUVAppDelegateSwizzler::registerAppDelegateInterceptor(nullptr), std::nullopt);
  EXPECT_EQ(DUVAppDelegateSwizzler::registerAppDelegateInterceptor(
                objc::class_createInstance(objc::objc_getClass("NSObject"))),
            std::nullopt);
  EXPECT_THAT(assertions, ElementsAre("AppDelegateProxy cannot unregister nil interceptor ID.",
                                      "AppDelegateProxy cannot unregister empty interceptor ID.",
                                      "AppDelegateProxy cannot add nil interceptor",
                                      "AppDelegateProxy interceptor does not conform to UIApplicationDelegate"));
  EXPECT_THAT(
      lines(),
      ElementsAre("Error [I-SWZ001004] AppDelegateProxy cannot unregister interceptor that was not registered. "
                  "Interceptor ID DUV_unknown",
                  "Error [I-SWZ001004] AppDelegateProxy cannot unregister interceptor that was not registered. "
                  "Interceptor ID " +
                      *another,
                  "Error [I-SWZ001003] AppDelegateProxy cannot unregister empty interceptor ID.",
                  "Error [I-SWZ001004] AppDelegateProxy cannot unregister interceptor that was not registered. "
                  "Interceptor ID ",
                  "Error [I-SWZ001000] AppDelegateProxy cannot add nil interceptor.",
                  "Error [I-SWZ001001] AppDelegateProxy interceptor does not conform to UIApplicationDelegate"));
  // With the default handler, a programming error raises.
  NSAssertionHandler::setCurrentHandler(nullptr);
  EXPECT_THROW(DUVAppDelegateSwizzler::registerAppDelegateInterceptor(nullptr), ns::Exception);
}

// Room for one interceptor at a time: one made after another was freed
// takes its address (the registry's weak reference keeps only the separate
// control block alive).
struct Arena {
  // Raw storage with the size and alignment of one interceptor. The arena must outlive the
  // pointers it hands out, and the previous interceptor must be freed before the next is made,
  // which nothing here checks.
  alignas(Interceptor) unsigned char bytes[sizeof(Interceptor)];
  std::shared_ptr<Interceptor> make(std::vector<std::string>& calls) {
    // The deleter only runs the destructor, as the bytes are not from the heap. With make_shared,
    // object and control block usually share one allocation, which the registry's weak reference
    // would keep from being reused.
    return std::shared_ptr<Interceptor>(new (bytes) Interceptor(calls, true),
                                        [](Interceptor* i) { i->~Interceptor(); });
  }
};

TEST_F(DUVAppDelegateSwizzlerTest, AnInterceptorAtAFreedOnesAddressGetsItsOwnID) {
  Arena arena;
  std::vector<std::string> calls;
  auto first = arena.make(calls);
  const void* address = first.get();
  auto staleID = DUVAppDelegateSwizzler::registerAppDelegateInterceptor(first);
  first.reset();
  auto second = arena.make(calls);
  // Confirms the premise; at a different address the rest of the test would prove nothing.
  ASSERT_EQ(second.get(), address);
  // The dead entry is still registered under the stale ID, so the registry must recognise an
  // interceptor by more than its address.
  auto id = DUVAppDelegateSwizzler::registerAppDelegateInterceptor(second);
  EXPECT_NE(id, staleID);
  // The owner of the stale ID cannot remove the new interceptor.
  DUVAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(staleID);
  auto entry = DUVAppDelegateSwizzler::interceptors().objectForKey(*id).ifObject<DUVZeroingWeakContainer>();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->object(), second);
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("[I-SWZ001004]")));
  DUVAppDelegateSwizzler::clearInterceptors();
}

TEST_F(DUVAppDelegateSwizzlerTest, TheRemoteNotificationCallsAreProxiedOnRequest) {
  auto app = NSApplication::sharedApplication();
  std::vector<std::string> calls;
  auto delegate = std::make_shared<AppDelegateStandIn>(true);
  delegate->calls = &calls;
  app->setDelegate(delegate);
  auto interceptor = std::make_shared<Interceptor>(calls, false);
  auto quiet = std::make_shared<Interceptor>(calls, false, true);
  DUVAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  DUVAppDelegateSwizzler::registerAppDelegateInterceptor(quiet);

  DUVAppDelegateSwizzler::proxyOriginalDelegate();
  // By default only the user-activity call is proxied, and the delegate has no failure method of
  // its own, so it does not respond yet.
  EXPECT_FALSE(objc::respondsToSelector(delegate, kApplicationDidFailToRegisterForRemoteNotificationsSelector));
  // The proxy is already installed, so this call only adds the two remote-notification methods to
  // it.
  DUVAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
  DUVAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();  // once only
  EXPECT_EQ(DUVAppDelegateSwizzler::originalDelegate(), delegate);

  objc::objc_msgSend(delegate, kApplicationDidRegisterForRemoteNotificationsSelector,
                     {ns::Value(app), ns::Value(ns::Data{1, 2})});
  objc::objc_msgSend(delegate, kApplicationDidFailToRegisterForRemoteNotificationsSelector,
                     {ns::Value(app), ns::Value("no network")});
  // Data is described as hex bytes, so {1, 2} reads <0102>, and text appears in quotes. The
  // success call reaches interceptor and delegate, the failure call only the interceptor, and the
  // quiet interceptor leaves no record.
  EXPECT_THAT(calls, ElementsAre("interceptor " + std::string(kApplicationDidRegisterForRemoteNotificationsSelector) + " <0102>",
                                 "delegate token <0102>",
                                 "interceptor " + std::string(kApplicationDidFailToRegisterForRemoteNotificationsSelector) +
                                     " \"no network\""));
  // The continued user activity is still proxied, with the delegate's own implementation.
  calls.clear();
  EXPECT_TRUE(continueActivity(app));
  // One record from the interceptor and one from the delegate, whose yes decides the answer.
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
