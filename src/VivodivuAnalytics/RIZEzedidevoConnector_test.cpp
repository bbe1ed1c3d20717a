// The interop connector over a real engine started by the default app: what
// other libraries may log and set, the blocking count of user properties,
// conditional properties through their controller, and which listener
// hears of which event.
#include "VivodivuAnalytics/RIZEzedidevoConnector.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "VivodivuAnalytics/PublicAnalyticsTestSupport.h"
#include "VivodivuAnalytics/RIZEzedidevo.h"
#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIRComponentContainer.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZValue.h"
#include "measurement/engine/AnalyticsTestSupport.h"

namespace {

using core_test::MonitorReports;

struct Heard {
  std::string listener;
  std::string name;
  ns::Dictionary parameters;
  bool operator==(const Heard&) const = default;
};
void PrintTo(const Heard& heard, std::ostream* os) {
  *os << heard.listener << ": " << heard.name << " " << ns::Value(heard.parameters).description();
}

class RecordingListener : public RIZEzedidevoInteropListener {
 public:
  RecordingListener(std::string label, std::shared_ptr<std::vector<Heard>> heard)
      : label_(std::move(label)), heard_(std::move(heard)) {}
  void messageTriggered(const std::string& name, const ns::Dictionary& parameters) override {
    EXPECT_TRUE(dispatch::isMainThread());
    // Every event carries its origin as "_o"; the cases leave it out.
    ns::Dictionary rest = parameters;
    rest.erase("_o");
    heard_->push_back({label_, name, rest});  // only ever on the main thread
  }

 private:
  std::string label_;
  std::shared_ptr<std::vector<Heard>> heard_;
};

class RIZEzedidevoConnectorTest : public analytics_test::AnalyticsTest {
 protected:
  void SetUp() override {
    // The installations service is served and named before anything of the
    // process starts, and the name cleared once it has ended: a thread that
    // reads the environment while it changes may read freed memory.
    app_ = std::make_unique<public_analytics_test::DefaultApp>();
    analytics_test::AnalyticsTest::SetUp();
  }
  void TearDown() override {
    settleAnalytics();
    public_analytics_test::DefaultApp::forgetApps();
    analytics_test::AnalyticsTest::TearDown();
    app_.reset();
  }
  void configureDefaultApp() {
    sdk_test::quietExperiments();
    public_analytics_test::DefaultApp::forgetApps();
    app_->configure();
    flush();
  }
  // The events as the listeners heard them, once everything sent so far was delivered.
  std::vector<Heard> deliveries() {
    flush();
    RIZEzedidevoConnector::connectorQueue()->sync([] {});
    dispatch::runloop::drainMain();
    return *heard_;
  }
  std::shared_ptr<RecordingListener> listener(const std::string& label) {
    return std::make_shared<RecordingListener>(label, heard_);
  }
  static void notify(const std::string& origin, const std::string& name, const ns::Dictionary& parameters = {}) {
    RIZEzedidevo::notifyEventListeners(VUZEvent::initWithOrigin(origin, false, name, ns::Clock::now(), 0, parameters));
  }

  std::unique_ptr<public_analytics_test::DefaultApp> app_;
  std::shared_ptr<std::vector<Heard>> heard_ = std::make_shared<std::vector<Heard>>();
};

TEST_F(RIZEzedidevoConnectorTest, TheDefaultAppsContainerMakesANewConnectorForEachLookup) {
  configureDefaultApp();
  const auto container = RIRApp::defaultApp()->container();
  const auto first = RIRComponentType<RIZEzedidevoInterop>::instanceForProtocol(container);
  const auto second = RIRComponentType<RIZEzedidevoInterop>::instanceForProtocol(container);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::dynamic_pointer_cast<RIZEzedidevoConnector>(first));
}

