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
// An event's parameters and the default event parameters are passed on only
// up to the limit (parametersWithinLimit): the engine keeps at most
// kVivodivuAnalyticsMaxEventParameters public parameters, so a larger map is
// never copied whole into the SDK.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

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

inline const std::string& kVivodivuAnalyticsVersionNumber = *new std::string("11.4.6");
inline const std::string& kVivodivuAnalyticsPackage = *new std::string("vivodivu_analytics_platform_interface");
inline const std::string& kVivodivuAnalyticsHostApiName = *new std::string("VivodivuAnalyticsHostApi");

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
// The highest number of public parameters the engine keeps on an event or as
// default event parameters (the top of its remote setting's range).
inline constexpr std::size_t kVivodivuAnalyticsMaxEventParameters = 100;

// The map as it is passed on to the analytics class: whole when it holds up
// to one entry more than the limit; otherwise the first limit + 1 entries in
// key order, so that the engine still sees too many and reports the cut as it
// would for the whole map, together with "currency", "transaction_id" and
// "value" wherever they sort, which the engine never cuts.
ns::Dictionary parametersWithinLimit(const ns::Dictionary& parameters);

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
