// Accepting audience definitions: validation, translation, replacement of
// the stored filter rows and deletion of stale results.
#include <gtest/gtest.h>

#include <functional>

#include "measurement/consent/AudienceFixtureTestSupport.h"
#include "measurement/core/VUZErrors.h"

using namespace audience_test;

namespace {

// A filter with nothing wrong but possibly its ID, so a case built on it can be refused only for
// that ID, as with 10, -1 or a repeated 2.
std::shared_ptr<ANMPBEventFilter> plainEventFilter(std::int32_t id) { return eventFilter(id, "purchase"); }
std::shared_ptr<ANMPBPropertyFilter> plainPropertyFilter(std::int32_t id) {
  return propertyFilter(id, "level", on("", equalTo("1")));
}
// IDs run from 0 to count - 1. Eleven filters therefore include ID 10, which is also out of the
// default ID range; the case expecting the count error relies on the count being checked before
// the single filters.
std::vector<std::shared_ptr<ANMPBEventFilter>> eventFilters(std::int32_t count) {
  std::vector<std::shared_ptr<ANMPBEventFilter>> out;
  for (std::int32_t id = 0; id < count; ++id) out.push_back(plainEventFilter(id));
  return out;
}
// Each condition gets its own parameter name (p0, p1, ...) and a valid comparison, so the length
// of the list is the one thing that can exceed a limit.
std::vector<std::shared_ptr<ANMPBFilter>> parameterConditions(std::int32_t count) {
  std::vector<std::shared_ptr<ANMPBFilter>> out;
  for (std::int32_t i = 0; i < count; ++i) out.push_back(on("p" + std::to_string(i), lessThan("1")));
  return out;
}

class AudienceDefinitionsTest : public AudienceDatabaseTest {
 protected:
  // Reads both filter tables, since an audience may have filters of one kind alone: audience 2 in
  // the tests below is stored only as a property filter. An audience with several rows is listed
  // once, in ascending order.
  std::vector<std::int32_t> storedAudienceIDs() {
    std::vector<std::int32_t> ids;
    for (const auto& row : rows("SELECT DISTINCT audience_id FROM (SELECT audience_id FROM event_filters UNION ALL "
                                "SELECT audience_id FROM property_filters) ORDER BY audience_id")) {
      ids.push_back(static_cast<std::int32_t>(row.at("audience_id").asInteger()));
    }
    return ids;
  }
  // Both ends are included, so (1, 201) stores 201 rows. Each result has word 1 in both lists:
  // filter 0 has a definite result and it is true.
  void storeResults(std::int32_t from, std::int32_t to) {
    std::vector<std::shared_ptr<VUZFilterResult>> results;
    for (std::int32_t id = from; id <= to; ++id) {
      results.push_back(VUZFilterResult::initWithAudienceID(id, encodeResults({1}, {1}), std::nullopt));
    }
    // The qualification is required: this two-argument method hides the inherited one of the same
    // name, so an unqualified call would not find the overload taking a list.
    AudienceDatabaseTest::storeResults(results);
  }
  bool hasResult(std::int32_t audienceID) { return result(audienceID) != nullptr; }
};

// ---- Validation -----------------------------------------------------------------------------

struct ValidationCase {
  // Only labels a failing case in the output; nothing is compared with it. Two cases share a
  // number when two inputs trip the same check.
  int check;
  std::shared_ptr<ANMPBAudience> audience;
  // Tells which level was refused: 9 for the audience itself, 10 for an event filter, 11 for a
  // property filter.
  std::int64_t code;
  const char* description;
};

TEST_F(AudienceDefinitionsTest, EachValidationCheckRefusesWithItsCodeAndDescription) {
  // The comparison itself is valid, so the float flag alone is what gets the event count filter
  // refused.
  const auto withFloat = greaterThan("1");
  NANOSetBool(withFloat, ANMPBNumberFilterField::match_as_float, true);
  // Number and string filter on one condition. Together with the case that has neither, it covers
  // both ways to break the "exactly one" rule.
  const auto both = condition(equalTo("1"), stringFilter(5, "x"), "p");
  // Each input is built to reach its own check, with the earlier ones passing. Case 19 shows that
  // event and property filters share one ID space: event filter 3 and property filter 3 in the
  // same audience collide.
  const ValidationCase cases[] = {
      {1, audience(std::nullopt, eventFilters(1)), 9, "Missing audience ID"},
      {2, audience(-1, eventFilters(1)), 9, "Audience ID is negative"},
      {3, audience(7, eventFilters(1)), 9, "Duplicate audience ID"},
      {4, audience(1, {}), 9, "Audience filter count out of range"},
      {4, audience(1, eventFilters(11)), 9, "Audience filter count out of range"},
      {5, audience(1, {eventFilter(0, "")}), 10, "Event filter missing event name"},
      {6, audience(1, {eventFilter(std::nullopt, "purchase")}), 10, "Missing event filter ID"},
      {7, audience(1, {plainEventFilter(10)}), 10, "Event filter ID is out of range"},
      {7, audience(1, {plainEventFilter(-1)}), 10, "Event filter ID is out of range"},
      {8, audience(1, {plainEventFilter(2), plainEventFilter(2)}), 10, "Duplicate event filter ID"},
      {9, audience(1, {eventFilter(0, "purchase", {}, withFloat)}), 10, "Event filter has float event count filter"},
      {10, audience(1, {eventFilter(0, "purchase", {}, numberFilter(0, "1"))}), 10,
       "Event filter has invalid event count filter"},
      {11, audience(1, {eventFilter(0, "purchase", parameterConditions(26))}), 10,
       "Event filter parameters filters count out of range"},
      {12, audience(1, {eventFilter(0, "purchase", {on("", lessThan("1"))})}), 10,
       "Event filter missing parameter name"},
      {13, audience(1, {eventFilter(0, "purchase", {both})}), 10,
       "Event filter must have exactly one of number or string filter"},
      {13, audience(1, {eventFilter(0, "purchase", {condition(nullptr, nullptr, "p")})}), 10,
       "Event filter must have exactly one of number or string filter"},
      {14, audience(1, {eventFilter(0, "purchase", {on("p", lessThan("x"))})}), 10,
       "Event filter has invalid number filter"},
      {15, audience(1, {eventFilter(0, "purchase", {on("p", stringFilter(1, "("))})}), 10,
       "Event filter has invalid string filter"},
      {16, audience(1, {}, {propertyFilter(0, std::nullopt, on("", equalTo("1")))}), 11,
       "Property filter missing property name"},
      {17, audience(1, {}, {propertyFilter(std::nullopt, "level", on("", equalTo("1")))}), 11,
       "Missing property filter ID"},
      {18, audience(1, {}, {plainPropertyFilter(10)}), 11, "Property filter ID is out of range"},
      {19, audience(1, {plainEventFilter(3)}, {plainPropertyFilter(3)}), 11, "Duplicate property filter ID"},
      {20, audience(1, {}, {propertyFilter(0, "level", nullptr)}), 11, "Property filter has no filter"},
      {21, audience(1, {}, {propertyFilter(0, "level", condition(nullptr, nullptr))}), 11,
       "Property filter must have exactly one of number or string filter"},
      {22, audience(1, {}, {propertyFilter(0, "level", on("", numberFilter(4, std::nullopt, "1")))}), 11,
       "Property filter has invalid number filter"},
      {23, audience(1, {}, {propertyFilter(0, "level", on("", stringFilter(6, std::nullopt)))}), 11,
       "Property filter has invalid string filter"},
  };
  // The set {7} holds the audience IDs already taken. It is passed for every case, but only the
  // audience with ID 7 collides with it.
  for (const auto& c : cases) {
    // A new error for each case, so a check that left it unset could not pass on the values of the
    // case before.
    ns::Error error;
    EXPECT_FALSE(VUZIsValidAudienceProto(c.audience, {7}, &error)) << "check " << c.check;
    EXPECT_EQ(error.domain, VUZErrorDomain) << "check " << c.check;
    EXPECT_EQ(error.code, c.code) << "check " << c.check;
    EXPECT_EQ(error.localizedDescription(), c.description) << "check " << c.check;
  }
  // Ten filters of both kinds and 25 parameter conditions are within the default limits.
  auto full = eventFilters(8);
  // Event filters 0 to 7, this one with ID 8 and property filter 9 make ten filters with IDs 0 to
  // 9, so the count, the ID range and the condition count are all tried at their upper edge.
  full.push_back(eventFilter(8, "purchase", parameterConditions(25)));
  EXPECT_TRUE(VUZIsValidAudienceProto(audience(1, full, {plainPropertyFilter(9)}), {7}, nullptr));
}

TEST_F(AudienceDefinitionsTest, LimitsComeFromTheRemoteSettings) {
  // Eleven filters include ID 10, so this passes only if the setting raises the ID bound along
  // with the filter count.
  settings_->set("measurement.audience.filter_max_count_per_audience", 100);
  EXPECT_TRUE(VUZIsValidAudienceProto(audience(1, eventFilters(11)), {}, nullptr));
  // Three conditions would pass under the default, which allows 25, so the refusal shows that the
  // lowered setting is in force.
  settings_->set("measurement.audience.parameter_max_count_filter", 2);
  EXPECT_FALSE(VUZIsValidAudienceProto(audience(1, {eventFilter(0, "purchase", parameterConditions(3))}), {}, nullptr));
}

// ---- Applying ---------------------------------------------------------------------------------

TEST_F(AudienceDefinitionsTest, NamesAreStoredInTheirInternalShortForms) {
  // Has a known event name and a known parameter name, to see both translated, and all three flags
  // set, to see them reach the row.
  const auto opened = eventFilter(0, "first_open", {on("engagement_time_msec", greaterThan("0"))}, nullptr,
                                  Flags{true, true, true});
  // Neither name has a short form, so this filter must come through unchanged.
  const auto custom = eventFilter(1, "level_up", {on("difficulty", greaterThan("0"))});
  const auto property = propertyFilter(2, "first_open_time", on("", greaterThan("0")), kDynamic);
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {opened, custom}, {property})}));

  // The lookup uses the short name, so finding the row proves that the event name column was
  // translated.
  const auto stored = db_->eventFiltersForEventName("_f", nullptr);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const auto& row = stored->front();
  EXPECT_TRUE(row->isDynamic() && row->isSequence() && row->isSessionScoped());
  const auto data = ANMPBEventFilter::initWithBuffer(row->data());
  // The name inside the encoded filter has to change together with the column, and so does the
  // parameter name nested in its condition, checked below.
  EXPECT_EQ(NANOGetString(data, ANMPBEventFilterField::event_name), "_f");
  const auto conditions = VUZMessagesOfField<ANMPBFilter>(data, ANMPBEventFilterField::filters);
  ASSERT_EQ(conditions.size(), 1u);
  EXPECT_EQ(NANOGetString(conditions[0], ANMPBFilterField::param_name), "_et");

  const auto kept = db_->eventFiltersForEventName("level_up", nullptr);
  ASSERT_TRUE(kept && kept->size() == 1u);
  // Compared byte for byte: where there is no name to translate, the stored data equals the
  // encoding of the definition as given.
  EXPECT_EQ(kept->front()->data(), *custom->protoBuffer());

  const auto properties = db_->propertyFiltersForPropertyName("_fot", nullptr);
  ASSERT_TRUE(properties && properties->size() == 1u);
  EXPECT_TRUE(properties->front()->isDynamic());
}

