// Conditional user properties through the event road of a started engine,
// on the settable clock: set, trigger, time out, expire, clear and list, and
// what a failure of the database leaves behind.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "measurement/consent/VUZConditionalUserPropertyController.h"
#include "measurement/engine/EventRoadTestSupport.h"
#include "measurement/storage/VUZConditionalUserProperty.h"

namespace {

using core_test::MonitorReports;

// The tests expect the clock to stand here when a body begins. Whole seconds of this size are
// exact in a double, so times such as kStart + 3601 are compared without a tolerance.
constexpr double kStart = 1700000000.0;

std::shared_ptr<VUZValue> text(const std::string& s) { return VUZValue::initWithString(ns::Value(s)); }

// The origin is "app" whatever the property's own origin is, so a stored event that carries
// another one, such as "fa" in the clearing test, must have taken it from the row.
std::shared_ptr<VUZEvent> eventNamed(const std::string& name, const ns::Dictionary& parameters = {}) {
  return VUZEvent::initWithOrigin("app", false, name, 0, 0, parameters);
}

// A property as the connector makes it: origin "app", value "gold", a
// 60-second trigger timeout and an hour to live, with its three events.
struct Shape {
  // None makes a set activate at once; a name leaves the row pending until an event of that name
  // is written.
  std::optional<std::string> trigger;
  std::string value = "gold";
  std::string origin = "app";
  // False leaves the value out, which turns the set into a removal that logs the record's expired
  // event.
  bool withValue = true;
};

// Builds a fresh record on each call and leaves the name and creation time unset, because the
// controller gives both to its own copy. A test that writes to the database directly has to fill
// them in itself.
std::shared_ptr<VUZConditionalUserProperty> record(const Shape& shape) {
  auto p = std::make_shared<VUZConditionalUserProperty>();
  p->setOrigin(shape.origin);
  if (shape.withValue) p->setValue(text(shape.value));
  p->setTriggerEventName(shape.trigger);
  // Needed even without a trigger: a timeout of 0 is refused, as
  // InvalidRecordsAndNamesChangeNothing checks.
  p->setTriggerTimeout(60);
  p->setTimeToLive(3600);
  p->setTriggeredEvent(eventNamed("_on", {{"why", "triggered"}}));
  p->setTimedOutEvent(eventNamed("_late"));
  p->setExpiredEvent(eventNamed("_gone"));
  return p;
}

// Each helper goes through the controller or the worker and returns with the work done, so a test
// can change the clock, act and check in plain sequence on its own thread.
class ConditionalUserPropertyTest : public sdk_test::EventRoadTest {
 protected:
  void SetUp() override {
    EventRoadTest::SetUp();
    start();
    // Starting the engine may store events of its own; dropping them lets the tests compare the
    // whole list of events.
    forgetStoredEvents();
  }

  static VUZConditionalUserPropertyController& controller() {
    return *VUZConditionalUserPropertyController::sharedInstance();
  }
  // The controller only checks on this thread and queues the rest, so the queue is drained before
  // returning. The row, the user property and the reports can then be checked at once.
  void set(const std::string& name, const Shape& shape = {}) {
    controller().setConditionalUserProperty(record(shape), name);
    drain(*engine_);
  }
  // The default argument is evaluated at each call, so no two clears share an event object.
  void clear(const std::string& name, const std::shared_ptr<VUZEvent>& event = eventNamed("_cleared")) {
    controller().clearConditionalUserPropertyWithClearEvent(event, name);
    drain(*engine_);
  }

