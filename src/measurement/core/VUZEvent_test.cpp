/*
 * Checks how events are made, copied, flagged, given further parameters and turned into edit
 * events and back, and then the limits of the aggregates, raw event data and user attributes.
 * Tests compare whole parameter dictionaries, so a key left over or lost fails them as well as a
 * wrong value. A MonitorReports object gathers the codes reported while a step runs; where it is
 * created, or cleared, decides which steps are counted. The valued helper brings plain expected
 * dictionaries into the form that events hold.
 */
#include "measurement/core/VUZEvent.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "measurement/core/ANMPEvent.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/RecordsTestSupport.h"
#include "measurement/core/VUZDiagnosticsCounts.h"
#include "measurement/core/VUZEventAggregates.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZParameterNormalization.h"
#include "measurement/core/VUZRawEventData.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"

namespace {

using core_test::MeasurementCoreTest;
using core_test::MonitorReports;
using records_test::repeat;
using records_test::valued;

// The fraction .25 has an exact binary form, as have the sums with whole seconds used below, so
// times can be compared with EXPECT_EQ and need no tolerance.
constexpr double kNow = 1700000000.25;

class VUZEventTest : public MeasurementCoreTest {};

// Makes an event under the internal name rules (isPublic is false) with a previous time of 0. The
// result is not checked for null here, so callers that use it directly must give a name and origin
// that the initialiser accepts.
std::shared_ptr<VUZEvent> event(const std::string& name, ns::Dictionary parameters = {},
                                const std::string& origin = "app") {
  return VUZEvent::initWithOrigin(origin, false, name, kNow, 0, parameters);
}

TEST_F(VUZEventTest, InitialiserChecksOriginAndNameAndSettlesParameters) {
  struct Case {
    std::string label;
    std::string origin;
    bool isPublic;
    std::string name;
    ns::Dictionary parameters;
    std::optional<ns::Dictionary> expected;  // plain; none: no event
    std::vector<std::int64_t> reports;
  };
  // Each expected dictionary is complete and so also shows what was taken out. For example, "_c" 1
  // with value 5 and no currency loses both keys and gets "_err" 19 with "_ev" "currency". Refusal
  // and repair are separate outcomes: a bad origin or event name gives no event, while a bad
  // parameter leaves an event that carries the error. An empty origin is refused without a report,
  // unlike one that is too long.
  const std::vector<Case> cases = {
      {"empty origin", "", false, "level_up", {}, std::nullopt, {}},
      {"forwarded origin", "app+sst", false, "level_up", {}, ns::Dictionary{{"_o", "app+sst"}}, {}},
      {"origin of 33", repeat("o", 33), false, "level_up", {}, std::nullopt, {13000}},
      {"origin with a space", "a b", false, "level_up", {}, std::nullopt, {13002}},
      {"given _o is overwritten", "app", false, "level_up", {{"_o", "other"}, {"x", 1}},
       ns::Dictionary{{"_o", "app"}, {"x", 1}}, {}},
      {"reserved public name", "app", true, "first_open", {}, std::nullopt, {13006}},
      {"the same name internally", "auto", false, "first_open", {}, ns::Dictionary{{"_o", "auto"}}, {}},
      {"bad internal name", "app", false, "a.b", {}, std::nullopt, {13002}},
      {"conversion without a value keeps _c", "app", false, "purchase", {{"_c", 1}},
       ns::Dictionary{{"_o", "app"}, {"_c", 1}}, {}},
      {"conversion value without currency loses _c", "app", false, "purchase", {{"_c", 1}, {"value", 5}},
       ns::Dictionary{{"_o", "app"}, {"_err", 19}, {"_ev", "currency"}}, {13004, 18014}},
      {"ad impression with a text value", "app", true, "ad_impression", {{"value", "x"}},
       ns::Dictionary{{"_o", "app"}, {"_err", 18}, {"_ev", "value"}}, {13011}},
      {"in-app purchase by the app must carry a value", "app", false, "_iap", {{"_c", 1}},
       ns::Dictionary{{"_o", "app"}, {"_err", 18}, {"_ev", "value"}}, {13004}},
      {"in-app purchase by another origin need not", "auto", false, "_iap", {{"_c", 1}},
       ns::Dictionary{{"_o", "auto"}, {"_c", 1}}, {}},
      {"bad parameters do not refuse the event", "app", true, "level_up", {{"1x", 1}},
       ns::Dictionary{{"_o", "app"}, {"_err", 3}, {"_ev", "1x"}}, {13003}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new collector for each row keeps the codes of one case out of the next.
    MonitorReports reports;
    // The previous time lies one second before the event, so no row adds the 16002 that a later
    // one causes.
    auto e = VUZEvent::initWithOrigin(c.origin, c.isPublic, c.name, kNow, kNow - 1, c.parameters);
    // The codes are compared in order, and before the null check, so that refused rows have their
    // reports tested too.
    EXPECT_EQ(reports.codes(), c.reports);
    if (!c.expected) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->parameters(), valued(*c.expected));
    EXPECT_EQ(e->origin(), c.origin);
    EXPECT_EQ(e->name(), c.name);
    EXPECT_EQ(e->timestamp(), kNow);
    EXPECT_EQ(e->previousTimestamp(), kNow - 1);
  }

  // A previous time after the event's own is reported but neither refuses the event nor is
  // corrected: kNow + 1 is still there afterwards.
  MonitorReports reports;
  auto late = VUZEvent::initWithOrigin("app", false, "level_up", kNow, kNow + 1, {});
  ASSERT_NE(late, nullptr);
  // This must be an ASSERT, since the next line reads element 0 and would run past the end of an
  // empty list.
  ASSERT_EQ(reports.codes(), std::vector<std::int64_t>{16002});
  EXPECT_EQ(reports.all()[0].level, 5);
  EXPECT_EQ(late->previousTimestamp(), kNow + 1);
}

TEST_F(VUZEventTest, NormalisationCountsTravelWithTheEventAndItsCopies) {
  auto e = VUZEvent::initWithOrigin("app", true, "level_up", kNow, 0, {{"1x", 1}, {"y", 2}});
  ASSERT_NE(e, nullptr);
  // Of the two parameters only "1x" breaks the name rule, as a name may not start with a digit, so
  // the count is 1.
  EXPECT_EQ(e->diagnosticsCounts()->countForName("invalid_param_name"), 1);
  auto copy = e->copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->parameters(), e->parameters());
  EXPECT_TRUE(copy->diagnosticsCounts()->isEqual(*e->diagnosticsCounts()));
  // Equal content but a different object: a count added to the copy later must not show up in the
  // original.
  EXPECT_NE(copy->diagnosticsCounts(), e->diagnosticsCounts());
  auto later = e->copyWithPreviousTimestamp(kNow - 60);
  EXPECT_EQ(later->previousTimestamp(), kNow - 60);
  EXPECT_EQ(later->diagnosticsCounts()->countForName("invalid_param_name"), 1);
  // New parameters replace the old ones instead of joining them, so "y" is gone, while "_o" is put
  // back from the event's origin. The counts start afresh with the new check, and "z" gives it
  // nothing to count.
  auto replaced = e->copyWithParameters({{"z", 3}});
  EXPECT_EQ(replaced->parameters(), valued(ns::Dictionary{{"_o", "app"}, {"z", 3}}));
  EXPECT_EQ(replaced->diagnosticsCounts()->countForName("invalid_param_name"), 0);
}

