/*
 * Builds the parameters of a purchase event from a product and its transaction, judged against the
 * purchase entries of the receipt. The base holds the product's list price, currency and name;
 * classify then adds flags and a deduplication ID, and discountParameters reads those flags to
 * replace the price, so the order of the three steps matters. Classification depends on entries
 * sorted by purchase date: the last one sets the kind of purchase, and the one before a renewal
 * tells whether a trial was converted. Doubtful purchases are marked invalid and still returned,
 * while missing amounts, currency or product give no event.
 */
#include "measurement/reporters/VUZInAppPurchaseEventParameters.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "foundation/CivilDay.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZValue.h"
#include "measurement/reporters/VUZAppStoreReceipt.h"

namespace {

constexpr VUZLogLevel kParametersLevel = 8;

template <class... Contexts>
void report(std::int64_t code, std::string_view message, Contexts&&... contexts) {
  VUZMeasurementMonitor().logWithLevel(kParametersLevel, code, message, std::forward<Contexts>(contexts)...);
}

// Wraps the number as a VUZValue object, the form isFlagSet looks for; a bare number under the
// same key would not count as a flag.
ns::Value int64Value(std::int64_t value) { return ns::Value(VUZValue::initWithInt64(value)); }
ns::Value stringValue(const std::string& value) { return ns::Value(VUZValue::initWithString(ns::Value(value))); }

// Whether the dictionary holds the int64 value 1 under the key.
bool isFlagSet(const ns::Dictionary& parameters, const std::string& key) {
  auto found = parameters.find(key);
  if (found == parameters.end()) return false;
  auto value = found->second.ifObject<VUZValue>();
  return value && value->isInt64() && value->int64Value() == 1;
}

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// Both given, and equal: an entry without identifiers is no first purchase.
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a && b && *a == *b; }

