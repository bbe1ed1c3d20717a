// The analytics plugin through its channels, as the Dart side drives it, over
// a real engine started by the default Vivodivu app; and the end to end: an
// event sent by the scripted Dart side reaches the local collector.
#include "vivodivu_analytics/VivodivuAnalyticsPlugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

#include "VivodivuAnalytics/PublicAnalyticsTestSupport.h"
#include "appkit/DartScript.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterDartSide.h"
#include "flutter/FlutterEngine.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZShutdown.h"
#include "measurement/engine/AnalyticsTestSupport.h"
#include "measurement/engine/UploadTestSupport.h"
#include "measurement/reporters/VUZSessionReporter.h"
#include "measurement/storage/VUZPersistedConfig.h"
#include "oslog/OSLog.h"
#include "storekit/SKScriptedStore.h"

namespace {

using vivodivu_analytics::AnalyticsEvent;
using vivodivu_analytics::VivodivuAnalyticsMessagesPigeonCodec;

const std::string kPrefix = "dev.flutter.pigeon.vivodivu_analytics_platform_interface.VivodivuAnalyticsHostApi.";
const char* const kMethods[] = {"logEvent",
                                "setUserId",
                                "setUserProperty",
                                "setAnalyticsCollectionEnabled",
                                "resetAnalyticsData",
                                "setSessionTimeoutDuration",
                                "setConsent",
                                "setDefaultEventParameters",
                                "getAppInstanceId",
                                "getSessionId",
                                "initiateOnDeviceConversionMeasurement",
                                "logTransaction"};
const ns::Value kSuccess = ns::Array{ns::Value()};

ns::Value send(FlutterEngine& engine, const std::string& method, const ns::Value& message) {
  auto reply = engine.dartSide().sendMessage(kPrefix + method, message, *VivodivuAnalyticsMessagesPigeonCodec::shared());
  EXPECT_TRUE(reply) << method << " got no reply";
  return reply.value_or(ns::Value("<no reply>"));
}

ns::Value invalid(const ns::Value& reply) {
  return reply.count() == 3 && reply.isArray() ? reply.asArray()[0] : ns::Value();
}

TEST(VivodivuAnalyticsMessagesTest, TheTwelveChannelsAreBoundOrClearedWithTheirExactNames) {
  auto engine = FlutterEngine::create();
  vivodivu_analytics::VivodivuAnalyticsHostApiSetup::setUp(engine->binaryMessenger(),
                                                           std::make_shared<VivodivuAnalyticsPlugin>());
  std::vector<std::string> expected;
  for (const char* method : kMethods) expected.push_back(kPrefix + method);
  auto bound = engine->channelsWithHandlers();
  std::sort(bound.begin(), bound.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bound, expected);

  vivodivu_analytics::VivodivuAnalyticsHostApiSetup::setUp(engine->binaryMessenger(), nullptr);
  EXPECT_TRUE(engine->channelsWithHandlers().empty());

  vivodivu_analytics::VivodivuAnalyticsHostApiSetup::setUp(engine->binaryMessenger(),
                                                           std::make_shared<VivodivuAnalyticsPlugin>(), "two");
  for (const auto& name : engine->channelsWithHandlers()) EXPECT_TRUE(name.ends_with(".two")) << name;
  EXPECT_EQ(engine->channelsWithHandlers().size(), 12u);
}

TEST(VivodivuAnalyticsMessagesTest, AnalyticsEventTravelsUnderItsTypeByteAndComparesDeeply) {
  const auto& codec = *VivodivuAnalyticsMessagesPigeonCodec::shared();
  const auto bare = std::make_shared<AnalyticsEvent>("open", std::nullopt);
  const ns::Data bytes = codec.encode(ns::Value(bare));
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], 129);
  EXPECT_EQ(ns::Data(bytes.begin() + 1, bytes.end()), codec.encode(ns::Array{"open", ns::Value()}));
  const auto back = codec.decode(bytes, nullptr);
  ASSERT_TRUE(back);
  EXPECT_TRUE(vivodivu_analytics::deepEqualsVivodivuAnalyticsMessages(*back, ns::Value(bare)));

  // Same entries in another order, and NaN, are equal and hash alike.
  const auto a = std::make_shared<AnalyticsEvent>("e", ns::Value(ns::Dictionary{{"x", std::nan("")}, {"y", 1}}));
  const auto b = std::make_shared<AnalyticsEvent>("e", ns::Value(ns::Dictionary{{"y", 1}, {"x", std::nan("")}}));
  EXPECT_TRUE(vivodivu_analytics::deepEqualsVivodivuAnalyticsMessages(ns::Value(a), ns::Value(b)));
  EXPECT_EQ(a->hash(), b->hash());

  // Malformed payloads after the type byte are errors, never a crash.
  for (const ns::Value& payload : {ns::Value("not a list"), ns::Value(ns::Array{"only"}), ns::Value(ns::Array{1, ns::Value()}),
                                   ns::Value(ns::Array{"e", 5})}) {
    ns::Data malformed{129};
    const ns::Data rest = codec.encode(payload);
    malformed.insert(malformed.end(), rest.begin(), rest.end());
    ns::Error error;
    EXPECT_FALSE(codec.decode(malformed, &error)) << payload.description();
  }
}

