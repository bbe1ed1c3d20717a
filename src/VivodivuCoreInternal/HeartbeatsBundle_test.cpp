/*
 * Checks the ring buffer on its own first, then the bundle built on it: overwriting, recovery from
 * a damaged tail, removal, the payload and the stored JSON. The bundle tests rely on the ring's
 * rules for where the tail goes after a push or a pop. Heartbeats are dated by whole days around
 * one fixed day, so a test can name a date by a small number. Damaged buffers come from the
 * unchecked test hook, since decode refuses them.
 */
#include "VivodivuCoreInternal/HeartbeatsBundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "foundation/JSON.h"

namespace {

constexpr double kBundleDay = 86400;
constexpr double kBundleMarch11 = 1710115200;  // 2024-03-11T00:00:00Z

// Negative numbers give earlier days: day(-5) is five days before March 11.
ns::Date day(int n) { return ns::Date{kBundleMarch11 + n * kBundleDay}; }
// Passing {} for the periods makes a heartbeat that is stored but marks no period.
Heartbeat beat(std::string agent, int n, std::vector<TimePeriod> periods = {TimePeriod::daily}) {
  return Heartbeat{std::move(agent), day(n), 0, std::move(periods)};
}
// Lists the stored heartbeats by slot and passes over empty slots. Once the ring has wrapped, the
// newest can therefore come first.
std::vector<std::string> agentsInSlotOrder(const HeartbeatsBundle& b) {
  std::vector<std::string> out;
  for (auto& h : b.buffer()) out.push_back(h.agent);
  return out;
}
ns::Data bytes(std::string_view s) { return ns::Data(s.begin(), s.end()); }
std::string text(const ns::Data& d) { return std::string(d.begin(), d.end()); }

// With two slots, the second push brings the tail from 1 back to 0. The third then replaces the 1
// in slot 0 and answers it.
TEST(RingBufferTest, PushWrapsAndAnswersTheOverwrittenElement) {
  RingBuffer<int> ring(2);
  EXPECT_EQ(ring.push(1), std::nullopt);
  EXPECT_EQ(ring.push(2), std::nullopt);
  EXPECT_EQ(ring.tailIndex(), 0);
  EXPECT_EQ(ring.push(3), 1);
  EXPECT_EQ(ring.tailIndex(), 1);
  EXPECT_EQ(std::vector<int>(ring.begin(), ring.end()), (std::vector<int>{3, 2}));  // slot order, not age

  RingBuffer<int> none(0);
  EXPECT_EQ(none.push(1), std::nullopt);
  EXPECT_EQ(none.pop(), std::nullopt);
  EXPECT_EQ(none.begin(), none.end());
}

TEST(RingBufferTest, PushWithATailOutsideTheSlotsThrowsAndChangesNothing) {
  // With two slots, 2 is the first index past the end and -1 the last before the start; the
  // minimum is the far extreme.
  for (std::int64_t tail : {std::int64_t{2}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    RingBuffer<int> ring({1, std::nullopt}, tail);
    try {
      ring.push(5);
      ADD_FAILURE() << "no throw for tail " << tail;
    } catch (const RingBufferError& e) {
      EXPECT_EQ(e, RingBufferError::outOfBoundsPush(tail, 2));
      // The wording, "withend" included, is compared exactly.
      // ADamagedTailResetsTheBundleAndRecordsWhy expects agents built from the same text, so a
      // change to it must be made in both tests.
      EXPECT_EQ(e.description(), "Out-of-bounds push at index " + std::to_string(tail) +
                                     " to ring buffer withend index of 2.");
    }
    EXPECT_EQ(ring.circularQueue(), (RingBuffer<int>::Slots{1, std::nullopt}));
  }
}

// A tail at 1 steps back to slot 0 and yields 10. Tails outside do not wrap by remainder: 7 and -4
// both land on slot 2, the last. The minimum is included because subtracting 1 from it would
// overflow.
TEST(RingBufferTest, PopStepsBackAndNeverLeavesTheSlots) {
  struct Case {
    std::int64_t tail;
    std::optional<int> popped;
    std::int64_t tailAfter;
  };
  // Slots {10, 20, 30}: a tail at 0 wraps to the last slot; one outside lands there too.
  for (auto c : std::vector<Case>{{1, 10, 0},
                                  {0, 30, 2},
                                  {3, 30, 2},
                                  {7, 30, 2},
                                  {-4, 30, 2},
                                  {std::numeric_limits<std::int64_t>::max(), 30, 2},
                                  {std::numeric_limits<std::int64_t>::min(), 30, 2}}) {
    RingBuffer<int> ring({10, 20, 30}, c.tail);
    EXPECT_EQ(ring.pop(), c.popped) << c.tail;
    EXPECT_EQ(ring.tailIndex(), c.tailAfter) << c.tail;
  }
  // Tail 2 is outside two slots, so the pop lands on slot 1, which is empty.
  RingBuffer<int> ring({10, std::nullopt}, 2);
  EXPECT_EQ(ring.pop(), std::nullopt);  // an empty slot: nothing, but the tail has moved
  EXPECT_EQ(ring.tailIndex(), 1);
}

// The date must stay at the distant past: a period marked without a stored heartbeat would look as
// if it had been served.
TEST(HeartbeatsBundleTest, CapacityZeroIgnoresEverything) {
  HeartbeatsBundle bundle(0);
  bundle.append(beat("a", 0));
  EXPECT_EQ(bundle.buffer().begin(), bundle.buffer().end());
  EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), ns::Date::distantPast());
  EXPECT_EQ(bundle.removeHeartbeat(day(0)), std::nullopt);
  EXPECT_TRUE(bundle.makeHeartbeatsPayload().isEmpty());
}

