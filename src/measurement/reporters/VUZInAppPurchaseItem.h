#pragma once
// One in-app purchase entry of the App Store receipt, or one the purchase
// reporter builds from a StoreKit 2 transaction. Entries are shared by
// pointer: the classification of purchases finds an entry among the others by
// identity. Not thread-safe while being filled; a finished list is replaced
// whole, never changed in place, so readers on other threads may share it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct VUZInAppPurchaseItem {
  // Receipt field 1713.
  bool freeTrial = false;
  // Receipt field 1719.
  bool introductoryOffer = false;
  // Dates keep the receipt's text form ("2024-03-01T12:00:00Z", written in
  // GMT); they are read only when compared.
  std::optional<std::string> subscriptionExpirationDateIA5String;  // 1708
  std::optional<std::string> productID;                             // 1702
  std::optional<std::string> originalTransactionID;                 // 1705
  std::optional<std::string> transactionID;                         // 1703
  // Set only when not 0.
  std::optional<std::uint64_t> webOrderLineItemID;        // 1711
  std::optional<std::string> originalPurchaseDateIA5String;  // 1706
  std::optional<std::string> purchaseDateIA5String;          // 1704
  std::optional<std::string> cancellationDateIA5String;      // 1712
  // 0 non-consumable, 1 consumable, 2 non-renewing subscription,
  // 3 auto-renewable subscription; none when the entry has none.
  std::optional<std::int64_t> purchaseType;  // 1707
};

using VUZInAppPurchaseItems = std::vector<std::shared_ptr<VUZInAppPurchaseItem>>;
