/*
 * Turns StoreKit 1 transactions and StoreKit 2 purchases into logged purchase events. Each entry
 * first finds the product, in the product cache or through one request, and the event itself is
 * then built on a global queue. Both roads end in reportTransactionWithProduct, which builds the
 * parameters, picks the event name and passes the event to VUZEngineCalls. The purchase entries
 * travel with each report as its own list, while the copy behind mutex_ serves reports that find
 * no receipt to read.
 */
#include "measurement/reporters/VUZInAppPurchaseTransactionReporter.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "dispatch/ThreadSafety.h"
#include "foundation/SharedInstance.h"
#include "measurement/consent/VUZEngineCalls.h"
#include "measurement/core/ANMAEU.h"
#include "measurement/core/VUZDigest.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZValue.h"
#include "measurement/reporters/VUZAppStoreReceipt.h"
#include "measurement/reporters/VUZInAppPurchaseEventParameters.h"
#include "measurement/reporters/VUZInAppPurchaseProductCache.h"

namespace {

constexpr std::string_view kOrigin = "auto";

ns::Value transactionInt64Value(std::int64_t value) { return ns::Value(VUZValue::initWithInt64(value)); }

// Whether the parameters hold the int64 value 1 under the key.
bool isTransactionFlagSet(const ns::Dictionary& parameters, const std::string& key) {
  const auto found = parameters.find(key);
  if (found == parameters.end()) return false;
  const auto value = found->second.ifObject<VUZValue>();
  return value && value->isInt64() && value->int64Value() == 1;
}

// Removes the flag; whether it was set.
bool takeFlag(ns::Dictionary& parameters, const std::string& key) {
  const bool set = isTransactionFlagSet(parameters, key);
  // Only a flag of value 1 is taken out. A marker holding 0, for example, stays in the parameters
  // and is removed by the sweep at the end of reportTransactionWithProduct.
  if (set) parameters.erase(key);
  return set;
}

// Changes the letters A to Z only and ignores the locale, so "Sandbox" and "XCODE" match the
// lower-case names while other bytes stay as they are.
std::string asciiLowercased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The purchase counts as made in production: neither the environment
// (compared lower-cased; none counts as production) nor the receipt is a test one.
bool isProduction(const std::optional<std::string>& environment) {
  if (environment) {
    const std::string lowered = asciiLowercased(*environment);
    if (lowered == "sandbox" || lowered == "xcode") return false;
  }
  // An environment that names no test setting does not settle the matter: "Production", like no
  // environment at all, still leaves the decision to the receipt.
  return !ANMAEU::isASRS();
}

// Applies the same refusals as transactionFingerprint but logs nothing. An identifier such as
// "0000-0000" yields none, because purchases sharing such a filler would share one fingerprint and
// pass for duplicates of each other; "1000" is hashed.
std::optional<std::string> fingerprintOfIdentifier(const std::optional<std::string>& identifier) {
  if (!identifier || identifier->empty()) return std::nullopt;
  if (identifier->find_first_not_of("0-") == std::string::npos) return std::nullopt;
  return vuz_MD5String(*identifier);
}

// A web order line item ID as StoreKit 2 writes it: a whole number in
// decimal digits. Anything else, and 0, is no ID: read as 0 it would make a
// purchase look like a subscription period and change its dedupe ID.
std::optional<std::uint64_t> webOrderLineItemIDFromString(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  // Three checks cover different bad input: "12ab" converts to 12 but stops before the end, "-5"
  // and " 5" fail to convert, and a number of 2^64 or more is out of range. Leading zeros are
  // accepted, so "007" gives 7.
  const auto [stop, failure] = std::from_chars(text->data(), end, value);
  if (failure != std::errc() || stop != end || value == 0) return std::nullopt;
  return value;
}

void logProductsNotAvailable(const std::optional<ns::Error>& error) {
  constexpr std::string_view kMessage = "Cannot request product information. Error";
  if (error) {
    VUZMeasurementMonitor().logWithLevel(1, 21027, kMessage, *error);
  } else {
    // Reached when StoreKit answered without an error but returned no product, as for an
    // identifier it calls invalid; the message then carries an empty value.
    VUZMeasurementMonitor().logWithLevel(1, 21027, kMessage, ns::Value());
  }
}

}  // namespace