  // The stored row, read on the worker; none when absent.
  struct Row {
    bool active = false;
    double creation = 0;
    double triggered = 0;
    std::string origin;
    std::string value;
    std::optional<std::string> trigger;
  };
  // The database belongs to the worker queue, so the lookup runs there and only plain copies come
  // back. The lambda writes to a local by reference, which relies on worker() returning after the
  // lambda has run.
  std::optional<Row> row(const std::string& name) {
    std::optional<Row> out;
    worker([&] {
      const auto p = db().conditionalUserPropertyWithName(name, nullptr);
      if (!p) return;
      // The values are matched to the fields by position, so this order must follow the
      // declaration of Row; swapping the two timestamps would still compile.
      out = Row{p->isActive(),   p->creationTimestamp(), p->triggeredTimestamp(),
                p->origin(),     p->value()->description(), p->triggerEventName()};
    });
    return out;
  }
  // None means the user property does not exist, which the tests keep apart from a row that is
  // merely pending.
  std::optional<std::string> userValue(const std::string& name) {
    const auto property = userProperty(name);
    return property ? std::optional(property->value()->description()) : std::nullopt;
  }
  // The stored events of the controller and the ones the test logs, in order.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& name : storedNames()) {
      // No test logs these two names or puts them in a record, so leaving them out keeps the
      // expected lists down to what the test caused.
      if (name != "_s" && name != "_e") out.push_back(name);
    }
    return out;
  }
};

// ---- The life of one property ----------------------------------------------------

TEST_F(ConditionalUserPropertyTest, WithoutATriggerItIsActiveAtOnceAndExpiresAfterItsTimeToLive) {
  set("tier");
  const auto stored = row("tier");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->active);
  // With no trigger to wait for, the creation time also serves as the triggered time and as the
  // user property's last-set time.
  EXPECT_EQ(stored->creation, kStart);
  EXPECT_EQ(stored->triggered, kStart);
  EXPECT_EQ(userValue("tier"), "gold");
  EXPECT_EQ(userProperty("tier")->lastSetTimestamp(), kStart);
  const auto on = storedNamed("_on");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].timestamp, kStart) << "stamped with the creation time";
  EXPECT_EQ(on[0].event->origin(), "app");
  EXPECT_EQ(on[0].parameter("why"), ns::Value("triggered"));

  // The time to live counts from the activation at kStart, and the limit itself still belongs to
  // it: at kStart + 3600 the row stays, at kStart + 3601 it goes.
  ns::Clock::advance(3600);
  log("tick");
  EXPECT_TRUE(row("tier")) << "not past its time to live yet";
  ns::Clock::advance(1);
  log("tick");
  EXPECT_FALSE(row("tier"));
  EXPECT_FALSE(userProperty("tier"));
  EXPECT_EQ(events(), (std::vector<std::string>{"_on", "tick", "_gone", "tick"})) << "expired before the event";
  // The stamp is the time of the event that brought the expiry to light, not the moment the hour
  // ran out, which was kStart + 3600.
  EXPECT_EQ(storedNamed("_gone")[0].timestamp, kStart + 3601);
}

TEST_F(ConditionalUserPropertyTest, ATriggerWithinTheTimeoutActivatesItAndItsEventFollowsTheTrigger) {
  set("tier", {.trigger = "level_up"});
  EXPECT_FALSE(row("tier")->active);
  EXPECT_FALSE(userProperty("tier"));
  EXPECT_TRUE(events().empty());

  ns::Clock::advance(30);
  log("other");
  EXPECT_FALSE(row("tier")->active);
  log("level_up");
  const auto stored = row("tier");
  EXPECT_TRUE(stored->active);
  // Activation takes the time of the triggering event. The creation time stays kStart, so the hour
  // to live runs from kStart + 30 here.
  EXPECT_EQ(stored->triggered, kStart + 30);
  EXPECT_EQ(userValue("tier"), "gold");
  EXPECT_EQ(userProperty("tier")->lastSetTimestamp(), kStart + 30);
  // The triggered event comes last because processing hands it back for the caller to write after
  // the event that set it off, unlike timed-out and expired events, which are written before.
  EXPECT_EQ(events(), (std::vector<std::string>{"other", "level_up", "_on"}));

  // Triggered once only.
  log("level_up");
  // The row is active by now, and only pending rows are matched against event names.
  EXPECT_EQ(storedNamed("_on").size(), 1u);
}

