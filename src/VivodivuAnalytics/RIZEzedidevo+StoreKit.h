#pragma once
// Transaction logging: one StoreKit 2 transaction, checked against this
// device's verification identifier and flattened into the fourteen values the
// public analytics class passes to the in-app purchase reporter
// (RIZEzedidevo::logTransactionWithProductID).
//
// The offer and the environment of a transaction exist only on systems that
// have them; this platform's StoreKit has both, and the flattening takes
// which of them to read so that both answers stay pinned.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Date.h"
#include "storekit/StoreKit2.h"

// The fourteen values of a StoreKit 2 purchase, as the entry class passes
// them unchanged to the in-app purchase reporter.
struct RIZEzedidevoTransactionValues {
  std::string productID;
  std::string transactionID;
  std::string originalTransactionID;
  std::optional<std::string> webOrderLineItemID;
  std::int64_t productType = 0;
  bool isFreeTrial = false;
  bool isIntroductoryOffer = false;
  std::int64_t paymentQuantity = 0;
  ns::Date purchaseDate;
  ns::Date originalPurchaseDate;
  std::optional<ns::Date> subscriptionExpirationDate;
  std::optional<ns::Date> cancellationDate;
  std::optional<std::string> environment;
  bool isVerified = false;
};

// Which parts of a transaction the system's StoreKit has.
struct RIZEzedidevoStoreKitFeatures {
  // Transaction.offer (from system version 14.2): without it both offer flags are NO.
  bool offers = true;
  // Transaction.environment (from 16.0): without it the environment is nil.
  bool environment = true;
};

// The product type's code: non-consumable 0, consumable 1, non-renewing
// subscription 2, auto-renewable subscription 3, anything else 0.
std::int64_t RIZEzedidevoProductTypeCode(const StoreKit::ProductType& type);

// The fourteen values; `isVerified` is the device verification's result.
RIZEzedidevoTransactionValues RIZEzedidevoTransactionReport(const StoreKit::Transaction& transaction, bool isVerified,
                                                            const RIZEzedidevoStoreKitFeatures& features = {});
