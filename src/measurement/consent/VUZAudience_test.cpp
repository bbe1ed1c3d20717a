/*
 * Exercises audience evaluation against a database: filters and earlier results are stored, an
 * event or user property is evaluated, and the saved result is decoded and compared. A result
 * holds two lists of 64-bit words, with a status bit for a filter that was evaluated and a result
 * bit for one that came out true, plus times for dynamic and sequence filters. Later tests cover
 * bundling, which hands results out and rolls them over as previous ones, and clearing at session
 * start. SQLite triggers count or refuse writes, so that skipped saves and rollbacks can be
 * observed.
 */
#include "measurement/consent/VUZAudience.h"

#include <gtest/gtest.h>

#include "measurement/consent/AudienceFixtureTestSupport.h"
#include "measurement/consent/VUZAudienceTimestampsCache.h"
#include "measurement/core/VUZRecordWire.h"

using namespace audience_test;

namespace {

// The shift is made on a 64-bit unsigned operand, since shifting a plain int by 63 would be
// undefined. Filter 63 is the last one in a result's first word; filter 64 starts the next.
constexpr std::uint64_t kAudienceBit63 = std::uint64_t{1} << 63;

// The helpers that count or refuse writes install triggers that stay in place for the rest of the
// test, so call them after storing the rows a test starts from.
class AudienceTest : public AudienceDatabaseTest {
 protected:
  Results current(std::int32_t audienceID) {
    const auto stored = result(audienceID);
    return readResults(stored ? stored->currentResults() : std::nullopt);
  }

  bool logEvent(const std::string& name, const ns::Dictionary& parameters = {}, double timestamp = database_test::kNow,
                const std::shared_ptr<VUZAudienceTimestampsCache>& cache = nullptr) {
    return audience_->evaluateFiltersForEventName(name, parameters, aggregates(name, 1, 1), timestamp, cache);
  }
  static ns::Dictionary value(std::int64_t v) { return {{"value", ns::Value(int64Value(v))}}; }

  std::optional<std::vector<std::shared_ptr<ANMPBAudienceLeafFilterResult>>> bundle() {
    std::optional<std::vector<std::shared_ptr<ANMPBAudienceLeafFilterResult>>> leaves;
    // ASSERT_TRUE needs a function returning void, so a failure here does not stop the test.
    // Callers must check the returned optional before using it.
    EXPECT_TRUE(audience_->resultsForBundling(&leaves));
    return leaves;
  }