std::shared_ptr<VUZInAppPurchaseTransactionReporter> VUZInAppPurchaseTransactionReporter::sharedInstance() {
  // Never destroyed: work still running while the process exits may ask for it.
  static auto* instance = new ns::SharedInstance<VUZInAppPurchaseTransactionReporter>(
      "VUZInAppPurchaseTransactionReporter", [] { return std::make_shared<VUZInAppPurchaseTransactionReporter>(); });
  return instance->get();
}

// The quoted T and Z are written as they stand, and the pattern has no fraction of a second. The
// StoreKit 2 road relies on that to cut a purchase date to its whole second.
VUZInAppPurchaseTransactionReporter::VUZInAppPurchaseTransactionReporter()
    : iapDateFormatter_("yyyy-MM-dd'T'HH:mm:ss'Z'") {}

std::optional<std::string> VUZInAppPurchaseTransactionReporter::transactionFingerprint(
    const std::shared_ptr<const SKPaymentTransaction>& transaction) {
  if (!transaction) {
    VUZMeasurementMonitor().logWithLevel(2, 21014, "Transaction is nil");
    return std::nullopt;
  }
  if (transaction->transactionState != SKPaymentTransactionState::Purchased) return std::nullopt;
  const std::int64_t errorCode = transaction->error ? transaction->error->code : 0;
  const auto& identifier = transaction->transactionIdentifier;
  if (!identifier) {
    VUZMeasurementMonitor().logWithLevel(2, 21015, "Transaction identifier is nil. Code", errorCode);
    return std::nullopt;
  }
  if (identifier->empty()) {
    VUZMeasurementMonitor().logWithLevel(2, 21016, "Transaction identifier is empty. Code", errorCode);
    return std::nullopt;
  }
  if (identifier->find_first_not_of("0-") == std::string::npos) {
    VUZMeasurementMonitor().logWithLevel(2, 21017, "Transaction identifier is only zeroes. Code", errorCode);
    return std::nullopt;
  }
  // The helper repeats the checks for a missing, empty or zero identifier, but all of them have
  // been passed here, so this yields the MD5.
  return fingerprintOfIdentifier(identifier);
}

// ---------------------------------------------------------------------------
// StoreKit 1

void VUZInAppPurchaseTransactionReporter::paymentQueue(const std::shared_ptr<SKPaymentQueue>& /*queue*/,
                                                       const SKPaymentTransactions& transactions) {
  const auto cache = VUZInAppPurchaseProductCache::sharedInstance();
  SKPaymentTransactions kept;
  VUZProductIdentifiers missing;
  for (const auto& transaction : transactions) {
    // Checked again here although the engine filters the transactions: the code below reads the
    // payment without a null test and counts on a finished purchase.
    if (!transaction || transaction->transactionState != SKPaymentTransactionState::Purchased) continue;
    const std::string& productID = transaction->payment.productIdentifier;
    if (productID.empty()) continue;
    kept.push_back(transaction);
    // The lookup waits for the cache's queue, so this method must not be called from there. Two
    // transactions for one product put its identifier into the request once.
    if (!cache->cachedProductForProductIdentifier(productID)) missing.insert(productID);
  }
  if (kept.empty()) return;
  const auto queue = dispatch::Queue::global();
  if (missing.empty()) {
    // With every product at hand the batch holds the reporter weakly: if it is gone before the
    // block runs, nothing is reported. The request below holds it strongly instead, and so keeps
    // it alive until the answer or the time-out.
    queue->async([weak = weak_from_this(), kept = std::move(kept)] {
      if (const auto self = weak.lock()) self->reportTransactionsFromArray(kept);
    });
    return;
  }
  cache->requestProductsWithProductIdentifiers(
      missing, queue,
      [self = shared_from_this(), kept = std::move(kept)](const std::optional<VUZProducts>& products,
                                                          const std::optional<VUZProductIdentifiers>&,
                                                          const std::optional<ns::Error>& error) {
        // An answer without an error goes on even if some products are unknown. When A is returned
        // and B is called invalid, both transactions are passed on; the lookup for B then finds no
        // product and B gives no event.
        if (!error || (products && !products->empty())) {
          self->reportTransactionsFromArray(kept);
          return;
        }
        logProductsNotAvailable(error);
        // The purchases whose products were cached before are reported all
        // the same: the failure concerns the others only.
        const auto cache = VUZInAppPurchaseProductCache::sharedInstance();
        SKPaymentTransactions cached;
        for (const auto& transaction : kept) {
          if (cache->cachedProductForProductIdentifier(transaction->payment.productIdentifier)) {
            cached.push_back(transaction);
          }
        }
        // With nothing cached the step is skipped altogether, so the receipt is not read and the
        // shared entries are not cleared.
        if (!cached.empty()) self->reportTransactionsFromArray(cached);
      });
}

