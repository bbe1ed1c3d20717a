#pragma once
// The host side of the vivodivu_core plugin: the Dart side configures
// Vivodivu apps, lists them, switches an app's automatic data collection and
// deletes apps through the channels of messages.h. The plugin registers with
// the Vivodivu plugin registry, so that every initialisation reply carries the
// constants of all registered Vivodivu plugins.
//
// Names: the Dart side's "[DEFAULT]" is Vivodivu core's "__RIRAPP_DEFAULT";
// every name passes through that mapping on the way in and out.
//
// Failures: configuring an app can be refused (a name with characters other
// than letters, digits, "-" and "_", options an eager component such as
// installations cannot use, an invalid app ID). The plugin answers such a
// refusal with ["initialize-failed", reason, null]; Vivodivu core has then
// left nothing of the app behind, and the plugin puts back the auth domain it
// recorded for it. A refused default options file at registration is logged
// at error level and the host runs on without a default app.
//
// Threads: the handlers run on the main thread; every method completes on the
// calling thread, but for a second initializeCore, which completes when the
// last registered Vivodivu plugin has called back, on that plugin's thread.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flutter/FlutterPlugin.h"
#include "vivodivu_core/FLTVivodivuPlugin.h"
#include "vivodivu_core/messages.h"

class RIRApp;

inline constexpr std::string_view kFLTVivodivuCoreVersionNumber = "4.15.0";
inline constexpr std::string_view kFLTVivodivuCoreLibraryName = "flutter-vvd-core";
inline constexpr std::string_view kFLTVivodivuCoreChannelName = "dev.flutter.pigeon.VivodivuCoreHostApi.initializeApp";
inline constexpr std::string_view kFLTVivodivuCoreInitializeFailed = "initialize-failed";
inline constexpr std::string_view kFLTVivodivuCoreInitializeFailedMessage = "Failed to initialize a Vivodivu app instance.";
inline constexpr std::string_view kFLTVivodivuCoreDeleteFailed = "delete-failed";
inline constexpr std::string_view kFLTVivodivuCoreDeleteFailedMessage = "Failed to delete a Vivodivu app instance.";

class FLTVivodivuCorePlugin final : public FlutterPlugin,
                                    public FLTVivodivuPlugin,
                                    public vivodivu_core::VivodivuCoreHostApi,
                                    public vivodivu_core::VivodivuAppHostApi {
 public:
  using CoreInitializeResponse = vivodivu_core::CoreInitializeResponse;
  using CoreVivodivuOptions = vivodivu_core::CoreVivodivuOptions;
  template <class T>
  using PigeonCompletion = vivodivu_core::PigeonCompletion<T>;
  using PigeonVoid = vivodivu_core::PigeonVoid;

  // Makes `shared` on the first call (registering it with the plugin registry
  // and configuring the default app when the bundle carries default options
  // and there is no default app yet), then binds the six channels to it on
  // the registrar's messenger. A null registrar binds nothing.
  static void registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar);
  // The process's plugin object; null before the first registerWith.
  static std::shared_ptr<FLTVivodivuCorePlugin> shared();

  FLTVivodivuCorePlugin() = default;

  // Set by the first initializeCore of this object, never cleared.
  bool coreInitialized() const { return coreInitialized_.load(); }

  // FLTVivodivuPlugin: empty constants for every app; calls back at once.
  void didReinitializeVivodivuCore(std::function<void()> completion) override;
  std::optional<ns::Dictionary> pluginConstantsForRIRApp(const std::shared_ptr<RIRApp>& app) override;
  std::string vivodivuLibraryName() override { return std::string(kFLTVivodivuCoreLibraryName); }
  std::string vivodivuLibraryVersion() override { return std::string(kFLTVivodivuCoreVersionNumber); }
  std::string flutterChannelName() override { return std::string(kFLTVivodivuCoreChannelName); }

  // VivodivuCoreHostApi. An app that exists already answers as it is: the
  // options sent are neither compared nor applied.
  void initializeApp(const std::string& appName, const CoreVivodivuOptions& initializeAppRequest,
                     PigeonCompletion<std::shared_ptr<CoreInitializeResponse>> completion) override;
  // Every configured app, in name order.
  void initializeCore(PigeonCompletion<std::vector<std::shared_ptr<CoreInitializeResponse>>> completion) override;
  // Four empty strings and ten absent fields; reads no file.
  void optionsFromResource(PigeonCompletion<std::shared_ptr<CoreVivodivuOptions>> completion) override;

  // VivodivuAppHostApi. An unknown app name is no error: nothing happens.
  void setAutomaticDataCollectionEnabled(const std::string& appName, bool enabled,
                                         PigeonCompletion<PigeonVoid> completion) override;
  void setAutomaticResourceManagementEnabled(const std::string& appName, bool enabled,
                                             PigeonCompletion<PigeonVoid> completion) override;
  void deleteApp(const std::string& appName, PigeonCompletion<PigeonVoid> completion) override;

  // The reply record of an app: its Dart-side name, its options as the Dart
  // side knows them, its data-collection switch and the registry's constants.
  static std::shared_ptr<CoreInitializeResponse> initializeResponse(const std::shared_ptr<RIRApp>& app);

 private:
  static std::vector<std::shared_ptr<CoreInitializeResponse>> responsesForAllApps();

  std::atomic<bool> coreInitialized_{false};
};
