// The event road before storage: the worker-side entry, default event
// parameters and their backfill, the allowlist, rollout session starts,
// event editing, the blocklist, background sessions and session starts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "measurement/core/VUZScheduler.h"
#include "measurement/storage/VUZSqliteStore.h"
#include "sqlite/Connection.h"

#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/pixie/PixieEditingTestSupport.h"
#include "measurement/reporters/VUZScreenViewReporter.h"
#include "measurement/storage/VUZPersistedConfig.h"

namespace {

using core_test::MonitorReports;
using sdk_test::StoredEvent;

// The names of the events the entry class's listeners heard of.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> heard;
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    return heard;
  }
  void clear() {
    std::lock_guard lock(mutex);
    heard.clear();
  }
};

class EventsTest : public sdk_test::EventRoadTest {
 protected:
  // A listener of the entry class that notes the names it hears.
  static std::shared_ptr<Heard> listen() {
    auto heard = std::make_shared<Heard>();
    VUZAnalytics::addLogEventListener([heard](const std::shared_ptr<VUZEvent>& event) {
      std::lock_guard lock(heard->mutex);
      heard->heard.push_back(event->name());
    });
    return heard;
  }
  void setDefaults(const std::optional<ns::Dictionary>& parameters) {
    engine_->events().setDefaultEventParameters(parameters);
    drain(*engine_);
  }
  std::optional<ns::Dictionary> defaults() { return VUZPersistedConfig::sharedInstance()->defaultEventParameters(); }

  // Logs as the entry class hands events over, without waiting.
  void handOver(const std::string& name, const ns::Dictionary& parameters = {}) {
    VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, name, parameters, ns::Clock::now(), true, false,
                                                        false, nullptr, {});
  }
  // The "n" of every stored event, in the order stored.
  std::vector<ns::Value> storedNumbers() {
    std::vector<ns::Value> numbers;
    for (const auto& row : stored()) numbers.push_back(row.parameter("n"));
    return numbers;
  }
  static std::vector<ns::Value> twentyNumbersBut(int left) {
    std::vector<ns::Value> numbers;
    for (int i = 0; i < 20; ++i) {
      if (i != left) numbers.emplace_back(i);
    }
    return numbers;
  }
  // The database file's change counter: one more for each commit that wrote.
  std::uint32_t commits() {
    std::string path;
    worker([&] { path = db().sqliteStore()->sqliteHandle()->path(); });
    std::ifstream file(path, std::ios::binary);
    unsigned char header[28] = {};
    file.read(reinterpret_cast<char*>(header), sizeof header);
    EXPECT_TRUE(file) << path;
    return (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) | (std::uint32_t{header[26]} << 8) |
           header[27];
  }
};

// Holds the engine's worker queue until destroyed: what is handed over
// meanwhile waits, as it does behind a slow commit.
class HeldWorker {
 public:
  explicit HeldWorker(VUZMeasurement& engine) : hold_(std::make_shared<dispatch::Semaphore>()) {
    engine.scheduler()->scheduleOnWorkerQueueBlockID("test", [hold = hold_] { hold->wait(); });
  }
  ~HeldWorker() { hold_->signal(); }

 private:
  std::shared_ptr<dispatch::Semaphore> hold_;
};

// ---- Default event parameters ---------------------------------------------------

