#pragma once
// The host side of the vivodivu_analytics plugin: it answers the twelve
// channels of messages.h by converting the Dart side's values and calling
// the public analytics class RIZEzedidevo. It keeps no state of its own.
//
// It adopts the Vivodivu plugin protocol but, as its registration says, does
// not register with the Vivodivu plugin registry: nothing asks it those
// questions.
//
// Not failures (the call is skipped, the reply is success): a missing or
// malformed event name, unknown consent keys, null values, hashed values that
// are not hex text. Failures: logTransaction (invalid identifier, transaction
// not found) and getSessionId (the analytics class's error, as the triple of
// its description, type name and call stack).
//
// Threads: the engine calls the handlers on the main thread. Every method but
// getSessionId and logTransaction completes there, right after its call.
// getSessionId replies from the analytics class's callback queue (a global
// queue), logTransaction from a global queue where it walks the StoreKit
// history; the messenger accepts replies from any thread and delivers them
// to the Dart side in the order they come, so neither is moved to the main
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flutter/FlutterPlugin.h"
#include "foundation/Value.h"
#include "vivodivu_analytics/messages.h"
#include "vivodivu_core/FLTVivodivuPlugin.h"

inline constexpr std::string_view kVivodivuAnalyticsLibraryName = "flutter-vvd-analytics";
inline constexpr std::string_view kVivodivuAnalyticsChannelName = "plugins.flutter.io/vivodivu_analytics";
inline constexpr std::string_view kVivodivuAnalyticsErrorCode = "vivodivu_analytics";
inline constexpr std::string_view kVivodivuAnalyticsInvalidTransactionId = "Invalid transactionId";
inline constexpr std::string_view kVivodivuAnalyticsTransactionNotFound = "Transaction not found";

class VivodivuAnalyticsPlugin final : public FlutterPlugin,
                                      public FLTVivodivuPlugin,
                                      public vivodivu_analytics::VivodivuAnalyticsHostApi {
 public:
  template <class T>
  using PigeonCompletion = vivodivu_analytics::PigeonCompletion<T>;
  using PigeonVoid = vivodivu_analytics::PigeonVoid;

  // One new plugin bound to the twelve channels of the registrar's messenger
  // (a null registrar binds nothing).
  static void registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar);

  // FLTVivodivuPlugin.
  void didReinitializeVivodivuCore(std::function<void()> completion) override;
  std::optional<ns::Dictionary> pluginConstantsForRIRApp(const std::shared_ptr<RIRApp>& app) override;
  std::string vivodivuLibraryName() override { return std::string(kVivodivuAnalyticsLibraryName); }
  std::string vivodivuLibraryVersion() override {
    return std::string(vivodivu_analytics::kVivodivuAnalyticsVersionNumber);
  }
  std::string flutterChannelName() override { return std::string(kVivodivuAnalyticsChannelName); }

  // VivodivuAnalyticsHostApi.
  void logEvent(const ns::Dictionary& event, PigeonCompletion<PigeonVoid> completion) override;
  void setUserId(const std::optional<std::string>& userId, PigeonCompletion<PigeonVoid> completion) override;
  void setUserProperty(const std::string& name, const std::optional<std::string>& value,
                       PigeonCompletion<PigeonVoid> completion) override;
  void setAnalyticsCollectionEnabled(bool enabled, PigeonCompletion<PigeonVoid> completion) override;
  void resetAnalyticsData(PigeonCompletion<PigeonVoid> completion) override;
  void setSessionTimeoutDuration(std::int64_t timeout, PigeonCompletion<PigeonVoid> completion) override;
  void setConsent(const ns::Dictionary& consent, PigeonCompletion<PigeonVoid> completion) override;
  void setDefaultEventParameters(const std::optional<ns::Dictionary>& parameters,
                                 PigeonCompletion<PigeonVoid> completion) override;
  void getAppInstanceId(PigeonCompletion<std::optional<std::string>> completion) override;
  void getSessionId(PigeonCompletion<std::optional<std::int64_t>> completion) override;
  void initiateOnDeviceConversionMeasurement(const ns::Dictionary& arguments,
                                             PigeonCompletion<PigeonVoid> completion) override;
  void logTransaction(const std::string& transactionId, PigeonCompletion<PigeonVoid> completion) override;

  // Conversion tables, public for their tests.
  // The consent types set by the map ("ad_storage", ...) to "granted" or "denied".
  static ns::Dictionary consentSettings(const ns::Dictionary& consent);
  // Hex text to bytes: pairs of hex digits, where a pair may also be "+d"
  // (that digit) or "-0" (zero); none for an odd length or any other pair.
  static std::optional<ns::Data> hexStringToData(const std::string& text);
  // An unsigned 64-bit decimal number: digits, optionally after "+", or "-"
  // before a value of 0; none when empty, malformed or too large.
  static std::optional<std::uint64_t> transactionIdentifier(const std::string& text);
};
