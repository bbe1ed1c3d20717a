#pragma once
// The in-app purchase reporter: turns App Store purchases into the automatic
// events "_iap", "_iapx", "_assr" and "_assc" (origin "auto").
//
// Two roads meet in one reporting step:
//  - StoreKit 1: the engine hands over the purchased transactions it has not
//    seen before (paymentQueue); products missing from the product cache are
//    requested first.
//  - StoreKit 2: the entry class passes a transaction's values on unchanged
//    (reportTransactionWithProductID); a verified purchase the receipt does
//    not hold yet joins the purchase entries as a synthetic entry in front.
// Both read the receipt's purchase entries, build the parameters and the
// classification (VUZInAppPurchaseEventParameters.h), then name the event:
//
//   verify receipt  receipt verdict   marked invalid  name     flags
//   yes             yes               no              "_iap"   none (bundling adds them)
//   no (verified)   not asked         no              "_iap"   "validated"; "sandbox" unless production
//   yes             no                either          "_iapx"  "sandbox" unless production
//   either          either            yes             "_iapx"  "sandbox" unless production
//
// then "sub_renew" makes "_assr" and "sub_convert" "_assc" (which wins);
// "invalid", "sub_renew" and "sub_convert" never reach the logged event, and
// "_skv" says the road ("1" or "2"). Production: an environment that is
// neither "sandbox" nor "xcode" (compared lower-cased; none counts as
// production) and no sandbox receipt.
//
// The purchase entries: each report reads the receipt once and works on its
// own copy of the list from then on, so that another report reading the
// receipt meanwhile can take nothing (a StoreKit 2 synthetic entry) from
// under it. The shared list is what a report falls back on when the receipt
// cannot be read; a StoreKit 1 batch forgets it when done.
//
// Duplicates: a StoreKit 1 purchase's event carries the purchase's
// fingerprint (transactionFingerprint) to the engine, which stores it in the
// event's own storage transaction. A purchase whose event is never stored
// (no product to be had, a failed write) is thus reported when StoreKit
// delivers it again instead of being taken for a duplicate.
//
// Threads: every operation may be called from any thread. The entries return
// at once; the reports run on the default-priority global queue (several at
// a time), never on the caller's thread. The reporting step itself runs on
// the caller's thread.
//
// Monitor codes: 21014-21017 (level 2) a transaction without a usable
// identifier, 21027 (level 1) products that could not be had, 21028 (level 7)
// the receipt was read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"
#include "foundation/DateFormatter.h"
#include "measurement/reporters/VUZInAppPurchaseItem.h"
#include "storekit/StoreKit.h"

inline constexpr std::string_view VUZStoreKitVersion1 = "1";
inline constexpr std::string_view VUZStoreKitVersion2 = "2";

class VUZInAppPurchaseTransactionReporter : public std::enable_shared_from_this<VUZInAppPurchaseTransactionReporter> {
 public:
  // Made once per process (tests forget it through the shared-instance registry).
  static std::shared_ptr<VUZInAppPurchaseTransactionReporter> sharedInstance();

  // The duplicate key of a purchased transaction: the MD5 of its identifier
  // as 32 lower-case hex digits. None for no transaction (level 2, 21014), a
  // transaction not purchased (silently), and an identifier that is missing
  // (21015), empty (21016) or only "0" and "-" (21017); the context of the
  // last three is the transaction's error code (0 without an error).
  static std::optional<std::string> transactionFingerprint(
      const std::shared_ptr<const SKPaymentTransaction>& transaction);

  // StoreKit 1 (paymentQueue:updatedFilteredTransactions:; the queue is not
  // used): the purchased transactions with a product identifier are reported.
  // When some products are not cached they are requested first; when that
  // request fails (or times out) 21027 is logged and the transactions whose
  // products are cached are reported all the same.
  void paymentQueue(const std::shared_ptr<SKPaymentQueue>& queue, const SKPaymentTransactions& transactions);
  // Reads the receipt and reports each transaction, in order, with its cached
  // product (none: no event); then forgets the shared purchase entries.
  void reportTransactionsFromArray(const SKPaymentTransactions& transactions);

  // StoreKit 2: reads the receipt; a verified purchase whose transaction the
  // receipt does not hold gets a synthetic entry in front of the entries
  // (this report's and the shared list). Its transaction date is the
  // purchase date's whole second. The product comes from the cache or one
  // request; when none comes back, 21027 and no event. Returns at once.
  // A web order line item ID that is not a whole number above 0 is left out
  // of the synthetic entry.
  void reportTransactionWithProductID(const std::string& productID, const std::string& transactionID,
                                      const std::string& originalTransactionID,
                                      const std::optional<std::string>& webOrderLineItemID, std::int64_t productType,
                                      bool isFreeTrial, bool isIntroductoryOffer, std::int64_t paymentQuantity,
                                      ns::Date purchaseDate, ns::Date originalPurchaseDate,
                                      const std::optional<ns::Date>& subscriptionExpirationDate,
                                      const std::optional<ns::Date>& cancellationDate,
                                      const std::optional<std::string>& environment, bool isVerified);

  // The common step: the parameters of the purchase against `purchaseItems`,
  // named by the table above and logged (nothing without parameters). The
  // fingerprint, when given, goes with the event to the engine.
  void reportTransactionWithProduct(const std::shared_ptr<const SKProduct>& product, std::int64_t paymentQuantity,
                                    const std::optional<std::string>& transactionIdentifier,
                                    const std::optional<std::string>& originalTransactionIdentifier,
                                    const std::optional<ns::Date>& transactionDate, bool verifyReceipt,
                                    const std::optional<std::string>& environment, const std::string& storeKitVersion,
                                    const VUZInAppPurchaseItems& purchaseItems,
                                    const std::optional<std::string>& purchaseFingerprint);

  // Reads the receipt's purchase entries into the shared list (21028) and
  // answers them; when the receipt is missing, empty or unreadable, the
  // shared list stays as it was and is answered.
  std::optional<VUZInAppPurchaseItems> parsePurchasedItemsFromReceipt();
  // The shared list as it stands.
  std::optional<VUZInAppPurchaseItems> allPurchaseItems() const;

  // The date's whole second as the receipt writes dates
  // ("2024-03-01T12:00:00Z"); none for none or a date outside the years 1 to 9999.
  std::optional<std::string> ia5StringFromDate(const std::optional<ns::Date>& date) const;

  VUZInAppPurchaseTransactionReporter();

 private:
  void setAllPurchaseItems(std::optional<VUZInAppPurchaseItems> items);

  const ns::DateFormatter iapDateFormatter_;
  mutable dispatch::Mutex mutex_;
  // Replaced whole, never changed in place.
  std::optional<VUZInAppPurchaseItems> allPurchaseItems_ TV_GUARDED_BY(mutex_);
};