// The copy with a previous timestamp keeps the checked parameters as they
// are: checked again they come out the same, whatever the first check did.
TEST_F(VUZEventTest, ACopyWithAPreviousTimestampKeepsTheCheckedParameters) {
  ns::Dictionary many;
  for (int i = 0; i < 40; ++i) many.emplace("p" + std::to_string(i), i);
  struct Case {
    const char* name;
    bool isPublic;
    std::string eventName;
    ns::Dictionary parameters;
  } cases[] = {
      {"too many parameters", true, "level_up", many},
      {"a bad name and a long value", true, "level_up", {{"1x", 1}, {"long", std::string(500, 'v')}}},
      {"a long error value", false, "level_up", {{"_ev", std::string(500, 'e')}, {"_err", 4}}},
      {"a conversion", false, "_iap", {{"value", 1.5}, {"currency", "EUR"}, {"_c", 1}}},
      {"items", true, "add_to_cart", {{"items", ns::Array{ns::Value(ns::Dictionary{{"item_id", "a"}, {"x", 1}})}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = VUZEvent::initWithOrigin("app", c.isPublic, c.eventName, kNow, 0, c.parameters);
    ASSERT_NE(e, nullptr);
    // Both flags are held in the parameters ("_r" and "_c"), so they are set before any copy is
    // made and must come through it as well.
    e->setRealtime(true);
    e->setConversion(true);
    MonitorReports reports;
    // This copy serves as the reference: the plain copy checks its parameters again, while the
    // copies in the loop below are expected to reach the same result.
    const auto checkedAgain = e->copy();
    ASSERT_NE(checkedAgain, nullptr);
    // Drops whatever the reference copy reported, so that the final comparison sees the codes of
    // the loop alone.
    reports.clear();
    // One time lies before the event and one after it, so two copies are made and just one of them
    // may report.
    for (const double previous : {kNow - 60, kNow + 60}) {
      const auto later = e->copyWithPreviousTimestamp(previous);
      ASSERT_NE(later, nullptr);
      EXPECT_EQ(later->parameters(), checkedAgain->parameters());
      EXPECT_EQ(later->previousTimestamp(), previous);
      EXPECT_TRUE(later->diagnosticsCounts()->isEqual(*e->diagnosticsCounts()));
    }
    // Only the later previous time is reported, as a new event would be.
    EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{16002});
  }
}

// An event that nothing else holds takes its previous time in place; one
// held elsewhere is copied, and the holder's event stays as it was.
TEST_F(VUZEventTest, APreviousTimeIsTakenInPlaceOnlyByAnEventHeldOnce) {
  // The event's time is 100, which makes 50 a proper previous time and 150 one that is too late.
  // Calling this again gives a separate event with the same content.
  const auto make = [] {
    return VUZEvent::initWithOrigin("app", false, "level_up", 100.0, 0, valued(ns::Dictionary{{"a", 1}}));
  };
  auto held = make();
  // The second owner is what forces the copy. Moving the first pointer into the call hands over
  // its share but does not end this one.
  const auto other = held;
  const auto copied = VUZEvent::withPreviousTimestamp(std::move(held), 50.0);
  EXPECT_NE(copied, other);
  EXPECT_EQ(other->previousTimestamp(), 0.0);
  EXPECT_EQ(copied->previousTimestamp(), 50.0);

  auto once = make();
  // A raw pointer is kept because a second shared_ptr would itself be a holder, and the event
  // would then be copied instead of changed in place.
  const VUZEvent* address = once.get();
  const auto counts = once->diagnosticsCounts();
  MonitorReports reports;
  const auto taken = VUZEvent::withPreviousTimestamp(std::move(once), 150.0);
  EXPECT_EQ(taken.get(), address);
  EXPECT_EQ(taken->previousTimestamp(), 150.0);
  EXPECT_NE(taken->diagnosticsCounts(), counts) << "its own copy of the counts, as a copy has";
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{16002}) << "a previous time after the time is reported";
  // A newly made event is the measure here: taking the previous time in place may not alter the
  // parameters.
  EXPECT_EQ(ns::Value(taken->parameters()), ns::Value(make()->parameters()));
}

TEST_F(VUZEventTest, Flags) {
  // The flag is given as a text. The collector starts after the event is made, so 16006 comes from
  // reading the flag and not from creating the event.
  auto e = event("purchase", {{"_r", "yes"}});
  MonitorReports reports;
  EXPECT_FALSE(e->isRealtime());
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{16006});
  e->setRealtime(true);
  e->setDebug(true);
  EXPECT_TRUE(e->isRealtime());
  EXPECT_TRUE(e->isDebug());
  // Switching off removes the key; it does not store a 0.
  e->setRealtime(false);
  EXPECT_EQ(e->parameters().count("_r"), 0u);
  // A flag reads as off for the number 2, and also for the double 1.0, although the integer 1
  // turns "_c" on further down.
  EXPECT_FALSE(event("x", {{"_dbg", 2}})->isDebug());
  EXPECT_FALSE(event("x", {{"_c", 1.0}})->isConversion());

  // Off without "_c" changes nothing; with "_c" it leaves "_err" = 10.
  auto plain = event("purchase");
  plain->setConversion(false);
  EXPECT_EQ(plain->parameters(), valued(ns::Dictionary{{"_o", "app"}}));
  auto conversion = event("purchase", {{"_c", 1}});
  EXPECT_TRUE(conversion->isConversion());
  conversion->setConversion(false);
  EXPECT_EQ(conversion->parameters(), valued(ns::Dictionary{{"_o", "app"}, {"_err", 10}}));
  // On again: "_c" back and the "_err" 10 it left gone.
  conversion->setConversion(true);
  EXPECT_EQ(conversion->parameters(), valued(ns::Dictionary{{"_o", "app"}, {"_c", 1}}));
  // An earlier "_err" is kept by both.
  auto failed = event("purchase", {{"_c", 1}, {"_err", 4}});
  // Switching off may not write its 10 over the 4, and switching on may not clear the 4, or the
  // first error would be lost.
  failed->setConversion(false);
  failed->setConversion(true);
  EXPECT_EQ(failed->parameters(), valued(ns::Dictionary{{"_o", "app"}, {"_c", 1}, {"_err", 4}}));
  // A conversion whose value lacks a currency stays off.
  auto noCurrency = event("purchase", {{"value", 3}});
  noCurrency->setConversion(true);
  EXPECT_FALSE(noCurrency->isConversion());
  // The refused switch leaves its mark: "value" is removed and the error pair names the missing
  // currency, the same result as when "_c" is given at creation.
  EXPECT_EQ(noCurrency->parameters(), valued(ns::Dictionary{{"_o", "app"}, {"_err", 19}, {"_ev", "currency"}}));
}

