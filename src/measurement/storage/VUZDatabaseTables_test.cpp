/*
 * Exercises the storage tables through `db_`, the database the `DatabaseTest` fixture provides:
 * records are built with small helpers, written with the update methods and read back through the
 * queries under test. Where a state is awkward to reach through those methods, such as a full
 * table, a rewritten row or bytes that do not decode, the tests write it with raw SQL through
 * `exec`. Times hang on `kNow` and the adjustable `ns::Clock`, so expiry is tested without
 * waiting. Failing calls are checked by their exact error text, which makes those messages part of
 * the contract. The last test needs no table and checks only how a record is copied.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/storage/DatabaseTestSupport.h"
#include "measurement/storage/VUZAudienceFilter.h"
#include "measurement/storage/VUZConditionalUserProperty.h"

namespace {

using database_test::DatabaseTest;
using database_test::describe;
using database_test::event;
using database_test::int64Value;
using database_test::kNow;
using database_test::stringValue;

// The argument order differs from the factory's, which takes the origin first. The defaults let a
// test name only the name and value unless time or origin matters to it.
std::shared_ptr<VUZUserAttribute> attribute(const std::string& name, std::shared_ptr<VUZValue> value,
                                            double setTimestamp = kNow, const std::string& origin = "app") {
  return VUZUserAttribute::initWithOrigin(origin, name, std::move(value), setTimestamp);
}

std::shared_ptr<VUZValue> text(const std::string& s) { return VUZValue::initWithString(ns::Value(s)); }

// Returning a set drops order and merges duplicates, so a test that cares about either has to
// check the list itself. Records must not be null.
template <class T>
std::set<std::string> namesOf(const std::vector<std::shared_ptr<T>>& records) {
  std::set<std::string> names;
  for (const auto& r : records) names.insert(r->name());
  return names;
}

// ---- User properties --------------------------------------------------------------

TEST_F(DatabaseTest, OnlyNamesStartingWithAnUnderscoreAreInternal) {
  // Four of these nine names start with an underscore: _fot, _ltv_EUR, _LTV_x and _ltvx. The
  // others put the underscore or the ltv text elsewhere, or carry a reserved prefix or name.
  for (const char* name : {"_fot", "a_b", "plain", "vivodivu_x", "first_open_time", "_ltv_EUR", "_LTV_x",
                           "_ltvx", "x_ltv_"}) {
    ASSERT_TRUE(db_->updateUserAttribute(attribute(name, text("v")), nullptr)) << name;
  }
  // The count looks only at the first character, so it gives 9 - 4 = 5.
  EXPECT_EQ(db_->publicUserAttributeCount(nullptr), 5) << "a_b, plain, vivodivu_x, first_open_time, x_ltv_";

  // The list is stricter than the count: it also leaves out vivodivu_x and first_open_time, so 5
  // public names by count become 3 here. The two results are not interchangeable.
  const auto publicOnly = db_->userAttributesIncludingInternal(false, nullptr);
  ASSERT_TRUE(publicOnly);
  EXPECT_EQ(namesOf(*publicOnly), (std::set<std::string>{"a_b", "plain", "x_ltv_"}))
      << "no underscore, reserved prefix or internal property name";
  EXPECT_EQ(db_->userAttributesIncludingInternal(true, nullptr)->size(), 9u);
}

TEST_F(DatabaseTest, LifetimeValuesAreTheExactUnderscoreLtvPrefixNewestFirst) {
  // EUR is written first, sorts first by name and is the older by 5, so only ordering by
  // timestamp, newest first, puts USD ahead of it.
  ASSERT_TRUE(db_->updateUserAttribute(attribute("_ltv_EUR", int64Value(0).ifObject<VUZValue>(), kNow - 5), nullptr));
  ASSERT_TRUE(db_->updateUserAttribute(attribute("_ltv_USD", text("12"), kNow), nullptr));
  // Each name would slip through a SQL LIKE '_ltv_%': _LTV_GBP because LIKE ignores ASCII case in
  // SQLite by default, _ltvX and altv_x because an underscore there matches any one character.
  for (const char* other : {"_LTV_GBP", "_ltvX", "altv_x"}) {
    ASSERT_TRUE(db_->updateUserAttribute(attribute(other, text("1")), nullptr));
  }
  const auto ltv = db_->allLifetimeValueUserAttributes(nullptr);
  ASSERT_TRUE(ltv);
  ASSERT_EQ(ltv->size(), 2u);
  EXPECT_EQ((*ltv)[0]->name(), "_ltv_USD");
  EXPECT_EQ((*ltv)[1]->name(), "_ltv_EUR");
}

TEST_F(DatabaseTest, UserPropertiesKeepTheirValueKindAndStopAtTheCapForNewNames) {
  // This row stays in the table and is the one that brings the later bulk insert up to exactly
  // 1000.
  const auto count = attribute("_c", int64Value(0).ifObject<VUZValue>());
  ASSERT_TRUE(db_->updateUserAttribute(count, nullptr)) << "the integer 0 is a value";
  const auto read = db_->userAttributeWithName("_c", nullptr);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->value()->isInt64());
  EXPECT_EQ(read->origin(), "app");
  EXPECT_EQ(db_->containsUserAttributeWithName("_c", nullptr), true);
  EXPECT_EQ(db_->userAttributeCountForOrigin("app", nullptr), 1);

  ns::Error error;
  // The factory may itself refuse an empty string and return null. Only if it does hand out a
  // record must the database be the one to reject it.
  const auto emptyText = VUZUserAttribute::initWithOrigin("app", "p", text(""), kNow);
  if (emptyText) {
    EXPECT_FALSE(db_->updateUserAttribute(emptyText, &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.localizedDescription(), "Received empty string value for user property");
  }

  // The recursive query yields 1 to 999 and so the names p1 to p999; with _c already stored the
  // table holds 1000 rows, which is the cap.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
       "INSERT INTO user_attributes (name, set_timestamp, value, origin) SELECT 'p' || i, 1.0, i, 'app' FROM n");
  ASSERT_EQ(this->count("user_attributes"), 1000);
  error = {};
  // At the cap a new name is refused, while p5 below can still be changed because replacing a row
  // does not raise the count.
  EXPECT_FALSE(db_->updateUserAttribute(attribute("p_new", text("x")), &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  EXPECT_TRUE(db_->updateUserAttribute(attribute("p5", text("changed")), nullptr));
  EXPECT_EQ(db_->userAttributeWithName("p5", nullptr)->value()->stringValue(), "changed");

  ASSERT_TRUE(db_->deleteUserAttributeWithName("p5", nullptr));
  EXPECT_EQ(db_->containsUserAttributeWithName("p5", nullptr), false);
}

// ---- Audience filters and results -------------------------------------------------

ns::Data eventFilterData(std::int32_t filterID, bool sessionScoped, bool dynamic, bool sequence) {
  // A flag that is false is left out of the message rather than written as false, so these bytes
  // also show that an absent flag reads as false.
  auto message = ANMPBEventFilter::initWithMessageInfo();
  NANOSetInt32(message, ANMPBEventFilterField::filter_id, filterID);
  NANOSetString(message, ANMPBEventFilterField::event_name, "_e");
  if (sessionScoped) NANOSetBool(message, ANMPBEventFilterField::session_scoped, true);
  if (dynamic) NANOSetBool(message, ANMPBEventFilterField::dynamic, true);
  if (sequence) NANOSetBool(message, ANMPBEventFilterField::sequence, true);
  return *message->protoBuffer();
}

TEST_F(DatabaseTest, FilterFlagsAreReadFromTheStoredFilterNotTheColumn) {
  // Stored as not session scoped, though the filter itself says it is.
  const auto filter =
      VUZEventFilter::initWithAudienceID(1, 2, "_e", eventFilterData(2, true, false, true), false, false, false);
  ASSERT_TRUE(db_->updateEventFilters({filter}, nullptr));
  // The column takes the flag given to the record, here false, even though the encoded filter says
  // true. The two can therefore disagree, and the reads below show which one each query follows.
  EXPECT_EQ(rows("SELECT session_scoped FROM event_filters").at(0).at("session_scoped"), ns::Value(0));

  auto propertyMessage = ANMPBPropertyFilter::initWithMessageInfo();
  NANOSetBool(propertyMessage, ANMPBPropertyFilterField::dynamic, true);
  // The first filter is dynamic only in its bytes. The second claims all three flags on the record
  // but has bytes that do not decode, so flags copied from the record or the column would show up
  // as true.
  ASSERT_TRUE(db_->updatePropertyFilters(
      {VUZPropertyFilter::initWithAudienceID(1, 3, "p", *propertyMessage->protoBuffer(), false, false, false),
       VUZPropertyFilter::initWithAudienceID(4, 5, "p", ns::Data{0xff, 0xff}, true, true, true)},
      nullptr));

  const auto events = db_->eventFiltersForEventName("_e", nullptr);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_TRUE((*events)[0]->isSessionScoped());
  EXPECT_FALSE((*events)[0]->isDynamic());
  EXPECT_TRUE((*events)[0]->isSequence());
  EXPECT_EQ((*events)[0]->data(), filter->data());

  const auto properties = db_->propertyFiltersForPropertyName("p", nullptr);
  ASSERT_TRUE(properties);
  ASSERT_EQ(properties->size(), 2u);
  // Index 0 is audience 1 and index 1 is audience 4. The undecodable filter is still returned,
  // only without flags, rather than failing the whole read.
  EXPECT_TRUE((*properties)[0]->isDynamic());
  EXPECT_FALSE((*properties)[1]->isSessionScoped() || (*properties)[1]->isDynamic() || (*properties)[1]->isSequence())
      << "a filter that does not decode has no flags";

  // Audience 1 has a filter in both tables yet is listed once; audience 4 has only a property
  // filter.
  EXPECT_EQ(db_->allAudienceIDs(nullptr), (std::vector<std::int32_t>{1, 4}));
  // This query follows the opposite rule from the reads above. Audience 1's event filter is
  // missing although its bytes say session scoped, because its column is 0; audience 4's filter 5
  // is listed although its bytes do not decode, because its column is set.
  const auto sessionScoped = db_->allSessionScopedFilters(nullptr);
  ASSERT_TRUE(sessionScoped);
  EXPECT_EQ(*sessionScoped, (std::map<std::int32_t, std::vector<std::int32_t>>{{4, {5}}})) << "by the column";
}

// Rows read again with the same columns are handed out again: one whose
// filter or name changed under the same IDs must not be.
std::string hex(const ns::Data& bytes) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t byte : bytes) {
    // High half first, always two digits per byte, so 0x0A becomes "0A". SQLite's X'...' literal
    // needs an even number of digits, so a leading zero must not be dropped.
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

TEST_F(DatabaseTest, AFilterRowRewrittenUnderTheSameIDsReadsBackAsItIsNow) {
  // Uses EXPECT because gtest's fatal ASSERT macros can only be used in functions returning void.
  // A failed read therefore comes back as null, and callers must assert on the result before using
  // it.
  const auto read = [&](const std::string& name) {
    const auto events = db_->eventFiltersForEventName(name, nullptr);
    EXPECT_TRUE(events && events->size() == 1u) << name;
    return events && !events->empty() ? events->front() : nullptr;
  };
  ASSERT_TRUE(db_->updateEventFilters(
      {VUZEventFilter::initWithAudienceID(1, 2, "_e", eventFilterData(2, false, true, false), false, false, false)},
      nullptr));
  const auto first = read("_e");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isDynamic());
  // Compares the pointers, not the contents: an unchanged row must give back the very same object.
  EXPECT_EQ(read("_e"), first) << "the same row again";

  // A new filter under the same IDs, written by SQLite directly.
  const ns::Data sequence = eventFilterData(2, false, false, true);
  // The change bypasses the update methods, so the next read can only notice it from the row
  // itself. The IDs stay 1 and 2, which means that comparing IDs alone would return the old
  // dynamic filter.
  exec("UPDATE event_filters SET data = X'" + hex(sequence) + "'");
  const auto second = read("_e");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->isDynamic());
  EXPECT_TRUE(second->isSequence());
  EXPECT_EQ(second->data(), sequence);
  // And under another name.
  exec("UPDATE event_filters SET event_name = '_f'");
  // This time the bytes and the IDs are unchanged and only the name differs, so the name has to
  // count when deciding whether an object can be reused.
  const auto third = read("_f");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->eventName(), "_f");
}

// The evaluator is handed one list per name again and again while the rows
// read back unchanged; any change to the name's rows, at any place in the
// list, must give a new list of the rows as they are now, and leave the list
// handed out before as it was.
TEST_F(DatabaseTest, ASharedFilterListIsHandedOutAgainOnlyWhileItsRowsAreUnchanged) {
  // Holds just enough of a filter to tell the cases apart: its two IDs, and the sequence flag as a
  // visible sign that its bytes were rewritten. The defaulted comparison lets whole lists be
  // compared in order.
  struct Row {
    std::int32_t audienceID, filterID;
    bool sequence;
    bool operator==(const Row&) const = default;
  };
  const auto rowsOf = [](const VUZDatabase::VUZEventFilterList& list) {
    std::vector<Row> out;
    for (const auto& filter : list) out.push_back({filter->audienceID(), filter->filterID(), filter->isSequence()});
    return out;
  };
  // The expected lists rely on rows coming back by audience and then by filter ID. No stored row
  // is a sequence, so a true flag in a result can only come from a case's SQL.
  const std::vector<Row> stored = {{1, 0, false}, {1, 1, false}, {2, 0, false}};
  // Encoded with filter ID 0, which fits its uses: the rows rewritten or added with it are (1, 0),
  // (2, 0) and (3, 0).
  const std::string sequence = hex(eventFilterData(0, false, false, true));
  struct Case {
    const char* what;
    std::string sql;
    std::vector<Row> expected;
  };
  // The changes at the end of the list catch a comparison that stops too early. With the last row
  // gone, the two rows left equal the first two of the old list; with one added, the first three
  // still match. Lengths must therefore be compared as well as rows.
  const Case cases[] = {
      {"the first row's filter rewritten", "UPDATE event_filters SET data = X'" + sequence +
                                               "' WHERE audience_id = 1 AND filter_id = 0",
       {{1, 0, true}, {1, 1, false}, {2, 0, false}}},
      {"the last row's filter rewritten", "UPDATE event_filters SET data = X'" + sequence +
                                              "' WHERE audience_id = 2",
       {{1, 0, false}, {1, 1, false}, {2, 0, true}}},
      {"a row in the middle gone", "DELETE FROM event_filters WHERE audience_id = 1 AND filter_id = 1",
       {{1, 0, false}, {2, 0, false}}},
      {"the last row gone", "DELETE FROM event_filters WHERE audience_id = 2", {{1, 0, false}, {1, 1, false}}},
      {"a row added at the end", "INSERT INTO event_filters (audience_id, filter_id, event_name, data, session_scoped) "
                                 "VALUES (3, 0, '_e', X'" + sequence + "', 0)",
       {{1, 0, false}, {1, 1, false}, {2, 0, false}, {3, 0, true}}},
      {"a row moved to another name", "UPDATE event_filters SET event_name = '_f' WHERE audience_id = 2",
       {{1, 0, false}, {1, 1, false}}},
      {"an ID changed", "UPDATE event_filters SET filter_id = 5 WHERE audience_id = 2",
       {{1, 0, false}, {1, 1, false}, {2, 5, false}}},
      {"every row gone", "DELETE FROM event_filters", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The database object lives on across the cases, so each one has to put the table back to the
    // same three rows before it takes its first list.
    exec("DELETE FROM event_filters");
    std::vector<std::shared_ptr<VUZEventFilter>> filters;
    for (const Row& row : stored) {
      filters.push_back(VUZEventFilter::initWithAudienceID(row.audienceID, row.filterID, "_e",
                                                           eventFilterData(row.filterID, false, false, false), false,
                                                           false, false));
    }
    ASSERT_TRUE(db_->updateEventFilters(filters, nullptr));
    const auto before = db_->sharedEventFiltersForEventName("_e", nullptr);
    ASSERT_TRUE(before);
    ASSERT_EQ(rowsOf(*before), stored);
    // Pointer equality again: the second call must return the same list object, not an equal one.
    EXPECT_EQ(db_->sharedEventFiltersForEventName("_e", nullptr), before) << "unchanged rows: the same list";

    exec(c.sql);
    const auto after = db_->sharedEventFiltersForEventName("_e", nullptr);
    ASSERT_TRUE(after);
    // Together with the check on the old list below, this requires a new list object for every
    // change. Editing the shared list in place would alter what an earlier caller still holds.
    EXPECT_NE(after, before);
    EXPECT_EQ(rowsOf(*after), c.expected);
    EXPECT_EQ(rowsOf(*before), stored) << "a list handed out does not change";
    // The unshared query must agree with the shared one after each change, including the last
    // case, where both give an empty list rather than none.
    const auto copy = db_->eventFiltersForEventName("_e", nullptr);
    ASSERT_TRUE(copy);
    EXPECT_EQ(rowsOf(*copy), c.expected);
    // Rows read back unchanged are the same objects (with what the evaluator
    // keeps with them).
    for (const auto& filter : *after) {
      // Old and new rows are paired by their IDs, and the same object is demanded only if the
      // bytes are equal too. A rewritten row fails the second test, and a row whose ID became 5
      // finds no partner, so neither is held to it.
      const auto kept = std::find_if(before->begin(), before->end(), [&](const auto& old) {
        return old->audienceID() == filter->audienceID() && old->filterID() == filter->filterID();
      });
      if (kept != before->end() && (*kept)->data() == filter->data()) EXPECT_EQ(*kept, filter);
    }
  }
}

TEST_F(DatabaseTest, DeletingFiltersRemovesExactlyThoseEvenFifteenHundredAtOnce) {
  std::vector<std::shared_ptr<VUZEventFilter>> events;
  std::vector<std::shared_ptr<VUZPropertyFilter>> properties;
  // Gives 40 * 50 = 2000 of each kind, where the index is audience * 50 + filter. As 50 is even,
  // an odd index always means an odd filter ID.
  for (int audience = 0; audience < 40; ++audience) {
    for (int filter = 0; filter < 50; ++filter) {
      events.push_back(VUZEventFilter::initWithAudienceID(audience, filter, "_e", ns::Data{1}, false, false, false));
      properties.push_back(VUZPropertyFilter::initWithAudienceID(audience, filter, "p", ns::Data{1}, false, false, false));
    }
  }
  // The lambda's result reports whether both writes succeeded, and the transaction is expected to
  // return true only then.
  ASSERT_TRUE(db_->performTransaction([&] {
    return db_->updateEventFilters(events, nullptr) && db_->updatePropertyFilters(properties, nullptr);
  }));

  // Indexes 1 and 53, that is (0, 1) and (1, 3). IDs must be matched as pairs: matching audiences
  // and filters separately would also remove (0, 3) and (1, 1) and leave 1996 rows instead of
  // 1998.
  ASSERT_TRUE(db_->deleteEventFilters({events[0 * 50 + 1], events[1 * 50 + 3]}, nullptr));
  EXPECT_EQ(count("event_filters"), 1998);
  EXPECT_EQ(count("event_filters", "(audience_id = 0 AND filter_id = 1) OR (audience_id = 1 AND filter_id = 3)"), 0);

  // 1,500 of each kind in one call: every even one and the odd ones of the first
  // half, two of which are gone already.
  std::vector<std::shared_ptr<VUZEventFilter>> manyEvents;
  std::vector<std::shared_ptr<VUZPropertyFilter>> manyProperties;
  // Takes the 1000 indexes below 1000 and the 500 even ones above, 1500 in all. What remains is
  // the odd filter IDs of audiences 20 to 39, 20 * 25 = 500.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i % 2 == 0 || i < 1000) {
      manyEvents.push_back(events[i]);
      manyProperties.push_back(properties[i]);
    }
  }
  ASSERT_EQ(manyEvents.size(), 1500u);
  ns::Error error;
  // The list includes the two filters deleted above, so asking to delete a row that is not there
  // must not count as a failure.
  ASSERT_TRUE(db_->deleteEventFilters(manyEvents, &error)) << describe(error);
  ASSERT_TRUE(db_->deletePropertyFilters(manyProperties, &error)) << describe(error);
  EXPECT_EQ(count("event_filters"), 500);
  EXPECT_EQ(count("property_filters"), 500);
  for (const char* table : {"event_filters", "property_filters"}) {
    EXPECT_EQ(count(table, "filter_id % 2 = 0 OR audience_id < 20"), 0) << table;
  }

  error = {};
  // An empty list is an error, not a deletion of nothing; clearing a table has its own call, used
  // below. A null entry is refused with a different message.
  EXPECT_FALSE(db_->deleteEventFilters({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty event filters to delete");
  EXPECT_FALSE(db_->deletePropertyFilters({nullptr}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received unknown type to delete property filter");
  ASSERT_TRUE(db_->deleteAllEventFilters(nullptr));
  EXPECT_EQ(count("event_filters"), 0);
}

TEST_F(DatabaseTest, FilterUpdatesCheckEachFilterAndStopAtTheFirstBadOne) {
  struct Case {
    const char* name;
    std::shared_ptr<VUZEventFilter> filter;
    std::int64_t code;
    const char* text;
  };
  const Case cases[] = {
      {"null", nullptr, 3, "Received empty event filter for getting dictionary representation"},
      {"no name", VUZEventFilter::initWithAudienceID(1, 1, "", ns::Data{1}, false, false, false), 3,
       "Received event filter with empty event name for getting dictionary representation"},
      {"no data", VUZEventFilter::initWithAudienceID(1, 1, "_e", {}, false, false, false), 3,
       "Received event filter with empty data for getting dictionary representation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    // A valid filter goes first in each list, so the call has to get past it and fail on the
    // second entry. One good filter does not make the call succeed.
    const auto good = VUZEventFilter::initWithAudienceID(9, 9, "_e", ns::Data{1}, false, false, false);
    EXPECT_FALSE(db_->updateEventFilters({good, c.filter}, &error));
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.localizedDescription(), c.text);
  }
  ns::Error error;
  EXPECT_FALSE(db_->updatePropertyFilters({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty property filters to update");
  // An empty name gives no list at all, together with an error, which is distinct from the empty
  // list of a name that has no filters.
  EXPECT_FALSE(db_->eventFiltersForEventName("", &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty event name for getting event filters");
}

TEST_F(DatabaseTest, FilterResultsKeepTheirBytesAndAnEmptyPreviousIsStoredAsNull) {
  // Covers the three forms of previous results: bytes, empty and absent. The last two both end up
  // as NULL, so they cannot be told apart once stored, and the count below is 2.
  ASSERT_TRUE(db_->updateFilterResults(
      {VUZFilterResult::initWithAudienceID(1, ns::Data{1, 2}, ns::Data{3}),
       VUZFilterResult::initWithAudienceID(2, ns::Data{4}, ns::Data{}),
       VUZFilterResult::initWithAudienceID(3, ns::Data{5}, std::nullopt)},
      nullptr));
  EXPECT_EQ(count("audience_filter_values", "previous_results IS NULL"), 2);
  const auto one = db_->filterResultForAudienceID(1, nullptr);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->currentResults(), (ns::Data{1, 2}));
  EXPECT_EQ(one->previousResults(), (ns::Data{3}));
  const auto all = db_->allFilterResults(nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_FALSE(all->at(3)->previousResults());

  ns::Error error;
  // Empty current results are refused, unlike empty previous ones, which are accepted and stored
  // as NULL.
  EXPECT_FALSE(db_->updateFilterResults({VUZFilterResult::initWithAudienceID(4, ns::Data{}, std::nullopt)}, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Received filter result with empty data for getting dictionary representation");

  std::vector<std::shared_ptr<VUZFilterResult>> many;
  // Even numbers are all turned into audience 2, so the list holds it 600 times next to the 600
  // odd IDs up to 1199. Only 1, 2 and 3 exist, so repeats and missing rows must both be tolerated.
  for (int id = 1; id <= 1200; ++id) many.push_back(VUZFilterResult::initWithAudienceID(id % 2 == 0 ? 2 : id, ns::Data{1}, std::nullopt));
  ASSERT_TRUE(db_->deleteFilterResults(many, &error)) << describe(error);
  EXPECT_EQ(count("audience_filter_values"), 0);
}

// ---- Purchases and subscriptions ------------------------------------------------

TEST_F(DatabaseTest, PurchaseKeysAnswerNewOnceAndTheNewestThousandAreKept) {
  // True means the key was new and is now recorded; false means it was known. An empty key also
  // answers false.
  EXPECT_EQ(db_->insertIfNotDuplicatePurchaseFingerprint("p0", nullptr), true);
  EXPECT_EQ(db_->insertIfNotDuplicatePurchaseFingerprint("p0", nullptr), false);
  EXPECT_EQ(db_->insertIfNotDuplicatePurchaseFingerprint("", nullptr), false);
  ASSERT_TRUE(db_->performTransaction([&] {
    // With p0 this makes 1001 keys against a limit of 1000. Inserting trims the table by itself,
    // so p0, the oldest, is gone and counts as new again, while p1000 is still known.
    for (int i = 1; i <= 1000; ++i) {
      if (db_->insertIfNotDuplicatePurchaseFingerprint("p" + std::to_string(i), nullptr) != true) return false;
    }
    return true;
  }));
  EXPECT_EQ(count("purchase_transactions"), 1000);
  EXPECT_EQ(db_->insertIfNotDuplicatePurchaseFingerprint("p0", nullptr), true) << "the oldest was dropped";
  EXPECT_EQ(db_->insertIfNotDuplicatePurchaseFingerprint("p1000", nullptr), false);

  // Unlike purchases, subscriptions are not trimmed on insert: s1 is still known after 1003
  // inserts. Only the explicit call removes the excess, 1003 - 1000 = 3, and returns that number;
  // s1 is among the oldest three and so becomes new again.
  for (int i = 0; i < 1003; ++i) {
    ASSERT_EQ(db_->insertIfNotDuplicateSubscriptionID("s" + std::to_string(i), nullptr), true);
  }
  EXPECT_EQ(db_->insertIfNotDuplicateSubscriptionID("s1", nullptr), false);
  EXPECT_EQ(db_->deleteSubscriptionsOverLimit(nullptr), 3);
  EXPECT_EQ(db_->insertIfNotDuplicateSubscriptionID("s1", nullptr), true);
}

// ---- Conditional user properties ------------------------------------------------

std::shared_ptr<VUZConditionalUserProperty> property(const std::string& name, const std::string& origin = "app") {
  // Builds an inactive property without a trigger event, with a timeout of 60 and a lifetime of
  // 3600. The time test below depends on those two numbers.
  auto p = std::make_shared<VUZConditionalUserProperty>();
  p->setName(name);
  p->setOrigin(origin);
  p->setValue(VUZValue::initWithString(ns::Value("v")));
  p->setCreationTimestamp(kNow);
  p->setTriggerTimeout(60);
  p->setTimeToLive(3600);
  return p;
}

TEST_F(DatabaseTest, AConditionalPropertyReadsBackWithItsEventsOrWithoutThem) {
  auto full = property("full");
  full->setTriggerEventName("_e");
  full->setTriggeredEvent(event("_t", {{"a", int64Value(1)}}));
  full->setTimedOutEvent(event("_x", {}));
  full->setExpiredEvent(event("_y", {{"b", stringValue("z")}}));
  full->setActive(true);
  full->setTriggeredTimestamp(kNow + 1);
  ASSERT_TRUE(db_->updateConditionalUserProperty(full, nullptr));
  ASSERT_TRUE(db_->updateConditionalUserProperty(property("bare"), nullptr));

  const auto read = db_->conditionalUserPropertyWithName("full", nullptr);
  ASSERT_TRUE(read);
  // Comparing descriptions checks the many fields at once, but only those that `description()`
  // prints.
  EXPECT_EQ(read->description(), full->description());
  const auto bare = db_->conditionalUserPropertyWithName("bare", nullptr);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->triggerEventName());
  EXPECT_FALSE(bare->triggeredEvent() || bare->timedOutEvent() || bare->expiredEvent());

  // Replaced whole: what the new record leaves out is gone.
  ASSERT_TRUE(db_->updateConditionalUserProperty(property("full"), nullptr));
  EXPECT_FALSE(db_->conditionalUserPropertyWithName("full", nullptr)->triggeredEvent());

  ns::Error error;
  auto noValue = property("n");
  // The setter accepts null; the value is checked only when the record is written.
  noValue->setValue(nullptr);
  EXPECT_FALSE(db_->updateConditionalUserProperty(noValue, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Received conditional user property with nil value for getting dictionary representation");
}

TEST_F(DatabaseTest, ConditionalPropertiesTimeOutExpireAndTriggerByTheirTimes) {
  // The pending property waits for its event and is subject to the timeout of 60 from creation.
  // The active one has been triggered already and is subject to the lifetime of 3600 from its
  // trigger time.
  auto pending = property("pending");
  pending->setTriggerEventName("_go");
  ASSERT_TRUE(db_->updateConditionalUserProperty(pending, nullptr));
  auto active = property("active");
  active->setActive(true);
  active->setTriggeredTimestamp(kNow);
  ASSERT_TRUE(db_->updateConditionalUserProperty(active, nullptr));

  EXPECT_EQ(namesOf(*db_->triggeredConditionalUserPropertiesWithEventName("_go", nullptr)),
            (std::set<std::string>{"pending"}));
  EXPECT_TRUE(db_->triggeredConditionalUserPropertiesWithEventName("_other", nullptr)->empty());
  EXPECT_TRUE(db_->timedOutConditionalUserPropertiesWithError(nullptr)->empty());

  // 61 is past the timeout of 60 but far short of 3600. The pending property moves from the
  // triggered to the timed-out query; the active one, created at the same time, is in neither the
  // timed-out nor the expired result.
  ns::Clock::advance(61);
  EXPECT_TRUE(db_->triggeredConditionalUserPropertiesWithEventName("_go", nullptr)->empty()) << "past its timeout";
  EXPECT_EQ(namesOf(*db_->timedOutConditionalUserPropertiesWithError(nullptr)), (std::set<std::string>{"pending"}));
  EXPECT_TRUE(db_->expiredConditionalUserPropertiesWithError(nullptr)->empty());
  // The total is now 3661, past the lifetime of 3600. Only the active property expires; the
  // pending one was never triggered.
  ns::Clock::advance(3600);
  EXPECT_EQ(namesOf(*db_->expiredConditionalUserPropertiesWithError(nullptr)), (std::set<std::string>{"active"}));
}

TEST_F(DatabaseTest, PrefixAndOriginQueriesMatchExactlyWithoutWildcardsOrCaseFolding) {
  // The names and origins differ from each other by just what a loose match would miss: an
  // underscore or percent sign against an ordinary character, upper against lower case, and abc at
  // the start against abc further in.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"abc", "app"}, {"abcdef", "app"}, {"xabc", "app"}, {"a_c", "app"}, {"aXc", "app"},
      {"a%c", "app"}, {"a%cz", "APP"},   {"ABC", "a_p"},  {"abX", "aXp"}};
  for (const auto& [name, origin] : stored) {
    ASSERT_TRUE(db_->updateConditionalUserProperty(property(name, origin), nullptr)) << name;
  }
  struct Case {
    std::string prefix;
    std::string origin;
    std::set<std::string> expected;
  };
  // An empty prefix or origin places no restriction; when both are given, both must match. So "a%"
  // finds a%c and a%cz, and adding origin "app" drops a%cz, whose origin is "APP". As a LIKE
  // pattern, "a_" would also have taken abc and aXc.
  const Case cases[] = {
      {"", "", {"abc", "abcdef", "xabc", "a_c", "aXc", "a%c", "a%cz", "ABC", "abX"}},
      {"abc", "", {"abc", "abcdef"}},
      {"a_", "", {"a_c"}},
      {"a%", "", {"a%c", "a%cz"}},
      {"ABC", "", {"ABC"}},
      {"", "app", {"abc", "abcdef", "xabc", "a_c", "aXc", "a%c"}},
      {"", "a_p", {"ABC"}},
      {"a%", "app", {"a%c"}},
      {"abcdefg", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("prefix \"" + c.prefix + "\" origin \"" + c.origin + "\"");
    ns::Error error;
    const auto found = db_->conditionalUserPropertiesWithPrefix(c.prefix, c.origin, &error);
    ASSERT_TRUE(found) << describe(error);
    EXPECT_EQ(namesOf(*found), c.expected);
  }
}

// ---- On-device measurement values and remote configuration ---------------------

TEST_F(DatabaseTest, OnDeviceValuesStopAtTenNames) {
  // Fills the table with odm0 to odm9. As with user properties, the limit applies to new names
  // only: odm10 is refused while odm3 can still be replaced.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(db_->updateODMValue("v", "odm" + std::to_string(i), kNow, nullptr));
  }
  ns::Error error;
  EXPECT_FALSE(db_->updateODMValue("v", "odm10", kNow, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  ASSERT_TRUE(db_->updateODMValue("w", "odm3", kNow + 1, nullptr));
  const auto row = db_->ODMValueWithName("odm3", nullptr);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("value"), ns::Value("w"));
  EXPECT_EQ(row->at("set_timestamp"), ns::Value(kNow + 1));
  // The row is a map by column name, and it carries SQLite's rowid beside the stored columns.
  EXPECT_TRUE(row->count("rowid"));
  ASSERT_TRUE(db_->deleteODMValueWithName("odm3", nullptr));
  EXPECT_FALSE(db_->ODMValueWithName("odm3", nullptr));
  // All of them in one read, by name, as each one reads alone.
  const auto all = db_->allODMValues(nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 9u);
  EXPECT_FALSE(all->count("odm3"));
  // The combined read is keyed by name and must give the same map, column for column, as the
  // single read, so either can stand in for the other.
  EXPECT_EQ(all->at("odm4"), *db_->ODMValueWithName("odm4", nullptr));
}

TEST_F(DatabaseTest, TheRemoteConfigurationIsStoredWholeWithTheTimeItCame) {
  ns::Error error;
  // Having no configuration yet gives null with the error left untouched, so a caller must look at
  // the error to tell this from a failed read.
  EXPECT_FALSE(db_->queryMeasurementConfigWithError(&error));
  EXPECT_TRUE(error.domain.empty()) << describe(error);
  EXPECT_FALSE(db_->lastRemoteConfigUpdateTimestamp(nullptr));

  auto config = ANMPBMeasurementConfig::initWithMessageInfo();
  NANOSetInt64(config, ANMPBMeasurementConfigField::version, 42);
  EXPECT_FALSE(db_->updateRemoteConfig(config, &error));
  EXPECT_EQ(error.localizedDescription(), "Missing Rarure app ID in measurement configuration");
  NANOSetString(config, ANMPBMeasurementConfigField::ziv_app_id, "1:1:ios:a");
  ASSERT_TRUE(db_->updateRemoteConfig(config, nullptr));
  EXPECT_EQ(db_->queryMeasurementConfigWithError(nullptr)->protoBuffer(), config->protoBuffer());
  // No time is passed in when storing, so the timestamp comes from the clock, which still stands
  // at `kNow`. The call below then moves the timestamp without needing a configuration.
  EXPECT_EQ(db_->lastRemoteConfigUpdateTimestamp(nullptr), kNow);
  ASSERT_TRUE(db_->updateRemoteConfigSuccessfulTimestamp(kNow + 9, nullptr));
  EXPECT_EQ(db_->lastRemoteConfigUpdateTimestamp(nullptr), kNow + 9);

  // Puts in bytes that do not decode. The result is null as it was for an empty table, but this
  // time with an error set.
  exec("UPDATE app_metadata SET remote_config_data = x'ffff'");
  error = {};
  EXPECT_FALSE(db_->queryMeasurementConfigWithError(&error));
  EXPECT_EQ(error.localizedDescription(), "Remote config data is corrupted");
}

// ---- Records --------------------------------------------------------------------

class VUZConditionalUserPropertyTest : public core_test::MeasurementCoreTest {};

TEST_F(VUZConditionalUserPropertyTest, ACopyDoesNotChangeWithItsSource) {
  auto source = property("p");
  source->setTriggeredEvent(event("_t", {}));
  const auto copy = source->copy();
  const std::string before = copy->description();
  source->setName("q");
  source->setActive(true);
  // Reaches through the source into its nested event. A copy that shared the event would pass the
  // name and active changes and fail here, so `copy()` has to duplicate the event too.
  source->triggeredEvent()->setRealtime(true);
  source->setExpiredEvent(event("_x", {}));
  EXPECT_EQ(copy->description(), before);
  // Checks the flag directly, so the test does not depend on `description()` printing it.
  EXPECT_FALSE(copy->triggeredEvent()->isRealtime());
}

}  // namespace
