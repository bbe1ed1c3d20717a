#pragma once
// The secure-storage plugin: the Dart side reads, writes, deletes and lists
// string values kept in the keychain over the method channel
// "dev.hostplugins/secure_storage", and hears whether protected data is
// available on the event channel "dev.hostplugins/secure_storage/events"
// (true when it becomes available, false when it is about to go).
//
// Calls are served one at a time, in arrival order, on the private serial
// queue "secure_storage_service"; every reply is scheduled on the main queue.
// Call arguments: a map with "key", "value" (write) and "options" (a map of
// texts; see parseCall). Errors reach the Dart side as FlutterError triples:
//   "Missing Parameter"                  a required key, value or accountName is absent
//   "Unexpected security result code"    an operation answered a non-zero status;
//                                        details: the status
//
// This machine has no protected-data state of its own: the plugin counts the
// data available until the application says it is going, and answers
// "isProtectedDataAvailable" from the last notification.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/Dispatch.h"
#include "flutter/FlutterChannels.h"
#include "flutter/FlutterPlugin.h"
#include "secure_storage_darwin/KeychainQueryParameters.h"
#include "secure_storage_darwin/SecureStorageEngine.h"

// The domain shared by the channels of the host's platform plugins.
inline constexpr std::string_view kSecureStorageChannelDomain = "dev.hostplugins";
inline constexpr std::string_view kSecureStorageMethodChannelName = "dev.hostplugins/secure_storage";
inline constexpr std::string_view kSecureStorageEventChannelName = "dev.hostplugins/secure_storage/events";
static_assert(kSecureStorageMethodChannelName.starts_with(kSecureStorageChannelDomain));
static_assert(kSecureStorageEventChannelName.starts_with(kSecureStorageMethodChannelName));

inline constexpr std::string_view kSecureStorageMissingParameterCode = "Missing Parameter";
inline constexpr std::string_view kSecureStorageSecurityErrorCode = "Unexpected security result code";

class SecureStorageDarwinPlugin : public FlutterPlugin,
                                  public FlutterStreamHandler,
                                  public std::enable_shared_from_this<SecureStorageDarwinPlugin> {
 public:
  // Makes the two channels on the registrar's messenger and one plugin that
  // answers the method channel, follows the application's protected-data
  // events and feeds the event channel.
  static void registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar);

  SecureStorageDarwinPlugin();

  // Main thread: queues the call and returns at once.
  void handleMethodCall(const FlutterMethodCall& call, FlutterResult result) override;

  std::shared_ptr<FlutterError> onListen(const ns::Value& arguments, FlutterEventSink events) override;
  std::shared_ptr<FlutterError> onCancel(const ns::Value& arguments) override;

  void applicationProtectedDataDidBecomeAvailable(const ns::Value& notification) override;
  void applicationProtectedDataWillBecomeUnavailable(const ns::Value& notification) override;

  // The request's parameters and the "value" argument. Anything missing, or
  // of another kind than text (arguments that are not a map, an option that
  // is not a string), counts as absent.
  static std::pair<KeychainQueryParameters, std::optional<std::string>> parseCall(const FlutterMethodCall& call);

  SecureStorageEngine& secureStorageManager() { return secureStorageManager_; }

 private:
  void serve(const FlutterMethodCall& call, const FlutterResult& result);
  static void handleResult(const FlutterResult& result, ns::Value value);
  static void handleResponse(const SecureStorageResponse& response, const FlutterResult& result);
  void containsKey(const FlutterMethodCall& call, const FlutterResult& result);

  SecureStorageEngine secureStorageManager_;
  dispatch::QueuePtr serialExecutionQueue_;
  // Main thread only.
  FlutterEventSink secStoreAvailabilitySink_;
  bool protectedDataAvailable_ = true;
};
