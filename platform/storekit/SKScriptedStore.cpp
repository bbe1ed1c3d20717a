#include "storekit/SKScriptedStore.h"

#include <charconv>
#include <functional>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "foundation/FileManager.h"
#include "foundation/JSON.h"
#include "foundation/Limits.h"
#include "oslog/OSLog.h"
#include "security/SecRandom.h"
#include "foundation/SharedInstance.h"

namespace {

os_log_t storeLog() {
  static os_log_t log = os_log_create("com.tarvolen.storekit", "store");
  return log;
}

constexpr std::size_t kMaxDescriptionBytes = ns::limits::kScriptedStoreDescriptionBytes;

// A random (version 4) UUID in upper-case text form.
std::string randomUUIDString() {
  unsigned char bytes[16] = {};
  if (SecRandomCopyBytes(kSecRandomDefault, sizeof bytes, bytes) != 0) std::abort();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

ns::Error descriptionError(const std::string& what) {
  return ns::Error(SKErrorDomain, SKErrorUnknown,
                   {{ns::NSLocalizedDescriptionKey, ns::Value("Not a store description: " + what)}});
}

// Reads the members of one object of a description; the first problem wins.
class Reader {
 public:
  Reader(const ns::Value& object, std::string where, std::optional<std::string>& problem)
      : object_(object), where_(std::move(where)), problem_(problem) {
    if (!object_.isDictionary()) fail("is not an object");
  }

  void fail(const std::string& what) {
    if (!problem_) problem_ = where_ + " " + what;
  }

  const ns::Value* member(const std::string& key) {
    const ns::Value* value = object_.find(key);
    return value && !value->isNull() ? value : nullptr;
  }

  std::optional<std::string> string(const std::string& key, bool required = false) {
    const ns::Value* value = member(key);
    if (!value) {
      if (required) fail("lacks \"" + key + "\"");
      return std::nullopt;
    }
    if (!value->isString()) {
      fail("has a \"" + key + "\" that is not a string");
      return std::nullopt;
    }
    return value->asString();
  }

  std::optional<ns::Decimal> decimal(const std::string& key) {
    auto text = string(key);
    if (!text) return std::nullopt;
    const auto number = ns::Decimal::decimalNumberWithString(*text);
    if (number.isNaN()) {
      fail("has a \"" + key + "\" that is not a decimal number");
      return std::nullopt;
    }
    return number;
  }

  // An integer of 0 or more, or its decimal text (for values above the signed range).
  std::optional<std::uint64_t> identifier(const std::string& key, bool required = false) {
    const ns::Value* value = member(key);
    if (!value) {
      if (required) fail("lacks \"" + key + "\"");
      return std::nullopt;
    }
    if (const auto* integer = value->ifInteger(); integer && *integer >= 0) return static_cast<std::uint64_t>(*integer);
    if (const auto* text = value->ifString(); text && !text->empty()) {
      std::uint64_t parsed = 0;
      const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), parsed);
      if (ec == std::errc() && end == text->data() + text->size()) return parsed;
    }
    fail("has a \"" + key + "\" that is not a number of 0 or more");
    return std::nullopt;
  }

  std::optional<std::int64_t> integer(const std::string& key) {
    const ns::Value* value = member(key);
    if (!value) return std::nullopt;
    if (const auto* integer = value->ifInteger()) return *integer;
    fail("has a \"" + key + "\" that is not an integer");
    return std::nullopt;
  }

  std::optional<ns::Date> date(const std::string& key) {
    const ns::Value* value = member(key);
    if (!value) return std::nullopt;
    if (value->isInteger() || value->isDouble()) return ns::Date{value->numberAsDouble()};
    fail("has a \"" + key + "\" that is not a number of seconds");
    return std::nullopt;
  }

  std::optional<bool> boolean(const std::string& key) {
    const ns::Value* value = member(key);
    if (!value) return std::nullopt;
    if (const auto* b = value->ifBool()) return *b;
    fail("has a \"" + key + "\" that is not true or false");
    return std::nullopt;
  }

  // One of the names, as its position in the list.
  template <class Enum>
  std::optional<Enum> choice(const std::string& key, std::initializer_list<const char*> names) {
    auto text = string(key);
    if (!text) return std::nullopt;
    int index = 0;
    for (const char* name : names) {
      if (*text == name) return static_cast<Enum>(index);
      ++index;
    }
    fail("has an unknown \"" + key + "\" \"" + *text + "\"");
    return std::nullopt;
  }

 private:
  const ns::Value& object_;
  std::string where_;
  std::optional<std::string>& problem_;
};

const ns::Array* arrayMember(const ns::Value& description, const std::string& key,
                             std::optional<std::string>& problem) {
  const ns::Value* value = description.find(key);
  if (!value || value->isNull()) return nullptr;
  if (!value->isArray()) {
    if (!problem) problem = "\"" + key + "\" is not a list";
    return nullptr;
  }
  return &value->asArray();
}

}  // namespace