TEST_F(VUZEventTest, AppliedParametersGiveWayToTheEventsOwn) {
  auto e = event("level_up", {{"x", 1}});
  // Three outcomes in one call: "x" stays 1 because the event already has it, "y" is added, and
  // "1bad" is turned into "_err" 3 with its name in "_ev".
  e->applyParameters({{"x", 2}, {"y", 3}, {"1bad", 4}}, true);
  EXPECT_EQ(e->parameters(), valued(ns::Dictionary{{"_o", "app"}, {"x", 1}, {"y", 3}, {"_err", 3}, {"_ev", "1bad"}}));
  e->applyParameters({}, true);
  e->applyParameters({{"1bad", 4}}, true);  // only an error triple, and the event has one
  // Neither the empty dictionary nor the one holding just a bad name may disturb what the first
  // call added.
  EXPECT_EQ(e->parameters().at("y"), valued(ns::Value(3)));
}

TEST_F(VUZEventTest, ScreenParameters) {
  const ns::Value id = valued(ns::Value(7));
  // Screen parameters may come plain or already wrapped as values, and the two forms are not
  // treated alike: a plain 1.5 is accepted as an ID, while a wrapped 1.5 is refused. Refusals for
  // a missing ID or a wrong type are silent; an empty class and a name of 501 characters are
  // reported.
  struct Case {
    std::string label;
    ns::Dictionary existing;
    ns::Dictionary screen;
    bool added;
    std::vector<std::int64_t> reports;
  } cases[] = {
      {"nothing given", {}, {}, false, {}},
      {"class without an ID", {}, {{"_sc", "Main"}}, false, {}},
      {"already on a screen", {{"_sn", "Home"}}, {{"_si", 1}}, false, {}},
      {"ID, class and name", {}, {{"_si", 1}, {"_sc", "Main"}, {"_sn", "Home"}}, true, {}},
      {"values given as values", {}, {{"_si", id}, {"_sc", valued(ns::Value("Main"))}}, true, {}},
      {"ID as a double number", {}, {{"_si", 1.5}}, true, {}},
      {"ID as a text", {}, {{"_si", "1"}}, false, {}},
      {"ID as a double value", {}, {{"_si", valued(ns::Value(1.5))}}, false, {}},
      {"class not a string", {}, {{"_si", 1}, {"_sc", 3}}, false, {}},
      {"empty class", {}, {{"_si", 1}, {"_sc", ""}}, false, {13001, 16003}},
      {"name too long", {}, {{"_si", 1}, {"_sn", repeat("n", 501)}}, false, {13000, 16004}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto e = event("level_up", c.existing);
    // Taken as a copy after creation, so it includes "_o" and does not follow later changes to the
    // event.
    const ns::Dictionary before = e->parameters();
    MonitorReports reports;
    EXPECT_EQ(e->addScreenParameters(c.screen), c.added);
    EXPECT_EQ(reports.codes(), c.reports);
    if (!c.added) {
      // Adding is all or nothing. In the row with an empty class the ID 1 is good, yet it may not
      // be left behind.
      EXPECT_EQ(e->parameters(), before);
      continue;
    }
    // Plain input is stored in wrapped form. For the row that is wrapped already, the helper must
    // give the value back unchanged.
    for (const auto& [key, value] : c.screen) EXPECT_EQ(e->parameters().at(key), valued(value));
  }
}

TEST_F(VUZEventTest, EditEventsCarryPlainParametersAndComeBack) {
  const ns::Dictionary item{{"item_id", "sku"}, {"price", 2.5}, {"quantity", 2}};
  auto e = VUZEvent::initWithOrigin("app", true, "purchase", kNow, 0,
                                    {{"items", ns::Array{item, item}}, {"value", 5.0}, {"currency", "EUR"}, {"n", 3}});
  auto edit = e->editEvent();
  EXPECT_EQ(edit->name(), "purchase");
  EXPECT_EQ(edit->timestamp(), kNow);
  // The origin travels as the "_o" parameter, which is where the way back reads it from. The items
  // come out as plain dictionaries, not as wrapped values.
  const ns::Dictionary plain{{"_o", "app"}, {"items", ns::Array{item, item}}, {"value", 5.0}, {"currency", "EUR"},
                             {"n", 3}};
  EXPECT_EQ(edit->parameters(), plain);

  auto back = VUZEvent::eventFromEditEvent(*edit);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name(), "purchase");
  EXPECT_EQ(back->origin(), "app");
  EXPECT_EQ(back->parameters(), e->parameters());
  EXPECT_EQ(back->previousTimestamp(), 0);

  // Internal names travel as public names and back; "_o" that is not a text gives "app".
  auto firstOpen = event("_f", {}, "auto")->editEvent();
  EXPECT_EQ(firstOpen->name(), "first_open");
  // The event began with the origin "auto", so getting "app" afterwards shows the fallback at work
  // and not a remembered origin.
  firstOpen->parameters()["_o"] = 4;
  auto reread = VUZEvent::eventFromEditEvent(*firstOpen);
  EXPECT_EQ(reread->name(), "_f");
  EXPECT_EQ(reread->origin(), "app");
  auto campaign = event("_cmp")->editEvent();
  // Either public name will do here; what counts is that the one chosen leads back to "_cmp".
  EXPECT_TRUE(campaign->name() == "vivodivu_campaign" || campaign->name() == "va_campaign");
  EXPECT_EQ(VUZEvent::eventFromEditEvent(*campaign)->name(), "_cmp");
}