TEST_F(EventsTest, DefaultParametersAreCheckedKeyByKey) {
  sdk_test::ErrorEventLog errorEvents;
  start();
  MonitorReports reports;
  setDefaults(ns::Dictionary{{"coupon", "spring"},
                             {"level", 3},
                             {"ratio", 0.5},
                             {"list", ns::Array{1, 2}},
                             {"_internal", 1},
                             {"gone", ns::Value()}});
  EXPECT_EQ(defaults(), (ns::Dictionary{{"coupon", "spring"}, {"level", 3}, {"ratio", 0.5}}));
  EXPECT_EQ(reports.withCode(23213).size(), 1u) << "the array";
  EXPECT_EQ(reports.withCode(23214).size(), 1u) << "the internal name";
  EXPECT_EQ(errorEvents.codes(), std::vector<std::int64_t>{27});

  // Null removes one name only; none clears them all.
  setDefaults(ns::Dictionary{{"coupon", ns::Value()}});
  EXPECT_EQ(defaults(), (ns::Dictionary{{"level", 3}, {"ratio", 0.5}}));
  setDefaults(std::nullopt);
  EXPECT_EQ(defaults(), std::nullopt);

  // Beyond the public parameter limit (25 here) they are cut, with error event 26.
  configure(config().setting("measurement.upload.max_public_event_params", "25"));
  ns::Dictionary many;
  for (int i = 0; i < 30; ++i) many.emplace("p" + std::to_string(i), i);
  reports.clear();
  setDefaults(many);
  EXPECT_EQ(defaults()->size(), 25u);
  EXPECT_EQ(reports.withCode(23215).size(), 1u);
  EXPECT_EQ(errorEvents.codes(), (std::vector<std::int64_t>{27, 26}));
}

TEST_F(EventsTest, DefaultsJoinEventsAndTheEventsOwnValuesWin) {
  start();
  forgetStoredEvents();
  setDefaults(ns::Dictionary{{"coupon", "spring"}, {"level", 3}});
  log("level_up", {{"level", 4}});
  log("_err", {{"_err", 3}}, "auto");  // error events take no defaults
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].parameter("coupon"), ns::Value("spring"));
  EXPECT_EQ(rows[0].parameter("level"), ns::Value(4));
  EXPECT_FALSE(rows[1].has("coupon"));
}

// Defaults set before the application's first event of the run are written
// into the events stored since the start; afterwards they are not.
TEST_F(EventsTest, DefaultsAreBackfilledOnlyBeforeAnAppEvent) {
  start();
  ASSERT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e"}));
  log("_vs", {{"coupon", "own"}}, "auto");
  MonitorReports reports;
  setDefaults(ns::Dictionary{{"coupon", "spring"}, {"level", 3}});
  EXPECT_EQ(reports.withCode(23272).size(), 1u);
  for (const auto& row : stored()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.parameter("level"), ns::Value(3));
    EXPECT_EQ(row.parameter("coupon"), ns::Value(row.name == "_vs" ? "own" : "spring"));
  }

  log("level_up");
  reports.clear();
  setDefaults(ns::Dictionary{{"level", 9}});
  EXPECT_EQ(reports.withCode(23216).size(), 1u);
  EXPECT_EQ(reports.withCode(23272).size(), 0u);
  EXPECT_EQ(stored()[0].parameter("level"), ns::Value(3));
}

// A session ID found late is written into this session's events that lack
// one, from the first open on (it may be older than the session ID).
TEST_F(EventsTest, ASessionStartBackfillsItsSessionID) {
  start();
  exec("DELETE FROM user_attributes");  // templates without a session ID
  log("early", {}, "app");
  ns::Clock::setNow(1700000500.0);
  VUZMeasurementTestPeer(*engine_).logEventWithOrigin("auto", false, "_s",
                                                      ns::Dictionary{{"_sid", 1700000490}, {"_sno", 2}},
                                                      ns::Clock::now(), true, false, true, nullptr, {});
  drain(*engine_);
  for (const auto& row : stored()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.parameter("_sid"), ns::Value(1700000490));
    EXPECT_EQ(row.parameter("_sno"), ns::Value(2));
  }
}

// ---- The pipeline ---------------------------------------------------------------

