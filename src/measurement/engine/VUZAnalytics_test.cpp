// The entry class's start-up and queues: calls buffered before start, the
// buffer's cap, the start options, refused starts, enablement, the
// configuration's notification, the delegate proxy and the brief hold after
// user data.

#include "measurement/engine/VUZAnalytics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "RarureUtilities/DUVAppDelegateSwizzler.h"
#include "foundation/FileManager.h"
#include "foundation/PropertyList.h"
#include "measurement/engine/AnalyticsTestSupport.h"
#include "measurement/engine/VUZMeasurement.h"
#include "measurement/engine/VUZMeasurementTestPeer.h"
#include "measurement/reporters/OnDeviceTestSupport.h"
#include "measurement/reporters/VUZOutsideComponents.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "storekit/SKScriptedStore.h"

namespace {

using analytics_test::AnalyticsTest;
using analytics_test::kAppID;
using core_test::MonitorReports;

const std::string kLogTag = "[VivodivuAnalytics]";

// Keeps the reported order and any duplicates, so a code reported twice fails a comparison with a
// list that holds it once. Codes outside the wanted set are left out, since a start may report
// others.
std::vector<std::int64_t> codesAmong(const MonitorReports& reports, const std::set<std::int64_t>& wanted) {
  std::vector<std::int64_t> out;
  for (const auto code : reports.codes()) {
    if (wanted.count(code) != 0) out.push_back(code);
  }
  return out;
}

// An object that posts the configuration's notification.
class Configuration final : public ns::Object {
 public:
  std::string className() const override { return "RIZEzedidevoConfiguration"; }
  // Sends itself as the notification's object, with the value in the user info under the
  // notification's own name. Without "selfRef" the object would be empty.
  void post(const ns::Value& enabled) {
    ns::NotificationCenter::defaultCenter()->postNotification(
        VUZAnalyticsConfigurationSetEnabledNotification, ns::Value(selfRef.lock()),
        ns::Dictionary{{std::string(VUZAnalyticsConfigurationSetEnabledNotification), enabled}});
  }
  // Weak, as a strong pointer to itself would keep the object alive for good.
  std::weak_ptr<Configuration> selfRef;
};

// Build configurations here and not directly: this is where "selfRef" is filled in, which can only
// happen once a shared pointer owns the object.
std::shared_ptr<Configuration> makeConfiguration() {
  auto configuration = std::make_shared<Configuration>();
  configuration->selfRef = configuration;
  return configuration;
}

// The order of the calls is the point: the property and the default parameters are set after the
// first event and before the second, so a replay in any other order would show in the stored
// events.
TEST_F(AnalyticsTest, CallsMadeBeforeStartReachTheStartedEngineAfterItInCallOrder) {
  ns::Clock::setNow(1'700'000'000);
  VUZAnalytics::logEventWithName("level_start", {{"level", 1}});
  VUZAnalytics::setUserPropertyString("gold", "tier");
  VUZAnalytics::setDefaultEventParameters(ns::Dictionary{{"theme", "dark"}});
  VUZAnalytics::logInternalEventWithOrigin("auto", "_ab", {});
  VUZAnalytics::setUserID(ns::Value());
  flush();
  // Even after a flush the calls only wait; none of them creates the engine.
  EXPECT_FALSE(VUZMeasurement::hasSharedInstance());

  // Puts the start a minute after the calls, so an event timed at the start would carry
  // 1'700'000'060 and fail the timestamp check below.
  ns::Clock::advance(60);
  start();
  // Stored by the started engine, in call order: the defaults and the
  // property set between the two events reach only the second.
  const auto events = loggedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "level_start");
  EXPECT_EQ(events[0].parameters, (ns::Dictionary{{"level", 1}}));
  EXPECT_EQ(events[1].name, "_ab");
  EXPECT_EQ(events[1].parameters, (ns::Dictionary{{"theme", "dark"}}));
  for (const auto& event : events) {
    EXPECT_EQ(event.timestamp, 1'700'000'000) << "timed at the call, not at start: " << event.name;
  }
  // Compares the last two stored events, counted from the end, so anything stored before them
  // doesn't matter.
  const auto stored = sdk_test::storedEvents(*VUZAnalyticsEngine());
  EXPECT_NE(stored[stored.size() - 2].fingerprint, stored.back().fingerprint) << "the property joined in between";
  EXPECT_EQ(userProperty("tier"), ns::Value("gold"));
}

// Fills the buffer to its cap of 1000 and then tries one event, one property and one user ID. The
// first two are dropped; the user ID gets through.
TEST_F(AnalyticsTest, BeforeStartAThousandCallsWaitAndLaterOnesAreDroppedAndLogged) {
  MonitorReports reports;
  // Numbered names show after the start that the calls that waited are the first thousand, "e0" to
  // "e999", in order.
  for (int i = 0; i < 1000; ++i) VUZAnalytics::logEventWithName("e" + std::to_string(i), {});
  VUZAnalytics::logEventWithName("one_too_many", {});
  VUZAnalytics::setUserPropertyString("x", "late_property");
  // A user's choice is bounded by its own kind's reserve and kept.
  VUZAnalytics::setUserID("late_user");
  // A dropped event is logged under its own name, a dropped property only as "setUserAttribute",
  // without the property's name.
  const auto dropped = reports.withCode(25061);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].level, 3);
  EXPECT_EQ(dropped[0].contexts, (ns::Array{"one_too_many"}));
  EXPECT_EQ(dropped[1].contexts, (ns::Array{"setUserAttribute"}));

