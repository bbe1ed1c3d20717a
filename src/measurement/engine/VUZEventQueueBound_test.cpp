// The waiting bound's estimate of what an event or a call holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/core/VUZValue.h"
#include "measurement/engine/VUZEventQueueBound.h"

namespace {

constexpr std::size_t kPayload = 100 * 1024;

// A value that holds `payload` `depth` levels down, alternating arrays and
// dictionaries. Every level is also kept in `levels`, outermost last, so that
// the value can be let go one level at a time: a value nested this deep
// would exhaust the stack of its own recursive destruction.
ns::Value nestedValue(const std::string& payload, std::size_t depth, std::vector<ns::Value>& levels) {
  ns::Value value(payload);
  for (std::size_t level = 0; level < depth; ++level) {
    value = level % 2 == 0 ? ns::Value(ns::Array{value}) : ns::Value(ns::Dictionary{{"k", value}});
    levels.push_back(value);
  }
  return value;
}

void letGoOutermostFirst(std::vector<ns::Value>& levels) {
  while (!levels.empty()) levels.pop_back();
}

// Whatever the depth, the estimate counts the text held at the bottom and
// every level above it; the walk needs no stack of the depth's size.
TEST(VUZEventQueueBoundTest, TheEstimateCountsWhatNestedValuesHold) {
  const std::string payload(kPayload, 'x');
  for (const std::size_t depth : {std::size_t{1}, std::size_t{8}, std::size_t{10}, std::size_t{100},
                                  std::size_t{100'000}}) {
    SCOPED_TRACE(depth);
    std::vector<ns::Value> levels;
    ns::Dictionary parameters{{"nested", nestedValue(payload, depth, levels)}};
    const std::size_t event = VUZEventQueueBound::approximateBytes("e", parameters);
    EXPECT_GE(event, kPayload + depth * sizeof(ns::Value));
    EXPECT_LT(event, kPayload + depth * 256 + 4096) << "no more than a few entries' worth per level";
    const std::size_t call = VUZEventQueueBound::approximateCallBytes(ns::Value(parameters));
    EXPECT_GE(call, kPayload + depth * sizeof(ns::Value));
    // A call's dictionary is counted as the value that would hold it.
    EXPECT_EQ(VUZEventQueueBound::approximateCallBytes(parameters), call);
    parameters.clear();
    letGoOutermostFirst(levels);
  }
}

// A value object counts what it holds, and so does a value whose parts are
// shared: its walk stops once it passes what the bound could ever hold, so
// that parts shared 2^60 times over are not walked one by one.
TEST(VUZEventQueueBoundTest, TheEstimateOfSharedAndObjectValues) {
  const std::string payload(kPayload, 'x');
  const auto items = VUZValue::initWithArray(ns::Value(ns::Array{ns::Value(ns::Dictionary{{"name", payload}})}));
  ASSERT_TRUE(items);
  EXPECT_GE(VUZEventQueueBound::approximateBytes("purchase", {{"items", ns::Value(items)}}), kPayload);

  std::vector<ns::Value> levels;
  ns::Value shared("x");
  for (int level = 0; level < 60; ++level) {
    shared = ns::Value(ns::Array{shared, shared});
    levels.push_back(shared);
  }
  EXPECT_GT(VUZEventQueueBound::approximateBytes("e", {{"p", shared}}), VUZEventQueueMaxBytes);
  const ns::Dictionary flatAndShared{{"a", "text"}, {"b", std::int64_t{7}}, {"p", shared}};
  EXPECT_EQ(VUZEventQueueBound::approximateCallBytes(flatAndShared),
            VUZEventQueueBound::approximateCallBytes(ns::Value(flatAndShared)));
  EXPECT_EQ(VUZEventQueueBound::approximateCallBytes(ns::Dictionary{}),
            VUZEventQueueBound::approximateCallBytes(ns::Value(ns::Dictionary{})));
  shared = ns::Value();
  letGoOutermostFirst(levels);
}

}  // namespace