// Both given, and different.
bool differ(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Not the opposite of same: when one ID is absent, neither holds, so a missing transaction ID
  // never makes a purchase look like a restore.
  return !isEmpty(a) && !isEmpty(b) && *a != *b;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Keeps the parsed date beside its entry so that filtering and sorting parse it once; no seconds
// means the date was absent or malformed.
struct DatedItem {
  std::shared_ptr<VUZInAppPurchaseItem> item;
  std::optional<std::int64_t> seconds;
};

// The discount's replacement of the price data, when the purchase was discounted.
std::optional<ns::Dictionary> discountParameters(const ns::Dictionary& classified, const SKProduct& product,
                                                 std::int64_t quantity) {
  // Set by classify, so this has to run on its result and not on the base parameters.
  const bool freeTrial = isFlagSet(classified, "free_trial");
  if (!isFlagSet(classified, "price_is_discounted") && !freeTrial) return std::nullopt;
  ns::Dictionary discount;
  // The list price is kept only when there was one: a null "original_price" would be no amount at all.
  if (auto listPrice = classified.find("price"); listPrice != classified.end()) {
    discount["original_price"] = listPrice->second;
  }
  // The discount type always exists on this platform, so only the product's
  // introductory price decides.
  const auto& introductory = product.introductoryPrice;
  if (freeTrial || (introductory && introductory->paymentMode == SKProductDiscountPaymentMode::FreeTrial)) {
    discount["price_is_discounted"] = int64Value(1);
    // Written even when the product has no list price, so a free trial can still pass the final
    // check for price and value.
    discount["price"] = int64Value(0);
    discount["value"] = int64Value(0);
    return discount;
  }
  // Returning none drops the saved "original_price" as well, and the list price stays in force.
  if (!introductory) return std::nullopt;
  // With a list price of 9.99, an introductory price of 4.99 and quantity 2, "original_price" is
  // 9990000, "price" 4990000 and "value" 9980000.
  discount["price"] = int64Value(VUZValueInMicros(introductory->price));
  if (quantity != 0) discount["value"] = int64Value(VUZValueInMicrosFromPriceAndQuantity(introductory->price, quantity));
  return discount;
}

// The classification of the base parameters against the receipt.
ns::Dictionary classify(ns::Dictionary parameters, const std::string& productID,
                        const std::optional<std::string>& transactionID,
                        const std::optional<std::string>& originalTransactionID,
                        const std::optional<ns::Date>& transactionDate, const VUZInAppPurchaseItems& purchaseItems) {
  // Only reported; classification goes on, and the checks for differing IDs below then find no
  // difference.
  if (isEmpty(transactionID)) report(40003, "Transaction ID cannot be nil or empty.");
  // The product's entries come oldest first with undated ones at the end, so the last is the
  // latest purchase, or an undated entry if there is one.
  const auto entries = VUZMatchingInAppPurchaseItems(purchaseItems, productID, std::nullopt);
  const auto last = entries && !entries->empty() ? entries->back() : nullptr;
  if (!last) {
    report(40020, "Transaction missing in receipt will be reported as invalid", productID);
    parameters[std::string(kVUZParameterInAppPurchaseInvalid)] = int64Value(1);
    return parameters;
  }
  // An entry without a purchase type reads as a non-consumable.
  const std::int64_t type = last->purchaseType.value_or(0);
  // A non-consumable is bought once, so an ID that differs from the original one means a restore
  // or a second purchase.
  if (type == 0 && differ(transactionID, originalTransactionID)) {
    report(40005, "Restore/repurchase of non-consumable item will be reported as invalid");
    parameters[std::string(kVUZParameterInAppPurchaseInvalid)] = int64Value(1);
    return parameters;
  }
  const bool nonRenewing = type == 2;
  // A web order line item ID marks an auto-renewing subscription whatever the type says. With type
  // 2 both flags hold, and the non-renewing branch below wins because it is tested first.
  const bool autoRenewing = type == 3 || last->webOrderLineItemID.has_value();
  const bool subscription = nonRenewing || autoRenewing;
  const bool first = same(last->transactionID, last->originalTransactionID);
  if (first && !subscription) {
    if (type == 1) report(40021, "Transaction of consumable item will be reported");
    if (type == 0) report(40022, "Transaction of non-consumable item will be reported");
    parameters["_did"] = int64Value(VUZTransactionDedupeID(last->originalTransactionID, std::nullopt, last->productID));
    return parameters;
  }
  // Not a subscription and not a first purchase: the parameters go out without a deduplication ID.
  if (!subscription) {
    report(40007,
           "Transaction with mismatched transaction ID and original transaction ID will be reported as consumable");
    return parameters;
  }
  // The entries are already limited to the product, so only the date is given. Without a
  // transaction date there is no criterion left, the result is none, and the purchase ends up
  // invalid.
  const auto dated = VUZMatchingInAppPurchaseItems(*entries, std::nullopt, transactionDate);
  const std::size_t count = dated ? dated->size() : 0;
  // Two entries within the same second cannot be told apart, so more than one match is refused
  // just like no match.
  if (count != 1) {
    if (count == 0) {
      report(40023, "Subscription transaction missing in receipt will be reported as invalid", productID);
    } else {
      report(40024, "Subscription transaction with duplicate transaction date will be reported as invalid", productID,
             static_cast<std::int64_t>(count));
    }
    parameters[std::string(kVUZParameterInAppPurchaseInvalid)] = int64Value(1);
    parameters["subscription"] = int64Value(1);
    return parameters;
  }
  const auto& m = dated->front();
  if (nonRenewing) {
    parameters["subscription"] = int64Value(1);
    parameters["_did"] = int64Value(VUZTransactionDedupeID(m->originalTransactionID, std::nullopt, m->productID));
    report(40025, "Transaction of non-renewing subscription will be reported");
    return parameters;
  }
  // Marks the first purchase only; later periods get the conversion or renewal flag from
  // VUZMaybeAddSubscriptionParameters instead.
  if (same(m->originalTransactionID, m->transactionID)) parameters["subscription"] = int64Value(1);
  // The periods of a subscription share the original transaction ID, so the web order line item ID
  // is added to tell them apart.
  parameters["_did"] = int64Value(VUZTransactionDedupeID(m->originalTransactionID, m->webOrderLineItemID, m->productID));
  if (!m->freeTrial && !m->introductoryOffer) {
    report(40008, "Transaction of auto-renewable subscription will be reported");
    VUZMaybeAddSubscriptionParameters(parameters, *entries, m);
    return parameters;
  }
  if (m->freeTrial) {
    parameters["free_trial"] = int64Value(1);
    // The free trial flag set above stays on this invalid result, so its price is still replaced
    // by zero.
    if (differ(transactionID, originalTransactionID)) {
      report(40011, "Repurchase of free-trial auto-renewable subscription will be reported as invalid");
      parameters[std::string(kVUZParameterInAppPurchaseInvalid)] = int64Value(1);
      return parameters;
    }
    report(40009, "Transaction of free-trial auto-renewable subscription will be reported");
  }
  // No else here: an entry carrying both flags gets both parameters.
  if (m->introductoryOffer) {
    parameters["price_is_discounted"] = int64Value(1);
    VUZMaybeAddSubscriptionParameters(parameters, *entries, m);
    report(40018, "Transaction of introductory offer will be reported");
  }
  report(40010, "Transaction of auto-renewable subscription renewal will be reported");
  return parameters;
}

}  // namespace