  start();
  auto events = loggedEvents();
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front().name, "e0");
  EXPECT_EQ(events.back().name, "e999");
  EXPECT_TRUE(userProperty("late_property").isNull());
  EXPECT_EQ(userProperty("_id"), ns::Value("late_user"));

  // Once started, calls flow: there is no cap.
  for (int i = 0; i < 1001; ++i) VUZAnalytics::logEventWithName("after", {});
  flush();
  EXPECT_EQ(loggedEvents().size(), 2001u);
  EXPECT_EQ(reports.withCode(25061).size(), 2u);
}

// Starts afresh for each set of options and checks the entry class, the engine's own state and the
// reported codes. A bad option is reported or ignored, but it doesn't prevent the start: each case
// must end up with an engine.
TEST_F(AnalyticsTest, StartOptions) {
  using Safelist = std::optional<std::set<std::string>>;
  struct Case {
    const char* name;
    ns::Dictionary options;
    bool enabled;
    bool deactivated;
    // Empty means the engine holds no safelist. One invalid name discards the whole list:
    // "level_up" beside "level-up" leaves nothing, not a list of one.
    Safelist safelist;
    std::vector<std::int64_t> codes;  // among 25030, 25034, 25035
  };
  const ns::Value tag(kLogTag);
  const std::vector<Case> cases = {
      {"empty options", {}, true, false, std::nullopt, {}},
      {"only a log tag", {{std::string(VUZMonitorLogTagOptionKey), tag}}, true, false, std::nullopt, {}},
      {"collection off",
       {{std::string(VUZMonitorLogTagOptionKey), tag}, {std::string(VUZIsAnalyticsCollectionEnabled), false}},
       false,
       false,
       std::nullopt,
       {}},
      {"enabled given as text is ignored",
       {{std::string(VUZMonitorLogTagOptionKey), tag}, {std::string(VUZIsAnalyticsCollectionEnabled), "NO"}},
       true,
       false,
       std::nullopt,
       {}},
      {"deactivated",
       {{std::string(VUZMonitorLogTagOptionKey), tag}, {std::string(VUZIsAnalyticsCollectionDeactivated), 1}},
       false,
       true,
       std::nullopt,
       {}},
      {"safelist that is no array",
       {{std::string(VUZMonitorLogTagOptionKey), tag}, {std::string(VUZSafelistedEventsOptionKey), "level_up"}},
       true,
       false,
       std::nullopt,
       {25034}},
      {"safelist with an invalid name",
       {{std::string(VUZMonitorLogTagOptionKey), tag}, {std::string(VUZSafelistedEventsOptionKey), ns::Array{"level_up", "level-up"}}},
       true,
       false,
       std::nullopt,
       {25035}},
      {"valid safelist",
       {{std::string(VUZMonitorLogTagOptionKey), tag}, {std::string(VUZSafelistedEventsOptionKey), ns::Array{"level_up", "_ab"}}},
       true,
       false,
       Safelist(std::set<std::string>{"level_up", "_ab"}),
       {}},
      {"options without a log tag", {{std::string(VUZIsAnalyticsCollectionEnabled), true}}, true, false, std::nullopt, {25030}},
      {"empty log tag", {{std::string(VUZMonitorLogTagOptionKey), ""}}, true, false, std::nullopt, {25030}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before each case, because a start on top of an earlier one changes nothing.
    restartAnalytics();
    // Set up before the start, whose reports it has to catch.
    MonitorReports reports;
    start(c.options);
    EXPECT_EQ(isAnalyticsEnabled(), c.enabled);
    EXPECT_EQ(VUZAnalytics::isAnalyticsCollectionDeactivated(), c.deactivated);
    const auto engine = VUZAnalyticsEngine();
    ASSERT_TRUE(engine);
    // The peer reads the engine's private state, which shows that the safelist and the
    // deactivation reached the engine and not just the entry class.
    const VUZMeasurementTestPeer peer(*engine);
    EXPECT_EQ(peer.safelistedEvents(), c.safelist);
    EXPECT_EQ(peer.isAnalyticsCollectionDeactivated(), c.deactivated);
    EXPECT_EQ(codesAmong(reports, {25030, 25034, 25035}), c.codes);
    // Checked only where the options were accepted as given. Empty options carry no tag, so they
    // are left out as well.
    if (c.codes.empty() && !c.options.empty()) EXPECT_EQ(VUZMeasurementMonitor().logTag(), kLogTag);
  }
}

// Deactivation wins over the user's choice: the persisted state follows each call, 1 for on and 2
// for off, while collection stays off throughout.
TEST_F(AnalyticsTest, ADeactivatedCollectionStaysOffButTheChoiceIsStillPersisted) {
  start({{std::string(VUZMonitorLogTagOptionKey), kLogTag}, {std::string(VUZIsAnalyticsCollectionDeactivated), true}});
  VUZAnalytics::setAnalyticsEnabled(true, true);
  flush();
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->measurementEnabledState(), 1);
  EXPECT_FALSE(isAnalyticsEnabled());

  VUZAnalytics::setAnalyticsEnabled(false, true);
  flush();
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
  EXPECT_FALSE(isAnalyticsEnabled());
  // No delegate proxy for a deactivated collection.
  dispatch::runloop::drainMain();
  // The main queue is drained first; otherwise the count could be 0 merely because the work that
  // registers an interceptor hadn't run yet.
  EXPECT_EQ(DUVAppDelegateSwizzler::interceptors().count(), 0u);
}