SKScriptedStore& SKScriptedStore::shared() {
  // Never destroyed: work still running while the process exits may ask for it.
  static auto* instance =
      new ns::SharedInstance<SKScriptedStore>("SKScriptedStore", [] { return std::make_shared<SKScriptedStore>(); });
  return instance->instance();
}

SKScriptedStore::SKScriptedStore() {
  const char* path = std::getenv("TARVOLEN_STOREKIT_FILE");
  if (!path || !*path) return;
  ns::Error error;
  auto bytes = ns::FileManager::contentsAtPath(path, &error, kMaxDescriptionBytes);
  std::optional<ns::Value> description;
  if (bytes) description = ns::JSON::parse(*bytes, &error);
  if (!description || !loadJSON(*description, &error)) {
    os_log_error(storeLog(), "The store description " + std::string(path) +
                                 " was not loaded: " + error.localizedDescription());
  }
}

void SKScriptedStore::addProduct(const SKProduct& product) {
  dispatch::MutexLock lock(mutex_);
  products_[product.productIdentifier] = std::make_shared<const SKProduct>(product);
}

void SKScriptedStore::removeProduct(const std::string& productIdentifier) {
  dispatch::MutexLock lock(mutex_);
  products_.erase(productIdentifier);
}

std::shared_ptr<const SKProduct> SKScriptedStore::product(const std::string& productIdentifier) const {
  dispatch::MutexLock lock(mutex_);
  auto found = products_.find(productIdentifier);
  return found == products_.end() ? nullptr : found->second;
}

void SKScriptedStore::setProductsRequestScript(const SKProductsRequestScript& script) {
  dispatch::MutexLock lock(mutex_);
  script_ = script;
}

SKProductsRequestScript SKScriptedStore::productsRequestScript() const {
  dispatch::MutexLock lock(mutex_);
  return script_;
}

std::vector<std::set<std::string>> SKScriptedStore::startedProductsRequests() const {
  dispatch::MutexLock lock(mutex_);
  return startedRequests_;
}

bool SKScriptedStore::acceptsProductsRequests() const {
  dispatch::MutexLock lock(mutex_);
  return script_.mode != SKProductsRequestScript::Mode::Refuse;
}

void SKScriptedStore::startProductsRequest(const std::shared_ptr<SKProductsRequest>& request) {
  SKProductsRequestScript script;
  auto response = std::make_shared<SKProductsResponse>();
  {
    dispatch::MutexLock lock(mutex_);
    startedRequests_.push_back(request->productIdentifiers());
    script = script_;
    for (const auto& identifier : request->productIdentifiers()) {
      if (auto found = products_.find(identifier); found != products_.end()) {
        response->products.push_back(found->second);
      } else {
        response->invalidProductIdentifiers.push_back(identifier);
      }
    }
  }
  std::function<void()> answer;
  switch (script.mode) {
    case SKProductsRequestScript::Mode::Answer:
      answer = [request, response = std::shared_ptr<const SKProductsResponse>(response)] {
        request->deliverResponse(response);
      };
      break;
    case SKProductsRequestScript::Mode::Fail:
      answer = [request, error = script.error] { request->deliverFailure(error); };
      break;
    case SKProductsRequestScript::Mode::Never:
    case SKProductsRequestScript::Mode::Refuse:
      // A request made before the store stopped taking them is never answered either.
      return;
  }
  if (script.delay > 0) {
    storekitQueue()->after(script.delay, std::move(answer));
  } else {
    answer();
  }
}

void SKScriptedStore::updateTransactions(const SKPaymentTransactions& transactions) {
  SKPaymentQueue::defaultQueue()->updateTransactions(transactions);
}

void SKScriptedStore::purchase(const SKPayment& payment) {
  auto purchasing = std::make_shared<SKPaymentTransaction>();
  purchasing->payment = payment;
  auto outcome = std::make_shared<SKPaymentTransaction>();
  outcome->payment = payment;
  {
    dispatch::MutexLock lock(mutex_);
    if (products_.count(payment.productIdentifier)) {
      outcome->transactionState = SKPaymentTransactionState::Purchased;
      outcome->transactionIdentifier = std::to_string(nextTransactionIdentifier_++);
      outcome->transactionDate = ns::Date::now();
    } else {
      outcome->transactionState = SKPaymentTransactionState::Failed;
      outcome->error = ns::Error(SKErrorDomain, SKErrorStoreProductNotAvailable,
                                 {{ns::NSLocalizedDescriptionKey, ns::Value("The product is not available.")}});
    }
  }
  auto queue = SKPaymentQueue::defaultQueue();
  queue->updateTransactions({purchasing});
  queue->updateTransactions({outcome});
}