TEST(HeartbeatsBundleTest, AFullBundleKeepsTheLatestHeartbeats) {
  HeartbeatsBundle bundle(30);
  // Thirty-one heartbeats for thirty slots: the last one wraps to slot 0 and drops agent0. The
  // overwritten date is day 0 while the period already stands at day 29, so nothing is reset
  // before day 30 is marked.
  for (int i = 0; i <= 30; ++i) bundle.append(beat("agent" + std::to_string(i), i));
  auto agents = agentsInSlotOrder(bundle);
  ASSERT_EQ(agents.size(), 30u);
  EXPECT_EQ(agents.front(), "agent30");  // overwrote the first slot
  EXPECT_EQ(std::count(agents.begin(), agents.end(), "agent0"), 0);
  EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), day(30));
}

// Storing "b" overwrites "a" of day 0, the very date held for daily, so daily returns to the
// distant past and "b" marks nothing in its place. Storing "c" then overwrites day 1, which
// matches no date, and marks day 2.
TEST(HeartbeatsBundleTest, OverwritingTheLastAddedHeartbeatResetsItsPeriod) {
  HeartbeatsBundle bundle(1);
  bundle.append(beat("a", 0));
  EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), day(0));
  bundle.append(beat("b", 1, {}));  // no periods: stored, and only the overwrite rule touches the cache
  EXPECT_EQ(agentsInSlotOrder(bundle), (std::vector<std::string>{"b"}));
  EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), ns::Date::distantPast());
  bundle.append(beat("c", 2));
  EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), day(2));
}

TEST(HeartbeatsBundleTest, ADamagedTailResetsTheBundleAndRecordsWhy) {
  struct Case {
    std::int64_t tail;
    std::string agent;
  };
  // In "index--1" the first dash replaces a space and the second is the minus sign.
  for (auto& c : std::vector<Case>{
           {3, "a error/Out-of-bounds-push-at-index-3-to-ring-buffer-withend-index-of-3."},
           {-1, "a error/Out-of-bounds-push-at-index--1-to-ring-buffer-withend-index-of-3."}}) {
    // The old date, day(-5), belongs to neither stored heartbeat, so the overwrite rule could not
    // clear it. Ending at day(0) shows that the diagnostic marks the period itself.
    auto bundle = HeartbeatsBundle::makeUncheckedForTest(
        3, {{TimePeriod::daily, day(-5)}}, RingBuffer<Heartbeat>({beat("old", -7), beat("old", -6), std::nullopt}, c.tail));
    bundle.append(beat("a", 0));
    ASSERT_EQ(agentsInSlotOrder(bundle), (std::vector<std::string>{c.agent}));
    EXPECT_EQ(bundle.buffer().circularQueue()[0]->date, day(0));
    EXPECT_EQ(bundle.buffer().circularQueue()[0]->timePeriods, (std::vector<TimePeriod>{TimePeriod::daily}));
    // One push into a fresh ring of three slots: the diagnostic is in slot 0 and the tail is at 1.
    EXPECT_EQ(bundle.buffer().tailIndex(), 1);
    EXPECT_EQ(bundle.lastAddedHeartbeatDates().at(TimePeriod::daily), day(0));
  }
}