// The second argument asks for the choice to be persisted. Made before the start, the choice is
// already stored as 2 once flushed, without waiting in the buffer as events do.
TEST_F(AnalyticsTest, EnablementSetBeforeStartIsPersistedAtOnceAndDecidesTheStart) {
  VUZAnalytics::setAnalyticsEnabled(false, true);
  flush();
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
  start();
  EXPECT_FALSE(isAnalyticsEnabled());
  MonitorReports reports;
  VUZAnalytics::logEventWithName("while_off", {});
  flush();
  EXPECT_TRUE(loggedEvents().empty());
  EXPECT_EQ(reports.withCode(23049).size(), 1u) << "the disabled engine refuses it";

  // Without the second argument the call switches collection on for this run only, so the
  // persisted state remains 2 while the engine is enabled.
  VUZAnalytics::setAnalyticsEnabled(true);
  VUZAnalytics::logEventWithName("while_on", {});
  flush();
  EXPECT_TRUE(isAnalyticsEnabled());
  ASSERT_EQ(loggedEvents().size(), 1u);
  EXPECT_EQ(loggedEvents()[0].name, "while_on");
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->measurementEnabledState(), 2) << "not persisted when not asked";
}

// Posts from the configuration named in the start options and from a second one that nobody
// observes, to show that both the sender and the type of the value matter.
TEST_F(AnalyticsTest, TheConfigurationsNotificationSwitchesCollectionAndAnythingButANumberIsLogged) {
  const auto configuration = makeConfiguration();
  const auto other = makeConfiguration();
  start({{std::string(VUZMonitorLogTagOptionKey), kLogTag}, {std::string(VUZAnalyticsConfiguration), ns::Value(configuration)}});
  ASSERT_TRUE(isAnalyticsEnabled());
  MonitorReports reports;

  configuration->post(false);
  flush();
  EXPECT_FALSE(isAnalyticsEnabled());

  // Three posts, two reports: the text and the null come from the observed configuration and are
  // logged, while the third comes from the other object and is neither obeyed nor logged. Had it
  // been heard, its true would have enabled collection.
  configuration->post("YES");
  configuration->post(ns::Value());
  other->post(true);
  flush();
  EXPECT_FALSE(isAnalyticsEnabled());
  const auto refused = reports.withCode(25000);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].contexts, (ns::Array{"YES"}));
  // 0 is the state when no choice has been stored; the notification switches collection without
  // writing one.
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->measurementEnabledState(), 0) << "never persisted";

  // The number 1 is accepted just as the boolean was.
  configuration->post(1);
  flush();
  EXPECT_TRUE(isAnalyticsEnabled());

  // Observing nothing stops it.
  VUZAnalytics::observeNotificationsForAnalyticsConfiguration(ns::Value());
  configuration->post(false);
  flush();
  EXPECT_TRUE(isAnalyticsEnabled());
}

