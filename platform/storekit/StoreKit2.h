#pragma once
// StoreKit 2: the application's transaction history with each entry's
// verification result, and the device's verification identifier.
//
// There is no App Store on this platform: the history is what the scripted
// store of this process holds (storekit/SKScriptedStore.h), empty until a
// test or the demo seeds it, and the device has no verification identifier
// until one is set there.
//
// Device verification: a transaction carries the SHA-384 digest of its nonce
// followed by the device's verification identifier (both as lower-case UUID
// text); a client checks it against its own device's identifier. The store
// fills it in for a seeded transaction that brings none, with the device
// identifier it has at that moment (none: the transaction carries no
// verification data).
//
// Values here are plain copies; every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Date.h"
#include "foundation/Value.h"

namespace StoreKit {

// Product.ProductType: an open set of raw values; the four below are the ones
// the store knows today, and a client must expect others.
struct ProductType {
  std::string rawValue;
  static ProductType consumable() { return {"Consumable"}; }
  static ProductType nonConsumable() { return {"Non-Consumable"}; }
  static ProductType nonRenewable() { return {"Non-Renewing Subscription"}; }
  static ProductType autoRenewable() { return {"Auto-Renewable Subscription"}; }
  friend bool operator==(const ProductType&, const ProductType&) = default;
};

// Transaction.Offer: the offer a purchase was made under.
struct Offer {
  enum class OfferType { introductory, promotional, code, winBack };
  enum class PaymentMode { freeTrial, payAsYouGo, payUpFront, oneTime };
  OfferType type = OfferType::introductory;
  std::optional<std::string> id;
  // None for an offer whose mode the store does not say.
  std::optional<PaymentMode> paymentMode;
};

// AppStore.Environment raw values.
inline constexpr std::string_view EnvironmentProduction = "Production";
inline constexpr std::string_view EnvironmentSandbox = "Sandbox";
inline constexpr std::string_view EnvironmentXcode = "Xcode";

struct Transaction {
  std::uint64_t id = 0;
  std::uint64_t originalID = 0;
  std::string productID;
  std::optional<std::string> webOrderLineItemID;
  ProductType productType = ProductType::consumable();
  std::optional<Offer> offer;
  std::int64_t purchasedQuantity = 1;
  ns::Date purchaseDate;
  ns::Date originalPurchaseDate;
  std::optional<ns::Date> expirationDate;
  std::optional<ns::Date> revocationDate;
  // The raw value of the environment the purchase was made in.
  std::string environment = std::string(EnvironmentProduction);
  // SHA-384 of lower-case nonce + lower-case device verification identifier.
  ns::Data deviceVerification;
  // A UUID in upper-case text form (uuidString).
  std::string deviceVerificationNonce;
};

// VerificationResult<Transaction>: the store's signature check of an entry.
struct VerificationResult {
  Transaction transaction;
  bool verified = true;
};

// Transaction.all: every transaction of the application, oldest first, as
// the store holds them when called.
std::vector<VerificationResult> allTransactions();

namespace AppStore {
// AppStore.deviceVerificationID as its uuidString; none when the device has none.
std::optional<std::string> deviceVerificationID();
}  // namespace AppStore

// The device verification data a transaction with this nonce carries on the
// device with this identifier: SHA-384 of the lower-cased nonce followed by
// the lower-cased identifier (ASCII case only: both are UUID text).
ns::Data deviceVerificationData(const std::string& nonce, const std::string& deviceVerificationID);

}  // namespace StoreKit