TEST_F(EventsTest, Allowlist) {
  struct Case {
    std::optional<std::set<std::string>> allowlist;
    std::string name;
    bool stored;
    bool marked;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "level_up", true, false},
      {std::set<std::string>{}, "level_up", true, false},
      {std::set<std::string>{"level_up"}, "level_up", true, true},
      {std::set<std::string>{"level_up"}, "purchase", false, false},
      {std::set<std::string>{"level_up"}, "_s", false, false},
      {std::set<std::string>{"_s"}, "_s", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.allowlist ? " with " + std::to_string(c.allowlist->size()) + " allowed" : ""));
    restartProcess();
    start(c.allowlist);
    forgetStoredEvents();
    MonitorReports reports;
    log(c.name, {}, c.name.starts_with("_") ? "auto" : "app");
    const auto rows = storedNamed(c.name);
    ASSERT_EQ(rows.size(), c.stored ? 1u : 0u);
    if (c.stored) EXPECT_EQ(rows[0].has("va_safelisted"), c.marked);
    EXPECT_EQ(reports.withCode(23174).size(), c.stored ? 0u : 1u);
    EXPECT_EQ(diagnostics("event_dropped_count", "not_safelisted"), c.stored ? 0 : 1);
  }
}

// Rollout session starts are dropped while their rollouts string repeats the
// stored one; app exceptions carry the stored string.
TEST_F(EventsTest, FeatureRollouts) {
  struct Case {
    const char* label;
    std::optional<std::string> storedBefore;
    std::string name;
    std::optional<ns::Value> rollouts;  // "_ffr" given
    bool stored;
    std::optional<std::string> storedAfter;
    std::optional<std::string> carried;  // "_ffr" of the stored event
  };
  const std::vector<Case> cases = {
      {"nothing stored, none given", std::nullopt, "_ssr", std::nullopt, false, std::nullopt, std::nullopt},
      {"nothing stored, empty given", std::nullopt, "_ssr", ns::Value(""), false, std::nullopt, std::nullopt},
      {"nothing stored, one given", std::nullopt, "_ssr", ns::Value("a"), true, "a", "a"},
      {"the same again", "a", "_ssr", ns::Value("a"), false, "a", std::nullopt},
      {"a new one", "a", "_ssr", ns::Value("b"), true, "b", "b"},
      {"none given clears it", "a", "_ssr", std::nullopt, true, std::nullopt, std::nullopt},
      {"not a string clears it", "a", "_ssr", ns::Value(5), true, std::nullopt, std::nullopt},
      {"an app exception carries it", "a", "_ae", std::nullopt, true, "a", "a"},
      {"an app exception without one", std::nullopt, "_ae", std::nullopt, true, std::nullopt, std::nullopt},
  };
  start();
  const auto persisted = VUZPersistedConfig::sharedInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    forgetStoredEvents();
    persisted->setVivodivuFeatureRollouts(c.storedBefore);
    MonitorReports reports;
    ns::Dictionary parameters;
    if (c.rollouts) parameters.emplace("_ffr", *c.rollouts);
    log(c.name, parameters, "auto");
    const auto rows = storedNamed(c.name);
    ASSERT_EQ(rows.size(), c.stored ? 1u : 0u);
    EXPECT_EQ(reports.withCode(23191).size(), c.stored ? 0u : 1u);
    EXPECT_EQ(persisted->vivodivuFeatureRollouts(), c.storedAfter);
    if (c.stored && c.name == "_ae") {
      EXPECT_EQ(rows[0].parameter("_ffr"), c.carried ? ns::Value(*c.carried) : ns::Value());
    }
  }
}

// A session start while a rollouts string is stored is preceded by an
// "_ssr" made now, not at the session start's time.
TEST_F(EventsTest, ASessionStartIsPrecededByItsRolloutSessionStart) {
  start();
  forgetStoredEvents();
  VUZPersistedConfig::sharedInstance()->setVivodivuFeatureRollouts("flags-1");
  VUZMeasurementTestPeer(*engine_).logEventWithOrigin("auto", false, "_s", ns::Dictionary{}, ns::Clock::now() - 30,
                                                      true, false, true, nullptr, {});
  drain(*engine_);
  const auto rows = stored();
  ASSERT_EQ(storedNames(), (std::vector<std::string>{"_ssr", "_s"}));
  EXPECT_EQ(rows[0].timestamp, ns::Clock::now());
  EXPECT_EQ(rows[0].parameter("_ffr"), ns::Value("flags-1"));
  EXPECT_EQ(rows[1].timestamp, ns::Clock::now() - 30);
}