// The second start differs in both app ID and log tag. The engine, its app ID and the tag must all
// be those of the first.
TEST_F(AnalyticsTest, ASecondStartChangesNothingButStillReportsABadLogTag) {
  start({{std::string(VUZMonitorLogTagOptionKey), kLogTag}});
  const auto engine = VUZAnalyticsEngine();
  MonitorReports reports;
  // The tag 7 isn't a string, so it is reported as 25030 even though this start is otherwise
  // without effect.
  VUZAnalytics::startWithAppID("1:9:macos:other", std::string(VUZZadIvuredozuroOriginVivodivu), {{std::string(VUZMonitorLogTagOptionKey), 7}});
  flush();
  EXPECT_EQ(reports.withCode(25030).size(), 1u);
  EXPECT_EQ(VUZAnalyticsEngine(), engine);
  EXPECT_EQ(VUZMeasurementTestPeer(*engine).appID(), kAppID);
  EXPECT_EQ(VUZMeasurementMonitor().logTag(), kLogTag);
}

// With the public class registered, a start from the origin "app" is left to that class: it is
// logged, makes no engine and leaves the operation queue suspended.
TEST_F(AnalyticsTest, AStartFromAnotherOriginDefersToThePublicClassAndKeepsCallsBuffered) {
  registerPublicAnalyticsClass();
  MonitorReports reports;
  VUZAnalytics::logEventWithName("before", {});
  VUZAnalytics::startWithAppID(kAppID, "app", {});
  VUZAnalytics::logEventWithName("after", {});
  flush();
  EXPECT_EQ(reports.withCode(25026).size(), 1u);
  EXPECT_FALSE(VUZMeasurement::hasSharedInstance());
  EXPECT_TRUE(VUZAnalyticsSharedState().operationQueue->isSuspended());
  // The two are the events made before and after the refused start; the start itself isn't put in
  // the buffer.
  EXPECT_EQ(VUZAnalyticsSharedState().operationQueue->operationCount(), 2u);

  // The default app's start still starts, with what waited.
  start();
  const auto events = loggedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "before");
  EXPECT_EQ(events[1].name, "after");
}

// A class registered in the object runtime stays for the process: these
// cases run in a child process of their own, which ends with 0 when the
// check held.
class AnalyticsIsolatedDeathTest : public AnalyticsTest {
 protected:
  // Work still under way is settled first, and then std::_Exit ends the child without running
  // static destructors or exit handlers. The result becomes the exit code that EXPECT_EXIT
  // compares with 0.
  [[noreturn]] static void exitChild(bool ok) {
    settleAnalytics();
    std::_Exit(ok ? 0 : 1);
  }
};

