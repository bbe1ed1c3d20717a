#pragma once
// The analytics plugin's typed host API: the record AnalyticsEvent, the
// module's codec, the API interface the plugin implements, and the setup that
// binds one basic message channel per method.
//
// Channels are "dev.flutter.pigeon.vivodivu_analytics_platform_interface.
// VivodivuAnalyticsHostApi." + method, with "." + suffix appended for a
// non-empty suffix. A message is the list of the method's arguments (ignored
// by resetAnalyticsData, getAppInstanceId and getSessionId); the reply is
// [result] ([null] for a method without result) or the error triple
// [code, message, details].
//
// AnalyticsEvent travels under the type byte 129 as the list [name,
// parameters]. The Dart side is outside input: a message that is not a list
// of the method's arguments, holds a value of another kind (null for a
// required argument included), or a 129 payload that is not such a list, is
// answered with ["invalid-arguments", reason, null] and changes nothing. The
// standard reader caps nesting and checks every size against the bytes left.
//
// An event's parameters and the default event parameters are passed on
// whole up to a bound far above any map the engine keeps
// (parametersWithinBound): the engine judges every entry of a real map.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flutter/FlutterBinaryMessenger.h"
#include "host_api/HostApiCodec.h"
#include "vivodivu_core/messages.h"

namespace vivodivu_analytics {

using PigeonError = host_api::PigeonError;
template <class T>
using PigeonResult = vivodivu_core::PigeonResult<T>;
template <class T>
using PigeonCompletion = vivodivu_core::PigeonCompletion<T>;
using PigeonVoid = vivodivu_core::PigeonVoid;

inline constexpr std::string_view kVivodivuAnalyticsVersionNumber = "11.4.6";
inline constexpr std::string_view kVivodivuAnalyticsPackage = "vivodivu_analytics_platform_interface";
inline constexpr std::string_view kVivodivuAnalyticsHostApiName = "VivodivuAnalyticsHostApi";

class AnalyticsEvent : public host_api::PigeonRecord {
 public:
  static constexpr std::size_t kFieldCount = 2;

  AnalyticsEvent(std::string name, std::optional<ns::Value> parameters)
      : name(std::move(name)), parameters(std::move(parameters)) {}
  // Raises PigeonError("invalid-arguments") for a list shorter than two
  // entries, a name that is not a string, or parameters that are neither
  // null nor a map whose keys are strings or null.
  static std::shared_ptr<AnalyticsEvent> fromList(const ns::Array& list);

  std::string typeName() const override { return "AnalyticsEvent"; }
  std::vector<std::string> fieldNames() const override { return {"name", "parameters"}; }
  ns::Array toList() const override;

  std::string name;
  // A map (an ns::Dictionary, or a FlutterStandardMap when a key is null); none when absent.
  std::optional<ns::Value> parameters;
};

// Type 129 AnalyticsEvent; everything else as the standard codec.
class VivodivuAnalyticsMessagesPigeonCodecReaderWriter : public host_api::CodecReaderWriter {
 public:
  VivodivuAnalyticsMessagesPigeonCodecReaderWriter();
};
class VivodivuAnalyticsMessagesPigeonCodec {
 public:
  // Made once, on first use, and shared by the twelve channels.
  static std::shared_ptr<FlutterStandardMessageCodec> shared();
};

inline bool deepEqualsVivodivuAnalyticsMessages(const ns::Value& lhs, const ns::Value& rhs) {
  return host_api::deepEquals(lhs, rhs);
}
// The most entries of a parameter map passed on to the analytics class. The
// engine keeps at most 100 public parameters, but it is the one to judge
// them: invalid names are dropped before it trims, so a map of thousands of
// refused names and a few valid ones must reach it whole. The bound only
// keeps a hostile map (a million entries) from being copied into the SDK.
inline constexpr std::size_t kVivodivuAnalyticsMaxParameterEntries = 10'000;

// What an entry the cut keeps before the others looks like.
enum class VivodivuAnalyticsParameterMap {
  // "currency", "transaction_id" and "value", which the engine never trims.
  eventParameters,
  // A null value, which removes a default the app set before.
  defaultEventParameters,
};

// The map as it is passed on to the analytics class: whole up to the bound.
// A larger one keeps the bound's worth of entries, first the preferred ones
// of its kind, then the others, each in key order; the line "<method>: a
// parameter map of N entries is cut to the first 10000; M entries are not
// passed on" goes to the log.
ns::Dictionary parametersWithinBound(const ns::Dictionary& parameters, VivodivuAnalyticsParameterMap kind,
                                     std::string_view method);

inline void deepHashVivodivuAnalyticsMessages(const ns::Value& value, host_api::Hasher& hasher) {
  host_api::deepHash(value, hasher);
}

// Each method calls its completion exactly once, on any thread.
class VivodivuAnalyticsHostApi {
 public:
  virtual ~VivodivuAnalyticsHostApi() = default;
  // A map of string to value-or-null.
  virtual void logEvent(const ns::Dictionary& event, PigeonCompletion<PigeonVoid> completion) = 0;
  virtual void setUserId(const std::optional<std::string>& userId, PigeonCompletion<PigeonVoid> completion) = 0;
  virtual void setUserProperty(const std::string& name, const std::optional<std::string>& value,
                               PigeonCompletion<PigeonVoid> completion) = 0;
  virtual void setAnalyticsCollectionEnabled(bool enabled, PigeonCompletion<PigeonVoid> completion) = 0;
  virtual void resetAnalyticsData(PigeonCompletion<PigeonVoid> completion) = 0;
  virtual void setSessionTimeoutDuration(std::int64_t timeout, PigeonCompletion<PigeonVoid> completion) = 0;
  // A map of string to boolean-or-null.
  virtual void setConsent(const ns::Dictionary& consent, PigeonCompletion<PigeonVoid> completion) = 0;
  virtual void setDefaultEventParameters(const std::optional<ns::Dictionary>& parameters,
                                         PigeonCompletion<PigeonVoid> completion) = 0;
  virtual void getAppInstanceId(PigeonCompletion<std::optional<std::string>> completion) = 0;
  virtual void getSessionId(PigeonCompletion<std::optional<std::int64_t>> completion) = 0;
  // A map of string to string-or-null.
  virtual void initiateOnDeviceConversionMeasurement(const ns::Dictionary& arguments,
                                                     PigeonCompletion<PigeonVoid> completion) = 0;
  virtual void logTransaction(const std::string& transactionId, PigeonCompletion<PigeonVoid> completion) = 0;
};

class VivodivuAnalyticsHostApiSetup {
 public:
  // Binds the twelve methods in the order above; without an API their
  // handlers are removed. The messenger keeps the handlers (and the API).
  static void setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                    const std::shared_ptr<VivodivuAnalyticsHostApi>& api, const std::string& messageChannelSuffix = "");
};

}  // namespace vivodivu_analytics