// A malformed message gets the "invalid-arguments" triple and changes nothing;
// nesting beyond the reader's cap too.
TEST(VivodivuAnalyticsMessagesTest, MalformedMessagesGetAnErrorReply) {
  auto engine = FlutterEngine::create();
  VivodivuAnalyticsPlugin::registerWith(engine->registrarForPlugin("VivodivuAnalyticsPlugin"));
  const std::pair<const char*, ns::Value> cases[] = {
      {"logEvent", ns::Value("not a list")},
      {"logEvent", ns::Array{}},
      {"logEvent", ns::Array{ns::Value()}},
      {"logEvent", ns::Array{5}},
      {"setUserProperty", ns::Array{ns::Value(), "v"}},
      {"setUserProperty", ns::Array{"n", 5}},
      {"setAnalyticsCollectionEnabled", ns::Array{1}},
      {"setSessionTimeoutDuration", ns::Array{"1800"}},
      {"setConsent", ns::Array{ns::Dictionary{{"adStorageConsentGranted", "yes"}}}},
      {"initiateOnDeviceConversionMeasurement", ns::Array{ns::Dictionary{{"emailAddress", 5}}}},
      {"logTransaction", ns::Array{42}},
  };
  for (const auto& [method, message] : cases) {
    EXPECT_EQ(invalid(send(*engine, method, message)), ns::Value("invalid-arguments")) << method << " " << message.description();
  }
  // 2000 nested lists: the reader refuses them.
  ns::Data deep(2000, 12);
  deep.push_back(0);
  auto pending = engine->dartSide().send(kPrefix + "logEvent", deep);
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return pending->isDone(); }, 10));
  const auto reply = VivodivuAnalyticsMessagesPigeonCodec::shared()->decode(*pending->bytes(), nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(invalid(*reply), ns::Value("invalid-arguments"));
}