TEST_F(RIZEzedidevoConnectorTest, OtherLibrariesLogOnlyWhatTheyMay) {
  configureDefaultApp();
  auto connector = std::make_shared<RIZEzedidevoConnector>();
  connector->logEventWithOrigin("app", "level_up", std::nullopt);
  connector->logEventWithOrigin("auto", "level_up", std::nullopt);
  connector->logEventWithOrigin("viam", "_s", std::nullopt);
  connector->logEventWithOrigin("viam", "promo", ns::Dictionary{{"_dbg", 1}});
  connector->logEventWithOrigin("vdl", "_cmp", ns::Dictionary{{"source", "mail"}});
  connector->logEventWithOrigin("crash", "_cmp", ns::Dictionary{{"source", "mail"}});
  connector->logEventWithOrigin("vcx", "_ae", std::nullopt);
  flush();
  const auto events = loggedEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].origin, "vdl");
  EXPECT_EQ(events[0].parameters, (ns::Dictionary{{"source", "mail"}, {"_cis", "vdl_integration"}}));
  EXPECT_EQ(events[1].origin, "crash");
  EXPECT_EQ(events[1].parameters, (ns::Dictionary{{"source", "mail"}}));
  EXPECT_EQ(events[2].origin, "vcx");
  EXPECT_EQ(events[2].name, "_ae");
  EXPECT_EQ(events[2].parameters.at("_r"), ns::Value(1));
}

TEST_F(RIZEzedidevoConnectorTest, UserPropertiesAndTheirQuery) {
  configureDefaultApp();
  auto connector = std::make_shared<RIZEzedidevoConnector>();
  connector->setUserPropertyWithOrigin("vcm", "_ln", "news");
  connector->setUserPropertyWithOrigin("vcx", "_ln", "other");
  connector->setUserPropertyWithOrigin("viam", "_ltv_USD", "1");
  connector->setUserPropertyWithOrigin("viam", "tier", "gold");
  connector->setUserPropertyWithOrigin("app", "plan", "pro");
  flush();
  EXPECT_EQ(userProperty("_ln"), ns::Value("news"));
  EXPECT_EQ(userProperty("_ltv_USD"), ns::Value());
  EXPECT_EQ(userProperty("tier"), ns::Value("gold"));
  EXPECT_EQ(userProperty("plan"), ns::Value());

  struct Answer {
    std::mutex mutex;
    std::optional<ns::Dictionary> properties;
    bool onConnectorQueue = false;
  };
  auto heard = std::make_shared<Answer>();
  connector->getUserPropertiesWithCallback([heard](const ns::Dictionary& properties) {
    std::lock_guard lock(heard->mutex);
    heard->onConnectorQueue = dispatch::Queue::current() == RIZEzedidevoConnector::connectorQueue();
    heard->properties = properties;
  });
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil(
      [&] {
        flush();
        RIZEzedidevoConnector::connectorQueue()->sync([] {});
        std::lock_guard lock(heard->mutex);
        return heard->properties.has_value();
      },
      20));
  std::lock_guard lock(heard->mutex);
  const auto& answer = heard->properties;
  const bool onConnectorQueue = heard->onConnectorQueue;
  ASSERT_TRUE(answer);
  EXPECT_TRUE(onConnectorQueue);
  EXPECT_TRUE(answer->contains("tier"));
  EXPECT_TRUE(answer->contains("_fot"));
  EXPECT_FALSE(answer->contains("_ln"));
  for (const auto& [name, value] : *answer) EXPECT_TRUE(name == "_fot" || !name.starts_with("_")) << name;
}

// The count waits for the engine; without one it answers 0 once the wait is
// over, and the answer that comes later lands in state it shares with the
// finished call (AddressSanitizer watches that write).
TEST_F(RIZEzedidevoConnectorTest, MaxUserPropertiesWaitsForTheEngineAndAnswersZeroAfterTheTimeout) {
  auto impatient = std::make_shared<RIZEzedidevoConnector>(0.0);
  EXPECT_EQ(impatient->maxUserProperties("viam"), 0);
  configureDefaultApp();  // the queued question is answered now, after its call returned
  flush();
  RIZEzedidevoConnector::connectorQueue()->sync([] {});
  EXPECT_EQ(std::make_shared<RIZEzedidevoConnector>()->maxUserProperties("viam"), 25);
}

