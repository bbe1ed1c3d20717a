/*
 * Checks how a purchase is classified against receipt entries and turned into event parameters.
 * Small builders make products and entries with chosen identifiers, dates and flags; one large
 * table feeds them through the main function and compares the resulting dictionary and the
 * sequence of monitor codes. Further tests call the matching, dedupe, date and renewal helpers
 * directly, so a failure there can be told apart from a wrong classification. Expected values are
 * kept as plain numbers and strings and wrapped just before the comparison. Lists of entries
 * compare by pointer, so a test has to pass in the same object it expects back.
 */
#include "measurement/reporters/VUZInAppPurchaseEventParameters.h"

#include <gtest/gtest.h>

#include <variant>

#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/core/VUZValue.h"

namespace {

using Item = VUZInAppPurchaseItem;
using Expected = std::map<std::string, std::variant<std::int64_t, std::string>>;

// Each number must name the same second as its text below, because entries carry the text while
// transactions carry the number. April is 31 days after March: 1711972800 - 1709294400 = 2678400 =
// 31 x 86400.
constexpr double kMarch = 1709294400;  // 2024-03-01T12:00:00Z
constexpr double kApril = 1711972800;  // 2024-04-01T12:00:00Z
const std::string kMarchText = "2024-03-01T12:00:00Z";
const std::string kAprilText = "2024-04-01T12:00:00Z";

// Wraps the plain expected values the way the event's dictionary holds them, so that both sides
// can be compared as ns::Value.
ns::Dictionary dictionary(const Expected& expected) {
  ns::Dictionary out;
  for (const auto& [key, value] : expected) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out[key] = ns::Value(VUZValue::initWithInt64(*number));
    } else {
      // The variant has two alternatives, so std::get cannot throw here; the text is boxed as an
      // ns::Value first because initWithString takes one.
      out[key] = ns::Value(VUZValue::initWithString(ns::Value(std::get<std::string>(value))));
    }
  }
  return out;
}

// Leaves the web order line item ID unset and both offer flags false. That is why the expected
// dedupe numbers of such entries are worked out with std::nullopt in the middle.
std::shared_ptr<Item> entry(const std::string& product, const std::string& transaction, const std::string& original,
                            std::optional<std::int64_t> type, const std::string& date) {
  auto item = std::make_shared<Item>();
  item->productID = product;
  item->transactionID = transaction;
  item->originalTransactionID = original;
  item->purchaseType = type;
  item->purchaseDateIA5String = date;
  return item;
}

// Product and type are fixed to "monthly" and 3. Equal transaction and original identifiers make a
// first period ("400", "400"); different ones make a later period of the same subscription ("401",
// "400").
std::shared_ptr<Item> subscriptionEntry(const std::string& transaction, const std::string& original,
                                        std::uint64_t webOrder, const std::string& date, bool trial = false,
                                        bool offer = false) {
  auto item = entry("monthly", transaction, original, 3, date);
  item->webOrderLineItemID = webOrder;
  item->freeTrial = trial;
  item->introductoryOffer = offer;
  return item;
}

// Passing std::nullopt leaves the price unset while currency and title are still filled in, so
// such a case tests the missing price alone.
std::shared_ptr<const SKProduct> product(const std::string& id, std::optional<std::string> price = "2.01",
                                         std::shared_ptr<const SKProductDiscount> introductory = nullptr) {
  auto p = std::make_shared<SKProduct>();
  p->productIdentifier = id;
  if (price) p->price = ns::Decimal::decimalNumberWithString(*price);
  p->priceLocale.currencyCode = "EUR";
  p->localizedTitle = "Title";
  p->introductoryPrice = std::move(introductory);
  return p;
}

class PurchaseParametersTest : public core_test::MeasurementCoreTest {};