TEST(HeartbeatsBundleTest, RemovalTakesTheNewestMatchAndKeepsTheRestInOrder) {
  HeartbeatsBundle bundle(3);
  bundle.append(beat("h0", 0));
  bundle.append(beat("h1", 1));
  EXPECT_EQ(bundle.removeHeartbeat(day(1)), beat("h1", 1));
  EXPECT_EQ(agentsInSlotOrder(bundle), (std::vector<std::string>{"h0"}));
  // Two appends left the tail at 2; popping h1 stepped it back to 1, so the next push reuses the
  // freed slot.
  EXPECT_EQ(bundle.buffer().tailIndex(), 1);

  // No match: h0 is popped, the empty slot 2 ends the search, and h0 is pushed back there. Its
  // slot changes, the list of agents does not.
  EXPECT_EQ(bundle.removeHeartbeat(day(9)), std::nullopt);
  EXPECT_EQ(agentsInSlotOrder(bundle), (std::vector<std::string>{"h0"}));

  // Wrapped: slots {h3, h1, h2}, tail 1. Removing h2 pops h3 first and puts it back.
  HeartbeatsBundle wrapped(3);
  for (int i = 0; i < 4; ++i) wrapped.append(beat("h" + std::to_string(i), i));
  // h3 goes back into slot 2, which h2 has left, and slot 0 is then the empty one that h4 fills.
  EXPECT_EQ(wrapped.removeHeartbeat(day(2)), beat("h2", 2));
  EXPECT_EQ(agentsInSlotOrder(wrapped), (std::vector<std::string>{"h1", "h3"}));
  wrapped.append(beat("h4", 4));  // the ring order h1, h3, h4 holds
  // h4 and h3 are popped on the way to h1 and return as h3 in slot 1 and h4 in slot 2, so h4 is
  // the first one popped by the next removal.
  EXPECT_EQ(wrapped.removeHeartbeat(day(1)), beat("h1", 1));
  EXPECT_EQ(wrapped.removeHeartbeat(day(4)), beat("h4", 4));
  EXPECT_EQ(agentsInSlotOrder(wrapped), (std::vector<std::string>{"h3"}));
}

TEST(HeartbeatsBundleTest, PayloadGroupsByAgentSortedByAgent) {
  HeartbeatsBundle bundle(5);
  bundle.append(beat("b", 0));
  bundle.append(beat("a", 1));
  bundle.append(beat("b", 2));
  auto payload = bundle.makeHeartbeatsPayload();
  // "a" comes first although "b" was added before it, and both dates of "b" share one entry. The
  // final 2 is the payload version.
  EXPECT_EQ(payload, (HeartbeatsPayload{{{"a", {day(1)}}, {"b", {day(0), day(2)}}}, 2}));
}

TEST(HeartbeatsBundleTest, StoredForm) {
  // The bytes are compared exactly, so sorted keys and compact output are part of the check. The
  // negative number is the distant past counted from 2001.
  EXPECT_EQ(text(HeartbeatsBundle(2).jsonData()),
            "{\"buffer\":{\"circularQueue\":[null,null],\"tailIndex\":0},\"capacity\":2,"
            "\"lastAddedHeartbeatDates\":[1,-63114076800]}");
  HeartbeatsBundle bundle(1);
  bundle.append(beat("a/b", 0));
  // The slash in the agent is written escaped. March 11 is 1710115200 in Unix seconds and
  // 731808000 from 2001, a difference of 978307200. The tail is 0 because one push into a single
  // slot wraps at once.
  EXPECT_EQ(text(bundle.jsonData()),
            "{\"buffer\":{\"circularQueue\":[{\"agent\":\"a\\/b\",\"date\":731808000,\"timePeriods\":[1],"
            "\"version\":0}],\"tailIndex\":0},\"capacity\":1,\"lastAddedHeartbeatDates\":[1,731808000]}");
  EXPECT_EQ(HeartbeatsBundle::fromJSONData(bundle.jsonData()), bundle);

  // Dates keep their fraction; key order does not matter; a later cache pair wins.
  auto decoded = HeartbeatsBundle::fromJSONData(bytes(
      R"({"lastAddedHeartbeatDates":[1,5,1,731808000.25],"capacity":2,)"
      R"("buffer":{"tailIndex":1,"circularQueue":[{"version":3,"timePeriods":[],"date":0.5,"agent":"x"},null]}})"));
  // 731808000.25 plus 978307200 is March 11 and a quarter second; the earlier pair with date 5 has
  // been replaced.
  EXPECT_EQ(decoded.lastAddedHeartbeatDates().at(TimePeriod::daily), ns::Date{kBundleMarch11 + 0.25});
  EXPECT_EQ(*decoded.buffer().circularQueue()[0], (Heartbeat{"x", ns::Date{978307200.5}, 3, {}}));
  EXPECT_EQ(HeartbeatsBundle::fromJSONData(decoded.jsonData()), decoded);
}