void VUZInAppPurchaseTransactionReporter::reportTransactionsFromArray(const SKPaymentTransactions& transactions) {
  // Read once for the batch, so that all its transactions are matched against the same entries; no
  // entries at all count as an empty list.
  const auto items = parsePurchasedItemsFromReceipt().value_or(VUZInAppPurchaseItems{});
  const auto cache = VUZInAppPurchaseProductCache::sharedInstance();
  for (const auto& transaction : transactions) {
    if (!transaction) continue;
    const auto& original = transaction->originalTransaction;
    // The product is looked up anew, since another answer may have emptied the cache after
    // paymentQueue checked it; the transaction then has no product. The receipt is to be verified
    // on this road, and with no environment given only the receipt can mark the purchase as a test
    // one.
    reportTransactionWithProduct(cache->cachedProductForProductIdentifier(transaction->payment.productIdentifier),
                                 transaction->payment.quantity, transaction->transactionIdentifier,
                                 original ? original->transactionIdentifier : std::nullopt,
                                 transaction->transactionDate, true, std::nullopt, std::string(VUZStoreKitVersion1), items,
                                 fingerprintOfIdentifier(transaction->transactionIdentifier));
  }
  setAllPurchaseItems(std::nullopt);
}

// ---------------------------------------------------------------------------
// StoreKit 2