TEST_F(VUZEventTest, PlainObjectsLeaveOutWhatIsNotAValue) {
  // The input mixes a wrapped number, a bare number and a wrapped list in which one element is not
  // a dictionary.
  const ns::Dictionary given{{"v", valued(ns::Value(1))},
                             {"plain", 2},
                             {"items", valued(ns::Value(ns::Array{ns::Dictionary{{"a", 1}}, "not an item"}))}};
  // With false, the list is kept but loses its text element, and the bare 2 is dropped. With true,
  // the whole "items" entry goes as well.
  EXPECT_EQ(VUZEventParamObjectFromDictionary(given, false),
            (ns::Dictionary{{"v", 1}, {"items", ns::Array{ns::Dictionary{{"a", 1}}}}}));
  EXPECT_EQ(VUZEventParamObjectFromDictionary(given, true), (ns::Dictionary{{"v", 1}}));
}

TEST_F(VUZEventTest, NestedParamCountAddsUpItems) {
  auto e = VUZEvent::initWithOrigin("app", true, "purchase", kNow, 0,
                                    {{"items", ns::Array(3, ns::Value(ns::Dictionary{{"item_id", "a"}}))}, {"x", 1}});
  // Three items with one parameter each give 3; "x" lies outside the items and is not counted.
  EXPECT_EQ(VUZEventUtilNestedParamCount(e.get()), 3);
  EXPECT_EQ(VUZEventUtilNestedParamCount(event("x").get()), 0);
}