// An editing program: "rename_me" is renamed and tagged, "break_me" gets a
// name no event may have, "fail_me" makes the callback fail, "make_more"
// makes it log two events and a third of a name no event may have.
constexpr std::string_view kEditing = R"(
  (Const "register" (require "internal.registerCallback"))
  (Const "logEvent" (require "internal.eventLogger"))
  (register 0 (Fn "cb" (Quote "e")
      (If (Equals (Apply (Get "e") "getEventName" (CreateArray)) "rename_me")
        (Quote (Apply (Get "e") "setEventName" (CreateArray "renamed"))
               (Apply (Get "e") "setParamValue" (CreateArray "tag" "edited"))))
      (If (Equals (Apply (Get "e") "getEventName" (CreateArray)) "break_me")
        (Quote (Apply (Get "e") "setEventName" (CreateArray "bad name!"))))
      (If (Equals (Apply (Get "e") "getEventName" (CreateArray)) "fail_me")
        (Quote (Apply (Get "e") "setEventName" (CreateArray "never"))
               (Assign "undeclared" 1)))
      (Return 0))
    (CreateObject "type" "edit"))
  (register 0 (Fn "cb" (Quote "e")
      (If (Equals (Apply (Get "e") "getEventName" (CreateArray)) "make_more")
        (Quote (logEvent "made_auto" 5 (CreateObject "_o" "auto" "n" 1))
               (logEvent "made_app" 6 (CreateObject "n" 2))
               (logEvent "bad name!" 7 (CreateObject))))
      (Return 0))
    (CreateObject "type" "create"))
)";

TEST_F(EventsTest, EventEditing) {
  start();
  configure(config().program(pixietest::programBytes(kEditing)));
  forgetStoredEvents();
  MonitorReports reports;

  log("rename_me", {{"level", 1}});
  auto rows = stored();
  ASSERT_EQ(storedNames(), std::vector<std::string>{"renamed"});
  EXPECT_EQ(rows[0].parameter("tag"), ns::Value("edited"));
  EXPECT_EQ(rows[0].parameter("level"), ns::Value(1));

  forgetStoredEvents();
  log("break_me", {{"level", 3}});
  rows = stored();
  ASSERT_EQ(storedNames(), std::vector<std::string>{"break_me"}) << "an invalid edit is stored unedited";
  EXPECT_EQ(rows[0].parameter("level"), ns::Value(3));
  EXPECT_EQ(reports.withCode(23342).size(), 1u);

  forgetStoredEvents();
  log("fail_me", {{"level", 2}});
  rows = stored();
  ASSERT_EQ(storedNames(), std::vector<std::string>{"fail_me"}) << "stored unedited";
  EXPECT_EQ(rows[0].parameter("level"), ns::Value(2));
  EXPECT_EQ(reports.withCode(23223).size(), 1u);

  forgetStoredEvents();
  log("make_more");
  rows = stored();
  ASSERT_EQ(storedNames(), (std::vector<std::string>{"make_more", "made_auto", "made_app"}));
  EXPECT_EQ(rows[1].event->origin(), "auto");
  EXPECT_EQ(rows[1].timestamp, 5);
  EXPECT_EQ(rows[2].event->origin(), "app");
  EXPECT_EQ(rows[2].parameter("n"), ns::Value(2.0)) << "programs count in doubles";
  EXPECT_EQ(reports.withCode(23343).size(), 1u) << "the invalid name";

  // Each stored event, the unedited one included, asks for the schedule.
  EXPECT_EQ(sdk_test::scheduleUpdates(reports), 4u);

  // An edited purchase event still stores its purchase's fingerprint.
  VUZMeasurementTestPeer(*engine_).logEventWithOrigin("auto", false, "rename_me", ns::Dictionary{}, ns::Clock::now(),
                                                      true, false, false, nullptr, {}, "fingerprint-of-the-purchase");
  drain(*engine_);
  EXPECT_EQ(storedNamed("renamed").size(), 1u);
  EXPECT_EQ(count("purchase_transactions", "fingerprint = 'fingerprint-of-the-purchase'"), 1);
}