  // Counts the rows written to the results table from now on.
  void countResultWrites() {
    exec("CREATE TABLE result_writes (audience_id INTEGER)");
    // The trigger adds a row for each insert, which shows how often an audience was saved. A count
    // of the current rows could not show a rewrite.
    exec("CREATE TRIGGER count_result_writes AFTER INSERT ON audience_filter_values BEGIN "
         "INSERT INTO result_writes VALUES (NEW.audience_id); END");
  }
  // Refuses every write of the audience's result from now on.
  void refuseResultWrites(std::int32_t audienceID) {
    // RAISE(ABORT) undoes the refused statement but leaves the surrounding transaction open, with
    // its earlier rows still in it. Undoing those is left to the code under test, which is what
    // the rollback tests check.
    exec("CREATE TRIGGER refuse_result BEFORE INSERT ON audience_filter_values WHEN NEW.audience_id = " +
         std::to_string(audienceID) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
};

// ---- Event evaluation ---------------------------------------------------------------------

TEST_F(AudienceTest, EventWithoutFiltersWritesNothing) {
  storeEventFilters(1, {eventFilter(0, "purchase")});
  EXPECT_TRUE(logEvent("level_up"));
  EXPECT_EQ(count("audience_filter_values"), 0);
}

TEST_F(AudienceTest, FilterBitsLandInTheirWordsAndAudiencesAreWrittenOncePerEvent) {
  // Filter n uses bit n % 64 of word n / 64: 0 and 63 share word 0, 64 is bit 0 of word 1, and 99
  // is bit 35 there (99 - 64). The condition of filter 99, 5 < 0, is false, so it gets a status
  // bit but no result bit.
  storeEventFilters(1, {eventFilter(0, "purchase"), eventFilter(63, "purchase"), eventFilter(64, "purchase"),
                        eventFilter(99, "purchase", {on("value", lessThan("0"))})});
  // Bits 1 and 2 give 2 + 4 = 6.
  storeEventFilters(2, {eventFilter(1, "purchase"), eventFilter(2, "purchase")});
  // Stored IDs no accepted definition can carry: skipped, never used as shifts.
  storeEventFilters(3, {eventFilter(-1, "purchase"), eventFilter(100, "purchase"), eventFilter(5, "purchase")});
  countResultWrites();

  ASSERT_TRUE(logEvent("purchase", value(5)));

  const Results one = current(1);
  EXPECT_EQ(one.status, (std::vector<std::uint64_t>{1 | kAudienceBit63, 1 | std::uint64_t{1} << 35}));
  EXPECT_EQ(one.results, (std::vector<std::uint64_t>{1 | kAudienceBit63, 1}));  // 99 evaluated false
  EXPECT_EQ(current(2).results, std::vector<std::uint64_t>{6});
  EXPECT_EQ(current(3).status, std::vector<std::uint64_t>{std::uint64_t{1} << 5});
  // One report each for -1 and 100; filter 5 beside them is still evaluated.
  EXPECT_EQ(reports().withCode(6024).size(), 2u);
  // One row per audience, however many of its filters changed.
  EXPECT_EQ(count("result_writes"), 3);
  EXPECT_TRUE(VUZAudience::isFilterResult(result(1), 63));
  // Filter 99 was evaluated, yet this is false: the answer comes from the result bit, not the
  // status bit.
  EXPECT_FALSE(VUZAudience::isFilterResult(result(1), 99));
}

TEST_F(AudienceTest, ListsGrowToReachAFilterAndEachListIsPaddedOnItsOwn) {
  // Possible when the per-audience filter limit is raised above 70.
  storeEventFilters(1, {eventFilter(70, "purchase")});
  // The stored lists have one word each, while filter 70 needs bit 6 of a second word (70 - 64).
  // Growing the lists must keep bit 0 of the first word.
  storeResult(1, encodeResults({1}, {1}));
  ASSERT_TRUE(logEvent("purchase"));
  EXPECT_EQ(current(1).status, (std::vector<std::uint64_t>{1, std::uint64_t{1} << 6}));
  EXPECT_EQ(current(1).results, (std::vector<std::uint64_t>{1, std::uint64_t{1} << 6}));

  // A stored result whose lists differ in length: the missing words read as unset.
  storeEventFilters(2, {eventFilter(64, "purchase", {}, nullptr, kDynamic)});
  // Two status words but one result word: filter 64 has a status bit and no counterpart in the
  // results. Reading it must not run past the shorter list.
  storeResult(2, encodeResults({1, 1}, {1}));
  EXPECT_FALSE(VUZAudience::isFilterResult(result(2), 64));
  ASSERT_TRUE(logEvent("purchase"));
  EXPECT_EQ(current(2).status, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(current(2).results, (std::vector<std::uint64_t>{1, 1}));
}

TEST_F(AudienceTest, TrueFilterThatIsNeitherDynamicNorSequenceIsNotEvaluatedAgain) {
  storeEventFilters(1, {eventFilter(0, "purchase", {on("value", greaterThan("10"))})});
  ASSERT_TRUE(logEvent("purchase", value(20), 1000));
  const auto before = result(1);
  countResultWrites();
  // 5 > 10 is false, so a second evaluation could turn the result bit off or add a row to
  // result_writes. Neither may happen once a plain filter has come true.
  ASSERT_TRUE(logEvent("purchase", value(5), 2000));
  EXPECT_EQ(result(1)->currentResults(), before->currentResults());
  EXPECT_EQ(count("result_writes"), 0);
}

TEST_F(AudienceTest, DynamicEventFilterStaysTrueAndMovesItsTimeOnlyWhenTrueAgain) {
  storeEventFilters(1, {eventFilter(0, "purchase", {on("value", greaterThan("10"))}, nullptr, kDynamic)});
  // The fraction is cut off, not rounded: 1000.7 is stored as 1000.
  ASSERT_TRUE(logEvent("purchase", value(20), 1000.7));
  EXPECT_EQ(current(1).dynamic, (std::map<std::int32_t, std::int64_t>{{0, 1000}}));
  // 5 > 10 is false, yet the bit stays set and the time stays 1000. The value 30 further down is
  // true again and moves the time to 3000.
  ASSERT_TRUE(logEvent("purchase", value(5), 2000));
  EXPECT_TRUE(VUZAudience::isFilterResult(result(1), 0));
  EXPECT_EQ(current(1).dynamic, (std::map<std::int32_t, std::int64_t>{{0, 1000}}));
  ASSERT_TRUE(logEvent("purchase", value(30), 3000));
  EXPECT_EQ(current(1).dynamic, (std::map<std::int32_t, std::int64_t>{{0, 3000}}));
}

TEST_F(AudienceTest, ConditionThatCannotBeEvaluatedLeavesTheBitsAlone) {
  storeEventFilters(1, {eventFilter(0, "purchase", {on("value", greaterThan("10"))})});
  ASSERT_TRUE(logEvent("purchase"));  // no "value": none, not false
  // With neither true nor false as the outcome there is no status bit to set, so no row is
  // created. A false outcome would have stored one.
  EXPECT_EQ(count("audience_filter_values"), 0);
}

TEST_F(AudienceTest, SequenceTimesAccumulateAcrossBundlingRuns) {
  storeEventFilters(1, {eventFilter(0, "purchase", {}, nullptr, kSequence)});
  // One cache stands for one bundling run. Both events share it, so the second time joins the
  // first: 100, then 160.5 cut to 160.
  auto run = std::make_shared<VUZAudienceTimestampsCache>();
  ASSERT_TRUE(logEvent("purchase", {}, 100, run));
  ASSERT_TRUE(logEvent("purchase", {}, 160.5, run));
  EXPECT_EQ(current(1).sequence[0], (std::vector<std::int64_t>{100, 160}));
  // The next run starts from the last stored time only.
  ASSERT_TRUE(logEvent("purchase", {}, 220, std::make_shared<VUZAudienceTimestampsCache>()));
  EXPECT_EQ(current(1).sequence[0], (std::vector<std::int64_t>{160, 220}));
}

// ---- Property evaluation --------------------------------------------------------------------

TEST_F(AudienceTest, PropertyFilterTurnsFalseAgainOnlyWhenDynamicAndNotSessionScoped) {
  struct Case {
    const char* name;
    Flags flags;
    // The expected result bit after one true evaluation followed by a false one.
    bool trueAfterFalse;
  };
  const Case cases[] = {
      {"dynamic", kDynamic, false},
      {"dynamic and session-scoped", Flags{true, false, true}, true},
      {"sequence", kSequence, true},
      {"plain (not evaluated again)", kPlain, true},
  };
  std::int32_t audienceID = 0;
  for (const auto& c : cases) {
    // Audience IDs follow the order of the array, starting at 1, and the checking loop counts the
    // same way. Each case so has a stored result of its own.
    ++audienceID;
    storePropertyFilters(audienceID, {propertyFilter(0, "level", on("", greaterThan("3")), c.flags)});
  }
  ASSERT_TRUE(audience_->evaluateFiltersForUserProperty(userProperty("level", int64Value(5)), nullptr, 1000));
  // 5 > 3 set the bit in all four audiences, and 1 > 3 now fails.
  ASSERT_TRUE(audience_->evaluateFiltersForUserProperty(userProperty("level", int64Value(1)), nullptr, 2000));
  audienceID = 0;
  for (const auto& c : cases) {
    ++audienceID;
    EXPECT_EQ(VUZAudience::isFilterResult(result(audienceID), 0), c.trueAfterFalse) << c.name;
    // The status bit survives even where the result bit was cleared, which keeps "evaluated and
    // false" apart from "not evaluated yet".
    EXPECT_EQ(current(audienceID).status, std::vector<std::uint64_t>{1}) << c.name;
  }
  // Never true before: evaluated and false.
  storePropertyFilters(9, {propertyFilter(0, "score", on("", greaterThan("3")))});
  ASSERT_TRUE(audience_->evaluateFiltersForUserProperty(userProperty("score", int64Value(1)), nullptr, 3000));
  EXPECT_EQ(current(9).status, std::vector<std::uint64_t>{1});
  EXPECT_EQ(current(9).results, std::vector<std::uint64_t>{0});
}

TEST_F(AudienceTest, BundleUserPropertiesConvertOrAreSkippedWithoutFailingTheRun) {
  storePropertyFilters(1, {propertyFilter(0, "tier", on("", stringFilter(5, "gold")), kSequence)});
  auto gold = ANMPBUserAttribute::initWithMessageInfo();
  NANOSetString(gold, ANMPBUserAttributeField::name, "tier");
  NANOSetString(gold, ANMPBUserAttributeField::string_value, "gold");
  // The message holds milliseconds and the result whole seconds: 5000250 becomes 5000.
  NANOSetInt64(gold, ANMPBUserAttributeField::set_timestamp_millis, 5000250);
  ASSERT_TRUE(audience_->evaluateFiltersForNanoUserProperty(gold, nullptr, std::nullopt));
  EXPECT_EQ(current(1).sequence[0], std::vector<std::int64_t>{5000});
  // A time given by the caller takes the place of the property's own set time. No cache is passed,
  // and 7000 replaces 5000 instead of joining it.
  ASSERT_TRUE(audience_->evaluateFiltersForNanoUserProperty(gold, nullptr, 7000.0));
  EXPECT_EQ(current(1).sequence[0], std::vector<std::int64_t>{7000});

  // A float value is not read, so this property has no usable value: it is
  // reported and left out, and the bundling run goes on.
  // Tag 2 "tier", tag 5 (float) 1.5.
  const auto floatOnly = ANMPBUserAttribute::initWithBuffer(
      ns::Data{0x12, 0x04, 't', 'i', 'e', 'r', 0x2d, 0x00, 0x00, 0xc0, 0x3f});
  // The message itself decodes; what fails later is finding a value in it.
  ASSERT_TRUE(floatOnly);
  EXPECT_TRUE(audience_->evaluateFiltersForNanoUserProperty(floatOnly, nullptr, std::nullopt));
  EXPECT_EQ(reports().withCode(6039).size(), 1u);
  EXPECT_EQ(current(1).sequence[0], std::vector<std::int64_t>{7000});
}

// ---- Failures and damaged rows ------------------------------------------------------------

TEST_F(AudienceTest, FailedSaveLeavesEveryStoredResultUntouched) {
  storeEventFilters(1, {eventFilter(0, "purchase")});
  storeEventFilters(2, {eventFilter(0, "purchase")});
  // Status bit 1 is set and filter 0 would add bit 0, making 3, so a write to audience 1 that
  // survived the failure would be visible.
  const ns::Data before = encodeResults({2}, {0});
  storeResult(1, before);
  refuseResultWrites(2);

  EXPECT_FALSE(logEvent("purchase"));
  EXPECT_EQ(reports().withCode(6003).size(), 1u);
  // Audience 1 is written before audience 2 fails: the write is all or nothing.
  EXPECT_EQ(result(1)->currentResults(), before);
  EXPECT_FALSE(result(2));
}

TEST_F(AudienceTest, DamagedFilterRowsAndStoredResultsAreSkippedNotFatal) {
  const ns::Data truncated{0x0a, 0x10, 0x01};  // a length-delimited field cut short
  ns::Error e;
  // The undecodable filter 0 shares audience 1 with the good filter 1, so the test shows that one
  // bad row does not take its neighbour along.
  ASSERT_TRUE(db_->updateEventFilters({VUZEventFilter::initWithAudienceID(1, 0, "purchase", truncated, false, false,
                                                                          false)},
                                      &e));
  storeEventFilters(1, {eventFilter(1, "purchase")});
  storeEventFilters(2, {eventFilter(3, "purchase")});
  storeResult(2, truncated);

  ASSERT_TRUE(logEvent("purchase"));
  EXPECT_EQ(reports().withCode(6035).size(), 1u);
  EXPECT_EQ(current(1).status, std::vector<std::uint64_t>{2});
  // A result that does not decode holds no bits: the new one starts empty.
  EXPECT_GE(reports().withCode(6023).size(), 1u);
  EXPECT_EQ(current(2).status, std::vector<std::uint64_t>{8});

  // Audience 3 has no filters, so its damaged result first matters when bundling, where it is
  // reported and left out. Audiences 1 and 2 make the two leaves.
  storeResult(3, truncated);
  const auto leaves = bundle();
  ASSERT_TRUE(leaves);
  EXPECT_EQ(leaves->size(), 2u);
  EXPECT_EQ(reports().withCode(6020).size(), 1u);
}

// ---- Bundling -----------------------------------------------------------------------------

TEST_F(AudienceTest, BundlesFlagNewAudiencesAndCarryPreviousResultsOnlyWhenChanged) {
  const ns::Data stored = encodeResults({1}, {1}, {}, {{0, {100, 160, 220}}});
  storeResult(1, stored);
  storeResult(2, encodeResults({0}, {0}));  // never evaluated: not bundled, not rolled over
  storeEventFilters(1, {eventFilter(1, "purchase")});

  auto first = bundle();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  const auto& leaf = first->front();
  EXPECT_EQ(NANOGetInt32(leaf, ANMPBAudienceLeafFilterResultField::audience_id), 1);
  EXPECT_TRUE(NANOGetBool(leaf, ANMPBAudienceLeafFilterResultField::new_audience));
  EXPECT_FALSE(NANOHasField(leaf, ANMPBAudienceLeafFilterResultField::previous_data));
  EXPECT_EQ(readResults(NANOGetMessage<ANMPBResultData>(leaf, ANMPBAudienceLeafFilterResultField::current_data)).sequence[0],
            (std::vector<std::int64_t>{100, 160, 220}));
  EXPECT_EQ(reports().withCode(6021).size(), 1u);
  // Bundling itself stores the current result as the previous one, so the next run compares
  // against what this run handed out.
  EXPECT_EQ(result(1)->previousResults(), stored);
  EXPECT_FALSE(result(2)->previousResults());

  // Unchanged since: no previous results, and the first sequence entry keeps its last time.
  auto second = bundle();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  // The flag is written out as false rather than omitted, hence the check for presence before the
  // check of its value.
  EXPECT_TRUE(NANOHasField(second->front(), ANMPBAudienceLeafFilterResultField::new_audience));
  EXPECT_FALSE(NANOGetBool(second->front(), ANMPBAudienceLeafFilterResultField::new_audience));
  EXPECT_FALSE(NANOHasField(second->front(), ANMPBAudienceLeafFilterResultField::previous_data));
  // Cutting the list from three times to one does not count as a change; otherwise previous_data
  // would be present.
  EXPECT_EQ(readResults(NANOGetMessage<ANMPBResultData>(second->front(), ANMPBAudienceLeafFilterResultField::current_data)).sequence[0],
            std::vector<std::int64_t>{220});
  EXPECT_EQ(current(1).sequence[0], std::vector<std::int64_t>{220});

  // Changed since: the previous results travel along.
  ASSERT_TRUE(logEvent("purchase"));
  auto third = bundle();
  ASSERT_TRUE(third);
  // Filter 1 adds bit 1 to the status, so the previous result has 1 and the current one 1 + 2 = 3.
  const auto previous = NANOGetMessage<ANMPBResultData>(third->front(), ANMPBAudienceLeafFilterResultField::previous_data);
  ASSERT_TRUE(previous);
  EXPECT_EQ(readResults(previous).status, std::vector<std::uint64_t>{1});
  EXPECT_EQ(readResults(NANOGetMessage<ANMPBResultData>(third->front(), ANMPBAudienceLeafFilterResultField::current_data)).status,
            std::vector<std::uint64_t>{3});
}

TEST_F(AudienceTest, FailedRollOverGivesNoResultsAndRollsNothingOver) {
  storeResult(1, encodeResults({1}, {1}));
  storeResult(2, encodeResults({1}, {0}));
  // Audience 1 could be rolled over and audience 2 cannot. If audience 1 kept its new previous
  // result, a later run would compare against a result that was not handed out.
  refuseResultWrites(2);
  std::optional<std::vector<std::shared_ptr<ANMPBAudienceLeafFilterResult>>> leaves;
  EXPECT_FALSE(audience_->resultsForBundling(&leaves));
  EXPECT_FALSE(leaves);
  EXPECT_EQ(reports().withCode(6022).size(), 1u);
  EXPECT_FALSE(result(1)->previousResults());
}

TEST_F(AudienceTest, NothingToBundleIsAnEmptyListNotAFailure) {
  // An empty list means there is nothing to hand out, while a failed run gives no list at all.
  const auto leaves = bundle();
  ASSERT_TRUE(leaves);
  EXPECT_TRUE(leaves->empty());
}

// ---- Session start ----------------------------------------------------------------------------

TEST_F(AudienceTest, SessionStartClearsSessionScopedBitsAndTheirTimes) {
  storeEventFilters(1, {eventFilter(0, "purchase", {}, nullptr, kSessionScoped)});
  // Flags lists dynamic, sequence and session-scoped in that order: filter 0 is a session-scoped
  // sequence filter, filter 1 is just dynamic.
  storeEventFilters(2, {eventFilter(0, "purchase", {}, nullptr, Flags{false, true, true}),
                        eventFilter(1, "purchase", {}, nullptr, kDynamic)});
  // Audience 3 has a session-scoped filter but no stored result, and clearing must not create one.
  storePropertyFilters(3, {propertyFilter(0, "level", on("", equalTo("1")), kSessionScoped)});
  storeResult(1, encodeResults({1}, {1}, {{0, 100}}));
  // Status 3 is bits 0 and 1. Clearing filter 0 leaves 2, drops its times 10 and 20, and keeps the
  // time 50 of filter 1.
  const ns::Data beforeClearing = encodeResults({3}, {3}, {{1, 50}}, {{0, {10, 20}}});
  storeResult(2, beforeClearing, encodeResults({1}, {1}));

  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  // Only session-scoped bits were set: the result goes.
  EXPECT_FALSE(result(1));
  // Other bits stay, session-scoped times go, and the previous results are the uncleared ones.
  const Results two = current(2);
  EXPECT_EQ(two.status, std::vector<std::uint64_t>{2});
  EXPECT_EQ(two.results, std::vector<std::uint64_t>{2});
  EXPECT_EQ(two.dynamic, (std::map<std::int32_t, std::int64_t>{{1, 50}}));
  EXPECT_TRUE(two.sequence.empty());
  EXPECT_EQ(result(2)->previousResults(), beforeClearing);
  EXPECT_FALSE(result(3));
}

TEST_F(AudienceTest, SessionClearingStopsAtTheFirstFailedWrite) {
  storeEventFilters(2, {eventFilter(0, "purchase", {}, nullptr, kSessionScoped), eventFilter(1, "purchase")});
  // Stored before the refusing trigger is installed, which would reject this row too.
  storeResult(2, encodeResults({3}, {3}));
  refuseResultWrites(2);
  EXPECT_FALSE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_EQ(reports().withCode(6043).size(), 1u);
  // Clearing bit 0 would have left 2; the value 3 shows that the failed write changed nothing.
  EXPECT_EQ(current(2).status, std::vector<std::uint64_t>{3});
}

}  // namespace
