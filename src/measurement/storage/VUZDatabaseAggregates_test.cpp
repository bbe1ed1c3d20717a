/*
 * Runs the aggregate and signal methods against a test database and checks the results both
 * through the API and by counting table rows directly. Events go in through a store helper and
 * mostly come back through the by-name read, so writes, snapshots and restores are also tested
 * against its kept rows. The restore cases follow two events, "_e" and "_f", whose counts differ
 * between snapshot and table, which shows where each value came from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/core/VUZEventAggregates.h"
#include "measurement/storage/DatabaseTestSupport.h"

namespace {

using database_test::DatabaseTest;
using database_test::describe;
using database_test::kNow;

// Bundle count 1 and session count 2 are fixed and not zero, so a test that clears one of them can
// see the change.
std::shared_ptr<VUZEventAggregates> aggregates(const std::string& name, std::int32_t lifetime) {
  return VUZEventAggregates::initWithName(name, lifetime, 1, 2, kNow);
}

class AggregatesTest : public DatabaseTest {
 protected:
  // Returns void because the fatal gtest assertions need it; a failure leaves this helper, not the
  // test that called it.
  void store(const std::shared_ptr<VUZEventAggregates>& record) {
    ns::Error error;
    ASSERT_TRUE(db_->updateEventAggregates(record, &error)) << describe(error);
  }
  // Gives -1 for a missing event, which no stored count in these tests can be mistaken for.
  std::int32_t lifetime(const std::string& name) {
    const auto record = db_->eventAggregatesWithName(name, nullptr);
    return record ? record->lifetimeCount() : -1;
  }
};

TEST_F(AggregatesTest, AggregatesReadBackAndAMissingComplexEventIDStaysNull) {
  auto record = aggregates("purchase", 7);
  record->setLastBundledTimestamp(kNow - 3);
  record->setLastSamplingRate(10);
  record->setLastExemptFromSampling(true);
  record->setLastBundledDay(19676);
  store(record);
  // Compares descriptions, so several fields are checked at once.
  EXPECT_EQ(db_->eventAggregatesWithName("purchase", nullptr)->description(), record->description());
  EXPECT_EQ(count("events", "last_sampled_complex_event_id IS NULL"), 1) << "left out of the write";

  record->setLastSampledComplexEventID(ns::Value(std::int64_t{99}));
  store(record);
  EXPECT_EQ(db_->eventAggregatesWithName("purchase", nullptr)->lastSampledComplexEventID(), ns::Value(99));
  // A later write without one leaves none, as a replaced row would; the row stays one.
  record->setLastSampledComplexEventID(ns::Value());
  store(record);
  EXPECT_EQ(count("events", "name = 'purchase' AND last_sampled_complex_event_id IS NULL"), 1);
  EXPECT_EQ(count("events"), 1);

  // Written by plain SQL to leave columns out, which updateEventAggregates cannot do; the reads
  // below show the defaults that fill the gaps.
  exec("INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) VALUES ('_s', 1, 1, 5.0)");
  const auto sparse = db_->eventAggregatesWithName("_s", nullptr);
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->lastSamplingRate(), 1);
  EXPECT_TRUE(sparse->lastSampledComplexEventID().isNull());
  EXPECT_FALSE(sparse->lastExemptFromSampling());
  // Storing the row with its defaults filled in must not invent an event ID.
  store(sparse);
  EXPECT_EQ(count("events", "name = '_s' AND last_sampled_complex_event_id IS NULL"), 1);

  EXPECT_EQ(db_->allEventAggregates(nullptr)->size(), 2u);
  EXPECT_EQ(db_->publicEventCount(nullptr), 1) << "only purchase";
  ASSERT_TRUE(db_->clearCurrentSessionCounts(nullptr));
  // "purchase" was stored with a session count of 2, so its zero comes from the clear.
  EXPECT_EQ(count("events", "current_session_count = 0"), 2);
}

TEST_F(AggregatesTest, ARestoreKeepsAFirstOpenCountedAfterTheSnapshot) {
  store(aggregates("_e", 5));
  ASSERT_TRUE(db_->createEventsSnapshotTable(nullptr));
  EXPECT_EQ(db_->eventAggregatesSnapshotWithName("_e", nullptr)->lifetimeCount(), 5);

  // From here table and snapshot disagree: "_e" is 8 against 5, and "_f" exists only in the table.
  store(aggregates("_e", 8));
  store(aggregates("_f", 1));
  ns::Error error;
  ASSERT_TRUE(db_->restoreFromEventsSnapshotTable(&error)) << describe(error);
  EXPECT_EQ(lifetime("_e"), 5) << "back to the snapshot";
  EXPECT_EQ(lifetime("_f"), 1) << "the first open made since is kept";
  EXPECT_EQ(count("events_snapshot"), 0) << "emptied, still there";
  ASSERT_TRUE(db_->restoreFromEventsSnapshotTable(nullptr)) << "an empty snapshot changes nothing";
  EXPECT_EQ(lifetime("_e"), 5);
}

TEST_F(AggregatesTest, WithoutASnapshotTableThereIsNothingToReadOrRestore) {
  ns::Error error;
  EXPECT_FALSE(db_->eventAggregatesSnapshotWithName("_e", &error));
  // An absent snapshot is an ordinary answer, not a failure, so no error may be set.
  EXPECT_TRUE(error.domain.empty()) << describe(error);
  store(aggregates("_e", 5));
  EXPECT_TRUE(db_->restoreFromEventsSnapshotTable(nullptr));
  EXPECT_EQ(lifetime("_e"), 5);
}

TEST_F(AggregatesTest, ARestoreAfterAnUpdateAddedAColumnKeepsTheEventsAndAFailedOneChangesNothing) {
  store(aggregates("_e", 5));
  store(aggregates("_f", 1));
  ASSERT_TRUE(db_->createEventsSnapshotTable(nullptr));
  store(aggregates("_e", 8));
  // A later version of the application adds a column to "events".
  exec("ALTER TABLE events ADD COLUMN last_seen_version INTEGER");

  ns::Error error;
  // Both tables hold "_f" here, so its count comes from the snapshot and nothing is written back.
  ASSERT_TRUE(db_->restoreFromEventsSnapshotTable(&error)) << describe(error);
  EXPECT_EQ(lifetime("_e"), 5);
  EXPECT_EQ(lifetime("_f"), 1);

  // A restore that fails half way, after "events" was emptied, leaves both tables as they were.
  ASSERT_TRUE(db_->createEventsSnapshotTable(nullptr));
  store(aggregates("_e", 9));
  // The condition matches only the snapshot's "_e" row, so the abort comes during the copy, once
  // "events" has been emptied.
  exec("CREATE TRIGGER refuse_copy BEFORE INSERT ON events WHEN NEW.name = '_e' AND NEW.lifetime_count = 5 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(db_->restoreFromEventsSnapshotTable(nullptr));
  // 9 is the count from before the restore; 5 would mean the copy held, and -1 that the delete was
  // not undone.
  EXPECT_EQ(lifetime("_e"), 9);
  EXPECT_EQ(lifetime("_f"), 1);
  EXPECT_EQ(count("events_snapshot"), 2);
}

TEST_F(AggregatesTest, DiagnosticsSignalsAddUpUntilConsumed) {
  ASSERT_TRUE(db_->incrementDiagnosticsSignalCountBy(3, "auto_screen", "enabled", nullptr));
  ASSERT_TRUE(db_->incrementDiagnosticsSignalCountBy(2, "auto_screen", "enabled", nullptr));
  // Without metadata, to show below that the row carries an empty string.
  ASSERT_TRUE(db_->incrementDiagnosticsSignalCountWithName("objc_flag", std::nullopt, nullptr));
  ns::Error error;
  EXPECT_FALSE(db_->incrementDiagnosticsSignalCountBy(0, "auto_screen", "enabled", &error));
  EXPECT_EQ(error.localizedDescription(), "Received invalid increment for diagnostics signal");
  EXPECT_FALSE(db_->incrementDiagnosticsSignalCountBy(1, "", "enabled", &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty signal name for incrementing diagnostic signal");

  const auto consumed = db_->consumeDiagnosticsSignalsWithError(nullptr);
  ASSERT_TRUE(consumed);
  // Three increments make two rows, as the first two share name and metadata and add up to 5.
  ASSERT_EQ(consumed->size(), 2u);
  EXPECT_EQ(consumed->at(0).at("count"), ns::Value(5));
  EXPECT_EQ(consumed->at(0).at("last_increment_timestamp"), ns::Value(kNow));
  EXPECT_EQ(consumed->at(1).at("metadata"), ns::Value(""));
  EXPECT_TRUE(consumed->at(1).count("rowid"));
  EXPECT_EQ(count("diagnostics_signals"), 0);
  // With nothing left the result is an empty list and not a missing value, which would stand for a
  // failure.
  EXPECT_TRUE(db_->consumeDiagnosticsSignalsWithError(nullptr)->empty());
}

}  // namespace