// A blocked name is dropped with an "_err" 11 event while neither blocklist
// switch is on; a blocked "_err" causes no further one.
TEST_F(EventsTest, Blocklist) {
  start();
  configure(config().eventConfig("blocked_event", true).eventConfig("_err", true));
  forgetStoredEvents();
  MonitorReports reports;
  log("blocked_event");
  drain(*engine_);  // the error event it causes
  EXPECT_EQ(storedNamed("blocked_event").size(), 0u);
  EXPECT_EQ(reports.withCode(23052).size(), 2u) << "the event, then its error event";
  EXPECT_EQ(diagnostics("event_dropped_count", "blocklisted"), 2);

  configure(config().eventConfig("blocked_event", true));
  forgetStoredEvents();
  log("blocked_event");
  drain(*engine_);
  const auto errors = storedNamed("_err");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].parameter("_err"), ns::Value(11));
  EXPECT_EQ(errors[0].parameter("_ev"), ns::Value("blocked_event"));

  configure(config()
                .eventConfig("blocked_event", true)
                .setting("measurement.upload.blacklist_public", "1"));
  forgetStoredEvents();
  log("blocked_event");
  drain(*engine_);
  EXPECT_TRUE(storedNamed("_err").empty()) << "a blocklist switch is on";
}

// With analytics disabled nothing is written, but the listeners of an
// internal event still hear of it.
TEST_F(EventsTest, ADisabledEngineWritesNothing) {
  const auto heard = listen();
  start();
  forgetStoredEvents();
  heard->clear();  // the start's own events
  engine_->setEnabled(false);
  drain(*engine_);
  MonitorReports reports;
  // As the entry class logs while disabled.
  VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, "level_up", {}, ns::Clock::now(), false, false,
                                                      false, nullptr, {});
  worker([&] {
    VUZMeasurementTestPeer(*engine_).handleInternalEventOnWorkerQueue(
        VUZEvent::initWithOrigin("auto", false, "_cmp", 1, 0, {}));
  });
  drain(*engine_);  // the listeners hear of it through the entry class's queues
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(reports.withCode(23049).size(), 2u);
  EXPECT_EQ(heard->names(), std::vector<std::string>{"_cmp"});
}

// A public event handed to an interceptor is not stored by the engine; the
// listeners hear of events that pass the engine themselves; events of
// origin "am" skip both.
TEST_F(EventsTest, InterceptorAndListeners) {
  const auto heard = listen();
  start();
  forgetStoredEvents();
  heard->clear();  // the start's own events
  std::vector<ns::Dictionary> intercepted;
  const VUZLogEventInterceptor interceptor = [&](const std::string&, const std::string&,
                                                 const ns::Dictionary& parameters, double) {
    intercepted.push_back(parameters);
  };
  VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, "level_up", ns::Dictionary{{"level", 1}},
                                                      ns::Clock::now(), true, false, false, interceptor,
                                                      ns::Dictionary{{"_si", 7}});
  VUZMeasurementTestPeer(*engine_).logEventWithOrigin("am", true, "level_up", ns::Dictionary{}, ns::Clock::now(), true,
                                                      false, false, interceptor, {});
  VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, "tutorial_begin", ns::Dictionary{}, ns::Clock::now(),
                                                      true, false, true, interceptor, {});
  drain(*engine_);
  ASSERT_EQ(intercepted.size(), 1u);
  EXPECT_EQ(intercepted[0], (ns::Dictionary{{"level", 1}, {"_si", 7}}));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"level_up", "tutorial_begin"}));
  EXPECT_EQ(heard->names(), std::vector<std::string>{"tutorial_begin"});
}

// ---- Several waiting events per commit -------------------------------------------

