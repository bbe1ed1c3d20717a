#include "foundation/Value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/Error.h"

namespace {

TEST(ValueTest, KindsStayDistinct) {
  EXPECT_NE(ns::Value(1), ns::Value(1.0));
  EXPECT_NE(ns::Value(true), ns::Value(1));
  EXPECT_EQ(ns::Value(int64_t{5}), ns::Value(5));
  EXPECT_EQ(ns::Value("x").kind(), ns::Value::Kind::String);
  EXPECT_EQ(ns::Value(nullptr), ns::Value());
}

TEST(ValueTest, DeepEqualityAndHash) {
  ns::Value a(ns::Dictionary{{"k", ns::Array{1, "two", 3.0}}, {"z", ns::Data{1, 2}}});
  ns::Value b(ns::Dictionary{{"z", ns::Data{1, 2}}, {"k", ns::Array{1, "two", 3.0}}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(ns::Value(0.0).hash(), ns::Value(-0.0).hash());
}

TEST(ValueTest, CopyOnWriteLeavesOtherCopiesAlone) {
  ns::Value a(ns::Array{1, 2});
  ns::Value b = a;
  b.mutableArray().push_back(3);
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(b.count(), 3u);
}

TEST(ValueTest, WrongKindRaisesInsteadOfCrashing) {
  ns::Value v("text");
  EXPECT_THROW(v.asInteger(), ns::Exception);
  EXPECT_EQ(v.ifInteger(), nullptr);
  EXPECT_EQ(v["key"], ns::Value());
}

TEST(ValueTest, Description) {
  ns::Value v(ns::Dictionary{{"a", ns::Array{nullptr, true, "q\""}}});
  EXPECT_EQ(v.description(), R"({"a": [null, true, "q\""]})");
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ns::Clock::setNow(1000);
  EXPECT_EQ(ns::Date::now().timeIntervalSince1970, 1000);
  double up = ns::Clock::uptime();
  ns::Clock::advance(5);
  EXPECT_EQ(ns::Clock::now(), 1005);
  EXPECT_EQ(ns::Clock::uptime(), up + 5);
  ns::Clock::setWallTimeOnly(10);
  EXPECT_EQ(ns::Clock::uptime(), up + 5);
  ns::Clock::useSystem();
  EXPECT_GT(ns::Clock::now(), 1.6e9);
}

TEST(DateTest, Iso8601) {
  EXPECT_EQ(ns::Date{0}.iso8601(), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(ns::Date{1.5}.iso8601(), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(ns::Date{NAN}.iso8601(), "<date out of range>");
}

}  // namespace