TEST_F(PurchaseParametersTest, ParametersAndClassificationAgainstTheReceipt) {
  // Each pair shares an original identifier and runs from March to April, so sorting by date puts
  // the first period directly before the later one. The web order IDs differ between entries, so a
  // dedupe number taken from the wrong entry shows up as a mismatch.
  const auto firstMonth = subscriptionEntry("400", "400", 4000, kMarchText);
  const auto secondMonth = subscriptionEntry("401", "400", 4001, kAprilText);
  const auto trial = subscriptionEntry("500", "500", 5000, kMarchText, true);
  const auto converted = subscriptionEntry("501", "500", 5001, kAprilText);
  const auto offered = subscriptionEntry("600", "600", 6000, kMarchText, false, true);
  const auto untyped = entry("untyped", "700", "700", std::nullopt, kMarchText);
  const auto introductory = std::make_shared<const SKProductDiscount>(
      SKProductDiscount{ns::Decimal::decimalNumberWithString("0.99"), SKProductDiscountPaymentMode::PayAsYouGo});
  // One unit at 2.01 is 2010000 micros, and with a quantity of 1 the value equals the price. This
  // is the result for a purchase to which the classification adds nothing.
  const Expected base{{"product_id", "monthly"}, {"price", 2010000}, {"value", 2010000},
                      {"quantity", 1},           {"currency", "EUR"}, {"product_name", "Title"}};
  // Can add or replace keys of the base but not remove them. A case that lacks a base key, such as
  // the trial without a list price, has to spell out its whole dictionary.
  auto with = [&](Expected changes, const std::string& productID = "monthly") {
    Expected out = base;
    out["product_id"] = productID;
    for (auto& [key, value] : changes) out[key] = value;
    return out;
  };
  // Takes the identifiers from the entry that should have been matched. The table therefore checks
  // which entry's fields were used, while the numbers themselves are pinned down in the
  // TransactionDedupeIDs test.
  auto did = [](const std::shared_ptr<Item>& m) {
    return VUZTransactionDedupeID(m->originalTransactionID, m->webOrderLineItemID, m->productID);
  };

  // An empty `expected` means that no event may come out. `codes` lists the monitor codes in the
  // order they are reported.
  struct Case {
    const char* name;
    std::shared_ptr<const SKProduct> product;
    std::int64_t quantity;
    std::optional<std::string> transactionID, originalTransactionID;
    std::optional<double> date;
    VUZInAppPurchaseItems items;
    std::optional<Expected> expected;
    std::vector<std::int64_t> codes;
  };
  // Amounts follow price x quantity: 3 x 2.01 gives a value of 6030000 beside an unchanged price
  // of 2010000, and 2 x 0.99 gives 1980000. A trial or offer moves the list price to
  // "original_price" and puts the discounted one in "price"; without a list price a trial still
  // yields an event, because its price is set to 0. The renewal case passes its entries newest
  // first, so it gives "sub_renew" just when they are sorted before the preceding one is looked
  // up. Fractions such as kMarch + 0.999 still have to match the receipt's whole second.
  const Case cases[] = {
      {"consumable bought three times at 2.01",
       product("coins"), 3, "100", "100", kMarch + 0.75,
       {entry("coins", "100", "100", 1, kMarchText)},
       with({{"value", 6030000}, {"quantity", 3}, {"_did", VUZTransactionDedupeID("100", std::nullopt, "coins")}},
            "coins"),
       {40021}},
      {"non-consumable restored or bought again",
       product("pro"), 1, "201", "200", kMarch,
       {entry("pro", "200", "200", 0, kMarchText)},
       with({{"invalid", 1}}, "pro"),
       {40005}},
      {"non-consumable bought",
       product("pro"), 1, "200", "200", kMarch,
       {entry("pro", "200", "200", 0, kMarchText)},
       with({{"_did", VUZTransactionDedupeID("200", std::nullopt, "pro")}}, "pro"),
       {40022}},
      {"an entry without a purchase type is a non-consumable",
       product("untyped"), 1, "700", "700", kMarch,
       {untyped},
       with({{"_did", VUZTransactionDedupeID("700", std::nullopt, "untyped")}}, "untyped"),
       {40022}},
      {"consumable entry of mismatched identifiers",
       product("coins"), 1, "101", "100", kMarch,
       {entry("coins", "101", "100", 1, kMarchText)},
       with({}, "coins"),
       {40007}},
      {"non-renewing subscription, bought at a fraction of the receipt's second",
       product("season"), 1, "300", "300", kMarch + 0.999,
       {entry("season", "300", "300", 2, kMarchText)},
       with({{"subscription", 1}, {"_did", VUZTransactionDedupeID("300", std::nullopt, "season")}}, "season"),
       {40025}},
      {"auto-renewable first period",
       product("monthly"), 1, "400", "400", kMarch,
       {firstMonth, secondMonth},
       with({{"subscription", 1}, {"_did", did(firstMonth)}}),
       {40008}},
      {"auto-renewable renewal",
       product("monthly"), 1, "401", "400", kApril + 0.25,
       {secondMonth, firstMonth},
       with({{"_did", did(secondMonth)}, {"sub_renew", 1}}),
       {40008}},
      {"conversion after a free trial",
       product("monthly"), 1, "501", "500", kApril,
       {trial, converted},
       with({{"_did", did(converted)}, {"sub_convert", 1}}),
       {40008}},
      {"free-trial first period",
       product("monthly"), 1, "500", "500", kMarch,
       {trial},
       with({{"subscription", 1}, {"_did", did(trial)}, {"free_trial", 1}, {"price_is_discounted", 1},
             {"original_price", 2010000}, {"price", 0}, {"value", 0}}),
       {40009, 40010}},
      {"free trial bought again",
       product("monthly"), 1, "502", "500", kMarch,
       {trial},
       with({{"subscription", 1}, {"_did", did(trial)}, {"free_trial", 1}, {"invalid", 1},
             {"price_is_discounted", 1}, {"original_price", 2010000}, {"price", 0}, {"value", 0}}),
       {40011}},
      {"free trial of a product without a list price",
       product("monthly", std::nullopt), 1, "500", "500", kMarch,
       {trial},
       Expected{{"product_id", "monthly"}, {"currency", "EUR"}, {"product_name", "Title"}, {"subscription", 1},
                {"_did", did(trial)}, {"free_trial", 1}, {"price_is_discounted", 1}, {"price", 0}, {"value", 0}},
       {40009, 40010}},
      {"introductory offer at 0.99, twice",
       product("monthly", "4.99", introductory), 2, "600", "600", kMarch,
       {offered},
       with({{"subscription", 1}, {"_did", did(offered)}, {"price_is_discounted", 1}, {"original_price", 4990000},
             {"price", 990000}, {"value", 1980000}, {"quantity", 2}}),
       {40018, 40010}},
      {"introductory offer that is a free trial by its mode",
       product("monthly", "4.99",
               std::make_shared<const SKProductDiscount>(
                   SKProductDiscount{ns::Decimal(0), SKProductDiscountPaymentMode::FreeTrial})),
       1, "600", "600", kMarch,
       {offered},
       with({{"subscription", 1}, {"_did", did(offered)}, {"price_is_discounted", 1}, {"original_price", 4990000},
             {"price", 0}, {"value", 0}}),
       {40018, 40010}},
      {"two entries with the transaction's date",
       product("monthly"), 1, "400", "400", kMarch,
       {firstMonth, subscriptionEntry("402", "400", 4002, kMarchText)},
       with({{"invalid", 1}, {"subscription", 1}}),
       {40024}},
      {"subscription without a transaction date",
       product("monthly"), 1, "400", "400", std::nullopt,
       {firstMonth},
       with({{"invalid", 1}, {"subscription", 1}}),
       {40023}},
      {"missing from the receipt",
       product("monthly"), 1, "400", "400", kMarch,
       {},
       with({{"invalid", 1}}),
       {40020}},
      {"no transaction identifier",
       product("coins"), 1, std::nullopt, std::nullopt, kMarch,
       {},
       with({{"invalid", 1}}, "coins"),
       {40003, 40020}},
      {"quantity 0 gives no value and so no event",
       product("coins"), 0, "100", "100", kMarch,
       {entry("coins", "100", "100", 1, kMarchText)},
       std::nullopt,
       {40021}},
      {"a product without a price gives no event",
       product("coins", std::nullopt), 1, "100", "100", kMarch,
       {entry("coins", "100", "100", 1, kMarchText)},
       std::nullopt,
       {40021}},
      {"no product", nullptr, 1, "100", "100", kMarch, {}, std::nullopt, {40026}},
      {"a product without identifier", product(""), 1, "100", "100", kMarch, {}, std::nullopt, {40027}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so that the codes compared below belong to this call.
    core_test::MonitorReports reports;
    // Date takes seconds since 1970; a case without a date passes none on, which the subscription
    // case without a transaction date relies on.
    const auto date = c.date ? std::optional<ns::Date>(ns::Date{*c.date}) : std::nullopt;
    const auto result = VUZInAppPurchaseEventParametersFromProductAndTransactionFields(
        c.product, c.quantity, c.transactionID, c.originalTransactionID, date, c.items);
    // Has to be an ASSERT: the next line dereferences c.expected whenever there is a result, which
    // is valid only if both sides agree. A mismatch ends the whole test, so later cases do not
    // run.
    ASSERT_EQ(result.has_value(), c.expected.has_value()) << (result ? ns::Value(*result).description() : "none");
    // Compares whole dictionaries, so an unexpected extra key fails as much as a missing one.
    if (result) EXPECT_EQ(ns::Value(*result), ns::Value(dictionary(*c.expected)));
    // The order counts too: a first-period trial has to report 40009 before 40010.
    EXPECT_EQ(reports.codes(), c.codes);
    for (const auto& r : reports.all()) EXPECT_EQ(r.level, 8);
  }
}

// Two entries bought in the transaction's second make the match ambiguous, and the report has to
// carry the product identifier and then the number of entries found, here 2.
TEST_F(PurchaseParametersTest, ContextsNameTheProductAndTheCount) {
  core_test::MonitorReports reports;
  VUZInAppPurchaseEventParametersFromProductAndTransactionFields(
      product("monthly"), 1, "400", "400", ns::Date{kMarch},
      {subscriptionEntry("400", "400", 1, kMarchText), subscriptionEntry("401", "400", 2, kMarchText)});
  // Stops before the index below when there is no such report.
  ASSERT_EQ(reports.withCode(40024).size(), 1u);
  EXPECT_EQ(reports.withCode(40024)[0].contexts, (ns::Array{ns::Value("monthly"), ns::Value(2)}));
}

// The expected numbers are literals, so a change in the order, text form or byte order of the
// hashed parts is caught. The second and third rows differ only in the web order ID, the first and
// third only in the product. The fourth has a non-ASCII identifier, which is hashed as its UTF-8
// bytes. In the last four, an empty string counts as a missing identifier, and a web order ID
// alone does not avoid -1.
TEST_F(PurchaseParametersTest, TransactionDedupeIDs) {
  struct Case {
    std::optional<std::string> original;
    std::optional<std::uint64_t> webOrder;
    std::optional<std::string> product;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"1000000123456789", std::nullopt, "com.tarvolen.vpn.coins", -855338498283811175},
      {"1000000123456789", 1000000061234567, "com.tarvolen.vpn.monthly", -9098864384444744432},
      {"1000000123456789", std::nullopt, "com.tarvolen.vpn.monthly", -3902665760714727727},
      {"\xC3\xA9", std::nullopt, "p", 2808063400285034220},
      {"1", std::nullopt, "", -1},
      {"1", std::nullopt, std::nullopt, -1},
      {"", 5, "p", -1},
      {std::nullopt, 5, "p", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VUZTransactionDedupeID(c.original, c.webOrder, c.product), c.expected);
  }
}