// Events that wait for the worker are stored in one commit, each in its own
// savepoint: the one whose row is refused rolls back alone, the others are
// stored in order, and the listeners hear every one of them once, in order.
TEST_F(EventsTest, WaitingEventsShareOneCommitAndAFailingOneRollsBackAlone) {
  const auto heard = listen();
  start();
  forgetStoredEvents();
  drain(*engine_);
  heard->clear();
  exec("CREATE TRIGGER injected BEFORE INSERT ON raw_events WHEN NEW.name = 'refused' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  MonitorReports reports;
  const std::uint32_t before = commits();
  {
    HeldWorker held(*engine_);
    for (int i = 0; i < 20; ++i) handOver(i == 10 ? "refused" : "level_up", {{"n", i}});
  }
  drain(*engine_);
  EXPECT_EQ(commits() - before, 1u) << "one commit for the twenty";
  EXPECT_EQ(storedNumbers(), twentyNumbersBut(10));
  EXPECT_EQ(reports.withCode(23071).size(), 1u);
  std::vector<std::string> logged(20, "level_up");
  logged[10] = "refused";
  EXPECT_EQ(heard->names(), logged);
  EXPECT_EQ(dailyCounts()->allEventsCount(), 19) << "the refused event's counting rolled back with it";
}

// Listeners hear what was logged, whatever the pipeline decided: an event
// whose day counters cannot be written (a full disk) is heard all the same,
// once, in order, whether logged alone or among others in one commit, and so
// is an engine-made event refused the same way.
TEST_F(EventsTest, ListenersHearEventsWhoseStorageFailed) {
  const auto heard = listen();
  start();
  forgetStoredEvents();
  drain(*engine_);
  heard->clear();
  exec("CREATE TRIGGER injected BEFORE UPDATE ON app_metadata BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  MonitorReports reports;
  log("alone");
  {
    HeldWorker held(*engine_);
    handOver("first");
    handOver("second");
  }
  worker([&] {
    VUZMeasurementTestPeer(*engine_).handleInternalEventOnWorkerQueue(
        VUZEvent::initWithOrigin("auto", false, "_cmp", 1, 0, {}));
  });
  drain(*engine_);
  EXPECT_EQ(reports.withCode(23061).size(), 4u);
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(heard->names(), (std::vector<std::string>{"alone", "first", "second", "_cmp"}));
  heard->clear();

  exec("DROP TRIGGER injected");
  log("alone");
  EXPECT_EQ(heard->names(), std::vector<std::string>{"alone"});
}

// A waiting event never overtakes other work queued before it: an event
// handed over after a user property is set carries the property, one handed
// over before does not.
TEST_F(EventsTest, WorkQueuedBetweenWaitingEventsKeepsItsPlace) {
  start();
  forgetStoredEvents();
  drain(*engine_);
  {
    HeldWorker held(*engine_);
    handOver("before");
    engine_->events().setUserAttribute(
        VUZUserAttribute::initWithOrigin("app", "level", VUZValue::valueFromObject(ns::Value(5)), 1));
    handOver("after");
    handOver("after_too");
  }
  drain(*engine_);
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "before");
  EXPECT_NE(rows[0].fingerprint, rows[1].fingerprint) << "the property joined the template in between";
  EXPECT_EQ(rows[1].fingerprint, rows[2].fingerprint);
}

// Work queued ahead on the worker (an upload's reply) waits for the commit of
// the events stored so far, not for every event waiting nor for the schedule
// that commit asks for: the rest are stored after it, each once, in order,
// and the schedule is still worked out.
TEST_F(EventsTest, WorkQueuedAheadRunsBetweenCommitsOfWaitingEvents) {
  const auto heard = listen();
  start();
  forgetStoredEvents();
  drain(*engine_);
  heard->clear();
  // What was committed when the reply ran, read on the worker itself (the
  // listeners hear later, through the entry class's queues).
  std::atomic<std::int64_t> storedWhenAheadRan{-1};
  MonitorReports reports;
  // The schedule's outcomes: suspended, nothing to upload, no time, no network, armed already, armed.
  const auto schedules = [&reports] {
    std::size_t n = 0;
    for (const std::int64_t code : {23023, 23024, 23025, 23026, 23027, 23028}) n += reports.withCode(code).size();
    return n;
  };
  std::atomic<std::size_t> schedulesWhenAheadRan{1000};
  const auto queue = engine_->scheduler()->workerQueue();
  const VUZLogEventInterceptor postAhead = [&](const std::string&, const std::string&, const ns::Dictionary&, double) {
    queue->asyncAhead([&] {
      const auto rows =
          engine_->database()->sqliteStore()->numberForQuery("SELECT count(*) FROM raw_events", {}, nullptr);
      storedWhenAheadRan = rows && rows->ifInteger() ? *rows->ifInteger() : -2;
      schedulesWhenAheadRan = schedules();
    });
  };
  {
    HeldWorker held(*engine_);
    for (int i = 0; i < 20; ++i) {
      if (i == 5) {
        VUZMeasurementTestPeer(*engine_).logEventWithOrigin("app", true, "trigger", {}, ns::Clock::now(), true, false,
                                                            false, postAhead, {});
      } else {
        handOver("level_up", {{"n", i}});
      }
    }
  }
  drain(*engine_);
  EXPECT_EQ(storedWhenAheadRan.load(), 5) << "the reply waited only for the five events committed before it";
  EXPECT_EQ(schedulesWhenAheadRan.load(), 0u) << "and not for the schedule worked out after their commit";
  EXPECT_GT(schedules(), 0u) << "which still comes";
  EXPECT_EQ(storedNumbers(), twentyNumbersBut(5));
  EXPECT_EQ(heard->names().size(), 19u);
}

// ---- Background sessions --------------------------------------------------------

TEST_F(EventsTest, ExtendSession) {
  start();
  const auto screens = VUZScreenViewReporter::sharedInstance();
  const auto persisted = VUZPersistedConfig::sharedInstance();
  const double now = ns::Clock::now();
  struct Case {
    const char* label;
    bool active, expired;
    std::optional<ns::Value> extend;
    bool startsInBackground;
    bool extended;
    bool propertiesRemoved;
    bool reported;  // 23179
  };
  const std::vector<Case> cases = {
      {"in the foreground it is ignored", true, true, ns::Value(1), false, false, false, false},
      {"background, expired, not asked", false, true, std::nullopt, false, false, true, false},
      {"background, expired, asked", false, true, ns::Value(1), true, false, false, false},
      {"background, live, asked", false, false, ns::Value(1), false, true, false, false},
      {"background, asked with a string", false, false, ns::Value("1"), false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.active) {
      screens->handleApplicationDidBecomeActive({});
    } else {
      screens->handleApplicationDidEnterBackground({});
    }
    drain(*engine_);
    const double lastActivity = c.expired ? now - 5000 : now - 100;
    persisted->setLastSessionActivityClockTime(lastActivity);
    setUserProperty("_sid", 1699999000, "auto");
    forgetStoredEvents();
    MonitorReports reports;
    ns::Dictionary parameters;
    if (c.extend) parameters.emplace("extend_session", *c.extend);
    log("level_up", parameters);
    EXPECT_EQ(userProperty("_sid") == nullptr, c.propertiesRemoved);
    const auto starts = storedNamed("_s");
    ASSERT_EQ(starts.size(), c.startsInBackground ? 1u : 0u);
    if (c.startsInBackground) EXPECT_EQ(starts[0].parameter("_aib"), ns::Value(1));
    if (c.extended) EXPECT_EQ(persisted->lastSessionActivityClockTime(), now);
    if (!c.extended && !c.startsInBackground && !c.propertiesRemoved) {
      EXPECT_EQ(persisted->lastSessionActivityClockTime(), lastActivity);
    }
    EXPECT_EQ(reports.withCode(23179).size(), c.reported ? 1u : 0u);
  }
}

}  // namespace