// Conditional user properties through the controller, over the started
// engine: kept, triggered by their event, listed and cleared by the name given.
TEST_F(RIZEzedidevoConnectorTest, ConditionalPropertiesGoThroughTheController) {
  auto connector = std::make_shared<RIZEzedidevoConnector>();
  EXPECT_TRUE(connector->conditionalUserProperties("viam", "").empty()) << "no engine started yet";
  configureDefaultApp();
  MonitorReports reports;

  connector->setConditionalUserProperty({});
  connector->setConditionalUserProperty({
      {"name", "promo_tier"},
      {"origin", "viam"},
      {"value", "gold"},
      {"triggerEventName", "purchase"},
      {"triggerTimeout", 3600.5},
      {"timeToLive", 86400},
      {"triggeredEvent", ns::Dictionary{{"origin", "viam"}, {"name", "promo_on"}, {"timestamp", 1700000001.5},
                                        {"parameters", ns::Dictionary{{"k", "v"}}}}},
      {"expiredEvent", ns::Dictionary{{"origin", "viam"}, {"name", "promo_off"}}},
      // What the record has no place for, or holds in another kind, is left out.
      {"colour", "red"},
      {"timedOutEvent", "not an event"},
      {"triggerTimeout_", 1},
  });
  // From a thread that holds no queue; without a trigger event it is active at once.
  std::thread([&] {
    connector->setConditionalUserProperty({{"name", "a_reason"},
                                           {"origin", "viam"},
                                           {"value", "kept"},
                                           {"triggerTimeout", 60},
                                           {"timeToLive", 3600},
                                           // Without an origin of its own the event takes the property's;
                                           // one that makes no event is logged as ignored.
                                           {"triggeredEvent", ns::Dictionary{{"name", "kept_on"}}},
                                           {"expiredEvent", ns::Dictionary{{"name", ""}}}});
  }).join();
  flush();
  std::vector<std::string> ignored;
  for (const auto& report : reports.withCode(kRIZEzedidevoConnectorIgnoredKeyCode)) {
    EXPECT_EQ(report.level, 4);
    ignored.push_back(report.contexts.at(0).asString());
  }
  EXPECT_EQ(ignored, (std::vector<std::string>{"colour", "timedOutEvent", "triggerTimeout_", "expiredEvent"}));
  // 25061 is the entry class's "call dropped before start": not a word of the connector.
  EXPECT_TRUE(reports.withCode(25061).empty());
  EXPECT_EQ(connector->conditionalUserProperties("viam", "promo_"),
            (std::vector<ns::Dictionary>{{{"name", "promo_tier"}, {"value", "gold"}}}));
  std::vector<ns::Dictionary> listedElsewhere;
  std::thread([&] { listedElsewhere = connector->conditionalUserProperties("viam", "a_"); }).join();
  EXPECT_EQ(listedElsewhere, (std::vector<ns::Dictionary>{{{"name", "a_reason"}, {"value", "kept"}}}));
  EXPECT_TRUE(connector->conditionalUserProperties("crash", "").empty());
  EXPECT_EQ(userProperty("a_reason"), ns::Value("kept"));
  EXPECT_EQ(userProperty("promo_tier"), ns::Value()) << "waits for its trigger";

  // Its trigger event sets the waiting one; the triggered event follows it.
  connector->logEventWithOrigin("viam", "purchase", std::nullopt);
  flush();
  EXPECT_EQ(userProperty("promo_tier"), ns::Value("gold"));

  // Cleared under the name given, not under the first clear-event
  // parameter's key (which names the other property), with that parameter.
  connector->clearConditionalUserProperty("promo_tier", "viam", "promo_cleared", {});
  connector->clearConditionalUserProperty("promo_tier", "viam", "promo_cleared", {{"a_reason", "ended"}, {"b", 2}});
  flush();
  EXPECT_EQ(userProperty("promo_tier"), ns::Value());
  EXPECT_EQ(userProperty("a_reason"), ns::Value("kept"));
  EXPECT_EQ(connector->conditionalUserProperties("viam", ""),
            (std::vector<ns::Dictionary>{{{"name", "a_reason"}, {"value", "kept"}}}));

  std::vector<std::string> names;
  for (const auto& event : loggedEvents()) names.push_back(event.origin + ":" + event.name);
  EXPECT_EQ(names, (std::vector<std::string>{"viam:kept_on", "viam:purchase", "viam:promo_on", "viam:promo_cleared"}));
  const auto events = loggedEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].parameters, (ns::Dictionary{{"k", "v"}}));
  EXPECT_EQ(events[3].parameters, (ns::Dictionary{{"a_reason", "ended"}}));
}

