/*
 * Tests how evaluation times are loaded from stored results, added by filters of each kind and
 * written back. Most cases fill a cache, then compare either its cached times or the results
 * decoded from what it would write. Reports of out-of-order times are counted by their code, and
 * the last test checks the directly encoded bytes against those of the message encoder.
 */
#include "measurement/consent/VUZAudienceTimestampsCache.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "measurement/consent/AudienceFixtureTestSupport.h"
#include "measurement/consent/VUZAudienceResultData.h"

using namespace audience_test;

namespace {

using AudienceTimestampsCacheTest = AudienceCoreTest;

// The flags decide which half of the cache a row's times go to: sequence, dynamic or
// session-scoped, or neither for a plain one.
std::shared_ptr<VUZEventFilter> eventRow(std::int32_t audienceID, std::int32_t filterID, Flags flags) {
  return eventFilterRow(audienceID, eventFilter(filterID, "purchase", {}, nullptr, flags));
}
std::shared_ptr<VUZPropertyFilter> propertyRow(std::int32_t audienceID, std::int32_t filterID, Flags flags) {
  return propertyFilterRow(audienceID, propertyFilter(filterID, "level", on("", equalTo("1")), flags));
}
// Only the current results are filled in, as they are the part that loading reads.
std::shared_ptr<VUZFilterResult> stored(std::int32_t audienceID, const ns::Data& current) {
  return VUZFilterResult::initWithAudienceID(audienceID, current, std::nullopt);
}
// Encodes the cache's lists as a message and decodes it again, so expectations see what a later
// run would read: whole seconds, with sequence times in ascending order.
Results written(const VUZAudienceTimestampsCache& cache, std::int32_t audienceID) {
  auto data = ANMPBResultData::initWithMessageInfo();
  NANOSetArray(data, ANMPBResultDataField::dynamic_filter_timestamps, ns::Value(cache.dynamicTimestampsForAudienceID(audienceID)));
  // An audience without a sequence cache leaves the field unset instead of setting an empty list.
  if (auto sequence = cache.sequenceTimestampsForAudienceID(audienceID)) {
    NANOSetArray(data, ANMPBResultDataField::sequence_filter_timestamps, ns::Value(*sequence));
  }
  return readResults(ANMPBResultData::initWithBuffer(*data->protoBuffer()));
}

TEST_F(AudienceTimestampsCacheTest, EventSequenceTimesKeepOnePerWholeSecond) {
  struct Case {
    double first, second;
    std::vector<std::int64_t> written;
  };
  // The second pair is closer together than the first, yet both its times stay: the whole second
  // counts, not the distance.
  for (const Case& c : {Case{1000.2, 1000.9, {1000}}, Case{1000.9, 1001.1, {1000, 1001}}}) {
    VUZAudienceTimestampsCache cache;
    const auto row = eventRow(1, 4, kSequence);
    cache.addEvaluationTimestamp(c.first, *row);
    cache.addEvaluationTimestamp(c.second, *row);
    EXPECT_EQ(written(cache, 1).sequence[4], c.written) << c.first << ", " << c.second;
  }
}

TEST_F(AudienceTimestampsCacheTest, OutOfOrderTimesAreKeptAndReported) {
  VUZAudienceTimestampsCache cache;
  // An event sequence filter keeps both times, written in ascending order.
  const auto eventFilter = eventRow(1, 0, kSequence);
  cache.addEvaluationTimestamp(300, *eventFilter);
  cache.addEvaluationTimestamp(250, *eventFilter);
  EXPECT_EQ(reports().withCode(42000).size(), 1u);
  // The times are held as 300, 250 and sorted only for writing.
  EXPECT_EQ(written(cache, 1).sequence[0], (std::vector<std::int64_t>{250, 300}));
  // A property sequence filter holds only the newest time set.
  const auto propertyFilter = propertyRow(1, 1, kSequence);
  // The same audience is used with another filter ID, so both kinds of filter share one sequence
  // cache without touching each other's times.
  cache.addEvaluationTimestamp(50, *propertyFilter);
  cache.addEvaluationTimestamp(40, *propertyFilter);
  EXPECT_EQ(reports().withCode(42001).size(), 1u);
  EXPECT_EQ(written(cache, 1).sequence[1], std::vector<std::int64_t>{40});
}

// A stored row lists each filter once in ascending order; a damaged one may
// not. Loading it keeps each filter's times as the entries give them: of a
// dynamic filter given twice the later, of a sequence filter both in order.
TEST_F(AudienceTimestampsCacheTest, AStoredRowOutOfOrderOrWithAFilterTwiceLoadsAsItsEntriesSay) {
  auto data = ANMPBResultData::initWithMessageInfo();
  ns::Array dynamic, sequence;
  // Filter 5 stands on both sides of filter 2, so the entries need sorting, and its two times must
  // keep their order for 550 to win over 500.
  for (const auto& [filterID, time] : std::vector<std::pair<std::int32_t, std::int64_t>>{{5, 500}, {2, 200}, {5, 550}}) {
    auto entry = ANMPBDynamicFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(entry, ANMPBDynamicFilterResultTimestampField::filter_id, filterID);
    NANOSetInt64(entry, ANMPBDynamicFilterResultTimestampField::timestamp, time);
    dynamic.emplace_back(entry);
  }
  for (const auto& [filterID, time] : std::vector<std::pair<std::int32_t, std::int64_t>>{{9, 900}, {3, 300}, {9, 950}}) {
    auto entry = ANMPBSequenceFilterResultTimestamp::initWithMessageInfo();
    NANOSetInt32(entry, ANMPBSequenceFilterResultTimestampField::filter_id, filterID);
    NANOSetArray(entry, ANMPBSequenceFilterResultTimestampField::eval_timestamps, ns::Value(ns::Array{ns::Value(time)}));
    sequence.emplace_back(entry);
  }
  NANOSetArray(data, ANMPBResultDataField::dynamic_filter_timestamps, ns::Value(std::move(dynamic)));
  NANOSetArray(data, ANMPBResultDataField::sequence_filter_timestamps, ns::Value(std::move(sequence)));

  VUZAudienceTimestampsCache cache;
  cache.populateCachedTimestamps(stored(7, *data->protoBuffer()), 7);
  // The fraction-free stored times come back as doubles, by ascending filter ID whatever order the
  // row had.
  EXPECT_EQ(cache.cachedDynamicFilterEvaluationTimestamps().at(7), (std::map<std::int32_t, double>{{2, 200}, {5, 550}}));
  // Filter 9 keeps both times because they come from two entries and fall in different seconds;
  // within one entry only the last time would be loaded.
  EXPECT_EQ(cache.cachedSequenceEvaluationTimestamps().at(7)->allSequenceTimestampsByFilterID(),
            (std::map<std::int32_t, std::vector<double>>{{3, {300}}, {9, {900, 950}}}));
  EXPECT_EQ(written(cache, 7).dynamic, (std::map<std::int32_t, std::int64_t>{{2, 200}, {5, 550}}));
}

TEST_F(AudienceTimestampsCacheTest, DynamicTimesMoveForwardOnlyAndAreWrittenInWholeSeconds) {
  VUZAudienceTimestampsCache cache;
  const auto dynamic = eventRow(7, 2, kDynamic);
  // Dropped while the audience was never loaded.
  cache.addEvaluationTimestamp(150, *dynamic);
  EXPECT_TRUE(written(cache, 7).dynamic.empty());

  // The load creates the dynamic map, so the same filter's times are accepted from now on, with
  // 200 as the time to beat.
  cache.populateCachedTimestamps(stored(7, encodeResults({4}, {4}, {{2, 200}})), 7);
  cache.addEvaluationTimestamp(200.5, *dynamic);
  // The cached time keeps its half second, while the written one is still 200. A later 200.3 would
  // therefore be refused although 200 is what the result shows.
  EXPECT_EQ(cache.cachedDynamicFilterEvaluationTimestamps().at(7).at(2), 200.5);
  EXPECT_EQ(written(cache, 7).dynamic, (std::map<std::int32_t, std::int64_t>{{2, 200}}));
  // Earlier than the cached 200.5, so it is reported and the cached time stays.
  cache.addEvaluationTimestamp(100, *dynamic);
  EXPECT_EQ(reports().withCode(6037).size(), 1u);
  EXPECT_EQ(cache.cachedDynamicFilterEvaluationTimestamps().at(7).at(2), 200.5);
  // A session-scoped filter keeps its latest time the same way; a plain one keeps none.
  cache.addEvaluationTimestamp(300, *eventRow(7, 3, kSessionScoped));
  // A plain filter's time is dropped although the audience is loaded, so filter 4 must be missing
  // from the written map.
  cache.addEvaluationTimestamp(300, *eventRow(7, 4, kPlain));
  EXPECT_EQ(written(cache, 7).dynamic, (std::map<std::int32_t, std::int64_t>{{2, 200}, {3, 300}}));
}

TEST_F(AudienceTimestampsCacheTest, OnlyTheLastStoredSequenceTimeComesBackIntoARun) {
  VUZAudienceTimestampsCache cache;
  cache.populateCachedTimestamps(stored(3, encodeResults({1}, {1}, {}, {{0, {100, 160, 220}}})), 3);
  // Of 100, 160 and 220 only the last is loaded, so the run starts from 220 and the first two are
  // not written again.
  EXPECT_EQ(cache.cachedSequenceEvaluationTimestamps().at(3)->sequenceTimestampsForFilterID(0),
            std::vector<double>{220});
  cache.addEvaluationTimestamp(300, *eventRow(3, 0, kSequence));
  EXPECT_EQ(written(cache, 3).sequence[0], (std::vector<std::int64_t>{220, 300}));
  // A loaded audience is not loaded again.
  cache.populateCachedTimestamps(stored(3, encodeResults({1}, {1}, {}, {{0, {999}}})), 3);
  EXPECT_EQ(written(cache, 3).sequence[0], (std::vector<std::int64_t>{220, 300}));
}

TEST_F(AudienceTimestampsCacheTest, ResultsThatDoNotDecodeLoadAsEmpty) {
  VUZAudienceTimestampsCache cache;
  // Every byte has its top bit set, which in a varint says that more follows, so the first field
  // tag never ends and decoding fails.
  cache.populateCachedTimestamps(stored(5, ns::Data{0xff, 0xff, 0xff}), 5);
  cache.populateCachedTimestamps(nullptr, 6);
  for (std::int32_t audienceID : {5, 6}) {
    // Looking the audience up with at() also proves that the map exists: an audience without one
    // would be missing here and throw.
    EXPECT_TRUE(cache.cachedDynamicFilterEvaluationTimestamps().at(audienceID).empty());
    const auto sequence = cache.sequenceTimestampsForAudienceID(audienceID);
    ASSERT_TRUE(sequence);
    EXPECT_TRUE(sequence->empty());
  }
  // Audience 8 was never loaded, so it has no value at all, where the loaded audiences give an
  // empty list.
  EXPECT_FALSE(cache.sequenceTimestampsForAudienceID(8));
}

// The results the evaluator writes are encoded straight into bytes: they must
// be the message encoder's bytes for the same lists and times.
TEST_F(AudienceTimestampsCacheTest, DirectEncodingGivesTheEncodersBytes) {
  // A word with only its highest bit set lies just beyond the largest int64, the edge at which a
  // signed and an unsigned encoding could differ.
  const std::uint64_t bit63 = std::uint64_t{1} << 63;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> status, results;
    std::function<void(VUZAudienceTimestampsCache&)> fill;
  };
  const Case cases[] = {
      {"nothing loaded", {}, {}, [](VUZAudienceTimestampsCache&) {}},
      {"loaded from no result", {1}, {0}, [](VUZAudienceTimestampsCache& c) { c.populateCachedTimestamps(nullptr, 1); }},
      {"stored times of odd filter IDs and times", {bit63, 5}, {bit63, 0},
       [](VUZAudienceTimestampsCache& c) {
         // Loading does not apply the later-than-0 rule of added times, so the stored -1 of filter
         // -5 stays and negative values get encoded. Sequence filter 3 has no times and is
         // skipped, and filter 0 comes back with 220 alone.
         c.populateCachedTimestamps(
             stored(1, encodeResults({1}, {1}, {{-5, -1}, {2, 1700000000}, {99, std::int64_t{1} << 40}},
                                     {{-1, {7}}, {0, {100, 160, 220}}, {3, {}}})),
             1);
       }},
      {"times of a run, out of order and beyond the int64 range", {7}, {3},
       [](VUZAudienceTimestampsCache& c) {
         // Loading from no result first makes the dynamic map; without it the 200.5 below would be
         // dropped.
         c.populateCachedTimestamps(nullptr, 1);
         c.addEvaluationTimestamp(200.5, *eventRow(1, 2, kDynamic));
         // Not later than 0, which stands for no stored time, so it is reported and filter 4 gets
         // no entry.
         c.addEvaluationTimestamp(-3.7, *eventRow(1, 4, kSessionScoped));
         // 1000.9 is dropped as a repeat of second 1000, and 900 after 1001.1 breaks the ascending
         // order, so this filter's bytes must be sorted and encoded anew at the write.
         for (double t : {1000.2, 1000.9, 1001.1, 900.0, 1e300}) c.addEvaluationTimestamp(t, *eventRow(1, 0, kSequence));
         // A single time in order, so this filter takes the other way and its kept bytes are
         // copied.
         c.addEvaluationTimestamp(50, *propertyRow(1, 1, kSequence));
       }},
      {"a sequence cache without a dynamic map", {1}, {1},
       [](VUZAudienceTimestampsCache& c) { c.addEvaluationTimestamp(10, *eventRow(1, 0, kSequence)); }},
  };
  for (const Case& c : cases) {
    VUZAudienceTimestampsCache cache;
    c.fill(cache);
    auto message = ANMPBResultData::initWithMessageInfo();
    VUZSetResultDataWords(message, ANMPBResultDataField::status, c.status);
    VUZSetResultDataWords(message, ANMPBResultDataField::results, c.results);
    NANOSetArray(message, ANMPBResultDataField::dynamic_filter_timestamps, ns::Value(cache.dynamicTimestampsForAudienceID(1)));
    if (auto sequence = cache.sequenceTimestampsForAudienceID(1)) {
      NANOSetArray(message, ANMPBResultDataField::sequence_filter_timestamps, ns::Value(*sequence));
    }
    ns::Data direct;
    // The words go in before the timestamps because the comparison is byte for byte, and so
    // depends on the order of the fields as well as on their values.
    VUZAppendResultDataWords(direct, c.status, c.results);
    cache.appendEncodedTimestamps(1, direct);
    EXPECT_EQ(direct, *message->protoBuffer()) << c.what;
  }
}

}  // namespace
