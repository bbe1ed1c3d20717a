/*
 * Exercises the part of the measurement database that holds raw events, their metadata and the
 * queue of bundles, checking each step by reading back through the database's own calls and by
 * direct SQL. A test stores a metadata bundle, files events under its fingerprint, and a bundling
 * run then moves consecutive events of one fingerprint into a queued bundle and deletes their
 * rows. Bundling looks the metadata up again by that fingerprint, so the row has to outlive its
 * events. The later tests read, retry, refuse, expire and remove data in the same tables. The last
 * one kills a child process in the middle of bundling and checks that every event is in exactly
 * one place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "RarureUtilities/DUVGzip.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/core/VUZErrors.h"
#include "measurement/core/VUZRawEventData.h"
#include "measurement/core/VUZRecordWire.h"
#include "measurement/proto/ANMPBFields.h"
#include "measurement/proto/MessageSchema.h"
#include "measurement/storage/DatabaseTestSupport.h"

namespace {

using core_test::MonitorReports;
using database_test::bundleOf;
using database_test::DatabaseTest;
using database_test::describe;
using database_test::event;
using database_test::int64Value;
using database_test::kNow;
using database_test::metadataBundle;
using database_test::stringValue;

// The key is derived from the encoded bytes, so two metadata bundles with the same encoding share
// one fingerprint. The bundle must have an encoding, as the result is dereferenced directly.
std::int64_t fingerprintOf(const std::shared_ptr<ANMPBMeasurementBundle>& metadata) {
  return vuz_64LSBMD5(*metadata->protoBuffer());
}

// The "seq" parameters of a bundle's events, in order.
std::vector<std::int64_t> sequenceOf(const std::shared_ptr<ANMPBMeasurementBundle>& bundle) {
  // Each event message is turned back into a full event to reach its parameters. Every event must
  // carry an integer "seq", since the lookup has no fallback for one without it.
  std::vector<std::int64_t> out;
  const ns::Value events = NANOGetArray(bundle, ANMPBMeasurementBundleField::events, ANMPBEvent::messageClass());
  for (const ns::Value& e : events.asArray()) {
    auto decoded = VUZEvent::initWithEventProto(e.ifObject<NANOMessageBase>());
    out.push_back(decoded->parameters().at("seq").ifObject<VUZValue>()->int64Value());
  }
  return out;
}

// The bundler's rule: one bundle takes consecutive rows only, from the first
// row of its fingerprint on. Rows of another fingerprint in between end it, so
// deleting every row up to the last one taken never reaches them.
VUZRecordFilter consecutiveRows(std::int64_t& lastRowID) {
  // The caller's variable is both the filter's memory and its result: after a read it holds the
  // last row ID accepted. It is captured by reference, so it must outlive the filter.
  lastRowID = -1;
  return [&lastRowID](std::int32_t index, const VUZRecord& row) {
    const std::int64_t rowID = row.at("rowid").asInteger();
    // Index 0 is accepted whatever its row ID and starts the run. With rows 4, 5 and 9 at indexes
    // 0, 1 and 2, rows 4 and 5 pass and 9 is refused, because 5 + 1 is 6.
    if (index > 0 && rowID != lastRowID + 1) return false;
    lastRowID = rowID;
    return true;
  };
}

// Adds to the database fixture the steps the tests repeat, with their outcome checked on the spot.
// The methods work on db_, which the kill test closes and opens again, so it must be open whenever
// one of them is called.
class RawEventsTest : public DatabaseTest {
 protected:
  // The fingerprint is returned whether the row is new or was there already, so calling this twice
  // with the same metadata also checks that a known row is accepted.
  std::int64_t storeMetadata(const std::shared_ptr<ANMPBMeasurementBundle>& metadata) {
    ns::Error error;
    EXPECT_TRUE(db_->insertIfNotExistsRawEventMetadata(metadata, &error)) << describe(error);
    return fingerprintOf(metadata);
  }

  // A failed assertion here leaves only this helper: the failure is recorded, but the calling test
  // goes on.
  void insertEvent(std::int64_t fingerprint, std::int64_t seq, double timestamp = kNow) {
    ns::Error error;
    ASSERT_TRUE(db_->insertRawEvent(event("_e", {{"seq", int64Value(seq)}}, timestamp), fingerprint, false, &error))
        << describe(error);
  }

  // One bundling run as the engine makes it: the oldest fingerprint's
  // consecutive rows into one queued bundle, then their clean-up. False when
  // there was nothing to bundle.
  bool bundleOnce() {
    // Set only at the end of the transaction body, so an empty table gives a successful
    // transaction and a false result. The loops that call this method end on that.
    bool bundled = false;
    // Queueing the bundle and deleting its rows share one transaction, so an interruption leaves
    // both effects or neither. The kill test depends on this.
    EXPECT_TRUE(db_->performTransaction([&] {
      const auto fingerprint = db_->nextMetadataFingerprintToProcess(nullptr);
      // Nothing left to process is no failure, so the transaction ends normally.
      if (!fingerprint) return true;
      std::int64_t lastRowID;
      // The batch ends at the first gap in the row IDs or at the 1,000 rows one read gives, so
      // 1,500 consecutive rows take two runs.
      const auto events = db_->rawEventsWithMetadataFingerprint(*fingerprint, nullptr, consecutiveRows(lastRowID));
      const auto metadata = db_->queryRawEventsMetadataWithFingerprint(*fingerprint, nullptr);
      // Returning false gives the transaction up, and the EXPECT_TRUE around it reports that. An
      // empty batch counts as a failure here because a fingerprint was found just before.
      if (!events || events->empty() || !metadata) return false;
      std::vector<std::shared_ptr<VUZEvent>> list;
      for (const auto& raw : *events) list.push_back(raw->rawEvent());
      ns::Error error;
      // The deletion takes a largest row ID and no fingerprint. With rows 1 to 3 of A, 4 of B and
      // 5 of A, a batch reaching row 5 would delete B's row 4 without having bundled it.
      if (!db_->insertBundle(bundleOf(metadata, list, kNow), false, &error) ||
          !db_->deleteRawEventsWithMaxRowID(events->back()->rowID(), &error)) {
        ADD_FAILURE() << describe(error);
        return false;
      }
      // The metadata may go only when no raw event refers to it any more. In the order A, B, A the
      // first run of A must leave it in place for the second.
      if (db_->containsRawEventWithMetadataFingerprint(*fingerprint, nullptr) == false &&
          !db_->deleteRawEventMetadataWithMetadataFingerprint(*fingerprint, nullptr)) {
        return false;
      }
      bundled = true;
      return true;
    }));
    return bundled;
  }

  // The limits lie far above what the tests store, so nothing is held back. A failed read is
  // reported and gives an empty list, which lets the caller go on.
  std::vector<VUZBundleRowIDPair> allQueued() {
    ns::Error error;
    auto pairs = db_->queryBundlesWithCountLimit(1000000, INT64_MAX, &error);
    EXPECT_TRUE(pairs) << describe(error);
    return pairs.value_or(std::vector<VUZBundleRowIDPair>{});
  }
};

// ---- Metadata -------------------------------------------------------------------

TEST_F(RawEventsTest, MetadataIsStoredOnceUnderItsFingerprintUpToTheCap) {
  const auto metadata = metadataBundle("a");
  const std::int64_t fingerprint = storeMetadata(metadata);
  // The same metadata again has to be recognised by its fingerprint, so the count below stays at
  // 1.
  storeMetadata(metadata);
  EXPECT_EQ(count("raw_events_metadata"), 1);
  const auto read = db_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->protoBuffer(), metadata->protoBuffer());
  // A damaged row of the same fingerprint is written again.
  exec("UPDATE raw_events_metadata SET metadata = x'ff'");
  // The damaged row still exists, but its content does not decode, so the read answers as if there
  // were none.
  EXPECT_FALSE(db_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr));
  storeMetadata(metadata);
  EXPECT_TRUE(db_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr));

  // Fill the table to its cap with other fingerprints.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
       "INSERT INTO raw_events_metadata SELECT i, x'01' FROM n");
  // One row was there before and the recursive query adds fingerprints 1 to 99999, so 1 + 99,999
  // meets the cap exactly and the next new fingerprint is the first to be refused.
  ASSERT_EQ(count("raw_events_metadata"), 100000);
  ns::Error error;
  EXPECT_FALSE(db_->insertIfNotExistsRawEventMetadata(metadataBundle("b"), &error));
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  // A known fingerprint needs no new row, so the full table must not stand in its way. Otherwise
  // events could no longer be filed under metadata that is already stored.
  EXPECT_TRUE(db_->insertIfNotExistsRawEventMetadata(metadata, nullptr)) << "a known one still answers yes";

  // Cleared so that the code checked next cannot be left over from the full-table error.
  error = {};
  // The table is still full here, yet the answer is code 3 and not 2: metadata without content is
  // refused for that reason, whatever room there is.
  EXPECT_FALSE(db_->insertIfNotExistsRawEventMetadata(ANMPBMeasurementBundle::initWithMessageInfo(), &error));
  EXPECT_EQ(error.code, 3);
}

TEST_F(RawEventsTest, UnusedMetadataGoesAndUsedMetadataStays) {
  const std::int64_t used = storeMetadata(metadataBundle("used"));
  storeMetadata(metadataBundle("unused"));
  insertEvent(used, 1);
  // What counts is whether a raw event refers to the row. One event is enough to keep "used",
  // while "unused" has none.
  ASSERT_TRUE(db_->deleteUnusedRawEventsMetadata(nullptr));
  EXPECT_EQ(rows("SELECT metadata_fingerprint FROM raw_events_metadata").size(), 1u);
  EXPECT_TRUE(db_->queryRawEventsMetadataWithFingerprint(used, nullptr));
}

// ---- Raw events -----------------------------------------------------------------

TEST_F(RawEventsTest, AStoredEventReadsBackWithItsParametersOriginAndName) {
  const std::int64_t fingerprint = storeMetadata(metadataBundle("a"));
  ns::Array items{ns::Dictionary{{"item_id", stringValue("sku-1")}, {"price", database_test::doubleValue(9.5)}},
                  ns::Dictionary{{"item_id", stringValue("sku-2")}, {"quantity", int64Value(3)}}};
  // The parameters cover text, a floating-point number, a negative integer and a nested list of
  // dictionaries, so a loss in the encoding of one of these shows in the comparison at the end.
  const ns::Dictionary parameters{{"currency", stringValue("EUR")},
                                  {"value", database_test::doubleValue(19.0)},
                                  {"count", int64Value(-4)},
                                  {"items", ns::Value(VUZValue::initWithArray(ns::Value(items)))}};
  // The offset of 10.0006 seconds is 10,000.6 milliseconds, a fraction that whole milliseconds
  // cannot hold. It makes the rounding of the previous timestamp visible below.
  const auto original =
      VUZEvent::initWithOrigin("auto", false, "purchase", kNow + 0.25, kNow - 10.0006, parameters);
  ASSERT_TRUE(original);
  ASSERT_TRUE(db_->insertRawEvent(original, fingerprint, true, nullptr));

  // SQLite's typeof gives the storage class of the value itself, so this shows that the timestamp
  // is kept as a floating-point number and not as an integer.
  const auto stored = rows("SELECT name, data, is_realtime, typeof(timestamp) AS type FROM raw_events");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("name"), ns::Value("purchase"));
  EXPECT_EQ(stored[0].at("is_realtime"), ns::Value(1));
  EXPECT_EQ(stored[0].at("type"), ns::Value("real"));
  // The name is kept in its own column alone, which is why rebuilding an event takes the row's
  // columns and not just its data.
  EXPECT_FALSE(NANOHasField(ANMPBEvent::initWithBuffer(stored[0].at("data").asData()), 1)) << "no name in the blob";

  ns::Error error;
  const auto events = db_->rawEventsWithMetadataFingerprint(fingerprint, &error, nullptr);
  ASSERT_TRUE(events) << describe(error);
  ASSERT_EQ(events->size(), 1u);
  const auto& read = *events->front();
  EXPECT_EQ(read.rowID(), 1);
  EXPECT_EQ(read.metadataFingerprint(), fingerprint);
  EXPECT_EQ(read.rawEvent()->origin(), "auto");
  EXPECT_EQ(read.rawEvent()->name(), "purchase");
  EXPECT_EQ(read.rawEvent()->timestamp(), kNow + 0.25);
  // The expected value goes through the same conversion to milliseconds and back, so the
  // comparison can be exact and needs no tolerance.
  EXPECT_EQ(read.rawEvent()->previousTimestamp(),
            static_cast<double>(VUZMillisecondsFromSeconds(kNow - 10.0006)) / 1000.0)
      << "the previous timestamp keeps milliseconds only";
  EXPECT_NE(read.rawEvent()->previousTimestamp(), original->previousTimestamp());
  EXPECT_EQ(ns::Value(read.rawEvent()->parameters()), ns::Value(original->parameters()));
}

TEST_F(RawEventsTest, FiveThousandEventsOfFingerprintsABAAreBundledPerFingerprintAndBsRowsSurviveBundlingA) {
  const auto metadataA = metadataBundle("A");
  const auto metadataB = metadataBundle("B");
  const std::int64_t a = storeMetadata(metadataA);
  const std::int64_t b = storeMetadata(metadataB);
  // Runs of A, B, A, B, A: 5,000 events in arrival order.
  const std::vector<std::pair<std::int64_t, int>> runs = {{a, 1500}, {b, 500}, {a, 1500}, {b, 1000}, {a, 500}};
  // Filled during insertion, so each list holds the order in which that fingerprint's events
  // arrived.
  std::map<std::int64_t, std::vector<std::int64_t>> expectedByFingerprint;
  // Without the outer transaction each insertion would be committed by itself, which SQLite does
  // far more slowly for 5,000 rows.
  ASSERT_TRUE(db_->performTransaction([&] {
    std::int64_t seq = 0;
    for (const auto& [fingerprint, length] : runs) {
      // The number runs on from one run to the next and so equals the arrival position: the first
      // event of B has 1500, the second run of A starts at 2000.
      for (int i = 0; i < length; ++i, ++seq) {
        insertEvent(fingerprint, seq);
        expectedByFingerprint[fingerprint].push_back(seq);
      }
    }
    return true;
  }));
  ASSERT_EQ(count("raw_events"), 5000);

  // Reads per fingerprint: at most 1000 rows, oldest first, of that fingerprint only.
  for (std::int64_t fingerprint : {a, b}) {
    // No filter is given, so the reading passes over rows of the other fingerprint. The 1,000 rows
    // of B are the 500 of its first run, 1500 to 1999, followed by 3500 to 3999 from its second.
    const auto events = db_->rawEventsWithMetadataFingerprint(fingerprint, nullptr, nullptr);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1000u);
    for (std::size_t i = 0; i < events->size(); ++i) {
      EXPECT_EQ((*events)[i]->metadataFingerprint(), fingerprint);
      EXPECT_EQ((*events)[i]->rawEvent()->parameters().at("seq").ifObject<VUZValue>()->int64Value(),
                expectedByFingerprint[fingerprint][i]);
    }
  }

  std::vector<std::int64_t> bundledOrder;
  int bundles = 0;
  while (true) {
    const std::int64_t bRowsBefore = count("raw_events", "metadata_fingerprint = " + std::to_string(b));
    // Asked ahead of the run to know whose rows it will take. Nothing changes the table in
    // between, so bundleOnce gets the same answer when it asks again.
    const auto next = db_->nextMetadataFingerprintToProcess(nullptr);
    if (!bundleOnce()) break;
    ++bundles;
    if (next == a) {
      EXPECT_EQ(count("raw_events", "metadata_fingerprint = " + std::to_string(b)), bRowsBefore)
          << "bundling A deleted rows of B";
    }
  }
  EXPECT_EQ(count("raw_events"), 0);
  // Both metadata rows are gone because the last run of each fingerprint found no further event
  // under it.
  EXPECT_EQ(count("raw_events_metadata"), 0);

  // 1000 + 500 of A, 500 of B, 1000 + 500 of A, 1000 of B, 500 of A.
  const auto queued = allQueued();
  ASSERT_EQ(queued.size(), 7u);
  EXPECT_EQ(bundles, 7);
  // A remainder is not filled up from the next run of its fingerprint, as those rows are not
  // consecutive: the first 1,500 events of A give 1000 and 500, and then B's 500 follow.
  const std::vector<std::size_t> sizes = {1000, 500, 500, 1000, 500, 1000, 500};
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const auto sequence = sequenceOf(queued[i].bundle);
    EXPECT_EQ(sequence.size(), sizes[i]) << "bundle " << i;
    bundledOrder.insert(bundledOrder.end(), sequence.begin(), sequence.end());
    const std::string platform = NANOGetString(queued[i].bundle, ANMPBMeasurementBundleField::platform).value_or("");
    // Indexes 2 and 5 are the two runs of B. The platform shows that each bundle carries the
    // metadata its own events were stored under.
    EXPECT_EQ(platform, (i == 2 || i == 5) ? "ios-B" : "ios-A") << "bundle " << i;
  }
  std::vector<std::int64_t> all(5000);
  for (std::int64_t i = 0; i < 5000; ++i) all[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(bundledOrder, all) << "every event bundled once, in arrival order";

  // Stored compressed, with the number of events beside it.
  for (const auto& row : rows("SELECT data, events_count FROM queue ORDER BY rowid")) {
    const ns::Data& data = row.at("data").asData();
    ASSERT_GE(data.size(), 2u);
    // Every gzip stream starts with the bytes 0x1f and 0x8b.
    EXPECT_EQ(data[0], 0x1f);
    EXPECT_EQ(data[1], 0x8b);
    const auto inflated = duv_dataByInflatingGzippedData(data);
    ASSERT_TRUE(inflated);
    // The column must agree with the data, because the count of lost events is taken from the
    // column when a bundle can no longer be decoded.
    EXPECT_EQ(static_cast<std::int64_t>(sequenceOf(ANMPBMeasurementBundle::initWithBuffer(*inflated)).size()),
              row.at("events_count").asInteger());
  }
}

TEST_F(RawEventsTest, TheEventLimitKeepsTheNewestRows) {
  const std::int64_t fingerprint = storeMetadata(metadataBundle("a"));
  // The limit that is set, and the number of the five stored rows that should remain.
  struct Case {
    std::int64_t setting;
    std::int64_t left;
  };
  // One place is kept free for the event about to come. A setting of 3 leaves 2 rows, 4 and 5, and
  // deletes three; a setting of 1 leaves none; 0 also leaves none, as the result cannot go below
  // zero.
  for (const Case& c : {Case{3, 2}, Case{1, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.setting);
    exec("DELETE FROM raw_events");
    for (int i = 0; i < 5; ++i) insertEvent(fingerprint, i);
    settings_->set("measurement.store.max_stored_events_per_app", c.setting);
    const auto deleted = db_->deleteRawEventsOverAbsoluteLimit(nullptr);
    EXPECT_EQ(deleted, 5 - c.left);
    const auto left = rows("SELECT rowid AS rowid FROM raw_events ORDER BY rowid");
    EXPECT_EQ(static_cast<std::int64_t>(left.size()), c.left);
    if (!left.empty()) EXPECT_EQ(left.back().at("rowid").asInteger(), 5) << "the newest stays";
  }
}

// A database its owner handed settings reads its limits from them, not from
// the measurement code's settings; until then it reads the latter.
TEST_F(RawEventsTest, TheEventLimitComesFromTheSettingsTheOwnerHanded) {
  const std::int64_t fingerprint = storeMetadata(metadataBundle("a"));
  for (int i = 0; i < 5; ++i) insertEvent(fingerprint, i);
  // The two sources hold different limits, so the number of deleted rows tells which one was read:
  // under 4, three rows would stay and two go, while under 2 one stays and four go.
  settings_->set("measurement.store.max_stored_events_per_app", 4);
  const auto owners = std::make_shared<database_test::TestSettings>();
  owners->set("measurement.store.max_stored_events_per_app", 2);
  EXPECT_EQ(db_->remoteSettings(), settings_) << "none handed yet";
  db_->setRemoteSettings(owners);
  EXPECT_EQ(db_->remoteSettings(), owners);
  EXPECT_EQ(db_->deleteRawEventsOverAbsoluteLimit(nullptr), 4) << "one row kept for the one to come, under 2";
  EXPECT_EQ(count("raw_events"), 1);
}

// Rows deleted from the middle leave gaps in the row IDs: the limit counts
// rows, never the span of their IDs.
TEST_F(RawEventsTest, TheEventLimitCountsRowsNotTheirRowIDSpan) {
  const std::int64_t fingerprint = storeMetadata(metadataBundle("a"));
  for (int i = 1; i <= 10; ++i) insertEvent(fingerprint, i);
  exec("DELETE FROM raw_events WHERE rowid BETWEEN 2 AND 9");  // rows 1 and 10 are left
  settings_->set("measurement.store.max_stored_events_per_app", 3);
  // A limit of 3 allows 2 rows beside the one to come, and 2 are there. Reckoned from the IDs, 1
  // to 10 would look like ten rows and lead to a deletion.
  EXPECT_EQ(db_->deleteRawEventsOverAbsoluteLimit(nullptr), 0);
  EXPECT_EQ(count("raw_events"), 2);
  insertEvent(fingerprint, 11);
  // The third row is one more than the 2 allowed, so only the oldest, row 1, goes.
  EXPECT_EQ(db_->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  const auto left = rows("SELECT rowid AS rowid FROM raw_events ORDER BY rowid");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].at("rowid").asInteger(), 10);
  EXPECT_EQ(left[1].at("rowid").asInteger(), 11);
}

// The paged reading: only rows at or after the time, oldest first, across
// pages, past rows that cannot be read, with rows rewritten on the way.
TEST_F(RawEventsTest, RawEventsAreReadPageByPageFromATime) {
  const std::int64_t fingerprint = storeMetadata(metadataBundle("a"));
  // Even numbers are stored at kNow and odd ones 100 seconds earlier. The row ID is the number
  // plus 1, so rows 1, 3, 5, 7 and 9 reach the minimum time.
  for (int i = 0; i < 10; ++i) insertEvent(fingerprint, i, i % 2 == 0 ? kNow : kNow - 100);
  exec("UPDATE raw_events SET data = x'' WHERE rowid = 5");  // seq 4: no origin, cannot be read
  exec("UPDATE raw_events SET is_realtime = 1 WHERE rowid = 1");  // as a conversion is stored: no "_r"

  std::vector<std::int64_t> seen;
  ns::Error error;
  // The five rows that reach the minimum cannot fit in one page of 2, so the reading has to carry
  // on from page to page without repeating or missing a row.
  ASSERT_TRUE(db_->enumerateRawEventsWithMinimumTimestamp(
      kNow, 2,
      [&](const std::shared_ptr<VUZRawEventData>& raw) {
        seen.push_back(raw->rawEvent()->parameters().at("seq").ifObject<VUZValue>()->int64Value());
        raw->rawEvent()->applyParameters({{"seen", 1}}, false);
        // The row is written back while the enumeration is still under way. That must not bring it
        // up a second time, and the list below holds each number once.
        EXPECT_TRUE(db_->updateRawEvent(raw, nullptr));
        return true;
      },
      &error))
      << describe(error);
  // Number 4 is absent because its row was emptied, the odd ones because they are older than the
  // minimum.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 2, 6, 8}));
  EXPECT_EQ(count("raw_events"), 10) << "an unreadable row is skipped, not removed";
  // Only the column of row 1 was changed, not the event in it, so an update has to leave that
  // column as it finds it.
  EXPECT_EQ(count("raw_events", "is_realtime = 1 AND rowid = 1"), 1) << "a rewrite keeps the real-time column";

  // The rewritten rows read back with the new parameter; the block can stop early.
  seen.clear();
  // Negative infinity as the minimum lets every timestamp through, so the older rows are visited
  // as well.
  ASSERT_TRUE(db_->enumerateRawEventsWithMinimumTimestamp(
      -INFINITY, 3,
      [&](const std::shared_ptr<VUZRawEventData>& raw) {
        if (raw->rawEvent()->parameters().count("seen")) seen.push_back(raw->rowID());
        // Returning false ends the enumeration without making it fail. After rows 1, 3 and 7 the
        // list has three entries, and row 9 is not reached although it was rewritten too.
        return seen.size() < 3;
      },
      nullptr));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3, 7}));

  // Row 1 is at kNow and row 2 is 100 seconds earlier, so the answer is the time of the first
  // stored row and not the smallest time.
  EXPECT_EQ(db_->timestampOfFirstRawEventWithName("_e", nullptr), kNow);
  error = ns::Error();
  // An unknown name gives no result but also no error. The empty domain is how these tests
  // recognise an error that was not set.
  EXPECT_FALSE(db_->timestampOfFirstRawEventWithName("_f", &error));
  EXPECT_TRUE(error.domain.empty());
  // A page of 0 rows could never move forward, so the call is refused.
  EXPECT_FALSE(db_->enumerateRawEventsWithMinimumTimestamp(kNow, 0, [](const auto&) { return true; }, &error));
}

TEST_F(RawEventsTest, QueriesOfAnEmptyTableAnswerNothingWithoutAnError) {
  // The same error object goes through all three queries, so the one check after them covers each.
  ns::Error error;
  EXPECT_FALSE(db_->nextMetadataFingerprintToProcess(&error));
  EXPECT_FALSE(db_->queryLatestRawEventTime(&error));
  EXPECT_FALSE(db_->queryLatestBundleTime(&error));
  EXPECT_TRUE(error.domain.empty()) << describe(error);
  EXPECT_EQ(db_->isRawEventsTableEmpty(nullptr), true);
  EXPECT_EQ(db_->isQueuedBundleTableEmpty(nullptr), true);
  EXPECT_EQ(db_->containsRealtimeRawEventsWithError(nullptr), false);

  const std::int64_t fingerprint = storeMetadata(metadataBundle("a"));
  insertEvent(fingerprint, 1, kNow - 5);
  // The second event is the later one and the only real-time one, so the latest time and the
  // real-time answer below both depend on it.
  ASSERT_TRUE(db_->insertRawEvent(event("_e", {}, kNow - 1), fingerprint, true, nullptr));
  EXPECT_EQ(db_->nextMetadataFingerprintToProcess(nullptr), fingerprint);
  EXPECT_EQ(db_->queryLatestRawEventTime(nullptr), kNow - 1);
  EXPECT_EQ(db_->containsRealtimeRawEventsWithError(nullptr), true);
  EXPECT_EQ(db_->containsRawEventWithMetadataFingerprint(fingerprint + 1, nullptr), false);
}

// ---- Rows that cannot be read ---------------------------------------------------

TEST_F(RawEventsTest, AnUnreadableRawEventIsRemovedAndCountedAndTheNextReadingAnswersTheGoodRows) {
  // Both messages parse as events and fail only when an event is built from them: the first has no
  // parameters at all, the second has an origin that is an integer in place of text.
  auto withoutOrigin = ANMPBEvent::initWithMessageInfo();
  auto originNotText = ANMPBEvent::initWithMessageInfo();
  {
    auto param = ANMPBEventParam::initWithMessageInfo();
    NANOSetString(param, ANMPBEventParamField::name, "_o");
    NANOSetInt64(param, ANMPBEventParamField::int_value, 5);
    NANOSetArray(originNotText, ANMPBEventField::params, ns::Array{ns::Value(param)});
  }
  // Params "_o" = "app" and "f" = the byte 0xff, which is no UTF-8 text.
  const ns::Data badText = {0x0a, 0x09, 0x0a, 0x02, '_', 'o', 0x12, 0x03, 'a', 'p', 'p',
                            0x0a, 0x06, 0x0a, 0x01, 'f', 0x12, 0x01, 0xff};
  // The reason is the text expected in the monitor's report. It differs from case to case and so
  // shows which step refused the row.
  struct Case {
    const char* name;
    ns::Data data;
    const char* reason;
  };
  const Case cases[] = {
      {"not an event", ns::Data{0x0a, 0xff, 0x01}, "Failed to parse event from data"},
      {"no origin", *withoutOrigin->protoBuffer(), "Cannot create an event from database. Missing origin parameter"},
      {"origin not text", *originNotText->protoBuffer(),
       "Cannot create an event from database. Origin parameter is not a string"},
      {"parameter that does not read", badText, "Failed to parse event params from data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied so that the row and diagnostics counts of one case do not run into
    // the next.
    exec("DELETE FROM raw_events");
    exec("DELETE FROM diagnostics_signals");
    const std::int64_t fingerprint = storeMetadata(metadataBundle("a"));
    // The row is inserted by its column values, as insertRawEvent takes an event and would give it
    // a readable encoding.
    const ns::Value bad = ns::Value(ns::Data(c.data));
    // The unreadable row comes first, as it would stop every bundle of its fingerprint.
    ASSERT_TRUE(db_->insertDataType(
        {{"name", "_e"}, {"timestamp", kNow}, {"metadata_fingerprint", fingerprint}, {"data", bad}}, "raw_events",
        nullptr));
    insertEvent(fingerprint, 1);
    insertEvent(fingerprint, 2);

    // Met inside a transaction that is given up: the removal goes with it.
    EXPECT_FALSE(db_->performTransaction([&] {
      db_->rawEventsWithMetadataFingerprint(fingerprint, nullptr, nullptr);
      return false;
    }));
    // Had the removal been committed apart from the caller's transaction, only 2 rows would be
    // left here.
    EXPECT_EQ(count("raw_events"), 3);

    // Created after the abandoned attempt, which met the same bad row, so that only the report of
    // the reading below is counted.
    MonitorReports reports;
    std::int64_t lastRowID;
    ns::Error error;
    std::optional<std::vector<std::shared_ptr<VUZRawEventData>>> first;
    ASSERT_TRUE(db_->performTransaction([&] {
      // The unreadable row in front must not upset the filter: the two good rows have adjacent IDs
      // and both have to come back.
      first = db_->rawEventsWithMetadataFingerprint(fingerprint, &error, consecutiveRows(lastRowID));
      return first.has_value();
    })) << describe(error);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u) << "the good rows come back beside it";
    EXPECT_EQ(count("raw_events"), 2);
    // The abandoned attempt has left no trace in the diagnostics: the count is 1 and not 2.
    EXPECT_EQ(diagnosticsCount("event_dropped_count", "corrupt"), 1);
    ASSERT_EQ(reports.withCode(12060).size(), 1u);
    // The second context of the report holds the underlying error, which names the cause.
    const auto reason = reports.withCode(12060)[0].contexts.at(1).ifObject<ns::ErrorObject>();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->error.localizedDescription(), c.reason);

    // The bad row no longer exists, so this reading meets good rows only.
    const auto next = db_->rawEventsWithMetadataFingerprint(fingerprint, nullptr, nullptr);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->size(), 2u);
  }
}

TEST_F(RawEventsTest, ABatchOfOnlyUnreadableRowsAnswersEmptyWithTheRowsAndTheirMetadataGone) {
  const std::int64_t fingerprint = storeMetadata(metadataBundle("a"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db_->insertDataType(
        {{"name", "_e"}, {"timestamp", kNow}, {"metadata_fingerprint", fingerprint}, {"data", ns::Data{0xff}}},
        "raw_events", nullptr));
  }
  ns::Error error;
  const auto events = db_->rawEventsWithMetadataFingerprint(fingerprint, &error, nullptr);
  // An empty list means the reading worked and found nothing usable. A missing result would mean
  // it failed, and the two must stay distinct for the caller.
  ASSERT_TRUE(events) << describe(error);
  EXPECT_TRUE(events->empty());
  EXPECT_EQ(count("raw_events"), 0);
  // With its last event removed the metadata has no use left, and the reading takes it away as
  // well, so this fingerprint leaves nothing behind.
  EXPECT_EQ(count("raw_events_metadata"), 0);
  EXPECT_EQ(diagnosticsCount("event_dropped_count", "corrupt"), 3);
}

TEST_F(RawEventsTest, AReadRowWithoutAFingerprintDecodesWithoutAnError) {
  const auto data = ANMNSDataFromEvent(event("_e", {}));
  ns::Error error;
  // The dictionary has no fingerprint entry, as when a query does not select that column. The
  // record then holds 0 and decoding goes on; the kill test decodes its rows in the same way.
  const auto record =
      VUZDatabase::rawEventDataFromDictionary({{"rowid", 3}, {"name", "_e"}, {"timestamp", kNow}, {"data", *data}},
                                              &error);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->metadataFingerprint(), 0);
  EXPECT_TRUE(error.domain.empty()) << describe(error);
}

// ---- Queue ----------------------------------------------------------------------

// A bundle whose encoding is close to `bytes` long; with `events`, two of
// its bytes are in two events.
std::shared_ptr<ANMPBMeasurementBundle> bundleOfSize(std::size_t bytes, std::int64_t tag, bool events = false) {
  auto bundle = metadataBundle("q");
  if (events) {
    bundle = bundleOf(bundle, {event("_e", {{"seq", int64Value(tag)}}), event("_f", {{"s", stringValue("x")}})}, kNow);
  }
  // About 200 bytes are allowed for the other fields: a request for 40,000 adds 39,800 characters.
  // A request of 200 or less adds a single one, so small sizes are nominal.
  NANOSetString(bundle, ANMPBMeasurementBundleField::os_version, std::string(bytes > 200 ? bytes - 200 : 1, 'x'));
  // The tag moves the end time by as many milliseconds, so bundles made with different tags differ
  // even when they have no events.
  NANOSetInt64(bundle, ANMPBMeasurementBundleField::end_timestamp_millis, VUZMillisecondsFromSeconds(kNow) + tag);
  return bundle;
}

// Both readings of the queue: the whole one and the upload's.
std::optional<std::vector<VUZBundleRowIDPair>> queryBundles(VUZDatabase& db, bool forUpload, std::int64_t countLimit,
                                                            std::int64_t sizeLimit, ns::Error* error) {
  // Lets one test body run against both calls, which must agree on limits, on order and on what
  // happens to unreadable rows.
  return forUpload ? db.queryBundlesForUploadWithCountLimit(countLimit, sizeLimit, error)
                   : db.queryBundlesWithCountLimit(countLimit, sizeLimit, error);
}

TEST_F(RawEventsTest, TheOldestBundlesAreTakenWithinTheCountAndSizeLimits) {
  // The sizes are in order of insertion, and taken lists the expected results as indexes into
  // them.
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::int64_t countLimit;
    std::int64_t sizeLimit;
    std::vector<std::size_t> taken;
  };
  // The limit of 65,536 bytes admits 20,000 three times, making 60,000, while a fourth would make
  // 80,000. 40,000 and 30,000 make 70,000, so only the first goes. A first bundle above the limit
  // is still taken, or it would block the queue for good. After 10,000 the 70,000 ends the batch,
  // and the 1,000 behind it waits.
  const Case cases[] = {
      {"the second does not fit", {40000, 30000, 10000}, 100, 65536, {0}},
      {"the first always goes", {40000, 30000, 10000}, 100, 10, {0}},
      {"up to the limit", {20000, 20000, 20000, 20000}, 100, 65536, {0, 1, 2}},
      {"no smaller bundle after one that does not fit", {10000, 70000, 1000}, 100, 65536, {0}},
      {"the count limit", {100, 100, 100}, 2, 65536, {0, 1}},
  };
  for (const bool forUpload : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(forUpload);
      exec("DELETE FROM queue");
      std::vector<std::int64_t> rowIDs;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        ns::Error error;
        // The padding is one repeated character and shrinks to very little when compressed, so the
        // expected results hold only if the size limit counts the bytes of the encoding before
        // compression.
        ASSERT_TRUE(db_->insertBundle(bundleOfSize(c.sizes[i], static_cast<std::int64_t>(i), true), false, &error))
            << describe(error);
        // Right after an insertion the largest row ID is that of the new row. This ties index to
        // row ID without assuming where the numbering starts.
        rowIDs.push_back(rows("SELECT max(rowid) AS id FROM queue").at(0).at("id").asInteger());
      }
      ns::Error error;
      const auto pairs = queryBundles(*db_, forUpload, c.countLimit, c.sizeLimit, &error);
      ASSERT_TRUE(pairs) << describe(error);
      std::vector<std::size_t> taken;
      for (const auto& pair : *pairs) {
        // Turns a row ID back into its index. An ID that was not inserted here would give the size
        // of the list, which no case expects, so it could not pass unnoticed.
        taken.push_back(static_cast<std::size_t>(std::find(rowIDs.begin(), rowIDs.end(), pair.rowID) - rowIDs.begin()));
      }
      EXPECT_EQ(taken, c.taken);
    }
  }
}

TEST_F(RawEventsTest, RetryCountsRiseByOneUpToTheTopOfTheRangeAndTravelInTheBundle) {
  // Row 1 brings a retry count of 2 with it, row 2 is stored as real-time, and row 3 is plain and
  // takes no part in the first increment.
  auto bundle = bundleOfSize(200, 0);
  NANOSetInt32(bundle, ANMPBMeasurementBundleField::retry_count, 2);
  ASSERT_TRUE(db_->insertBundle(bundle, false, nullptr));
  ASSERT_TRUE(db_->insertBundle(bundleOfSize(200, 1), true, nullptr));
  ASSERT_TRUE(db_->insertBundle(bundleOfSize(200, 2), false, nullptr));
  EXPECT_EQ(rows("SELECT retry_count FROM queue WHERE rowid = 1").at(0).at("retry_count"), ns::Value(2));
  EXPECT_EQ(db_->containsRealtimeBundlesWithError(nullptr), true);

  MonitorReports reports;
  ASSERT_TRUE(db_->incrementRetryCounterForBundlesWithIDs({1, 2}, nullptr));
  EXPECT_TRUE(reports.withCode(12054).empty());
  const auto pairs = db_->queryBundlesWithRowIDs({1, 2, 3}, nullptr);
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 3u);
  // The raised count comes back inside the bundle: 2 has become 3 in row 1, and row 2 went from
  // none to 1.
  EXPECT_EQ(NANOGetInt32((*pairs)[0].bundle, ANMPBMeasurementBundleField::retry_count), 3);
  EXPECT_EQ(NANOGetInt32((*pairs)[1].bundle, ANMPBMeasurementBundleField::retry_count), 1);
  EXPECT_FALSE(NANOHasField((*pairs)[2].bundle, ANMPBMeasurementBundleField::retry_count))
      << "no failed attempt, no field";

  exec("UPDATE queue SET retry_count = 2147483647 WHERE rowid = 2");
  // 2147483647 is the largest signed 32-bit value. Row 2 stays there and is reported, where one
  // more would overflow, while row 3 in the same call still rises from 0 to 1.
  ASSERT_TRUE(db_->incrementRetryCounterForBundlesWithIDs({2, 3}, nullptr));
  EXPECT_EQ(reports.withCode(12054).size(), 1u);
  EXPECT_EQ(rows("SELECT retry_count FROM queue WHERE rowid = 2").at(0).at("retry_count"), ns::Value(2147483647));
  EXPECT_EQ(rows("SELECT retry_count FROM queue WHERE rowid = 3").at(0).at("retry_count"), ns::Value(1));

  ASSERT_TRUE(db_->deleteBundlesWithRowIDs({1, 3}, nullptr));
  EXPECT_EQ(rows("SELECT rowid AS rowid FROM queue").size(), 1u);
  EXPECT_EQ(rows("SELECT rowid AS rowid FROM queue").at(0).at("rowid"), ns::Value(2));

  ns::Error error;
  // An empty list of IDs is refused here and in the deletion below, each with its own text, and
  // does not pass as a success that changed nothing.
  EXPECT_FALSE(db_->incrementRetryCounterForBundlesWithIDs({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to increment retry counter");
  EXPECT_FALSE(db_->deleteBundlesWithRowIDs({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty row IDs to process");
  // There is one placeholder for each ID. The condition holds none of the values themselves, so
  // they have to be bound when the statement runs.
  EXPECT_EQ(VUZStatementConditionWithRowIDs({4, 5, 6}, nullptr), "rowid IN (?,?,?)");
}

TEST_F(RawEventsTest, AnUnreadableQueuedBundleIsRemovedAndCountedAndTheNextReadingAnswersTheGoodOnes) {
  // A proper gzip stream around bytes that are no bundle: inflating succeeds and only the decoding
  // fails.
  const ns::Data notABundle = *duv_dataByGzippingData(ns::Data{0xff, 0xff, 0xff});
  // Inflates past the limit of a stored bundle: 33 MiB of zeros.
  const ns::Data bomb = *duv_dataByGzippingData(ns::Data(VUZDatabaseMaxBundleBytes + 1024 * 1024, 0));
  struct Case {
    const char* name;
    ns::Data data;
  };
  // The cases fail at different steps: no data at all, no gzip stream, no bundle inside, and too
  // much data once inflated. Zeros compress very well, so the last one is small as stored and its
  // size shows only on inflating.
  const Case cases[] = {
      {"empty", {}},
      {"not gzip", ns::Data{1, 2, 3, 4}},
      {"not a bundle", notABundle},
      {"inflates past the limit", bomb},
  };
  for (const bool forUpload : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(forUpload);
      exec("DELETE FROM queue");
      exec("DELETE FROM diagnostics_signals");
      // The unreadable row lies between two good ones, so a reading that stopped at it would
      // return one bundle where two are expected.
      ASSERT_TRUE(db_->insertBundle(bundleOfSize(200, 0, true), false, nullptr));
      ASSERT_TRUE(db_->insertDataType(
          {{"data", c.data}, {"bundle_end_timestamp", kNow}, {"retry_count", 0}, {"events_count", 4}}, "queue",
          nullptr));
      ASSERT_TRUE(db_->insertBundle(bundleOfSize(200, 2, true), false, nullptr));

      MonitorReports reports;
      ns::Error error;
      const auto pairs = queryBundles(*db_, forUpload, 100, 65536, &error);
      ASSERT_TRUE(pairs) << describe(error);
      ASSERT_EQ(pairs->size(), 2u) << "skipped";
      // Without AUTOINCREMENT, SQLite numbers rows from 1 again once a table is empty, so the
      // third insertion has row ID 3 in every case.
      EXPECT_EQ((*pairs)[1].rowID, 3);
      EXPECT_EQ(count("queue"), 2) << "and removed";
      // The 4 comes from the row's events_count column, as the data itself can no longer tell how
      // many events it held.
      EXPECT_EQ(diagnosticsCount("event_dropped_count", "corrupt"), 4) << "its events counted";
      EXPECT_EQ(reports.withCode(12061).size(), 1u);
      EXPECT_EQ(queryBundles(*db_, forUpload, 100, 65536, nullptr)->size(), 2u);
    }
  }
}

// The upload's reading leaves plain events encoded: put back, they give the
// bundle the whole reading decodes, byte for byte; a bundle with other
// events, or none, is decoded whole.
TEST_F(RawEventsTest, TheUploadsReadingKeepsPlainEventsEncodedAndGivesTheSameBundles) {
  namespace Bundle = ANMPBMeasurementBundleField;
  // Four rows follow: two with plain events, one whose last event has an additional field, and one
  // without events. The expected counts further down are in this order.
  ASSERT_TRUE(db_->insertBundle(bundleOfSize(300, 0, true), false, nullptr));
  ASSERT_TRUE(db_->insertBundle(bundleOfSize(300, 1, true), false, nullptr));
  auto unnamedField = bundleOfSize(300, 2, true);
  auto events = NANOGetArray(unnamedField, Bundle::events, ANMPBEvent::messageClass()).asArray();
  NANOSetInt32(events.back().ifObject<NANOMessageBase>(), 4, 1);  // a field the writers never write
  NANOSetArray(unnamedField, Bundle::events, ns::Value(events));
  ASSERT_TRUE(db_->insertBundle(unnamedField, false, nullptr));
  ASSERT_TRUE(db_->insertBundle(bundleOfSize(300, 3), false, nullptr));
  // Only row 2 gets a retry count. It shows that the upload's reading puts the column into the
  // bundle even when the events stay encoded.
  ASSERT_TRUE(db_->incrementRetryCounterForBundlesWithIDs({2}, nullptr));

  const auto whole = db_->queryBundlesWithCountLimit(100, INT64_MAX, nullptr);
  const auto upload = db_->queryBundlesForUploadWithCountLimit(100, INT64_MAX, nullptr);
  ASSERT_TRUE(whole && upload);
  ASSERT_EQ(upload->size(), 4u);
  ASSERT_EQ(whole->size(), 4u);
  // The splice needs the wire tag of the events field to know which field the kept bytes belong
  // to.
  const std::uint32_t eventsTag = nano::kSchemaMeasurementBundle.fields[Bundle::events].tag;
  const std::vector<std::int64_t> keptEncoded = {2, 2, 0, 0};
  for (std::size_t i = 0; i < upload->size(); ++i) {
    SCOPED_TRACE(i);
    const VUZBundleRowIDPair& pair = (*upload)[i];
    EXPECT_EQ(pair.rowID, (*whole)[i].rowID);
    EXPECT_EQ(pair.encodedEventCount, keptEncoded[i]);
    // Events are held in one form only. Where they were kept encoded the decoded array is empty,
    // and the third row has its two events decoded.
    EXPECT_EQ(NANOGetArrayCount(pair.bundle, Bundle::events), i == 2 ? 2 : 0);
    const ns::Data encoding = pair.bundle->protoBuffer().value();
    // For the last two rows no event was held back, so there is nothing to put in and the bundle's
    // own encoding must already match.
    EXPECT_EQ(VUZSpliceEncodedFields(encoding, eventsTag, pair.encodedEvents), (*whole)[i].bundle->protoBuffer());
  }
  EXPECT_EQ(NANOGetInt32((*upload)[1].bundle, Bundle::retry_count), 1);
}

TEST_F(RawEventsTest, BundlesNeedAnEncodingAnAppIDAndAnEndTime) {
  auto noAppID = bundleOfSize(200, 0);
  NANOSetString(noAppID, ANMPBMeasurementBundleField::app_id, ns::Value());
  auto noEnd = bundleOfSize(200, 0);
  // An end time of 0 is treated like a missing one.
  NANOSetInt64(noEnd, ANMPBMeasurementBundleField::end_timestamp_millis, 0);
  // The padding alone goes 800 bytes over the limit. Such a bundle must be refused on the way in,
  // because a reading would drop it with all its events as too large.
  auto tooLarge = bundleOfSize(VUZDatabaseMaxBundleBytes + 1000, 0);
  struct Case {
    const char* name;
    std::shared_ptr<ANMPBMeasurementBundle> bundle;
    const char* text;
  };
  // A message without content is refused with the same text as a null pointer.
  const Case cases[] = {
      {"null", nullptr, "Failed to insert nil bundle"},
      {"empty", ANMPBMeasurementBundle::initWithMessageInfo(), "Failed to insert nil bundle"},
      {"no app ID", noAppID, "Failed to insert bundle without App ID"},
      {"no end time", noEnd, "Failed to insert bundle without valid timestamp"},
      {"larger than can be read back", tooLarge, "Failed to insert bundle larger than the stored bundle limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    EXPECT_FALSE(db_->insertBundle(c.bundle, false, &error));
    // All these refusals share code 1, so only the text tells them apart.
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.localizedDescription(), c.text);
  }
  EXPECT_EQ(count("queue"), 0);
}

TEST_F(RawEventsTest, ABundleWithoutEventsCountsOneAndAnOldOneIsStoredWithAWarning) {
  MonitorReports reports;
  auto old = bundleOfSize(200, 0);
  NANOSetInt64(old, ANMPBMeasurementBundleField::end_timestamp_millis, VUZMillisecondsFromSeconds(kNow - 30 * 86400.0));
  ASSERT_TRUE(db_->insertBundle(old, false, nullptr));
  EXPECT_EQ(reports.withCode(12016).size(), 1u);
  ASSERT_EQ(reports.withCode(12018).size(), 1u);
  // A bundle without events is still entered with a count of 1, so losing it later would not go
  // uncounted.
  EXPECT_EQ(rows("SELECT events_count, bundle_end_timestamp FROM queue").at(0).at("events_count"), ns::Value(1));
  // Thirty days is more than the 28 days after which the next test counts data as stale, yet the
  // bundle is still there after its own insertion.
  EXPECT_EQ(db_->queryLatestBundleTime(nullptr), kNow - 30 * 86400.0);
}

// ---- Stale data -----------------------------------------------------------------

TEST_F(RawEventsTest, StaleDataIsDeletedAtMostOncePerIntervalAndItsEventsAreCounted) {
  const std::int64_t fingerprint = storeMetadata(metadataBundle("a"));
  const std::int64_t stale = storeMetadata(metadataBundle("stale"));
  // This is 28 days of 86,400 seconds. The raw events below lie one second beyond it on either
  // side, so they are only just stale.
  const double maxAge = 2419200;
  insertEvent(fingerprint, 1, kNow);
  insertEvent(stale, 2, kNow - maxAge - 1);
  insertEvent(stale, 3, kNow + maxAge + 1);  // a clock set back: far in the future counts as stale too
  auto oldBundle = bundleOf(metadataBundle("a"), {event("_e", {}), event("_e", {})}, kNow - maxAge - 10);
  // Stored straight into the table: an insertion would run the housekeeping itself.
  ASSERT_TRUE(db_->insertDataType({{"data", *duv_dataByGzippingData(*oldBundle->protoBuffer())},
                                   {"bundle_end_timestamp", kNow - maxAge - 10},
                                   {"retry_count", 0},
                                   {"events_count", 2}},
                                  "queue", nullptr));
  // Two stale raw events and the 2 from the queued bundle's events_count make 4; the event at kNow
  // is not counted.
  EXPECT_EQ(db_->totalStaleEventCountOlderThanMaxAge(maxAge, nullptr), 4);

  EXPECT_EQ(db_->maybeDeleteStaleData(nullptr), true);
  EXPECT_EQ(count("raw_events"), 1);
  EXPECT_EQ(count("queue"), 0);
  EXPECT_EQ(count("raw_events_metadata"), 1) << "the stale events' metadata went with them";
  EXPECT_EQ(diagnosticsCount("event_dropped_count", "expired"), 4);
  // The time of the run is kept in the persisted configuration, and the interval before the next
  // run is measured from it.
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->lastDeleteStaleBundlesTimestamp(), kNow);

  // The metadata row of this fingerprint has just been deleted, yet the event is accepted: an
  // insertion does not ask whether its fingerprint is known.
  insertEvent(stale, 4, kNow - maxAge - 1);
  ns::Clock::advance(3600);
  // One hour after the last run nothing is deleted, so the new stale event stays beside the fresh
  // one and the count is 2.
  EXPECT_EQ(db_->maybeDeleteStaleData(nullptr), false) << "within the interval";
  EXPECT_EQ(count("raw_events"), 2);
  ns::Clock::advance(86400);
  // Now 3,600 + 86,400 = 90,000 seconds have passed since the last run, which is past the
  // interval. The event at kNow is still far from 28 days old and stays.
  EXPECT_EQ(db_->maybeDeleteStaleData(nullptr), true);
  EXPECT_EQ(count("raw_events"), 1);

  ns::Error error;
  // A negative age would put the cut-off after the present, so each of the three calls refuses it,
  // with a text of its own.
  EXPECT_FALSE(db_->deleteStaleRawEventsDataOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error.localizedDescription(), "Cannot delete stale raw events given negative time period");
  EXPECT_FALSE(db_->deleteStaleBundlesOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error.localizedDescription(), "Cannot delete stale bundles after negative time period");
  EXPECT_FALSE(db_->totalStaleEventCountOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error.localizedDescription(), "Cannot query with negative time period");
}

// Offline for long, the stored-events limit deletes the oldest events, and
// with them every event of an older metadata row: nothing bundles or ages out
// under that row any more, so the housekeeping must take it even when it
// finds no stale event.
TEST_F(RawEventsTest, MetadataLeftUnusedByTheEventLimitGoesWithTheNextHousekeeping) {
  const std::int64_t older = storeMetadata(metadataBundle("before"));
  for (int i = 0; i < 3; ++i) insertEvent(older, i);
  const std::int64_t newer = storeMetadata(metadataBundle("after"));
  for (int i = 3; i < 5; ++i) insertEvent(newer, i);
  settings_->set("measurement.store.max_stored_events_per_app", 3);
  // A limit of 3 leaves 2 of the five rows, so the three that go are exactly those of the older
  // metadata.
  ASSERT_EQ(db_->deleteRawEventsOverAbsoluteLimit(nullptr), 3);
  // Applying the limit deletes events only, so at this point both metadata rows are still there.
  ASSERT_EQ(count("raw_events_metadata"), 2);

  // True says that the housekeeping ran, not that it found something stale.
  EXPECT_EQ(db_->maybeDeleteStaleData(nullptr), true);
  EXPECT_EQ(count("raw_events"), 2) << "no event was stale";
  EXPECT_EQ(db_->queryRawEventsMetadataWithFingerprint(older, nullptr), nullptr);
  EXPECT_NE(db_->queryRawEventsMetadataWithFingerprint(newer, nullptr), nullptr) << "still used";
  EXPECT_EQ(count("raw_events_metadata"), 1);
}

TEST_F(RawEventsTest, AFailedHousekeepingIsUndoneAndTheBundleIsStoredAllTheSame) {
  const std::int64_t fingerprint = storeMetadata(metadataBundle("a"));
  insertEvent(fingerprint, 1, kNow - 100 * 86400.0);
  // An end time of 1.0 is one second after the start of the epoch, so this bundle is certain to be
  // stale.
  exec("INSERT INTO queue (data, bundle_end_timestamp, retry_count, events_count) VALUES (x'00', 1.0, 0, 1)");
  // Stale bundles cannot be deleted: the housekeeping fails after it deleted the stale raw event.
  exec("CREATE TRIGGER keep_queue BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'kept'); END");
  MonitorReports reports;
  ns::Error error;
  // The insertion runs the housekeeping. Its failure is reported to the monitor but must not cost
  // the new bundle, so the call still succeeds.
  ASSERT_TRUE(db_->insertBundle(bundleOfSize(200, 0), false, &error)) << describe(error);
  EXPECT_EQ(reports.withCode(12059).size(), 1u);
  EXPECT_EQ(count("queue"), 2) << "the new bundle is stored beside the stale one";
  // The event is 100 days old and would be missing if the part done before the failure had been
  // kept.
  EXPECT_EQ(count("raw_events"), 1) << "the half-done housekeeping was undone";
  // The time of the last run is not moved on by a failed one, so the interval does not hold back
  // the next attempt.
  EXPECT_EQ(VUZPersistedConfig::sharedInstance()->lastDeleteStaleBundlesTimestamp(), 0.0);
}

// ---- A bundler killed at random -------------------------------------------------

TEST_F(RawEventsTest, ABundlerKilledAtRandomLeavesEachBundleQueuedWithItsRowsGoneOrNotQueuedWithItsRowsThere) {
  // The writer to be killed runs in a forked child, so the test is left out under ThreadSanitizer.
  SKIP_FORKS_UNDER_TSAN();
  // 1,000 runs of three consecutive events, each run under its own metadata.
  constexpr int kRuns = 1000;
  constexpr int kPerRun = 3;
  // Remembers the metadata of every event, from which the check further down works out the
  // metadata rows that must still exist.
  std::map<std::int64_t, std::int64_t> fingerprintOfSeq;
  ASSERT_TRUE(db_->performTransaction([&] {
    for (int run = 0; run < kRuns; ++run) {
      // The name differs for each run and so does the fingerprint, which makes every bundling run
      // take exactly one run of three rows.
      const std::int64_t fingerprint = storeMetadata(metadataBundle("run" + std::to_string(run)));
      for (int i = 0; i < kPerRun; ++i) {
        // Run 2, for example, holds the numbers 6, 7 and 8.
        const std::int64_t seq = run * kPerRun + i;
        insertEvent(fingerprint, seq);
        fingerprintOfSeq[seq] = fingerprint;
      }
    }
    return true;
  }));
  // An SQLite connection must not be carried across a fork, so the parent closes its own here and
  // at the end of each round, and the child opens a new one.
  db_.reset();

  std::mt19937 random(std::random_device{}());
  int bundled = 0;
  // Each round leaves the child at least half of what is left, and never
  // fewer than 100 bundles, past its kill point: more than it can make in
  // the pause before the kill, so that it is always killed, not done.
  constexpr int kLeastLeft = 200;
  for (int round = 0; round < 3 && kRuns - bundled >= kLeastLeft; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A child bundles everything that is left and is killed after a random
    // number of bundles, at a random point of the bundle that follows.
    const int killAfter = static_cast<int>(random() % static_cast<unsigned>((kRuns - bundled) / 2));
    // With 1,000 bundles left the random number lies between 0 and 499, and with 200 left between
    // 0 and 99, so the child has work to do when it is killed.
    const auto run = storage_test::killWriter(
        [this](storage_test::WriterProgress& progress) {
          db_ = open();
          if (!db_) return;
          // A bundle is acknowledged only after bundleOnce has returned, when its transaction is
          // already committed. An acknowledged number is therefore a promise that the bundle
          // lasts.
          for (int i = 0; bundleOnce(); ++i) progress.acknowledge(i);
        },
        killAfter, std::chrono::milliseconds(3));
    EXPECT_TRUE(run.killed) << "the child had bundles left to make";

    // Opening the database again makes SQLite roll back whatever the child had begun and not
    // committed, so the checks below see committed states only.
    db_ = open();
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->sqliteStore()->sqliteHandle()->checkIntegrity(nullptr));
    std::set<std::int64_t> queued;
    for (const auto& pair : allQueued()) {
      const auto sequence = sequenceOf(pair.bundle);
      // A bundle holds the three events of its run or does not exist; a smaller one would mean
      // that a run was split.
      ASSERT_EQ(sequence.size(), static_cast<std::size_t>(kPerRun));
      queued.insert(sequence.begin(), sequence.end());
    }
    std::set<std::int64_t> raw;
    for (const auto& row : rows("SELECT data FROM raw_events")) {
      // Only the data is taken from the table, as the event's number sits among its encoded
      // parameters.
      auto record = VUZDatabase::rawEventDataFromDictionary(
          {{"rowid", 1}, {"name", "_e"}, {"timestamp", kNow}, {"data", row.at("data")}}, nullptr);
      ASSERT_TRUE(record);
      raw.insert(record->rawEvent()->parameters().at("seq").ifObject<VUZValue>()->int64Value());
    }
    for (std::int64_t seq = 0; seq < kRuns * kPerRun; ++seq) {
      // Each count is 0 or 1, so unequal means exactly one of the two places. Two zeros would be a
      // lost event, two ones an event that would be bundled a second time.
      ASSERT_NE(queued.count(seq), raw.count(seq)) << "event " << seq << " must be queued or raw, not both or neither";
    }
    // A run's metadata lives exactly while its raw events do.
    std::set<std::int64_t> fingerprints;
    for (const auto& row : rows("SELECT metadata_fingerprint FROM raw_events_metadata")) {
      fingerprints.insert(row.at("metadata_fingerprint").asInteger());
    }
    std::set<std::int64_t> used;
    for (std::int64_t seq : raw) used.insert(fingerprintOfSeq[seq]);
    // A metadata row without events would show that its deletion was not part of the same
    // transaction, and a missing one would leave raw events that cannot be bundled.
    EXPECT_EQ(fingerprints, used);
    const int nowBundled = static_cast<int>(queued.size()) / kPerRun;
    // Acknowledgements count from 0, hence the + 1: with 300 bundled before and 41 acknowledged
    // last, at least 342 must be there. There can be more, since the kill may fall between a
    // commit and its acknowledgement.
    EXPECT_GE(nowBundled, bundled + run.lastAcknowledged + 1) << "every acknowledged bundle stays";
    bundled = nowBundled;
    db_.reset();
  }
}

}  // namespace