TEST_F(VUZEventTest, AggregatesWrapAtTheInt32Limit) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // The session count starts one below the limit. Its first increment reaches the limit without a
  // report and the second wraps it, so four increments give three reports.
  auto aggregates = VUZEventAggregates::initWithName("_e", kMax, kMax, kMax - 1, kNow);
  ASSERT_NE(aggregates, nullptr);
  EXPECT_EQ(aggregates->lastSamplingRate(), 1);
  EXPECT_EQ(aggregates->lastBundledDay(), 0);
  EXPECT_TRUE(aggregates->lastSampledComplexEventID().isNull());
  MonitorReports reports;
  aggregates->incrementLifetimeCount();
  aggregates->incrementCurrentBundleCount();
  aggregates->incrementCurrentSessionCount();
  aggregates->incrementCurrentSessionCount();
  EXPECT_EQ(aggregates->lifetimeCount(), 0);
  EXPECT_EQ(aggregates->currentBundleCount(), 0);
  EXPECT_EQ(aggregates->currentSessionCount(), 0);
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{17001, 17002, 17003}));
  for (const auto& r : reports.all()) EXPECT_EQ(r.level, 5);

  reports.clear();
  // One negative count is enough to refuse the object, even with a valid name and the other counts
  // at 0.
  EXPECT_EQ(VUZEventAggregates::initWithName("_e", 0, -1, 0, kNow), nullptr);
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{17000});
  EXPECT_EQ(VUZEventAggregates::initWithName("", 0, 0, 0, kNow), nullptr);
}