TEST(VivodivuAnalyticsPluginTablesTest, ConsentKeys) {
  struct Case {
    ns::Dictionary consent;
    ns::Dictionary expected;
  } cases[] = {
      {{}, {}},
      {{{"adStorageConsentGranted", false}, {"adUserDataConsentGranted", ns::Value()}}, {{"ad_storage", "denied"}}},
      {{{"adStorageConsentGranted", true},
        {"analyticsStorageConsentGranted", false},
        {"adPersonalizationSignalsConsentGranted", true},
        {"adUserDataConsentGranted", true},
        {"unknownConsentGranted", true}},
       {{"ad_storage", "granted"},
        {"analytics_storage", "denied"},
        {"ad_personalization", "granted"},
        {"ad_user_data", "granted"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(VivodivuAnalyticsPlugin::consentSettings(c.consent), c.expected);
}

TEST(VivodivuAnalyticsPluginTablesTest, HexStrings) {
  const std::string lower = "00ff7a" + std::string(58, 'c');
  ns::Data lowerBytes{0x00, 0xff, 0x7a};
  lowerBytes.resize(32, 0xcc);
  struct Case {
    std::string text;
    std::optional<ns::Data> expected;
  } cases[] = {
      {"", ns::Data{}},
      {lower, lowerBytes},
      {"ABCDEF", ns::Data{0xab, 0xcd, 0xef}},
      {"+f-0", ns::Data{0x0f, 0x00}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"-1", std::nullopt},
      {"+-", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VivodivuAnalyticsPlugin::hexStringToData(c.text), c.expected) << c.text;
}

TEST(VivodivuAnalyticsPluginTablesTest, TransactionIdentifiers) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 42", std::nullopt},
      {"4x2", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(VivodivuAnalyticsPlugin::transactionIdentifier(text), expected) << text;
}

TEST(VivodivuAnalyticsPluginTablesTest, ThePluginProtocolsAnswers) {
  VivodivuAnalyticsPlugin plugin;
  EXPECT_EQ(plugin.vivodivuLibraryName(), "flutter-vvd-analytics");
  EXPECT_EQ(plugin.vivodivuLibraryVersion(), "11.4.6");
  EXPECT_TRUE(plugin.flutterChannelName().ends_with("/vivodivu_analytics"));
  EXPECT_EQ(plugin.pluginConstantsForRIRApp(nullptr), ns::Dictionary{});
  bool called = false;
  plugin.didReinitializeVivodivuCore([&] { called = true; });
  EXPECT_TRUE(called);
}

// The plugin over an engine that the default app started.
class VivodivuAnalyticsPluginTest : public analytics_test::AnalyticsTest {
 protected:
  void SetUp() override {
    // The installations service is served and named before anything of the
    // process starts, and the name cleared once it has ended: a thread that
    // reads the environment while it changes may read freed memory.
    app_ = std::make_unique<public_analytics_test::DefaultApp>();
    analytics_test::AnalyticsTest::SetUp();
    sdk_test::quietExperiments();
    app_->configure();
    flush();
    engine_ = FlutterEngine::create();
    VivodivuAnalyticsPlugin::registerWith(engine_->registrarForPlugin("VivodivuAnalyticsPlugin"));
  }
  void TearDown() override {
    settleAnalytics();
    engine_.reset();
    public_analytics_test::DefaultApp::forgetApps();
    analytics_test::AnalyticsTest::TearDown();
    app_.reset();
  }
  ns::Value call(const std::string& method, const ns::Value& message = ns::Value()) {
    return send(*engine_, method, message);
  }

  std::unique_ptr<public_analytics_test::DefaultApp> app_;
  std::shared_ptr<FlutterEngine> engine_;
};

TEST_F(VivodivuAnalyticsPluginTest, EventsPropertiesAndSettingsReachTheAnalyticsClass) {
  // Only "parameters": nothing logged; parameters that are no map: logged without them.
  EXPECT_EQ(call("logEvent", ns::Array{ns::Dictionary{{"parameters", ns::Dictionary{{"a", 1}}}}}), kSuccess);
  EXPECT_EQ(call("logEvent", ns::Array{ns::Dictionary{{"eventName", 5}}}), kSuccess);
  EXPECT_EQ(call("logEvent", ns::Array{ns::Dictionary{{"eventName", "plain"}, {"parameters", "no map"}}}), kSuccess);
  EXPECT_EQ(call("logEvent", ns::Array{ns::Dictionary{{"eventName", "level_up"},
                                                      {"parameters", ns::Dictionary{{"level", 7}, {"hero", "ada"}}}}}),
            kSuccess);
  EXPECT_EQ(call("setUserProperty", ns::Array{"tier", "gold"}), kSuccess);
  EXPECT_EQ(call("setUserId", ns::Array{"user-9"}), kSuccess);
  EXPECT_EQ(call("setSessionTimeoutDuration", ns::Array{1800}), kSuccess);
  EXPECT_EQ(call("setConsent", ns::Array{ns::Dictionary{{"adStorageConsentGranted", false},
                                                        {"adUserDataConsentGranted", ns::Value()}}}),
            kSuccess);
  EXPECT_EQ(call("setDefaultEventParameters", ns::Array{ns::Value()}), kSuccess);
  flush();
  const auto events = loggedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "plain");
  EXPECT_TRUE(events[0].parameters.empty());
  EXPECT_EQ(events[1].name, "level_up");
  EXPECT_EQ(events[1].origin, "app");
  EXPECT_EQ(events[1].parameters, (ns::Dictionary{{"level", 7}, {"hero", "ada"}}));
  EXPECT_EQ(userProperty("tier"), ns::Value("gold"));
  EXPECT_EQ(userProperty("_id"), ns::Value("user-9"));
  EXPECT_EQ(VUZAnalytics::consentSettings3P(), (ns::Dictionary{{"ad_storage", "denied"}}));
  // The session timeout arrives as seconds, unscaled, at the session reporter.
  const auto engine = VUZAnalyticsEngine();
  ASSERT_TRUE(engine);
  double timeout = -1;
  engine->scheduler()->workerQueue()->sync([&] {
    if (const auto& reporter = engine->sessionReporter()) timeout = reporter->timeoutSessionInterval();
  });
  EXPECT_EQ(timeout, 1800.0);

  const ns::Value id = call("getAppInstanceId");
  ASSERT_EQ(id.count(), 1u);
  EXPECT_EQ(id.asArray()[0], ns::Value(*VUZAnalytics::appInstanceID()));
}

// A parameter map reaches the analytics class whole up to the bound, far
// above what the engine keeps: the engine, not the plugin, drops the
// refused names before it trims, and a default the app removes is removed
// whatever sorts before it. Only a map past the bound is cut, keeping the
// entries the engine never trims and the removals, and the log says so.
TEST_F(VivodivuAnalyticsPluginTest, ParameterMapsReachTheEngineWholeUpToTheBound) {
  const auto key = [](const char* prefix, int i) {
    char text[24];
    std::snprintf(text, sizeof text, "%s%05d", prefix, i);
    return std::string(text);
  };
  ns::Dictionary mixed;  // "_p00000".. sort before every valid name
  for (int i = 0; i < 5000; ++i) mixed.emplace(key("_p", i), i);
  for (int i = 0; i < 50; ++i) mixed.emplace(key("valid", i), i);
  ns::Dictionary huge{{"currency", "EUR"}, {"value", 9.5}};
  for (int i = 0; i < 20000; ++i) huge.emplace(key("p", i), i);

  std::vector<ns::Dictionary> heard;
  std::mutex mutex;
  VUZAnalytics::setLogEventInterceptor(
      [&](const std::string&, const std::string&, const ns::Dictionary& parameters, double) {
        std::lock_guard lock(mutex);
        heard.push_back(parameters);
      });
  EXPECT_EQ(call("logEvent", ns::Array{ns::Dictionary{{"eventName", "mixed"}, {"parameters", mixed}}}), kSuccess);
  // What the engine logs of the refused names has passed before the capture
  // starts: the log keeps only its latest lines, and those could push out
  // the plugin's own line on a slow machine.
  flush();
  oslog::clearCaptured();
  EXPECT_EQ(call("logEvent", ns::Array{ns::Dictionary{{"eventName", "huge"}, {"parameters", huge}}}), kSuccess);
  const auto lines = oslog::capturedMessages();  // the plugin logs the cut before it answers
  flush();
  VUZAnalytics::setLogEventInterceptor(nullptr);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], mixed);
    const ns::Dictionary& cut = heard[1];
    EXPECT_EQ(cut.size(), vivodivu_analytics::kVivodivuAnalyticsMaxParameterEntries);
    EXPECT_EQ(cut.at("currency"), ns::Value("EUR"));
    EXPECT_EQ(cut.at("value"), ns::Value(9.5));
    EXPECT_EQ(cut.count(key("p", 9997)), 1u);
    EXPECT_EQ(cut.count(key("p", 9998)), 0u);
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "logEvent: a parameter map of 20002 entries is cut to the first 10000; 10002 entries are not "
                       "passed on"),
            1)
      << "the map within the bound is not cut";

  const auto engine = VUZAnalyticsEngine();
  ASSERT_TRUE(engine);
  const auto defaults = [&] {
    std::optional<ns::Dictionary> stored;
    engine->scheduler()->workerQueue()->sync([&] { stored = VUZPersistedConfig::sharedInstance()->defaultEventParameters(); });
    return stored.value_or(ns::Dictionary{});
  };
  core_test::MonitorReports reports;
  EXPECT_EQ(call("setDefaultEventParameters", ns::Array{ns::Dictionary{{"a", 1}, {"b", 2}, {"zz", 3}}}), kSuccess);
  // Refused names first in key order, then the removal of "a".
  ns::Dictionary removal;
  for (int i = 0; i < 5000; ++i) removal.emplace(key("_p", i), i);
  removal.emplace("a", ns::Value());
  EXPECT_EQ(call("setDefaultEventParameters", ns::Array{removal}), kSuccess);
  flush();
  EXPECT_EQ(defaults(), (ns::Dictionary{{"b", 2}, {"zz", 3}}));
  EXPECT_EQ(reports.withCode(23214).size(), 5000u);
  // Past the bound a removal that sorts last is still passed on.
  ns::Dictionary past;
  for (int i = 0; i < 12000; ++i) past.emplace(key("_p", i), i);
  past.emplace("zz", ns::Value());
  EXPECT_EQ(call("setDefaultEventParameters", ns::Array{past}), kSuccess);
  flush();
  EXPECT_EQ(defaults(), (ns::Dictionary{{"b", 2}}));
}