std::optional<std::int64_t> VUZSecondsFromIA5DateString(const std::string& text) {
  // yyyy-MM-ddTHH:mm:ss, then Z or +hh:mm / -hh:mm.
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:dd";
  for (std::size_t i = 0; i < 19; ++i) {
    // A 'd' in the shape stands for any digit; other characters must match exactly. The number
    // helper relies on this check and does none itself.
    if (kShape[i] == 'd' ? !isDigit(text[i]) : text[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t digits) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
  };
  const std::int64_t year = number(0, 4);
  const unsigned month = number(5, 2), day = number(8, 2);
  const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // The month is tested before daysInMonth is asked about it. The day limit follows the year:
  // 2024-02-29 passes and 2023-02-29 does not. A leap second written as 60 is refused.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > ns::daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::int64_t offset = 0;
  if (text.size() == 20) {
    if (text[19] != 'Z') return std::nullopt;
  } else {
    const char sign = text[19];
    if ((sign != '+' && sign != '-') || !isDigit(text[20]) || !isDigit(text[21]) || text[22] != ':' ||
        !isDigit(text[23]) || !isDigit(text[24])) {
      return std::nullopt;
    }
    const unsigned hours = number(20, 2), minutes = number(23, 2);
    if (hours > 23 || minutes > 59) return std::nullopt;
    // Converted to a signed type before the sign is applied, because multiplying the unsigned
    // seconds by -1 would wrap around.
    offset = (sign == '+' ? 1 : -1) * static_cast<std::int64_t>(hours * 3600 + minutes * 60);
  }
  // A zone ahead of UTC reaches a given clock time earlier, so the offset is subtracted:
  // 1970-01-02T00:00:00+01:00 gives 86400 - 3600 = 82800.
  return ns::daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

std::optional<VUZInAppPurchaseItems> VUZMatchingInAppPurchaseItems(const VUZInAppPurchaseItems& items,
                                                                   const std::optional<std::string>& productID,
                                                                   const std::optional<ns::Date>& date) {
  const bool byProduct = !isEmpty(productID);
  // None means there was nothing to search or nothing to search by; a search without a hit gives
  // an empty list instead.
  if (items.empty() || (!date && !byProduct)) return std::nullopt;
  // StoreKit dates carry fractions of a second, the receipt's whole seconds:
  // a date matches the second it falls in.
  std::optional<double> second;
  // For example, 1704067200.75 becomes 1704067200 and matches the entry dated
  // 2024-01-01T00:00:00Z.
  if (date) second = std::floor(date->timeIntervalSince1970);
  std::vector<DatedItem> kept;
  for (const auto& item : items) {
    if (!item) continue;
    DatedItem dated{item, item->purchaseDateIA5String ? VUZSecondsFromIA5DateString(*item->purchaseDateIA5String)
                                                      : std::nullopt};
    if (byProduct && item->productID != productID) continue;
    // A search by date drops entries without a readable date; a search by product alone keeps
    // them.
    if (second && (!dated.seconds || static_cast<double>(*dated.seconds) != *second)) continue;
    kept.push_back(std::move(dated));
  }
  // Undated entries go last, and two undated ones compare as equal, which a valid ordering
  // requires. Stability keeps entries of the same second in receipt order.
  std::stable_sort(kept.begin(), kept.end(), [](const DatedItem& a, const DatedItem& b) {
    if (!a.seconds || !b.seconds) return a.seconds.has_value() && !b.seconds.has_value();
    return *a.seconds < *b.seconds;
  });
  VUZInAppPurchaseItems out;
  out.reserve(kept.size());
  for (auto& dated : kept) out.push_back(std::move(dated.item));
  return out;
}

std::int64_t VUZValueInMicrosFromPriceAndQuantity(const ns::Decimal& price, std::int64_t quantity) {
  // Multiplying before truncating keeps fractions of a micro: 0.0000015 times 2 gives 3, not twice
  // 1.
  return VUZMicrosOfProduct(price, quantity);
}

std::int64_t VUZTransactionDedupeID(const std::optional<std::string>& originalTransactionID,
                                    const std::optional<std::uint64_t>& webOrderLineItemID,
                                    const std::optional<std::string>& productID) {
  // -1 stands for no ID, when either text that identifies the purchase is missing.
  if (isEmpty(originalTransactionID) || isEmpty(productID)) return -1;
  std::string text = *originalTransactionID;
  // The parts are joined without a separator: "2000", 300 and "p" hash as "2000300p". Changing the
  // order or the format would change the ID of purchases already reported.
  if (webOrderLineItemID) text += std::to_string(*webOrderLineItemID);
  text += *productID;
  return vuz_64LSBMD5(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void VUZMaybeAddSubscriptionParameters(ns::Dictionary& parameters, const VUZInAppPurchaseItems& entries,
                                       const std::shared_ptr<VUZInAppPurchaseItem>& entry) {
  // A first purchase is neither a renewal nor a conversion, so it gets no flag.
  if (entries.empty() || !entry || same(entry->originalTransactionID, entry->transactionID)) return;
  // Compares pointers, not contents: the entry has to be one of the objects in the list, and the
  // list has to be sorted by date for its predecessor to mean anything.
  const auto found = std::find(entries.begin(), entries.end(), entry);
  // Of a trial followed by two paid periods, the second entry is a conversion and the third a
  // renewal. An entry with no predecessor counts as a renewal.
  const bool afterTrial = found != entries.end() && found != entries.begin() && *std::prev(found) &&
                          (*std::prev(found))->freeTrial;
  if (afterTrial) {
    parameters[std::string(kVUZParameterIsSubscriptionConversion)] = int64Value(1);
  } else {
    parameters[std::string(kVUZParameterIsSubscriptionRenewal)] = int64Value(1);
  }
}

std::optional<ns::Dictionary> VUZInAppPurchaseEventParametersFromProductAndTransactionFields(
    const std::shared_ptr<const SKProduct>& product, std::int64_t quantity,
    const std::optional<std::string>& transactionID, const std::optional<std::string>& originalTransactionID,
    const std::optional<ns::Date>& transactionDate, const VUZInAppPurchaseItems& purchaseItems) {
  if (!product) {
    report(40026, "IAP Transaction cannot be created from nil product");
    return std::nullopt;
  }
  if (product->productIdentifier.empty()) {
    report(40027, "IAP Transaction cannot be created from empty or nil product ID");
    return std::nullopt;
  }
  ns::Dictionary base{{"product_id", stringValue(product->productIdentifier)}};
  if (product->price) {
    base["price"] = int64Value(VUZValueInMicros(*product->price));
    // A quantity of 0 leaves out "value", and unless a free discount supplies it, the check at the
    // end then returns none.
    if (quantity != 0) {
      base["value"] = int64Value(VUZValueInMicrosFromPriceAndQuantity(*product->price, quantity));
      base["quantity"] = int64Value(quantity);
    }
  }
  if (!isEmpty(product->priceLocale.currencyCode)) base["currency"] = stringValue(*product->priceLocale.currencyCode);
  if (!isEmpty(product->localizedTitle)) base["product_name"] = stringValue(*product->localizedTitle);

  ns::Dictionary result = classify(std::move(base), product->productIdentifier, transactionID, originalTransactionID,
                                   transactionDate, purchaseItems);
  if (auto discount = discountParameters(result, *product, quantity)) {
    // Overwrites the list price, which discountParameters has already copied to "original_price".
    for (auto& [key, value] : *discount) result[key] = std::move(value);
  }
  for (const char* required : {"price", "value", "currency", "product_id"}) {
    if (!result.count(required)) return std::nullopt;
  }
  return result;
}