TEST_F(AudienceDefinitionsTest, EveryUpdateReplacesAllRowsAndInvalidAudiencesAreLeftOut) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, eventFilters(2)), audience(2, {}, {plainPropertyFilter(0)})}));
  EXPECT_EQ(storedAudienceIDs(), (std::vector<std::int32_t>{1, 2}));

  // One usable audience and two refused ones: the second 3 repeats an ID and 4 has no filters. The
  // update still succeeds, and audiences 1 and 2 go because the new list does not name them.
  ASSERT_TRUE(audience_->updateAudiences({audience(3, eventFilters(1)), audience(3, eventFilters(2)),
                                          audience(4, {})}));
  EXPECT_EQ(storedAudienceIDs(), std::vector<std::int32_t>{3});
  EXPECT_EQ(count("event_filters"), 1);  // the first audience 3; its duplicate is refused
  // One report for each refused audience: the repeated 3 and the empty 4.
  const auto refused = reports().withCode(6009);
  ASSERT_EQ(refused.size(), 2u);

  // An empty list is a valid configuration that clears both tables, unlike a list that is too
  // long, which leaves them alone.
  ASSERT_TRUE(audience_->updateAudiences({}));
  EXPECT_TRUE(storedAudienceIDs().empty());
}

TEST_F(AudienceDefinitionsTest, TooManyAudiencesChangeNothing) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, eventFilters(1))}));
  std::vector<std::shared_ptr<ANMPBAudience>> many;
  // IDs 100 to 200 make 101 audiences, each valid on its own, so only their number can be the
  // reason for turning the list down.
  for (std::int32_t id = 100; id < 201; ++id) many.push_back(audience(id, eventFilters(1)));
  // The result is true although nothing was applied; the report is what tells this outcome from a
  // real update.
  EXPECT_TRUE(audience_->updateAudiences(many));
  const auto reported = reports().withCode(6008);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].contexts, ns::Array{101});
  EXPECT_EQ(storedAudienceIDs(), std::vector<std::int32_t>{1});
}