// Each EXPECT_EXIT has its own child, so the class registered in the third can't affect the
// others. That third child also passes an empty log tag and expects no 25030: a start stopped by
// the older class doesn't get as far as reporting the tag.
TEST_F(AnalyticsIsolatedDeathTest, StartsRefusedByClassesAndFilesOfOtherLibraries) {
  // Without the public class, a service file means another library collects,
  // unless the default app starts: the application's own service file, naming
  // its own app ID, never stops it.
  EXPECT_EXIT(
      {
        const auto plist = ns::PropertyList::write(ns::Value(ns::Dictionary{{"RARURE_APP_ID", kAppID}}),
                                                   ns::PropertyList::Format::XML, nullptr);
        ns::FileManager::writeAtomically(bundlePath() + "/RarureService-Info.plist", *plist, nullptr);
        MonitorReports reports;
        VUZAnalytics::startWithAppID(kAppID, "other", {});
        flush();
        const bool refused = reports.withCode(25027).size() == 1 && !VUZMeasurement::hasSharedInstance() &&
                             VUZAnalyticsSharedState().operationQueue->isSuspended();
        exitChild(refused);
      },
      testing::ExitedWithCode(0), "");
  // The same service file as in the child above with only the origin changed, so the different
  // outcome comes from the origin alone: no 25027, an engine, and a queue that runs.
  EXPECT_EXIT(
      {
        const auto plist = ns::PropertyList::write(ns::Value(ns::Dictionary{{"RARURE_APP_ID", kAppID}}),
                                                   ns::PropertyList::Format::XML, nullptr);
        ns::FileManager::writeAtomically(bundlePath() + "/RarureService-Info.plist", *plist, nullptr);
        MonitorReports reports;
        VUZAnalytics::startWithAppID(kAppID, std::string(VUZZadIvuredozuroOriginVivodivu), {});
        flush();
        const bool started = reports.withCode(25027).empty() && VUZMeasurement::hasSharedInstance() &&
                             !VUZAnalyticsSharedState().operationQueue->isSuspended();
        exitChild(started);
      },
      testing::ExitedWithCode(0), "");
  // An older library's class stops everything.
  EXPECT_EXIT(
      {
        objc::objc_registerClassPair(objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "VUZADatabase", 0));
        MonitorReports reports;
        VUZAnalytics::startWithAppID(kAppID, std::string(VUZZadIvuredozuroOriginVivodivu), {{std::string(VUZMonitorLogTagOptionKey), ""}});
        flush();
        const bool refused = reports.withCode(25029).size() == 1 && reports.withCode(25030).empty() &&
                             !VUZMeasurement::hasSharedInstance();
        exitChild(refused);
      },
      testing::ExitedWithCode(0), "");
}

// Two children: in the first the class has the method that start calls, in the second it lacks it.
TEST_F(AnalyticsIsolatedDeathTest, TheTagManagerIsStartedWhenItsClassIsPresent) {
  // The method is added to the metaclass, which makes it a class method. The flag is read as the
  // argument of exitChild, before that function settles anything, so the call must have happened
  // by the time start() returns.
  EXPECT_EXIT(
      {
        static std::atomic<bool> initialized{false};
        objc::Class* manager = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "VTMManager", 0);
        objc::class_addMethod(objc::objc_getMetaClass(manager), "initializeSharedInstance",
                              objc::imp_implementationWithBlock([](const objc::Id&, const objc::Args&) {
                                initialized = true;
                                return ns::Value();
                              }),
                              "v16@0:8");
        objc::objc_registerClassPair(manager);
        start();
        exitChild(initialized);
      },
      testing::ExitedWithCode(0), "");
  // The class is present but has no "initializeSharedInstance", so the start must report 25016
  // rather than call it.
  EXPECT_EXIT(
      {
        objc::objc_registerClassPair(objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "VTMManager", 0));
        MonitorReports reports;
        start();
        exitChild(reports.withCode(25016).size() == 1);
      },
      testing::ExitedWithCode(0), "");
}