TEST_F(VUZEventTest, RawEventDataAndUserAttributesCheckWhatTheyHold) {
  MonitorReports reports;
  // The collector sees one code for each refusal: 28000 for the missing event and 28001 for the
  // -1.
  EXPECT_EQ(VUZRawEventData::initWithRawEvent(nullptr, 1, 2), nullptr);
  EXPECT_EQ(VUZRawEventData::initWithRawEvent(event("x"), -1, 2), nullptr);
  EXPECT_EQ(reports.codes(), (std::vector<std::int64_t>{28000, 28001}));
  // Zero is the lowest second argument shown to pass, after -1 failed, while the fingerprint may
  // be negative.
  auto raw = VUZRawEventData::initWithRawEvent(event("x"), 0, -5);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->metadataFingerprint(), -5);

  // The lengths sit on both sides of a limit: for "color" 36 characters pass and 37 do not. "_id"
  // has more room and takes 256.
  auto text = VUZValue::initWithString(repeat("v", 36));
  EXPECT_NE(VUZUserAttribute::initWithOrigin("app", "color", text, kNow), nullptr);
  EXPECT_EQ(VUZUserAttribute::initWithOrigin("app", "color", VUZValue::initWithString(repeat("v", 37)), kNow), nullptr);
  EXPECT_NE(VUZUserAttribute::initWithOrigin("app", "_id", VUZValue::initWithString(repeat("v", 256)), kNow), nullptr);
  EXPECT_EQ(VUZUserAttribute::initWithOrigin("app", "a b", text, kNow), nullptr);
  EXPECT_EQ(VUZUserAttribute::initWithOrigin("app", "color", nullptr, kNow), nullptr);
  EXPECT_TRUE(VUZUserAttribute::initWithOrigin("app", "color", text, kNow)->isPublic());
  EXPECT_FALSE(VUZUserAttribute::initWithOrigin("auto", "_fot", VUZValue::initWithInt64(1), kNow)->isPublic());
}

}  // namespace
