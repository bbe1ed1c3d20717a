/*
 * Turns one StoreKit transaction into a flat set of values and hands them to the logging call that
 * takes them one by one. logTransaction first gets the device verification result, then has the
 * report function copy the fields, and finally passes them on. The report function reads only its
 * arguments, so its result can be checked without logging anything.
 */
#include "VivodivuAnalytics/RIZEzedidevo+StoreKit.h"

#include "VivodivuAnalytics/RIZEzedidevo.h"

std::int64_t RIZEzedidevoProductTypeCode(const StoreKit::ProductType& type) {
  if (type == StoreKit::ProductType::nonConsumable()) return 0;
  if (type == StoreKit::ProductType::consumable()) return 1;
  if (type == StoreKit::ProductType::nonRenewable()) return 2;
  if (type == StoreKit::ProductType::autoRenewable()) return 3;
  // An unrecognised type shares 0 with non-consumable, so the code cannot be mapped back to a
  // type.
  return 0;
}

RIZEzedidevoTransactionValues RIZEzedidevoTransactionReport(const StoreKit::Transaction& transaction, bool isVerified,
                                                            const RIZEzedidevoStoreKitFeatures& features) {
  using Offer = StoreKit::Offer;
  RIZEzedidevoTransactionValues report;
  report.productID = transaction.productID;
  report.transactionID = std::to_string(transaction.id);
  report.originalTransactionID = std::to_string(transaction.originalID);
  report.webOrderLineItemID = transaction.webOrderLineItemID;
  report.productType = RIZEzedidevoProductTypeCode(transaction.productType);
  // Without the feature or an offer, both flags keep their false defaults. They are independent:
  // an introductory offer paid as a free trial sets both.
  if (features.offers && transaction.offer) {
    report.isFreeTrial = transaction.offer->paymentMode == Offer::PaymentMode::freeTrial;
    report.isIntroductoryOffer = transaction.offer->type == Offer::OfferType::introductory;
  }
  report.paymentQuantity = transaction.purchasedQuantity;
  report.purchaseDate = transaction.purchaseDate;
  report.originalPurchaseDate = transaction.originalPurchaseDate;
  report.subscriptionExpirationDate = transaction.expirationDate;
  report.cancellationDate = transaction.revocationDate;
  if (features.environment) report.environment = transaction.environment;
  report.isVerified = isVerified;
  return report;
}

void RIZEzedidevo::logTransaction(const StoreKit::Transaction& transaction) {
  // The result does not gate logging: a transaction that fails verification is still passed on,
  // with isVerified false.
  const bool verified = verifyTransactionWithDeviceVerification(
      transaction.deviceVerification, StoreKit::AppStore::deviceVerificationID(), transaction.deviceVerificationNonce);
  const RIZEzedidevoTransactionValues r = RIZEzedidevoTransactionReport(transaction, verified);
  // Arguments go by position, and neighbours share types (three strings, two flags, two dates), so
  // a swapped pair would still compile.
  logTransactionWithProductID(r.productID, r.transactionID, r.originalTransactionID, r.webOrderLineItemID,
                              r.productType, r.isFreeTrial, r.isIntroductoryOffer, r.paymentQuantity, r.purchaseDate,
                              r.originalPurchaseDate, r.subscriptionExpirationDate, r.cancellationDate, r.environment,
                              r.isVerified);
}