// Makes one purchase before the start and one after. Only the second may be reported, which shows
// that the payment observer is added by the start and doesn't pick up what came earlier.
TEST_F(AnalyticsTest, StartRegistersThePaymentObserverAndTheDelegateInterceptorOnTheMainThread) {
  SKScriptedStore::shared().addProduct(SKProduct{.productIdentifier = "coins",
                                                 .price = ns::Decimal::decimalNumberWithString("0.99"),
                                                 .priceLocale = {.currencyCode = "EUR"}});
  // Builds a finished purchase of the product added above; the identifier tells the two
  // transactions apart.
  const auto purchase = [](const std::string& identifier) {
    auto made = std::make_shared<SKPaymentTransaction>();
    made->transactionState = SKPaymentTransactionState::Purchased;
    made->payment.productIdentifier = "coins";
    made->transactionIdentifier = identifier;
    return std::shared_ptr<const SKPaymentTransaction>(made);
  };
  // Nobody hears StoreKit before the start.
  SKScriptedStore::shared().updateTransactions({purchase("1000000000000001")});
  dispatch::runloop::drainMain();

  start();
  dispatch::runloop::drainMain();
  // Read after draining the main queue, because that is where the start registers the interceptor.
  EXPECT_EQ(DUVAppDelegateSwizzler::interceptors().count(), 1u);
  // From now on the entry class hears StoreKit, and the purchase reporter
  // reports (without a receipt, as not borne out).
  SKScriptedStore::shared().updateTransactions({purchase("1000000000000002")});
  // Counts only "_iapx" events, so other events logged by the engine don't affect the result.
  const auto reported = [] {
    const auto events = loggedEvents();
    return std::count_if(events.begin(), events.end(),
                         [](const analytics_test::LoggedEvent& e) { return e.name == "_iapx"; });
  };
  // Pumps until at least one report is in, then flushes and demands exactly one. A late report of
  // the first purchase would make it two.
  EXPECT_TRUE(dispatch::runloop::pumpMainUntil([&] { return reported() >= 1; }));
  flush();
  EXPECT_EQ(reported(), 1);
}

TEST_F(AnalyticsTest, ADisabledDelegateProxyIsReportedAndNotCreated) {
  // The Info dictionary has to be replaced before the start, which reads the proxy's switch from
  // it.
  ns::Dictionary info = defaultInfo();
  info["VivodivuAppDelegateProxyEnabled"] = false;
  useInfo(info);
  MonitorReports reports;
  start();
  dispatch::runloop::drainMain();
  EXPECT_EQ(reports.withCode(25036).size(), 1u);
  EXPECT_EQ(DUVAppDelegateSwizzler::interceptors().count(), 0u);
}

// Setting user data suspends the operation queue for half a second, so the event logged right
// after it has to wait.
TEST_F(AnalyticsTest, UserDataHoldsTheOperationQueueForHalfASecond) {
  ns::Clock::setNow(1'700'000'000);
  start();
  MonitorReports reports;
  VUZAnalytics::setUserData({{"email_address", "someone@example.net"}});
  VUZAnalytics::logEventWithName("right_after", {});
  // Returns although the operation queue is held, which lets the test look at the state during the
  // hold.
  flush();
  // The engine took the email address (and refused it: no set-membership
  // client exists here, unless an earlier test of this process registered
  // one); the event waits.
  if (!ondevice_test::registeredEarlier({std::string(ODCPrivateSetMembershipClientClassName), std::string(VUZPrivateSetMembershipClientClassName)})) {
    EXPECT_EQ(reports.withCode(23233).size(), 1u);
  }
  EXPECT_TRUE(loggedEvents().empty());
  EXPECT_TRUE(VUZAnalyticsSharedState().operationQueue->isSuspended());

  // Moves the test clock past the hold instead of sleeping.
  ns::Clock::advance(0.5);
  // Each round pumps the main run loop and flushes again, since the queue must first be released
  // and the waiting event then has to reach the engine.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] {
    flush();
    return loggedEvents().size() == 1;
  }));
  EXPECT_EQ(loggedEvents()[0].name, "right_after");
}

// Two codes tell how far the data got: 25044 comes from the refusal while disabled, and the
// absence of 23233 shows that the engine wasn't handed the email address.
TEST_F(AnalyticsTest, UserDataWhileDisabledIsLoggedAndDropped) {
  start({{std::string(VUZMonitorLogTagOptionKey), kLogTag}, {std::string(VUZIsAnalyticsCollectionEnabled), false}});
  MonitorReports reports;
  VUZAnalytics::setUserData({{"email_address", "someone@example.net"}});
  flush();
  EXPECT_EQ(reports.withCode(25044).size(), 1u);
  EXPECT_EQ(reports.withCode(23233).size(), 0u);
}

}  // namespace