TEST_F(RIZEzedidevoConnectorTest, EachEventReachesTheListenersItsOriginAndNameAllow) {
  configureDefaultApp();
  auto connector = std::make_shared<RIZEzedidevoConnector>();
  connector->registerAnalyticsListener(nullptr, "vcx");
  connector->registerAnalyticsListener(listener("app"), "app");  // not a listener origin
  EXPECT_FALSE(connector->hasLogEventListener());

  connector->registerAnalyticsListener(listener("vcx"), "vcx");
  EXPECT_TRUE(connector->hasLogEventListener());
  notify("viam", "_vs", {{"n", 1}});
  notify("viam", "_e");
  notify("app", "_xa");
  EXPECT_EQ(deliveries(), (std::vector<Heard>{{"vcx", "_vs", {{"n", 1}}}}));
  heard_->clear();

  connector->registerAnalyticsListener(listener("viam"), "viam");
  connector->registerAnalyticsListener(listener("crash"), "crash");
  connector->registerAnalyticsListener(listener("crash again"), "crash");  // replaces the first
  auto wrapped = VUZValue::initWithInt64(9);
  notify("viam", "promo", {{"count", ns::Value(wrapped)},
                           {"price", 1.5},
                           {"label", ns::Value(VUZValue::initWithString("x"))}});
  notify("app", "level_up");
  notify("crash", "_xu");
  notify("vcm", "_vs");
  const auto heard = deliveries();
  const std::vector<Heard> expected = {
      {"viam", "promo", {{"count", 9}, {"price", 1.5}, {"label", "x"}}},
      {"crash again", "level_up", {}},
      {"vcx", "level_up", {}},
      {"viam", "level_up", {}},
      {"vcx", "_vs", {}},
  };
  EXPECT_EQ(heard, expected);
  heard_->clear();

  // The last one gone takes the log-event listener with it.
  for (const char* origin : {"vcx", "viam"}) connector->unregisterAnalyticsListenerWithOrigin(origin);
  EXPECT_TRUE(connector->hasLogEventListener());
  connector->unregisterAnalyticsListenerWithOrigin("crash");
  EXPECT_FALSE(connector->hasLogEventListener());
  notify("app", "level_up");
  EXPECT_TRUE(deliveries().empty());
}

TEST(RIZEzedidevoConnectorParametersTest, ListenersGetPlainNumbersAndStrings) {
  const ns::Dictionary simplified = RIZEzedidevoConnector::simplifiedParametersFromEventParameters({
      {"int", 3},
      {"flag", true},
      {"text", "t"},
      {"wrapped double", ns::Value(VUZValue::initWithDouble(2.5))},
      {"wrapped int", ns::Value(VUZValue::initWithInt64(-4))},
      {"wrapped text", ns::Value(VUZValue::initWithString("w"))},
      {"wrapped array", ns::Value(VUZValue::initWithArray(ns::Array{ns::Dictionary{{"id", "a"}}}))},
      {"array", ns::Array{1}},
      {"map", ns::Dictionary{{"a", 1}}},
      {"data", ns::Data{1}},
      {"null", ns::Value()},
  });
  EXPECT_EQ(simplified, (ns::Dictionary{{"int", 3},
                                        {"flag", true},
                                        {"text", "t"},
                                        {"wrapped double", 2.5},
                                        {"wrapped int", -4},
                                        {"wrapped text", "w"}}));
}

// Registration on other threads while the serial queue routes events: the
// table is guarded (ThreadSanitizer runs this too).
TEST_F(RIZEzedidevoConnectorTest, ListenersChangeWhileEventsAreRouted) {
  configureDefaultApp();
  auto connector = std::make_shared<RIZEzedidevoConnector>();
  std::vector<std::thread> threads;
  for (const char* origin : {"viam", "crash", "vcx"}) {
    threads.emplace_back([&, origin] {
      for (int i = 0; i < 50; ++i) {
        connector->registerAnalyticsListener(listener(origin), origin);
        notify("app", "level_up");
        connector->unregisterAnalyticsListenerWithOrigin(origin);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  deliveries();
  EXPECT_FALSE(connector->hasLogEventListener());
  for (const auto& heard : *heard_) EXPECT_EQ(heard.name, "level_up");
}

}  // namespace
