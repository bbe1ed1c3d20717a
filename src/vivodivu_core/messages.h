#pragma once
// The core plugin's typed host API: the two records the Dart side and the
// host exchange, the module's codec, the two API interfaces the plugin
// implements, and the setups that bind one basic message channel per method.
//
// Channels are "dev.flutter.pigeon.vivodivu_core_platform_interface." + API +
// "." + method, with "." + suffix appended for a non-empty suffix. A message
// is the list of the method's arguments; the reply is [result] ([null] for a
// method without result) or the error triple [code, message, details].
//
// Records travel as lists of a fixed length under their own type byte:
// 129 CoreVivodivuOptions (14 entries), 130 CoreInitializeResponse (4). The
// Dart side is outside input: a message that is not a list of the method's
// arguments, or a record list of another length or with a required entry of
// another kind, is answered with the triple ["invalid-arguments", reason,
// null] and changes nothing.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flutter/FlutterBinaryMessenger.h"
#include "host_api/HostApiCodec.h"

namespace vivodivu_core {

using PigeonError = host_api::PigeonError;

class CoreVivodivuOptions : public host_api::PigeonRecord {
 public:
  static constexpr std::size_t kFieldCount = 14;

  CoreVivodivuOptions() = default;
  CoreVivodivuOptions(std::string apiKey, std::string appId, std::string messagingSenderId, std::string projectId)
      : apiKey(std::move(apiKey)),
        appId(std::move(appId)),
        messagingSenderId(std::move(messagingSenderId)),
        projectId(std::move(projectId)) {}
  // Raises PigeonError("invalid-arguments") for a list of another length, a
  // required entry that is not a string or an optional one that is neither null nor a string.
  static std::shared_ptr<CoreVivodivuOptions> fromList(const ns::Array& list);

  std::string typeName() const override { return "CoreVivodivuOptions"; }
  std::vector<std::string> fieldNames() const override;
  ns::Array toList() const override;

  std::string apiKey;
  std::string appId;
  std::string messagingSenderId;
  std::string projectId;
  std::optional<std::string> authDomain;
  std::optional<std::string> databaseURL;
  std::optional<std::string> storageBucket;
  std::optional<std::string> measurementId;
  std::optional<std::string> trackingId;
  std::optional<std::string> deepLinkURLScheme;
  std::optional<std::string> androidClientId;
  std::optional<std::string> iosClientId;
  std::optional<std::string> iosBundleId;
  std::optional<std::string> appGroupId;
};

class CoreInitializeResponse : public host_api::PigeonRecord {
 public:
  static constexpr std::size_t kFieldCount = 4;

  CoreInitializeResponse(std::string name, std::shared_ptr<CoreVivodivuOptions> options,
                         std::optional<bool> isAutomaticDataCollectionEnabled, ns::Value pluginConstants)
      : name(std::move(name)),
        options(std::move(options)),
        isAutomaticDataCollectionEnabled(isAutomaticDataCollectionEnabled),
        pluginConstants(std::move(pluginConstants)) {}
  // Raises PigeonError("invalid-arguments") for a list of another length, a
  // name that is not a string, options that are not a CoreVivodivuOptions, a
  // switch that is neither null nor a bool, or constants that are not a map
  // whose keys are strings or null.
  static std::shared_ptr<CoreInitializeResponse> fromList(const ns::Array& list);

  std::string typeName() const override { return "CoreInitializeResponse"; }
  std::vector<std::string> fieldNames() const override;
  ns::Array toList() const override;

  std::string name;
  std::shared_ptr<CoreVivodivuOptions> options;  // never null
  std::optional<bool> isAutomaticDataCollectionEnabled;
  // A map (an ns::Dictionary, or a FlutterStandardMap when a key is null), possibly empty.
  ns::Value pluginConstants;
};

// Type 129 CoreVivodivuOptions, 130 CoreInitializeResponse; everything else as the standard codec.
class VivodivuCoreMessagesPigeonCodecReaderWriter : public host_api::CodecReaderWriter {
 public:
  VivodivuCoreMessagesPigeonCodecReaderWriter();
};
class VivodivuCoreMessagesPigeonCodec {
 public:
  // Made once, on first use, and shared by every channel of the module.
  static std::shared_ptr<FlutterStandardMessageCodec> shared();
};

inline bool deepEqualsVivodivuCoreMessages(const ns::Value& lhs, const ns::Value& rhs) {
  return host_api::deepEquals(lhs, rhs);
}
inline void deepHashVivodivuCoreMessages(const ns::Value& value, host_api::Hasher& hasher) {
  host_api::deepHash(value, hasher);
}

// What a host-API method hands its completion: the value, or the error the
// Dart side gets as a triple (a FlutterError or PigeonError as
// [code, message, details], any other exception as its text, type and stack).
template <class T>
using PigeonResult = std::variant<T, std::exception_ptr>;
template <class T>
using PigeonCompletion = std::function<void(PigeonResult<T>)>;
// The success of a method without result.
using PigeonVoid = std::monostate;

// Each method calls its completion exactly once, on any thread.
class VivodivuCoreHostApi {
 public:
  virtual ~VivodivuCoreHostApi() = default;
  virtual void initializeApp(const std::string& appName, const CoreVivodivuOptions& initializeAppRequest,
                             PigeonCompletion<std::shared_ptr<CoreInitializeResponse>> completion) = 0;
  virtual void initializeCore(PigeonCompletion<std::vector<std::shared_ptr<CoreInitializeResponse>>> completion) = 0;
  virtual void optionsFromResource(PigeonCompletion<std::shared_ptr<CoreVivodivuOptions>> completion) = 0;
};

class VivodivuAppHostApi {
 public:
  virtual ~VivodivuAppHostApi() = default;
  virtual void setAutomaticDataCollectionEnabled(const std::string& appName, bool enabled,
                                                 PigeonCompletion<PigeonVoid> completion) = 0;
  virtual void setAutomaticResourceManagementEnabled(const std::string& appName, bool enabled,
                                                     PigeonCompletion<PigeonVoid> completion) = 0;
  // `delete` is a keyword here.
  virtual void deleteApp(const std::string& appName, PigeonCompletion<PigeonVoid> completion) = 0;
};

inline constexpr std::string_view kVivodivuCorePackage = "vivodivu_core_platform_interface";

class VivodivuCoreHostApiSetup {
 public:
  // Binds initializeApp, initializeCore and optionsFromResource; without an
  // API their handlers are removed. The messenger keeps the handlers (and the API).
  static void setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                    const std::shared_ptr<VivodivuCoreHostApi>& api, const std::string& messageChannelSuffix = "");
};

class VivodivuAppHostApiSetup {
 public:
  // Binds setAutomaticDataCollectionEnabled, setAutomaticResourceManagementEnabled and delete.
  static void setUp(const std::shared_ptr<FlutterBinaryMessenger>& binaryMessenger,
                    const std::shared_ptr<VivodivuAppHostApi>& api, const std::string& messageChannelSuffix = "");
};

}  // namespace vivodivu_core