void VUZInAppPurchaseTransactionReporter::reportTransactionWithProductID(
    const std::string& productID, const std::string& transactionID, const std::string& originalTransactionID,
    const std::optional<std::string>& webOrderLineItemID, std::int64_t productType, bool isFreeTrial,
    bool isIntroductoryOffer, std::int64_t paymentQuantity, ns::Date purchaseDate, ns::Date originalPurchaseDate,
    const std::optional<ns::Date>& subscriptionExpirationDate, const std::optional<ns::Date>& cancellationDate,
    const std::optional<std::string>& environment, bool isVerified) {
  // The receipt is read on the caller's thread, before anything is queued; only the reporting step
  // moves to the global queue.
  auto items = parsePurchasedItemsFromReceipt();
  const bool found = items && std::any_of(items->begin(), items->end(), [&](const auto& item) {
                       return item && item->transactionID == transactionID;
                     });
  // An unverified purchase gets no entry of its own: its values are not vouched for, and the
  // verdict on the receipt decides its event name.
  if (isVerified && !found) {
    auto entry = std::make_shared<VUZInAppPurchaseItem>();
    entry->freeTrial = isFreeTrial;
    entry->introductoryOffer = isIntroductoryOffer;
    entry->subscriptionExpirationDateIA5String = ia5StringFromDate(subscriptionExpirationDate);
    entry->originalPurchaseDateIA5String = ia5StringFromDate(originalPurchaseDate);
    entry->purchaseDateIA5String = ia5StringFromDate(purchaseDate);
    entry->cancellationDateIA5String = ia5StringFromDate(cancellationDate);
    entry->productID = productID;
    entry->originalTransactionID = originalTransactionID;
    entry->transactionID = transactionID;
    entry->webOrderLineItemID = webOrderLineItemIDFromString(webOrderLineItemID);
    entry->purchaseType = productType;
    VUZInAppPurchaseItems withEntry{std::move(entry)};
    // The new entry leads and the receipt's entries keep their order: purchase c with entries a
    // and b gives c, a, b.
    if (items) withEntry.insert(withEntry.end(), items->begin(), items->end());
    items = std::move(withEntry);
    // Stored as well, so that a later report without a receipt to read still finds this purchase.
    setAllPurchaseItems(items);
  }
  // Through the receipt's text form and back: the whole second, as the receipt holds it.
  std::optional<ns::Date> transactionDate;
  // A purchase at 12:00:00.7 becomes 12:00:00, which agrees with the text in the synthetic entry.
  // A date that cannot be written as text leaves the transaction date out.
  if (const auto text = ia5StringFromDate(purchaseDate)) {
    if (const auto seconds = VUZSecondsFromIA5DateString(*text)) transactionDate = ns::Date{static_cast<double>(*seconds)};
  }

  // Each report carries the list it was given: another report may replace the shared one meanwhile.
  auto report = [weak = weak_from_this(), paymentQuantity, transactionID, originalTransactionID, transactionDate,
                 verifyReceipt = !isVerified, environment,
                 items = items.value_or(VUZInAppPurchaseItems{})](std::shared_ptr<const SKProduct> product) {
    // Queued even when the product was cached, so the entry returns without waiting for the event
    // to be built. Reporter and report are tied weakly: if the reporter is gone by then, the event
    // is dropped.
    dispatch::Queue::global()->async([weak, product = std::move(product), paymentQuantity, transactionID,
                                      originalTransactionID, transactionDate, verifyReceipt, environment, items] {
      const auto self = weak.lock();
      if (!self) return;
      self->reportTransactionWithProduct(product, paymentQuantity, transactionID, originalTransactionID,
                                         transactionDate, verifyReceipt, environment, std::string(VUZStoreKitVersion2), items,
                                         std::nullopt);
    });
  };
  const auto cache = VUZInAppPurchaseProductCache::sharedInstance();
  if (auto product = cache->cachedProductForProductIdentifier(productID)) {
    report(std::move(product));
    return;
  }
  cache->requestProductsWithProductIdentifiers(
      {productID}, dispatch::Queue::global(),
      [report = std::move(report)](const std::optional<VUZProducts>& products,
                                   const std::optional<VUZProductIdentifiers>&, const std::optional<ns::Error>& error) {
        if (!products || products->empty()) {
          logProductsNotAvailable(error);
          return;
        }
        // One identifier was asked for, so the first product is the one wanted.
        report(products->begin()->second);
      });
}

// ---------------------------------------------------------------------------
// The reporting step