TEST_F(ConditionalUserPropertyTest, WithoutItsTriggerInTimeItTimesOutAtTheNextEvent) {
  set("tier", {.trigger = "level_up"});
  // 61 seconds is past the 60-second timeout. Timed-out rows are removed before names are matched,
  // so even the awaited event comes too late and is stored after "_late".
  ns::Clock::advance(61);
  log("level_up");
  EXPECT_FALSE(row("tier"));
  EXPECT_FALSE(userProperty("tier"));
  EXPECT_EQ(events(), (std::vector<std::string>{"_late", "level_up"}));
}

// The internal name is a fallback, tried only when no pending property waits for the public one.
// With p0 on "in_app_purchase" and p1 on "_iap", logging "in_app_purchase" activates p0 and leaves
// p1 pending.
TEST_F(ConditionalUserPropertyTest, PublicPurchaseAndAdNamesTriggerTheirInternalNamesOnlyWhenNothingWaitsForThem) {
  struct Case {
    const char* name;
    std::vector<std::string> waiting;  // one property per trigger name, named p0, p1, ...
    std::string logged;
    std::vector<bool> activated;
  };
  const Case cases[] = {
      {"the public name reaches the internal one", {"_iap"}, "in_app_purchase", {true}},
      {"the same for ad impressions", {"_ai"}, "ad_impression", {true}},
      {"a property waiting for the public name wins", {"in_app_purchase", "_iap"}, "in_app_purchase", {true, false}},
      {"the internal name reaches only its own", {"in_app_purchase", "_iap"}, "_iap", {false, true}},
      {"other public names do not map", {"_iap"}, "purchase", {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the case before must go first: setting p0 again while it is active would keep its
    // old trigger and active flag.
    exec("DELETE FROM conditional_properties");
    for (std::size_t i = 0; i < c.waiting.size(); ++i) set("p" + std::to_string(i), {.trigger = c.waiting[i]});
    // Names with a leading underscore are logged under the origin "auto", the others under "app",
    // so one table can hold both kinds.
    log(c.logged, {{"value", 1.0}, {"currency", "EUR"}}, c.logged.starts_with("_") ? "auto" : "app");
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      EXPECT_EQ(row("p" + std::to_string(i))->active, c.activated[i]) << "p" << i;
    }
  }
}

TEST_F(ConditionalUserPropertyTest, EventsOfASetMayTriggerOthersButEventsOfProcessingDoNot) {
  // "b" waits for the event that activating "a" logs.
  set("b", {.trigger = "_on"});
  set("a");
  // Activating "a" writes "_on" by the road that triggers, which activates "b"; the second "_on"
  // is the triggered event of "b" itself.
  EXPECT_TRUE(row("b")->active);
  EXPECT_EQ(events(), (std::vector<std::string>{"_on", "_on"}));

  // "d" waits for the timed-out event of "c", which processing writes: it stays pending.
  forgetStoredEvents();
  set("c", {.trigger = "never"});
  // The two sets are 30 seconds apart so that one event separates them: at kStart + 61 "c" is past
  // its 60 seconds, while "d" has waited only 31.
  ns::Clock::advance(30);
  set("d", {.trigger = "_late"});
  ns::Clock::advance(31);
  log("tick");
  EXPECT_FALSE(row("c"));
  // Had "_late" been able to trigger, "d" would be active now, as it is still within its timeout.
  EXPECT_FALSE(row("d")->active);
}

TEST_F(ConditionalUserPropertyTest, AnActivePropertySetAgainKeepsItsTriggerAndTakesTheNewValue) {
  set("tier", {.trigger = "level_up"});
  ns::Clock::advance(10);
  log("level_up");
  forgetStoredEvents();

  MonitorReports reports;
  ns::Clock::advance(10);
  // Another origin, another trigger, no longer marked active: the row keeps
  // what made it active and takes the new value; the user property is not
  // rewritten and nothing is logged.
  set("tier", {.trigger = "other", .value = "silver", .origin = "fa"});
  EXPECT_EQ(reports.withCode(11010).size(), 1u);
  const auto stored = row("tier");
  EXPECT_TRUE(stored->active);
  EXPECT_EQ(stored->origin, "app");
  EXPECT_EQ(stored->trigger, "level_up");
  // The second set came at kStart + 20, yet neither the creation time nor the triggered time
  // moves, so setting a value again does not restart the hour to live.
  EXPECT_EQ(stored->creation, kStart);
  EXPECT_EQ(stored->triggered, kStart + 10);
  EXPECT_EQ(stored->value, "silver");
  // Row and user property differ on purpose here: the row holds "silver", but the record passed in
  // was not marked active.
  EXPECT_EQ(userValue("tier"), "gold");
  EXPECT_TRUE(events().empty());

  // Marked active by the caller, the user property is rewritten too.
  auto marked = record({.value = "bronze"});
  // The set helper has no way to mark a record active, so this one is built and passed by hand.
  marked->setActive(true);
  controller().setConditionalUserProperty(marked, "tier");
  drain(*engine_);
  EXPECT_EQ(userValue("tier"), "bronze");
  EXPECT_EQ(row("tier")->triggered, kStart + 10);
  EXPECT_TRUE(events().empty());
}

TEST_F(ConditionalUserPropertyTest, ClearingRemovesTheRowAndItsUserPropertyWithTheStoredOrigin) {
  set("tier", {.origin = "fa"});
  forgetStoredEvents();
  clear("tier");
  EXPECT_FALSE(row("tier"));
  EXPECT_FALSE(userProperty("tier"));
  const auto cleared = storedNamed("_cleared");
  ASSERT_EQ(cleared.size(), 1u);
  // The clear event was built with the origin "app"; "fa" can only come from the row.
  EXPECT_EQ(cleared[0].event->origin(), "fa");

  // A name that is not stored: a warning, no event. A set without a value
  // clears with the record's expired event.
  MonitorReports reports;
  clear("tier");
  EXPECT_EQ(reports.withCode(11018).size(), 1u);
  set("rank", {.trigger = "level_up"});
  set("rank", {.withValue = false});
  EXPECT_FALSE(row("rank"));
  // "rank" was still pending, so there was no user property to delete, and its "_gone" comes from
  // the record without a value. The second clear of "tier" adds nothing.
  EXPECT_EQ(events(), (std::vector<std::string>{"_cleared", "_gone"}));
}

// One row whose stored event does not decode (written with SQLite directly)
// must not hold up the others; clearing its name removes it.
TEST_F(ConditionalUserPropertyTest, ARowWithAnUndecodableEventIsSkippedAndCanBeCleared) {
  set("tier");                             // active: expires after an hour
  set("late", {.trigger = "never"});       // times out after a minute
  set("waiting", {.trigger = "level_up"});
  set("broken", {.trigger = "level_up"});
  // Only one column is damaged. The name and trigger still match "level_up", so the row is met by
  // the same query that finds "waiting".
  exec("UPDATE conditional_properties SET timed_out_event = X'FFFFFFFF' WHERE name = 'broken'");
  forgetStoredEvents();
  MonitorReports reports;

  ns::Clock::advance(30);
  log("level_up");
  EXPECT_TRUE(row("waiting")->active);
  EXPECT_EQ(userValue("waiting"), "gold");
  ns::Clock::advance(31);
  log("tick");
  EXPECT_FALSE(row("late"));
  // The steps add up to 30 + 31 + 3540 = 3601 seconds, just past the hour of "tier". "waiting"
  // became active at kStart + 30 and therefore outlives this event by its 30 seconds.
  ns::Clock::advance(3540);
  log("tick");
  EXPECT_FALSE(row("tier"));
  EXPECT_FALSE(userProperty("tier"));
  EXPECT_EQ(events(), (std::vector<std::string>{"level_up", "_on", "_late", "tick", "_gone", "tick"}));
  // 23050 is the report that the tests of failing transactions expect, so its absence shows that
  // skipping the row did not roll anything back.
  EXPECT_TRUE(reports.withCode(23050).empty()) << "every event was processed";
  const auto damaged = reports.withCode(11009);
  ASSERT_FALSE(damaged.empty());
  EXPECT_EQ(damaged[0].level, 1);
  // The report has to name the row, otherwise nobody could tell which name to clear.
  EXPECT_NE(ns::Value(damaged[0].contexts).description().find("broken"), std::string::npos);
  EXPECT_FALSE(userProperty("broken")) << "skipped, never triggered";

  forgetStoredEvents();
  // Clearing works by name and must not depend on decoding the stored events, or the damaged row
  // could never be removed.
  clear("broken");
  EXPECT_FALSE(row("broken"));
  EXPECT_TRUE(reports.withCode(11017).empty());
  EXPECT_EQ(events(), (std::vector<std::string>{"_cleared"}));
}

TEST_F(ConditionalUserPropertyTest, InvalidRecordsAndNamesChangeNothing) {
  MonitorReports reports;
  controller().setConditionalUserProperty(nullptr, "tier");
  EXPECT_EQ(reports.withCode(11002).size(), 1u);
  // Valid but for its timeout, so the refusal can have no other cause.
  auto noTimeout = record({});
  noTimeout->setTriggerTimeout(0);
  controller().setConditionalUserProperty(noTimeout, "tier");
  set("not a name");
  clear("not a name");
  drain(*engine_);
  // Three calls are refused here besides the null record, and this code is expected from one of
  // them only.
  EXPECT_EQ(reports.withCode(11000).size(), 1u);
  EXPECT_EQ(count("conditional_properties"), 0);
  EXPECT_TRUE(events().empty());
}

// ---- The full table and failures while storing ---------------------------------

TEST_F(ConditionalUserPropertyTest, AFullTableRefusesANewNameWithoutSettingItsUserPropertyOrLoggingItsEvent) {
  worker([&] {
    // The rows go straight to the database in one transaction, and returning false would undo them
    // all. A failed ASSERT in here leaves only the lambda, not the test.
    ASSERT_TRUE(db().performTransaction([&] {
      for (int i = 0; i < 1000; ++i) {
        auto p = record({.trigger = "never"});
        p->setName("p" + std::to_string(i));
        p->setCreationTimestamp(kStart);
        if (!db().updateConditionalUserProperty(p, nullptr)) return false;
      }
      return true;
    }));
  });
  MonitorReports reports;
  set("tier");
  EXPECT_EQ(reports.withCode(11014).size(), 1u);
  EXPECT_FALSE(row("tier"));
  EXPECT_FALSE(userProperty("tier")) << "without its row it would never expire";
  EXPECT_TRUE(events().empty());

  // A stored name is still updated, and activates.
  set("p7");
  // "p7" was pending with the trigger "never". A set without a trigger replaces that and activates
  // it, and the count stays at 1000 because a row is updated, not added.
  EXPECT_TRUE(row("p7")->active);
  EXPECT_EQ(userValue("p7"), "gold");
  EXPECT_EQ(count("conditional_properties"), 1000);
}

TEST_F(ConditionalUserPropertyTest, AUserPropertyThatCannotBeWrittenLeavesThePropertyPending) {
  set("tier", {.trigger = "level_up"});
  set("rank", {.trigger = "level_up"});
  // Aborts the insert for "tier" alone, so one failing activation and one succeeding activation
  // meet in the same transaction.
  exec("CREATE TRIGGER refused BEFORE INSERT ON user_attributes WHEN NEW.name = 'tier' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  MonitorReports reports;
  log("level_up");
  EXPECT_EQ(reports.withCode(10009).size(), 1u);
  EXPECT_FALSE(row("tier")->active) << "left pending";
  EXPECT_TRUE(row("rank")->active) << "the others still trigger";
  EXPECT_EQ(events(), (std::vector<std::string>{"level_up", "_on"}));

  // Within its timeout the next trigger activates it.
  exec("DROP TRIGGER refused");
  // The clock has not moved, so "tier" is still within its 60 seconds; "rank" is active already
  // and is not triggered again.
  log("level_up");
  EXPECT_TRUE(row("tier")->active);
  EXPECT_EQ(userValue("tier"), "gold");

  // A set activating at once whose user property fails is rolled back whole.
  exec("CREATE TRIGGER refused BEFORE INSERT ON user_attributes BEGIN SELECT RAISE(ABORT, 'refused'); END");
  forgetStoredEvents();
  set("badge");
  EXPECT_EQ(reports.withCode(11011).size(), 1u);
  EXPECT_FALSE(row("badge"));
  // Without the rollback the triggered event would be stored for a property that has no row.
  EXPECT_TRUE(events().empty());
}

TEST_F(ConditionalUserPropertyTest, AFailureWhileProcessingRollsBackEveryStepAndTheEventIsStillWritten) {
  struct Case {
    const char* name;
    std::string trigger;  // SQL that makes one step fail
    std::int64_t code;
  };
  // The cases fail at successively later steps. In the last one the removals have already been
  // done when storing "next" aborts, so "old" and "late" are found again only if the whole
  // transaction is undone.
  const Case cases[] = {
      {"deleting a timed-out row",
       "BEFORE DELETE ON conditional_properties WHEN OLD.name = 'late' BEGIN SELECT RAISE(ABORT, 'x'); END", 10003},
      {"deleting an expired user property",
       "BEFORE DELETE ON user_attributes WHEN OLD.name = 'old' BEGIN SELECT RAISE(ABORT, 'x'); END", 10006},
      {"deleting an expired row",
       "BEFORE DELETE ON conditional_properties WHEN OLD.name = 'old' BEGIN SELECT RAISE(ABORT, 'x'); END", 10007},
      {"storing a triggered row",
       "BEFORE INSERT ON conditional_properties WHEN NEW.name = 'next' BEGIN SELECT RAISE(ABORT, 'x'); END", 10011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left the clock 3601 seconds ahead, and its rows would otherwise still be
    // there under the same names.
    ns::Clock::setNow(kStart);
    exec("DELETE FROM conditional_properties");
    exec("DELETE FROM user_attributes");
    set("old");  // active, expires after an hour
    set("late", {.trigger = "never"});
    // "next" is set late so that it has waited only 31 of its 60 seconds when "level_up" comes. A
    // pending set logs no event, so "old" and "late" are not judged before then.
    ns::Clock::advance(3570);
    set("next", {.trigger = "level_up"});
    ns::Clock::advance(31);  // "old" past its time to live, "late" its timeout, "next" within it
    forgetStoredEvents();
    exec("CREATE TRIGGER injected " + c.trigger);

    MonitorReports reports;
    log("level_up");
    EXPECT_EQ(reports.withCode(c.code).size(), 1u);
    // The engine reports the failed processing once and still writes the event.
    EXPECT_EQ(reports.withCode(23050).size(), 1u);
    EXPECT_TRUE(row("old") && row("old")->active);
    EXPECT_TRUE(row("late"));
    EXPECT_FALSE(row("next")->active);
    EXPECT_EQ(userValue("old"), "gold");
    EXPECT_FALSE(userProperty("next"));
    EXPECT_EQ(events(), (std::vector<std::string>{"level_up"}));
    // The next case creates a trigger of the same name and empties the tables this one may guard,
    // so it must be gone by then.
    exec("DROP TRIGGER injected");

    // With the database whole again the next event does it all.
    log("level_up");
    EXPECT_FALSE(row("old"));
    EXPECT_FALSE(row("late"));
    EXPECT_TRUE(row("next")->active);
    // The list runs on from the failed attempt, whose lone "level_up" comes first. After it the
    // timed-out event precedes the expired one, and the triggered event closes.
    EXPECT_EQ(events(), (std::vector<std::string>{"level_up", "_late", "_gone", "level_up", "_on"}));
  }
}

// ---- Listing ----------------------------------------------------------------------

TEST_F(ConditionalUserPropertyTest, ListingMatchesPrefixAndOriginExactlyFromAnyQueue) {
  // The names are chosen to expose pattern matching: if "_" stood for any character, the prefix
  // "a_" would also match "abc" and "aXc", and without regard to case "AB" would match "abc".
  for (const auto& [name, origin] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "app"}, {"abcd", "app"}, {"aXc", "app"}, {"a_c", "app"}, {"ABC", "app"}, {"abz", "fa"}}) {
    set(name, {.trigger = "never", .origin = origin});
  }
  // value() throws when there is no list, so a refused query fails the test instead of passing for
  // an empty one.
  const auto names = [](const auto& listed) {
    std::vector<std::string> out;
    for (const auto& p : listed.value()) out.push_back(p->name());
    return out;
  };
  struct Case {
    ns::Value prefix;
    ns::Value origin;
    std::vector<std::string> expected;
  };
  // Expected names stand in the order in which they were set, which is the row order of the table.
  const Case cases[] = {
      {ns::Value(), ns::Value(), {"abc", "abcd", "aXc", "a_c", "ABC", "abz"}},
      {"", "", {"abc", "abcd", "aXc", "a_c", "ABC", "abz"}},
      {"abc", ns::Value(), {"abc", "abcd"}},
      {"a_", "", {"a_c"}},
      {"a%", "", {}},
      {"AB", "", {"ABC"}},
      {"ab", "fa", {"abz"}},
      {"", "ap%", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix.description() + " / " + c.origin.description());
    EXPECT_EQ(names(controller().conditionalUserPropertiesWithNamePrefix(c.prefix, c.origin)), c.expected);
  }

  // The copies read on this thread; from the worker the query runs there at once.
  const auto listed = controller().conditionalUserPropertiesWithNamePrefix("abc", "app");
  EXPECT_EQ(listed->front()->value()->description(), "gold");
  std::optional<std::vector<std::shared_ptr<VUZConditionalUserProperty>>> fromWorker;
  // The worker queue is serial, so waiting for it from its own work would never end; the list has
  // to be made on the spot.
  worker([&] { fromWorker = controller().conditionalUserPropertiesWithNamePrefix("abc", "app"); });
  EXPECT_EQ(names(fromWorker), (std::vector<std::string>{"abc", "abcd"}));

  MonitorReports reports;
  EXPECT_FALSE(controller().conditionalUserPropertiesWithNamePrefix(ns::Value(7), ""));
  EXPECT_FALSE(controller().conditionalUserPropertiesWithNamePrefix("", ns::Value(ns::Array{})));
  ASSERT_EQ(reports.withCode(11003).size(), 1u);
  // The report carries the class of the refused prefix; the number 7 shows as NSNumber.
  EXPECT_EQ(reports.withCode(11003)[0].contexts, (ns::Array{"NSNumber"}));
  EXPECT_EQ(reports.withCode(11004).size(), 1u);
}

TEST_F(ConditionalUserPropertyTest, NothingIsSetClearedOrListedWhileAnalyticsIsDisabled) {
  set("tier");
  engine_->setEnabled(false);
  // The switch must have taken effect on the worker before the next calls, or they could still
  // find analytics enabled.
  drain(*engine_);
  MonitorReports reports;
  set("rank");
  clear("tier");
  EXPECT_FALSE(controller().conditionalUserPropertiesWithNamePrefix("", ""));
  EXPECT_EQ(reports.withCode(11007).size(), 1u);
  EXPECT_EQ(reports.withCode(11015).size(), 1u);
  EXPECT_EQ(reports.withCode(11005).size(), 1u);
  // The clear was refused as well, so the property set earlier outlives the time of being
  // disabled.
  EXPECT_TRUE(row("tier"));
  EXPECT_FALSE(row("rank"));
}

}  // namespace