void SKScriptedStore::setDeviceVerificationID(std::optional<std::string> uuid) {
  dispatch::MutexLock lock(mutex_);
  deviceVerificationID_ = std::move(uuid);
}

std::optional<std::string> SKScriptedStore::deviceVerificationID() const {
  dispatch::MutexLock lock(mutex_);
  return deviceVerificationID_;
}

void SKScriptedStore::addTransaction(StoreKit::Transaction transaction, bool verified) {
  if (transaction.deviceVerificationNonce.empty()) transaction.deviceVerificationNonce = randomUUIDString();
  dispatch::MutexLock lock(mutex_);
  if (transaction.deviceVerification.empty() && deviceVerificationID_) {
    transaction.deviceVerification =
        StoreKit::deviceVerificationData(transaction.deviceVerificationNonce, *deviceVerificationID_);
  }
  transactions_.push_back({std::move(transaction), verified});
}

std::vector<StoreKit::VerificationResult> SKScriptedStore::transactions() const {
  dispatch::MutexLock lock(mutex_);
  return transactions_;
}

bool SKScriptedStore::loadJSON(const ns::Value& description, ns::Error* error) {
  std::optional<std::string> problem;
  Reader top(description, "the description", problem);
  const auto deviceID = top.string("deviceVerificationID");

  std::map<std::string, std::shared_ptr<const SKProduct>> products;
  if (const auto* list = arrayMember(description, "products", problem)) {
    for (std::size_t i = 0; i < list->size() && !problem; ++i) {
      Reader entry((*list)[i], "product " + std::to_string(i), problem);
      SKProduct product;
      product.productIdentifier = entry.string("id", true).value_or("");
      product.price = entry.decimal("price");
      product.priceLocale.currencyCode = entry.string("currency");
      if (auto locale = entry.string("locale")) product.priceLocale.localeIdentifier = *locale;
      product.localizedTitle = entry.string("title");
      if (const auto* offer = entry.member("introductoryPrice")) {
        Reader discount(*offer, "the introductory price of product " + std::to_string(i), problem);
        auto price = discount.decimal("price");
        auto mode = discount.choice<SKProductDiscountPaymentMode>("paymentMode",
                                                                  {"payAsYouGo", "payUpFront", "freeTrial"});
        if (!price) discount.fail("lacks \"price\"");
        if (price) {
          product.introductoryPrice = std::make_shared<const SKProductDiscount>(
              SKProductDiscount{*price, mode.value_or(SKProductDiscountPaymentMode::PayAsYouGo)});
        }
      }
      auto key = product.productIdentifier;
      products[key] = std::make_shared<const SKProduct>(std::move(product));
    }
  }

  std::vector<std::pair<StoreKit::Transaction, bool>> transactions;
  if (const auto* list = arrayMember(description, "transactions", problem)) {
    for (std::size_t i = 0; i < list->size() && !problem; ++i) {
      Reader entry((*list)[i], "transaction " + std::to_string(i), problem);
      StoreKit::Transaction transaction;
      transaction.id = entry.identifier("id", true).value_or(0);
      transaction.originalID = entry.identifier("originalID").value_or(transaction.id);
      transaction.productID = entry.string("productID", true).value_or("");
      if (auto type = entry.string("productType")) transaction.productType = {*type};
      transaction.webOrderLineItemID = entry.string("webOrderLineItemID");
      if (const auto* offer = entry.member("offer")) {
        Reader reader(*offer, "the offer of transaction " + std::to_string(i), problem);
        StoreKit::Offer parsed;
        parsed.type = reader.choice<StoreKit::Offer::OfferType>("type", {"introductory", "promotional", "code", "winBack"})
                          .value_or(StoreKit::Offer::OfferType::introductory);
        parsed.paymentMode = reader.choice<StoreKit::Offer::PaymentMode>(
            "paymentMode", {"freeTrial", "payAsYouGo", "payUpFront", "oneTime"});
        transaction.offer = parsed;
      }
      transaction.purchasedQuantity = entry.integer("quantity").value_or(1);
      transaction.purchaseDate = entry.date("purchaseDate").value_or(ns::Date{0});
      transaction.originalPurchaseDate = entry.date("originalPurchaseDate").value_or(transaction.purchaseDate);
      transaction.expirationDate = entry.date("expirationDate");
      transaction.revocationDate = entry.date("revocationDate");
      if (auto environment = entry.string("environment")) transaction.environment = *environment;
      transactions.emplace_back(std::move(transaction), entry.boolean("verified").value_or(true));
    }
  }

  if (problem) {
    if (error) *error = descriptionError(*problem);
    return false;
  }
  {
    dispatch::MutexLock lock(mutex_);
    products_ = std::move(products);
    deviceVerificationID_ = deviceID;
    transactions_.clear();
  }
  for (auto& [transaction, verified] : transactions) addTransaction(std::move(transaction), verified);
  return true;
}
