/*
 * Pins down the contents of the name tables and the answers of the predicates over them. The size
 * checks catch a lost or repeated row, the inverse check ties the two event tables together, and
 * the remaining tests feed names in public and internal form to the predicates. Where a predicate
 * reports bad input, a MonitorReports object gathers the codes so that both the answer and the
 * report are compared.
 */
#include "measurement/core/VUZNameTables.h"

#include <gtest/gtest.h>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZValue.h"

namespace {

using core_test::MeasurementCoreTest;
using core_test::MonitorReports;

class VUZNameTablesTest : public MeasurementCoreTest {};

// Adding or removing a row means changing the number here. A row with a repeated key does not
// raise the size, so this test is what reveals it.
TEST_F(VUZNameTablesTest, TablesHaveTheirSizes) {
  EXPECT_EQ(VUZInternalEventNames().size(), 32u);
  EXPECT_EQ(VUZExternalEventNames().size(), 31u) << "two public names share \"_cmp\"";
  EXPECT_EQ(VUZInternalEventNamesByPublicEventNames().size(), 2u);
  // Codes 0 to 23 make 24 entries, and code 28 is the 25th.
  EXPECT_EQ(VUZErrorEventCodeNames().size(), 25u);
  EXPECT_EQ(VUZInternalParameterNames().size(), 55u);
  EXPECT_EQ(VUZInternalUserPropertyNames().size(), 10u);
  EXPECT_EQ(VUZEcommerceEventNames().size(), 20u);
  EXPECT_EQ(VUZEcommerceItemParams().size(), 33u);
  EXPECT_EQ(VUZConversionEventNames().size(), 6u);
}

// Goes from public to internal, back to public, and to internal again. at() throws if an internal
// name has no inverse, which also fails the test.
TEST_F(VUZNameTablesTest, ExternalNamesInvertTheInternalOnes) {
  for (const auto& [publicName, internalName] : VUZInternalEventNames()) {
    const std::string& back = VUZExternalEventNames().at(internalName);
    // Compares internal names, because the public name need not survive the trip: "va_campaign"
    // gives "_cmp", which returns as "vivodivu_campaign", which gives "_cmp" again.
    EXPECT_EQ(VUZInternalEventNames().at(back), internalName) << publicName;
  }
  EXPECT_EQ(VUZInternalEventNames().at("vivodivu_campaign"), "_cmp");
  EXPECT_EQ(VUZInternalEventNames().at("va_campaign"), "_cmp");
  EXPECT_EQ(VUZExternalEventNames().at("_cmp"), "vivodivu_campaign");
  EXPECT_EQ(VUZExternalEventNames().at("_f"), "first_open");
  for (std::int64_t code = 24; code <= 27; ++code) EXPECT_EQ(VUZErrorEventCodeNames().count(code), 0u) << code;
  EXPECT_EQ(VUZErrorEventCodeNames().at(28), "ItemScopedCustomParameterLimitReached");
}

TEST_F(VUZNameTablesTest, PublicNames) {
  struct Case {
    const char* name;
    ns::Value value;
    bool isPublic;
    std::int64_t code;  // reported, or 0
  };
  const Case cases[] = {
      {"plain", "x", true, 0},       {"internal", "_x", false, 0},   {"empty", "", false, 18003},
      {"number", 5, false, 18002},   {"nil", ns::Value(), false, 18002}, {"inner underscore", "a_b", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so a code reported by one case cannot be counted in the next.
    MonitorReports reports;
    EXPECT_EQ(VUZEventUtilIsPublicName(c.value), c.isPublic);
    // Compares the whole list, so a second report or an unexpected one fails too. The "_x" row
    // expects false with an empty list.
    EXPECT_EQ(reports.codes(), c.code ? std::vector<std::int64_t>{c.code} : std::vector<std::int64_t>{});
  }
}

TEST_F(VUZNameTablesTest, EventPredicates) {
  // Wraps a plain value in a VUZValue, the only form in which the predicate accepts the
  // "subscription" parameter.
  auto value = [](ns::Value v) { return ns::Value(VUZValue::valueFromObject(v)); };
  EXPECT_TRUE(VUZEventUtilIsSubscriptionEvent("_assc", {}));
  EXPECT_TRUE(VUZEventUtilIsSubscriptionEvent("_assr", {}));
  EXPECT_TRUE(VUZEventUtilIsSubscriptionEvent("_iap", {{"subscription", value(1)}}));
  EXPECT_FALSE(VUZEventUtilIsSubscriptionEvent("_iap", {{"subscription", value(0)}}));
  // Equal to 1 but stored as a double, so the int64 type check refuses it.
  EXPECT_FALSE(VUZEventUtilIsSubscriptionEvent("_iap", {{"subscription", value(1.0)}}));
  EXPECT_FALSE(VUZEventUtilIsSubscriptionEvent("_iap", {}));
  EXPECT_FALSE(VUZEventUtilIsSubscriptionEvent("purchase", {{"subscription", value(1)}}));

  MonitorReports reports;
  EXPECT_TRUE(VUZEventUtilIsErrorEvent("_err"));
  EXPECT_FALSE(VUZEventUtilIsErrorEvent("error"));
  EXPECT_FALSE(VUZEventUtilIsErrorEvent(""));
  // Of the three calls above, only the empty name reports; "error" is an ordinary false.
  EXPECT_EQ(reports.codes(), std::vector<std::int64_t>{18004});

  EXPECT_FALSE(VUZEventAllowsDefaultEventParameters("_err"));
  EXPECT_TRUE(VUZEventAllowsDefaultEventParameters("_e"));
  for (const char* name : {"_iap", "purchase", "in_app_purchase", "ecommerce_purchase"}) {
    EXPECT_TRUE(VUZIsPurchaseEventName(name)) << name;
  }
  EXPECT_FALSE(VUZIsPurchaseEventName("refund"));
  EXPECT_TRUE(VUZEventUtilIsConversionEventName("_f"));
  EXPECT_TRUE(VUZEventUtilIsValidEcommerceEventName("view_search_results"));
  EXPECT_TRUE(VUZEventUtilIsPredefinedEcommerceItemsParam("item_location_id"));
  EXPECT_FALSE(VUZEventUtilIsPredefinedEcommerceItemsParam("custom"));
}

// Covers both outcomes: two keys of the event table that stay reserved, the three exceptions, and
// "level_up", which is in no table.
TEST_F(VUZNameTablesTest, ReservedPublicEventNames) {
  EXPECT_TRUE(VUZIsReservedPublicEventName("first_open"));
  EXPECT_TRUE(VUZIsReservedPublicEventName("va_campaign"));
  EXPECT_FALSE(VUZIsReservedPublicEventName("screen_view"));
  EXPECT_FALSE(VUZIsReservedPublicEventName("ad_impression"));
  EXPECT_FALSE(VUZIsReservedPublicEventName("in_app_purchase"));
  EXPECT_FALSE(VUZIsReservedPublicEventName("level_up"));
}

}  // namespace