TEST_F(AudienceDefinitionsTest, StaleResultsGoOnlyAfterTwoConfigurationsWithoutTheirAudience) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, eventFilters(1)), audience(2, eventFilters(1))}));
  // Audiences 3 to 201 have results but no stored filters at this point, and 201 rows are enough
  // to start the deletion of stale results.
  storeResults(1, 201);
  ASSERT_TRUE(audience_->updateAudiences({audience(2, eventFilters(1)), audience(3, eventFilters(1))}));
  // Kept: 1 (its filters were stored until now), 2 and 3 (accepted).
  EXPECT_EQ(count("audience_filter_values"), 3);
  // The second update drops audience 1, yet its result stays because the definitions being
  // replaced still had it. Results 4 to 201 belong to neither configuration and go, 198 rows in
  // all.
  EXPECT_TRUE(hasResult(1) && hasResult(2) && hasResult(3));
  // The whole deletion gives a single report, not one per row.
  EXPECT_EQ(reports().withCode(6016).size(), 1u);
}

TEST_F(AudienceDefinitionsTest, TooManyResultsWithNothingStaleDoNotFailTheUpdate) {
  // With a limit of 1, the two results stored below are already too many, so the update has to
  // look for stale ones.
  settings_->set("measurement.audience.filter_result_max_count", 1);
  ASSERT_TRUE(audience_->updateAudiences({audience(1, eventFilters(1))}));
  storeResults(1, 2);
  // Result 1 is protected by the old definitions and result 2 by the new ones. Nothing can be
  // deleted, the count stays above the limit, and that must not count as a failure.
  EXPECT_TRUE(audience_->updateAudiences({audience(2, eventFilters(1))}));
  EXPECT_EQ(count("audience_filter_values"), 2);
  EXPECT_TRUE(reports().withCode(6018).empty());
  EXPECT_EQ(storedAudienceIDs(), std::vector<std::int32_t>{2});
}

