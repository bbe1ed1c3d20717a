#include "measurement/reporters/VUZLifetimeValueRecorder.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Date.h"
#include "foundation/Unicode.h"
#include "measurement/core/VUZDataTypeValidator.h"
#include "measurement/core/VUZEvent.h"
#include "measurement/core/VUZFormatting.h"
#include "measurement/core/VUZMonitor.h"
#include "measurement/core/VUZRemoteSettings.h"
#include "measurement/core/VUZUserAttribute.h"
#include "measurement/core/VUZValue.h"
#include "measurement/storage/VUZDatabase.h"

namespace {

constexpr std::string_view kLifetimeValuePrefix = "_ltv_";
// The totals are properties of the SDK's own.
constexpr std::string_view kTotalsOrigin = "auto";

std::shared_ptr<VUZValue> parameter(const VUZEvent& event, const std::string& name) {
  const auto found = event.parameters().find(name);
  return found == event.parameters().end() ? nullptr : found->second.ifObject<VUZValue>();
}

ns::Value context(const std::shared_ptr<VUZValue>& value) { return value ? ns::Value(value) : ns::Value(); }

// A double as a 64-bit integer, when it is finite and inside the range
// (2^63 itself is not: it is the first double past the largest integer).
std::optional<std::int64_t> checkedInt64(double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!std::isfinite(value) || value < -kTwoTo63 || value >= kTwoTo63) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The micros of an amount given in currency units, rounded half away from
// zero; integers are multiplied exactly.
std::optional<std::int64_t> microsFromUnits(const VUZValue& value) {
  if (value.isInt64()) {
    std::int64_t micros = 0;
    if (__builtin_mul_overflow(value.int64Value(), std::int64_t{VUZDataTypeMicrosMultiplier}, &micros)) {
      return std::nullopt;
    }
    return micros;
  }
  return checkedInt64(std::round(value.doubleValue() * VUZDataTypeMicrosMultiplier));
}

// The micros an event adds to the total; none when out of range. Only the
// purchase reporter's "_iap" carries micros: the application's
// "in_app_purchase" (in currency units) also arrives named "_iap" when an
// editing program has handled it, and keeps its application origin.
std::optional<std::int64_t> amountOfEvent(const VUZEvent& event, const VUZValue& value) {
  if (event.name() == "_iap" && !event.origin().starts_with("app")) {
    return value.isInt64() ? std::optional<std::int64_t>(value.int64Value()) : checkedInt64(value.doubleValue());
  }
  auto micros = microsFromUnits(value);
  if (micros && event.name() == "refund") {
    if (*micros == INT64_MIN) return std::nullopt;
    micros = -*micros;
  }
  return micros;
}

std::string upperCased(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

bool VUZLifetimeValueRecorder::isPurchaseEvent(const VUZEvent& event) {
  return event.name() == "_iap" || event.name() == "in_app_purchase" || isEcommercePurchaseEvent(event);
}

bool VUZLifetimeValueRecorder::isEcommercePurchaseEvent(const VUZEvent& event) {
  return event.name() == "ecommerce_purchase" || event.name() == "purchase" || event.name() == "refund";
}

bool VUZLifetimeValueRecorder::recordLifetimeValueToDatabase(VUZDatabase& database, const VUZEvent& event) {
  if (!isPurchaseEvent(event)) return true;
  auto& monitor = VUZMeasurementMonitor();

  const auto currency = parameter(event, "currency");
  const auto currencyText = currency ? currency->stringValue() : std::nullopt;
  if (!currencyText || ns::utf16Length(*currencyText) != 3) {
    monitor.logWithLevel(1, 22000, "Cannot record transaction with invalid currency code", context(currency));
    return true;
  }
  const auto value = parameter(event, "value");
  if (!value || !(value->isDouble() || value->isInt64())) {
    monitor.logWithLevel(1, 22001, "Cannot record transaction with invalid transaction value", context(value));
    return true;
  }
  const auto amount = amountOfEvent(event, *value);
  if (!amount) {
    monitor.logWithLevel(1, 22002, "Cannot record transaction with value that is out of bounds", context(value));
    return false;
  }

  const std::string name = std::string(kLifetimeValuePrefix) + upperCased(*currencyText);
  // A code of three characters that makes no property name (punctuation,
  // letters outside ASCII) is no currency: the event is kept without a total,
  // as for any other invalid code, and nothing is evicted for it.
  if (!VUZDataTypeValidator::isValidInternalUserAttributeName(ns::Value(name))) {
    monitor.logWithLevel(1, 22000, "Cannot record transaction with invalid currency code", context(currency));
    return true;
  }

  ns::Error error;
  const auto existing = database.allLifetimeValueUserAttributes(&error);
  if (!existing) {
    monitor.logWithLevel(1, 22003, "Failed to query all Lifetime Value User properties. Error", error);
    return false;
  }

  std::shared_ptr<VUZUserAttribute> current;
  for (const auto& attribute : *existing) {
    if (attribute && attribute->name() == name) current = attribute;
  }
  std::int64_t total = *amount;
  if (current) {
    const std::int64_t previous = current->value() ? current->value()->int64Value() : 0;
    if (__builtin_add_overflow(previous, *amount, &total)) {
      monitor.logWithLevel(1, 22002, "Cannot record transaction with value that is out of bounds", context(value));
      return false;
    }
  } else if (static_cast<std::int64_t>(existing->size()) >= database.remoteSettings()->maxTrackedCurrencies()) {
    // The list is newest first: the last one was set least recently.
    const auto& evicted = existing->back();
    ns::Error deleteError;
    if (evicted && !database.deleteUserAttributeWithName(evicted->name(), &deleteError) &&
        !deleteError.domain.empty()) {
      monitor.logWithLevel(1, 22004, "Unable to delete Lifetime Value User property. Name, error",
                           VUZFormattedUserPropertyName(ns::Value(evicted->name())), deleteError);
      return false;
    }
  }

  const auto attribute =
      VUZUserAttribute::initWithOrigin(std::string(kTotalsOrigin), name, VUZValue::initWithInt64(total), ns::Clock::now());
  ns::Error writeError;
  if (!attribute || !database.updateUserAttribute(attribute, &writeError)) {
    monitor.logWithLevel(1, 22005, "Unable to upsert Lifetime Value User Attribute in database. Name, error",
                         VUZFormattedUserPropertyName(ns::Value(name)), writeError);
    return false;
  }
  monitor.logWithLevel(7, 22006, "Lifetime value has been updated in database", ns::Value(attribute));
  return true;
}