// Odd or non-hex hashed text skips only its own call.
TEST_F(VivodivuAnalyticsPluginTest, OnDeviceConversionArguments) {
  core_test::MonitorReports reports;
  EXPECT_EQ(call("initiateOnDeviceConversionMeasurement",
                 ns::Array{ns::Dictionary{{"emailAddress", "a@example.com"},
                                          {"phoneNumber", ns::Value()},
                                          {"hashedEmailAddress", "abc"},
                                          {"hashedPhoneNumber", ""}}}),
            kSuccess);
  // What reaches the engine ends, without a set-membership client in the
  // build, in the refusal of the email address and the empty hashed number.
  const std::set<std::int64_t> wanted = {23233, 23234, 23239, 23262, 23264, 23265};
  std::vector<std::int64_t> codes;
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil(
      [&] {
        flush();
        codes.clear();
        for (const std::int64_t code : reports.codes()) {
          if (wanted.count(code)) codes.push_back(code);
        }
        return codes.size() >= 2;
      },
      20));
  EXPECT_EQ(codes, (std::vector<std::int64_t>{23233, 23264}));
}

// getSessionId and logTransaction complete off the main thread; the
// messenger takes their replies from there.
TEST_F(VivodivuAnalyticsPluginTest, SessionIDAndTransactionsReplyFromOtherThreads) {
  auto plugin = std::make_shared<VivodivuAnalyticsPlugin>();
  std::atomic<int> offMain{0};
  std::atomic<int> done{0};
  plugin->getSessionId([&](vivodivu_analytics::PigeonResult<std::optional<std::int64_t>>) {
    offMain += dispatch::isMainThread() ? 0 : 1;
    ++done;
  });
  plugin->logTransaction("1", [&](vivodivu_analytics::PigeonResult<vivodivu_analytics::PigeonVoid>) {
    offMain += dispatch::isMainThread() ? 0 : 1;
    ++done;
  });
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return done == 2; }, 20));
  EXPECT_EQ(offMain, 2);

  // Without a session reporter there is no session yet: the engine's error
  // comes back as its triple.
  const ns::Value session = call("getSessionId");
  ASSERT_EQ(session.count(), 3u) << session.description();
  EXPECT_EQ(session.asArray()[1], ns::Value("NSError"));

  auto& store = SKScriptedStore::shared();
  public_analytics_test::sellProduct("gems");
  StoreKit::Transaction bought;
  bought.id = 7001;
  bought.originalID = 7001;
  bought.productID = "gems";
  bought.productType = StoreKit::ProductType::consumable();
  bought.purchasedQuantity = 1;
  store.addTransaction(bought);
  StoreKit::Transaction unverified = bought;
  unverified.id = 7002;
  store.addTransaction(unverified, false);

  const ns::Value invalidId = ns::Array{"vivodivu_analytics", "Invalid transactionId", ns::Value()};
  const ns::Value notFound = ns::Array{"vivodivu_analytics", "Transaction not found", ns::Value()};
  EXPECT_EQ(call("logTransaction", ns::Array{""}), invalidId);
  EXPECT_EQ(call("logTransaction", ns::Array{"abc"}), invalidId);
  EXPECT_EQ(call("logTransaction", ns::Array{"7002"}), notFound);
  EXPECT_EQ(call("logTransaction", ns::Array{"+7001"}), kSuccess);
  // The purchase reporter reports it as a purchase of its product, once.
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil(
      [&] {
        flush();
        return public_analytics_test::purchasesByProduct(loggedEvents()).contains("gems");
      },
      20));
  flush();
  std::size_t reported = 0;
  for (const auto& event : loggedEvents()) reported += event.parameters.contains("product_id") ? 1 : 0;
  EXPECT_EQ(reported, 1u);
  store.removeProduct("gems");
}

