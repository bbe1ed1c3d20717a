#pragma once
// The parameters of an automatic purchase event: the product's price data and
// the purchase's classification against the receipt's purchase entries
// (consumable, non-consumable, non-renewing or auto-renewable subscription,
// first period, renewal or trial conversion, free trial or introductory
// price), with "invalid" where the receipt does not bear the purchase out.
// The purchase reporter names the event from these keys and removes the
// markers ("invalid", "sub_renew", "sub_convert") before logging.
//
// Values are VUZValue objects inside ns::Value: "product_id", "currency" and
// "product_name" strings, every other key an int64. Amounts are micros worked
// out in decimal (VUZValueInMicros), never through a binary double.
//
// Every decision is reported to the monitor at level 8 under a 400xx code.
// Pure functions over their arguments; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Date.h"
#include "foundation/Decimal.h"
#include "foundation/Value.h"
#include "measurement/reporters/VUZInAppPurchaseItem.h"
#include "storekit/StoreKit.h"

inline constexpr std::string_view kVUZParameterInAppPurchaseInvalid = "invalid";
inline constexpr std::string_view kVUZParameterIsSubscriptionRenewal = "sub_renew";
inline constexpr std::string_view kVUZParameterIsSubscriptionConversion = "sub_convert";

// The event's parameters, or none (no event) when the product is missing or
// has no identifier, or when the result lacks any of "price", "value",
// "currency" and "product_id" (a product without a price, a quantity of 0).
// The transaction date is compared with the receipt's whole-second purchase
// dates by the whole second it falls in.
std::optional<ns::Dictionary> VUZInAppPurchaseEventParametersFromProductAndTransactionFields(
    const std::shared_ptr<const SKProduct>& product, std::int64_t quantity,
    const std::optional<std::string>& transactionID, const std::optional<std::string>& originalTransactionID,
    const std::optional<ns::Date>& transactionDate, const VUZInAppPurchaseItems& purchaseItems);

// The entries of the product (an empty identifier counts as none) purchased
// in the whole second of the date (none: any date), oldest purchase first;
// entries whose purchase date does not read come last, in receipt order.
// None when there are no entries, or neither a date nor a product identifier.
std::optional<VUZInAppPurchaseItems> VUZMatchingInAppPurchaseItems(const VUZInAppPurchaseItems& items,
                                                                   const std::optional<std::string>& productID,
                                                                   const std::optional<ns::Date>& date);

// VUZValueInMicros of the decimal product quantity x price.
std::int64_t VUZValueInMicrosFromPriceAndQuantity(const ns::Decimal& price, std::int64_t quantity);

// The last 8 bytes of the MD5 of original transaction identifier, web order
// line item ID (decimal, when there is one) and product identifier, read
// big-endian as a signed number; -1 without an original transaction or
// product identifier.
std::int64_t VUZTransactionDedupeID(const std::optional<std::string>& originalTransactionID,
                                    const std::optional<std::uint64_t>& webOrderLineItemID,
                                    const std::optional<std::string>& productID);

// For a later subscription period (its identifiers differ): "sub_convert" = 1
// when the entry before it among `entries` (found by identity) is a free
// trial, else "sub_renew" = 1.
void VUZMaybeAddSubscriptionParameters(ns::Dictionary& parameters, const VUZInAppPurchaseItems& entries,
                                       const std::shared_ptr<VUZInAppPurchaseItem>& entry);

// The receipt's date text ("yyyy-MM-dd'T'HH:mm:ss" with "Z" or an offset
// "+hh:mm"/"-hh:mm") as whole seconds since 1970; none when it does not read.
std::optional<std::int64_t> VUZSecondsFromIA5DateString(const std::string& text);