TEST_F(AudienceDefinitionsTest, FailureInsideTheConfigurationTransactionKeepsThePreviousDefinitions) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, eventFilters(2)), audience(2, {}, {plainPropertyFilter(0)})}));
  storeResults(1, 201);
  // The fixed row order makes the later comparison independent of the order in which the database
  // returns rows.
  const auto before = rows("SELECT audience_id, filter_id, event_name, data FROM event_filters ORDER BY audience_id, "
                           "filter_id");
  // Refuses audience 9 only. Audience 5 comes first in the list, so the failure strikes when the
  // update is already under way and there is work to undo.
  exec("CREATE TRIGGER refuse_filter BEFORE INSERT ON event_filters WHEN NEW.audience_id = 9 BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");

  // The update runs inside an outer transaction and its result becomes the result of the block, so
  // its failure must keep the whole transaction from being committed.
  const bool committed = db_->performTransaction(
      [&] { return audience_->updateAudiences({audience(5, eventFilters(1)), audience(9, eventFilters(1))}); });
  EXPECT_FALSE(committed);
  EXPECT_EQ(reports().withCode(6012).size(), 1u);
  EXPECT_EQ(rows("SELECT audience_id, filter_id, event_name, data FROM event_filters ORDER BY audience_id, filter_id"),
            before);
  // Covers the property filters as well, which the row comparison above does not read: audience 2
  // has no event filter.
  EXPECT_EQ(storedAudienceIDs(), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(count("audience_filter_values"), 201);  // the stale results deleted inside it are back
}

}  // namespace