// The list starts out of order, with the unreadable date in the middle, so the expected order
// cannot come from the input. The date kMarch - 0.5 falls in the second before and gives an empty
// list, which differs from the none returned when there is nothing to search or to search by.
TEST_F(PurchaseParametersTest, MatchingEntriesAreSortedByTheirPurchaseSecond) {
  const auto april = entry("p", "2", "1", 3, kAprilText);
  const auto march = entry("p", "1", "1", 3, "2024-03-01T13:00:00+01:00");  // the same second as kMarchText
  const auto unreadable = entry("p", "3", "1", 3, "yesterday");
  const auto other = entry("q", "4", "4", 3, kMarchText);
  const VUZInAppPurchaseItems items{april, unreadable, march, other};

  EXPECT_EQ(VUZMatchingInAppPurchaseItems(items, "p", std::nullopt), (VUZInAppPurchaseItems{march, april, unreadable}));
  EXPECT_EQ(VUZMatchingInAppPurchaseItems(items, std::nullopt, ns::Date{kMarch + 0.5}),
            (VUZInAppPurchaseItems{march, other}));
  EXPECT_EQ(VUZMatchingInAppPurchaseItems(items, "p", ns::Date{kMarch}), VUZInAppPurchaseItems{march});
  EXPECT_EQ(VUZMatchingInAppPurchaseItems(items, "p", ns::Date{kMarch - 0.5}), VUZInAppPurchaseItems{});
  // The empty product identifier sets no filter, so the date alone selects the April entry.
  EXPECT_EQ(VUZMatchingInAppPurchaseItems(items, "", ns::Date{kApril}), VUZInAppPurchaseItems{april});
  EXPECT_FALSE(VUZMatchingInAppPurchaseItems(items, "", std::nullopt));
  EXPECT_FALSE(VUZMatchingInAppPurchaseItems({}, "p", ns::Date{kMarch}));
}