TEST(HeartbeatsBundleTest, DocumentsThatAreNotBundlesAreRejected) {
  const std::string heartbeat = R"({"agent":"a","date":1,"version":0,"timePeriods":[1]})";
  // Takes each part as raw JSON text, so a case can put a wrong type or a wrong count in one place
  // and keep valid text elsewhere.
  auto doc = [&](std::string capacity, std::string queue, std::string tail, std::string cache = "[1,0]") {
    return "{\"capacity\":" + capacity + ",\"lastAddedHeartbeatDates\":" + cache +
           ",\"buffer\":{\"circularQueue\":" + queue + ",\"tailIndex\":" + tail + "}}";
  };
  struct Case {
    const char* why;
    std::string json;
  };
  // Some cases break two rules: capacity 1001 with no slots is also a wrong slot count, but the
  // capacity is checked first.
  const std::vector<Case> cases{
      {"tail at the capacity", doc("2", "[null,null]", "2")},
      {"negative tail", doc("2", "[null,null]", "-1")},
      {"tail with no slots", doc("0", "[]", "1")},
      {"fewer slots than the capacity", doc("3", "[null]", "0")},
      {"more slots than the capacity", doc("1", "[null,null]", "0")},
      {"capacity past the bound", doc("1001", "[]", "0")},
      {"negative capacity", doc("-1", "[]", "0")},
      {"capacity not integral", doc("2.5", "[null,null]", "0")},
      {"capacity a bool", doc("true", "[null]", "0")},
      {"unknown time period", doc("1", "[null]", "0", "[2,0]")},
      {"cache key without value", doc("1", "[null]", "0", "[1]")},
      {"cache date a string", doc("1", "[null]", "0", "[1,\"x\"]")},
      {"cache an object", doc("1", "[null]", "0", "{}")},
      {"heartbeat without agent", doc("1", R"([{"date":1,"version":0,"timePeriods":[]}])", "0")},
      {"heartbeat agent a number", doc("1", R"([{"agent":1,"date":1,"version":0,"timePeriods":[]}])", "0")},
      {"heartbeat period unknown", doc("1", R"([{"agent":"a","date":1,"version":0,"timePeriods":[0]}])", "0")},
      {"slot a number", doc("1", "[7]", "0")},
      {"missing buffer", R"({"capacity":1,"lastAddedHeartbeatDates":[]})"},
      {"missing tail", R"({"capacity":0,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[]}})"},
      {"empty object", "{}"},
      {"an array", "[" + heartbeat + "]"},
      {"not JSON", "{\"capacity\":"},
      {"nested too deeply", std::string(100, '[') + std::string(100, ']')},
  };
  for (auto& c : cases) {
    EXPECT_THROW(HeartbeatsBundle::fromJSONData(bytes(c.json)), HeartbeatCodingError) << c.why;
  }
  // The same builder and heartbeat with valid parts must be accepted; otherwise the cases above
  // could throw because of a mistake in the template. An empty list of last-added dates is valid
  // too.
  EXPECT_NO_THROW(HeartbeatsBundle::fromJSONData(bytes(doc("0", "[]", "0", "[]"))));
  EXPECT_NO_THROW(HeartbeatsBundle::fromJSONData(bytes(doc("1", "[" + heartbeat + "]", "0"))));
}

}  // namespace