// Calls that arrive once the host has begun to end find the analytics queues
// closed: each still gets exactly one reply, never a reply callback dropped
// with the work that would have answered it.
TEST_F(VivodivuAnalyticsPluginTest, CallsArrivingWhileTheHostEndsStillGetOneReply) {
  VUZShutdownMeasurement();
  const std::pair<const char*, ns::Value> calls[] = {
      {"logEvent", ns::Array{ns::Dictionary{{"eventName", "late"}}}},
      {"setUserId", ns::Array{"u"}},
      {"setUserProperty", ns::Array{"p", "v"}},
      {"setAnalyticsCollectionEnabled", ns::Array{true}},
      {"resetAnalyticsData", ns::Value()},
      {"setSessionTimeoutDuration", ns::Array{1800}},
      {"setConsent", ns::Array{ns::Dictionary{{"adStorageConsentGranted", true}}}},
      {"setDefaultEventParameters", ns::Array{ns::Dictionary{{"a", 1}}}},
      {"getAppInstanceId", ns::Value()},
      {"getSessionId", ns::Value()},
      {"initiateOnDeviceConversionMeasurement", ns::Array{ns::Dictionary{{"emailAddress", "a@example.com"}}}},
      {"logTransaction", ns::Array{"1"}},
  };
  for (const auto& [method, message] : calls) {
    const ns::Value reply = call(method, message);
    EXPECT_TRUE(reply.count() == 1 || reply.count() == 3) << method << " answered " << reply.description();
  }
  EXPECT_EQ(engine_->replyFaults().neverReplied, 0u);
}