void VUZInAppPurchaseTransactionReporter::reportTransactionWithProduct(
    const std::shared_ptr<const SKProduct>& product, std::int64_t paymentQuantity,
    const std::optional<std::string>& transactionIdentifier,
    const std::optional<std::string>& originalTransactionIdentifier, const std::optional<ns::Date>& transactionDate,
    bool verifyReceipt, const std::optional<std::string>& environment, const std::string& storeKitVersion,
    const VUZInAppPurchaseItems& purchaseItems, const std::optional<std::string>& purchaseFingerprint) {
  auto parameters = VUZInAppPurchaseEventParametersFromProductAndTransactionFields(
      product, paymentQuantity, transactionIdentifier, originalTransactionIdentifier, transactionDate, purchaseItems);
  if (!parameters || parameters->empty()) return;
  // Taken out before the name is chosen, because an invalid purchase must become "_iapx" even if
  // the receipt verdict is good.
  const bool invalid = takeFlag(*parameters, std::string(kVUZParameterInAppPurchaseInvalid));
  // The receipt verdict is asked only on the road that verifies the receipt.
  const bool receiptVerified = !verifyReceipt || VUZParseData();
  const bool validated = receiptVerified && !invalid;
  std::string name = validated ? "_iap" : "_iapx";
  // A verified StoreKit 2 purchase enters here for "validated", an unvalidated one only for the
  // sandbox mark. A StoreKit 1 purchase with a good receipt skips the block and carries neither
  // flag.
  if (!validated || !verifyReceipt) {
    if (validated) (*parameters)["validated"] = transactionInt64Value(1);
    if (!isProduction(environment)) (*parameters)["sandbox"] = transactionInt64Value(1);
  }
  // These names replace the one chosen above, "_iapx" included, so a renewal marked invalid is
  // still logged as "_assr". The conversion is tested last and therefore wins when both flags are
  // set.
  if (takeFlag(*parameters, std::string(kVUZParameterIsSubscriptionRenewal))) name = "_assr";
  if (takeFlag(*parameters, std::string(kVUZParameterIsSubscriptionConversion))) name = "_assc";
  // Markers of another value than 1 are no markers, but never leave either.
  for (const auto& key : {kVUZParameterInAppPurchaseInvalid, kVUZParameterIsSubscriptionRenewal,
                          kVUZParameterIsSubscriptionConversion}) {
    if (const auto found = parameters->find(key); found != parameters->end()) parameters->erase(found);
  }
  (*parameters)["_skv"] = ns::Value(VUZValue::initWithString(ns::Value(storeKitVersion)));
  // The fingerprint is handed over beside the parameters, not among them, so it does not appear as
  // a parameter of the event.
  VUZEngineCalls::logPurchaseEventWithOrigin(std::string(kOrigin), name, *parameters, purchaseFingerprint);
}

// ---------------------------------------------------------------------------
// The receipt's purchase entries

std::optional<VUZInAppPurchaseItems> VUZInAppPurchaseTransactionReporter::parsePurchasedItemsFromReceipt() {
  const auto receipt = VUZAppStoreReceiptData();
  // Without receipt data the last stored list is returned and left in place, so this may still be
  // none.
  if (!receipt || receipt->empty()) return allPurchaseItems();
  auto items = VUZParsePurchaseItems(*receipt);
  // The shared list is replaced as a whole; synthetic entries that earlier StoreKit 2 reports put
  // in front are lost from it unless the receipt now holds them.
  setAllPurchaseItems(items);
  VUZMeasurementMonitor().logWithLevel(7, 21028, "Parsed purchase items from receipt");
  return items;
}

// The list is copied under the lock and can be read without it afterwards. The copy shares its
// entries with the stored list, so an entry must not be altered once it has been stored.
std::optional<VUZInAppPurchaseItems> VUZInAppPurchaseTransactionReporter::allPurchaseItems() const {
  dispatch::MutexLock lock(mutex_);
  return allPurchaseItems_;
}

void VUZInAppPurchaseTransactionReporter::setAllPurchaseItems(std::optional<VUZInAppPurchaseItems> items) {
  // Must stay declared before the lock. Locals are destroyed in reverse order, so the mutex is
  // released first and the old entries are freed after it; the other way round, other threads
  // would wait for that clean-up.
  std::optional<VUZInAppPurchaseItems> old;
  dispatch::MutexLock lock(mutex_);
  // The old list is released outside the lock.
  old = std::exchange(allPurchaseItems_, std::move(items));
}

std::optional<std::string> VUZInAppPurchaseTransactionReporter::ia5StringFromDate(
    const std::optional<ns::Date>& date) const {
  // An absent expiration or cancellation date stays absent in the synthetic entry.
  if (!date) return std::nullopt;
  return iapDateFormatter_.stringFromDate(*date);
}