// An offset is subtracted to get GMT: 13:30 at +01:30 and 10:00 at -02:00 are both 12:00Z, or
// 1709294400. The years 0001 and 9999 mark the ends of the accepted range. The refused texts cover
// impossible days, hours and seconds, a missing or malformed zone, trailing characters, and a sign
// in place of a digit, which a lenient number parser would let through.
TEST_F(PurchaseParametersTest, ReceiptDateTexts) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2024-03-01T12:00:00Z", 1709294400},
      {"2024-03-01T13:30:00+01:30", 1709294400},
      {"2024-03-01T10:00:00-02:00", 1709294400},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-03-01T12:00:60Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"2024-03-01T12:00:00", std::nullopt},
      {"2024-03-01 12:00:00Z", std::nullopt},
      {"2024-03-01T12:00:00+0100", std::nullopt},
      {"2024-03-01T12:00:00+24:00", std::nullopt},
      {"2024-03-01T12:00:00Zx", std::nullopt},
      {"+024-03-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(VUZSecondsFromIA5DateString(text), expected);
  }
}

// Both markers depend on the position in the list as given: the helper looks at the entry directly
// before and does not sort, so the caller has to pass the entries oldest first.
TEST_F(PurchaseParametersTest, ASubscriptionPeriodIsARenewalUnlessTheOneBeforeWasATrial) {
  const auto trial = subscriptionEntry("1", "1", 1, kMarchText, true);
  const auto paid = subscriptionEntry("2", "1", 2, kAprilText);
  const auto stranger = subscriptionEntry("3", "1", 3, kAprilText);
  // Returns the added keys without their values; the value 1 is checked by the classification
  // table.
  auto added = [](const VUZInAppPurchaseItems& entries, const std::shared_ptr<Item>& m) {
    ns::Dictionary parameters;
    VUZMaybeAddSubscriptionParameters(parameters, entries, m);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parameters) keys.push_back(key);
    return keys;
  };
  EXPECT_EQ(added({trial, paid}, paid), std::vector<std::string>{"sub_convert"});
  // Here the trial comes after the paid period, so nothing precedes it and it counts as a renewal.
  EXPECT_EQ(added({paid, trial}, paid), std::vector<std::string>{"sub_renew"});
  EXPECT_EQ(added({trial, paid}, stranger), std::vector<std::string>{"sub_renew"}) << "not among the entries";
  EXPECT_TRUE(added({trial, paid}, trial).empty()) << "a first period";
  // An empty list adds no marker at all, unlike a list that merely lacks the entry.
  EXPECT_TRUE(added({}, paid).empty());
}

}  // namespace