// Before the engine started the session ID is an error: its triple carries
// the error's description, its type and the call stack.
TEST(VivodivuAnalyticsPluginErrorsTest, GetSessionIdBeforeTheStartRepliesTheErrorTriple) {
  testsupport::ScopedHome home;
  auto engine = FlutterEngine::create();
  VivodivuAnalyticsPlugin::registerWith(engine->registrarForPlugin("VivodivuAnalyticsPlugin"));
  const ns::Value reply = send(*engine, "getSessionId", ns::Value());
  ASSERT_EQ(reply.count(), 3u) << reply.description();
  const auto& triple = reply.asArray();
  EXPECT_NE(triple[0].asString().find("Analytics uninitialized"), std::string::npos) << triple[0].description();
  EXPECT_EQ(triple[1], ns::Value("NSError"));
  EXPECT_TRUE(triple[2].asString().starts_with("Stacktrace: "));
}

// The whole road: a logEvent message in standard-codec bytes, sent by the
// scripted Dart side on a fresh home, waits for the network; the upload pass
// fetches the configuration first (the service has none for the app: a 404
// also counts as an update) and the event then reaches the collector inside a
// gzip batch, with its parameters and the origin "app".
class EndToEndTest : public sdk_test::ServicesTest {
 protected:
  void TearDown() override {
    app_.reset();
    sdk_test::ServicesTest::TearDown();
  }
  std::unique_ptr<public_analytics_test::DefaultApp> app_;
};

