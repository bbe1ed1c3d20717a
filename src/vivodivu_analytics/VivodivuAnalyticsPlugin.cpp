/*
 * Hands analytics calls from Dart on to RIZEzedidevo, after turning the loosely typed maps and
 * strings of the messages into the forms it takes. The host API methods answer through their
 * completion, with a value or with an exception pointer for a failure. Most call it before they
 * return, but getSessionId answers from a callback and logTransaction from a global queue. The
 * conversions report unusable input as nullopt or leave it out, and the calling method decides
 * whether that becomes an error.
 */
#include "vivodivu_analytics/VivodivuAnalyticsPlugin.h"

#include <exception>

#include "VivodivuAnalytics/RIZEzedidevo.h"
#include "dispatch/Dispatch.h"
#include "flutter/FlutterCodecs.h"
#include "storekit/StoreKit2.h"

namespace {

using vivodivu_analytics::PigeonVoid;

// One kind of consent: its key in the message from Dart, and the key its setting gets in the
// dictionary passed to setConsent.
struct ConsentKey {
  const char* key;
  const char* type;
};
// In the order they are examined.
constexpr ConsentKey kConsentKeys[] = {
    {"adStorageConsentGranted", "ad_storage"},
    {"analyticsStorageConsentGranted", "analytics_storage"},
    {"adPersonalizationSignalsConsentGranted", "ad_personalization"},
    {"adUserDataConsentGranted", "ad_user_data"},
};

// Letters count in either case, so 'b' and 'B' both give 11. The -1 for any other character is
// what hexPair tests for.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pair of hex text: two digits, "+d" or "-0".
std::optional<std::uint8_t> hexPair(char first, char second) {
  // The second character must be a digit in every form, so it is checked first. "a5" gives 10 * 16
  // + 5 = 165, "+f" gives 15 and "-0" gives 0, while "-1" and "g0" give nothing.
  const int low = hexValue(second);
  if (low < 0) return std::nullopt;
  if (first == '+') return static_cast<std::uint8_t>(low);
  if (first == '-') return low == 0 ? std::optional<std::uint8_t>(0) : std::nullopt;
  const int high = hexValue(first);
  if (high < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

// The error is wrapped, not thrown, because logTransaction reports it from a queue, where a throw
// would not reach the caller.
std::exception_ptr analyticsError(const std::string& message) {
  return std::make_exception_ptr(FlutterError(kVivodivuAnalyticsErrorCode, message, ns::Value()));
}

// A string key's value when present and not null.
const ns::Value* presentValue(const ns::Dictionary& map, const std::string& key) {
  // The result points into the map, so it must not be used after the map is gone or the entry is
  // removed.
  auto it = map.find(key);
  return it == map.end() || it->second.isNull() ? nullptr : &it->second;
}

}  // namespace

void VivodivuAnalyticsPlugin::registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  if (!registrar) return;
  vivodivu_analytics::VivodivuAnalyticsHostApiSetup::setUp(registrar->messenger(),
                                                           std::make_shared<VivodivuAnalyticsPlugin>(), "");
}

// ---------------------------------------------------------------------------
// FLTVivodivuPlugin

void VivodivuAnalyticsPlugin::didReinitializeVivodivuCore(std::function<void()> completion) {
  // There is nothing to wait for here, so a completion is called at once; an empty one is allowed.
  if (completion) completion();
}

std::optional<ns::Dictionary> VivodivuAnalyticsPlugin::pluginConstantsForRIRApp(const std::shared_ptr<RIRApp>&) {
  return ns::Dictionary{};
}

// ---------------------------------------------------------------------------
// Conversions

ns::Dictionary VivodivuAnalyticsPlugin::consentSettings(const ns::Dictionary& consent) {
  ns::Dictionary settings;
  for (const auto& row : kConsentKeys) {
    const ns::Value* granted = presentValue(consent, row.key);
    // A key that is absent, null or not a bool adds no entry, which is different from "denied".
    // With ad storage true, analytics storage false and the other two missing, the result is
    // ad_storage "granted" and analytics_storage "denied" and nothing more.
    if (const bool* flag = granted ? granted->ifBool() : nullptr) settings[row.type] = *flag ? "granted" : "denied";
  }
  return settings;
}

std::optional<ns::Data> VivodivuAnalyticsPlugin::hexStringToData(const std::string& text) {
  // An odd length would leave the last digit without a partner. Empty text passes and gives empty
  // data, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  ns::Data bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto byte = hexPair(text[i], text[i + 1]);
    // One bad pair rejects the whole text, so a partly converted hash is never returned.
    if (!byte) return std::nullopt;
    bytes.push_back(*byte);
  }
  return bytes;
}

// Takes decimal digits with at most one sign before them; a space, a second sign or a sign alone
// gives nullopt. "+42" gives 42 and "-0" gives 0, but "-5" gives nullopt, which is why the sign is
// only judged once the value is known.
std::optional<std::uint64_t> VivodivuAnalyticsPlugin::transactionIdentifier(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks that value * 10 + digit still fits before computing it, since unsigned arithmetic
    // would wrap silently. The maximum is 18446744073709551615: after 1844674407370955161 a digit
    // 5 passes, as (max - 5) / 10 is that same number, while for a 6 the quotient is one less and
    // the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------
// The host API

void VivodivuAnalyticsPlugin::logEvent(const ns::Dictionary& event, PigeonCompletion<PigeonVoid> completion) {
  const ns::Value* name = presentValue(event, "eventName");
  // An event without a string name is not logged, and the call still completes without an error.
  if (name && name->isString()) {
    const ns::Value* parameters = presentValue(event, "parameters");
    const ns::Dictionary* map = parameters ? parameters->ifDictionary() : nullptr;
    // Absent, null and non-dictionary parameters are treated alike: the event is logged with an
    // empty dictionary.
    if (!map) {
      RIZEzedidevo::logEventWithName(name->asString(), ns::Dictionary{});
    } else if (map->size() <= vivodivu_analytics::kVivodivuAnalyticsMaxParameterEntries) {
      RIZEzedidevo::logEventWithName(name->asString(), *map);
    } else {
      // Only a map above the limit comes here; one with exactly
      // kVivodivuAnalyticsMaxParameterEntries entries is passed on unchanged.
      RIZEzedidevo::logEventWithName(
          name->asString(), vivodivu_analytics::parametersWithinBound(
                                *map, vivodivu_analytics::VivodivuAnalyticsParameterMap::eventParameters, "logEvent"));
    }
  }
  completion(PigeonVoid{});
}

void VivodivuAnalyticsPlugin::setUserId(const std::optional<std::string>& userId,
                                        PigeonCompletion<PigeonVoid> completion) {
  // A missing ID is handed on as a null value instead of being skipped, so a null from Dart still
  // has its effect.
  RIZEzedidevo::setUserID(userId ? ns::Value(*userId) : ns::Value());
  completion(PigeonVoid{});
}

void VivodivuAnalyticsPlugin::setUserProperty(const std::string& name, const std::optional<std::string>& value,
                                              PigeonCompletion<PigeonVoid> completion) {
  // The value goes first and the name second, the reverse of this method's own parameters.
  RIZEzedidevo::setUserPropertyString(value ? ns::Value(*value) : ns::Value(), name);
  completion(PigeonVoid{});
}

void VivodivuAnalyticsPlugin::setAnalyticsCollectionEnabled(bool enabled, PigeonCompletion<PigeonVoid> completion) {
  RIZEzedidevo::setAnalyticsCollectionEnabled(enabled);
  completion(PigeonVoid{});
}

void VivodivuAnalyticsPlugin::resetAnalyticsData(PigeonCompletion<PigeonVoid> completion) {
  RIZEzedidevo::resetAnalyticsData();
  completion(PigeonVoid{});
}

void VivodivuAnalyticsPlugin::setSessionTimeoutDuration(std::int64_t timeout, PigeonCompletion<PigeonVoid> completion) {
  // A double holds whole numbers exactly up to 2^53, so the cast changes no timeout within that
  // range.
  RIZEzedidevo::setSessionTimeoutInterval(static_cast<double>(timeout));
  completion(PigeonVoid{});
}

void VivodivuAnalyticsPlugin::setConsent(const ns::Dictionary& consent, PigeonCompletion<PigeonVoid> completion) {
  RIZEzedidevo::setConsent(consentSettings(consent));
  completion(PigeonVoid{});
}

void VivodivuAnalyticsPlugin::setDefaultEventParameters(const std::optional<ns::Dictionary>& parameters,
                                                        PigeonCompletion<PigeonVoid> completion) {
  // Null values stay null: they are how a default parameter is removed.
  RIZEzedidevo::setDefaultEventParameters(parameters);
  completion(PigeonVoid{});
}

void VivodivuAnalyticsPlugin::getAppInstanceId(PigeonCompletion<std::optional<std::string>> completion) {
  completion(RIZEzedidevo::appInstanceID());
}

void VivodivuAnalyticsPlugin::getSessionId(PigeonCompletion<std::optional<std::int64_t>> completion) {
  // The completion moves into the callback, which may run after this method has returned. When
  // there is an error, the session ID is ignored.
  RIZEzedidevo::sessionIDWithCompletion(
      [completion = std::move(completion)](std::int64_t sessionID, const std::optional<ns::Error>& error) {
        if (error) {
          completion(std::make_exception_ptr(*error));
          return;
        }
        completion(std::optional<std::int64_t>(sessionID));
      });
}

void VivodivuAnalyticsPlugin::initiateOnDeviceConversionMeasurement(const ns::Dictionary& arguments,
                                                                    PigeonCompletion<PigeonVoid> completion) {
  // The four entries are independent, not alternatives: a map with an email address and a phone
  // number starts both measurements. The completion runs once, after the last of them.
  if (const ns::Value* email = presentValue(arguments, "emailAddress")) {
    RIZEzedidevo::initiateOnDeviceConversionMeasurementWithEmailAddress(email->asString());
  }
  if (const ns::Value* phone = presentValue(arguments, "phoneNumber")) {
    RIZEzedidevo::initiateOnDeviceConversionMeasurementWithPhoneNumber(phone->asString());
  }
  if (const ns::Value* hashed = presentValue(arguments, "hashedEmailAddress")) {
    // A hash that is not valid hex text is passed over, and the call still completes without an
    // error.
    if (auto bytes = hexStringToData(hashed->asString())) {
      RIZEzedidevo::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(*bytes);
    }
  }
  if (const ns::Value* hashed = presentValue(arguments, "hashedPhoneNumber")) {
    if (auto bytes = hexStringToData(hashed->asString())) {
      RIZEzedidevo::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(*bytes);
    }
  }
  completion(PigeonVoid{});
}

void VivodivuAnalyticsPlugin::logTransaction(const std::string& transactionId,
                                             PigeonCompletion<PigeonVoid> completion) {
  // The walk of the whole history runs off the main thread; nothing cancels it.
  dispatch::Queue::global()->async([transactionId, completion = std::move(completion)] {
    // Parsing comes before the walk, so an unusable ID costs no pass over the history and gets a
    // different message from an ID that is not found.
    const auto identifier = transactionIdentifier(transactionId);
    if (!identifier) {
      completion(analyticsError(std::string(kVivodivuAnalyticsInvalidTransactionId)));
      return;
    }
    std::optional<StoreKit::Transaction> found;
    for (const auto& entry : StoreKit::allTransactions()) {
      // The loop does not stop at a match, so the last verified entry with this ID wins. An ID
      // that occurs only in unverified entries is answered as not found.
      if (entry.verified && entry.transaction.id == *identifier) found = entry.transaction;
    }
    if (!found) {
      completion(analyticsError(std::string(kVivodivuAnalyticsTransactionNotFound)));
      return;
    }
    RIZEzedidevo::logTransaction(*found);
    completion(PigeonVoid{});
  });
}