TEST_F(EndToEndTest, ALogEventFromTheScriptedDartSideReachesTheCollector) {
  DUVAppDelegateSwizzler::resetForTest();
  app_ = std::make_unique<public_analytics_test::DefaultApp>();
  app_->configure();
  sdk_test::flushEntryClassAndEngine();
  engine_ = VUZAnalyticsEngine();
  ASSERT_TRUE(engine_);

  auto flutter = FlutterEngine::create();
  VivodivuAnalyticsPlugin::registerWith(flutter->registrarForPlugin("VivodivuAnalyticsPlugin"));
  std::string error;
  auto script = DartScript::parse(R"([{"channel": ")" + kPrefix + R"(logEvent",
      "message": [{"eventName": "level_up", "parameters": {"level": 7, "hero": "ada"}}]}, {"wait": 0}])",
                                  &error);
  ASSERT_TRUE(script) << error;
  std::vector<std::string> lines;
  bool done = false;
  auto runner = DartScriptRunner::make(
      flutter, std::move(*script), [&](const std::string& line) { lines.push_back(line); }, [&] { done = true; });
  runner->start();
  ASSERT_TRUE(dispatch::runloop::pumpMainUntil([&] { return done; }, 30));
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"channel":")" + kPrefix + R"(logEvent","reply":[null]})"}));
  // Thousands of refused names do not push the valid parameters out.
  ns::Dictionary mixed;
  for (int i = 0; i < 5000; ++i) mixed.emplace("_reserved" + std::to_string(i), i);
  for (int i = 0; i < 50; ++i) mixed.emplace("valid" + std::to_string(i), i);
  EXPECT_EQ(send(*flutter, "logEvent", ns::Array{ns::Dictionary{{"eventName", "mixed"}, {"parameters", mixed}}}),
            kSuccess);

  sdk_test::flushEntryClassAndEngine();
  setConnected(true);
  // The reachability change reaches the schedule through the worker queue;
  // the first answer of the system's own reachability, delivered on the main
  // queue, may have started a pass already, before the event was bundled:
  // the event then goes with the next pass, which the clock brings.
  const auto uploadCarrying = [&](const std::string& name) -> std::optional<services::CollectedUpload> {
    for (const auto& upload : collector_.uploads()) {
      for (const auto& bundle : upload.bundles) {
        for (const auto& event : bundle.events) {
          if (event.name == name) return upload;
        }
      }
    }
    return std::nullopt;
  };
  const auto uploadCarryingTheEvent = [&] { return uploadCarrying("level_up"); };
  ASSERT_TRUE(waitFor([&] {
    drain(*engine_);
    if (uploadCarryingTheEvent() && uploadCarrying("mixed")) return true;
    if (const auto wait = alarmIn()) ns::Clock::advance(std::max(*wait, 0.0));
    return false;
  }));

  const auto fetches = configuration_.fetches();
  ASSERT_GE(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].appID, public_analytics_test::kAppID);
  EXPECT_EQ(fetches[0].status, 404);
  const auto upload = uploadCarryingTheEvent();
  ASSERT_TRUE(upload);
  ASSERT_TRUE(upload->batch) << upload->problem;
  EXPECT_EQ(upload->request.header("Content-Encoding"), "gzip");
  int found = 0;
  for (const auto& bundle : upload->bundles) {
    for (const auto& event : bundle.events) {
      if (event.name != "level_up") continue;
      ++found;
      EXPECT_EQ(event.parameters.at("level"), ns::Value(7));
      EXPECT_EQ(event.parameters.at("hero"), ns::Value("ada"));
      EXPECT_EQ(event.parameters.at("_o"), ns::Value("app"));
    }
  }
  EXPECT_EQ(found, 1);
  const auto withMixed = uploadCarrying("mixed");
  ASSERT_TRUE(withMixed);
  found = 0;
  for (const auto& bundle : withMixed->bundles) {
    for (const auto& event : bundle.events) {
      if (event.name != "mixed") continue;
      ++found;
      for (int i = 0; i < 50; ++i) {
        const std::string name = "valid" + std::to_string(i);
        EXPECT_EQ(event.parameters.count(name) ? event.parameters.at(name) : ns::Value(), ns::Value(i)) << name;
      }
      for (const auto& [name, value] : event.parameters) EXPECT_FALSE(name.starts_with("_reserved")) << name;
      EXPECT_EQ(event.parameters.count("_err"), 1u) << "the engine's one error triple for the names it refused";
    }
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
