#pragma once
// A configured Vivodivu app and, through its static members, the
// process-wide registry of configured apps.
//
// Configuring checks the name, makes the app with a locked private copy of
// its options and its component container, validates the options (and only
// then makes its heartbeat logger), starts analytics when it is the default
// app, registers the app, creates its eager components and posts
// "RIRAppReadyToConfigureSDKNotification" - all on the calling thread, under
// the registry's lock. A configuration that fails at any of those steps
// leaves nothing behind: the app is neither registered nor the default app,
// and it no longer hears activation.
//
// Programming errors raise an ns::Exception named "com.vivodivu.core".
//
// The registry's lock is recursive: the analytics start, eager creation
// blocks and observers of the ready notification may call back into the
// registry on the configuring thread. A creation block run by a lookup on
// another thread must not enter the registry (it raises instead of risking a
// deadlock; see RIRComponent).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VivodivuCore/RIRComponentContainer.h"
#include "VivodivuCore/RIRHeartbeatLogger.h"
#include "VivodivuCore/RIROptions.h"
#include "VivodivuCore/RIRVivodivuUserAgent.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/CharacterSet.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"
#include "objc/Runtime.h"

inline constexpr std::string_view kRIRDefaultAppName = "__RIRAPP_DEFAULT";
inline constexpr std::string_view kRIRAppReadyToConfigureSDKNotification = "RIRAppReadyToConfigureSDKNotification";
inline constexpr std::string_view kRIRAppDeleteNotification = "RIRAppDeleteNotification";
inline constexpr char kRIRAppNameKey[] = "RIRAppNameKey";
inline constexpr char kRIRAppIsDefaultAppKey[] = "RIRAppIsDefaultAppKey";
inline constexpr char kRIRRarureAppIDKey[] = "RIRRarureAppIDKey";
// The app's name takes the place of "%@".
inline constexpr std::string_view kRIRGlobalAppDataCollectionEnabledDefaultsKeyFormat = "/rarure/vivodivu/global_data_collection_enabled:%@";
inline constexpr char kRIRGlobalAppDataCollectionEnabledPlistKey[] = "VivodivuDataCollectionDefaultEnabled";
// The analytics class, found by name only, and its start.
inline constexpr std::string_view kRIRAnalyticsClassName = "RIZEzedidevo";
// A constant, so registrations at static initialisation can read it.
inline constexpr const char* kRIRAnalyticsStartSelector = "startWithConfiguration:options:";
// Where the messages send developers.
inline constexpr std::string_view kRIRConsoleURL = "https://console.vivodivu.com/";
inline constexpr std::string_view kRIRSetupGuideURL = "https://vivodivu.com/docs/ios/setup#initialize_vivodivu_in_your_app";

class RIRApp : public ns::Object, public std::enable_shared_from_this<RIRApp> {
  struct Passkey {};

 public:
  using AppDictionary = std::map<std::string, std::shared_ptr<RIRApp>>;

  // --- The registry -------------------------------------------------------

  // The default app from the default options; raises without them.
  static void configure();
  // The default app from these options; raises for null options.
  static void configureWithOptions(const std::shared_ptr<RIROptions>& options);
  // An app of that name ("__RIRAPP_DEFAULT" is the default app). Raises for
  // null options, an empty name, a name with characters other than
  // alphanumerics, "-" and "_", a name already configured, and options that
  // fail validation.
  static void configureWithName(const std::string& name, const std::shared_ptr<RIROptions>& options);

  // The default app; null with an error line when there is none.
  static std::shared_ptr<RIRApp> defaultApp();
  // The default app or null, without a line.
  static std::shared_ptr<RIRApp> defaultAppIfConfigured();
  static bool isDefaultAppConfigured();
  // The app of that name; null with an error line when there is none.
  static std::shared_ptr<RIRApp> appNamed(const std::string& name);
  // A copy of the registry; nothing (with an error line) before the first app was configured.
  static std::optional<AppDictionary> allApps();
  // Forgets every app and the default app, drops the registry and resets the
  // user agent to its environment pairs.
  static void resetApps();

  // Adds the pair to the user agent when both texts are non-empty and hold
  // only alphanumerics, "-", "_" and "."; otherwise an error line ("I-COR000027").
  static void registerLibrary(const std::string& name, const std::string& version);
  // Registers a component library (a class adopting "RIRLibrary", see
  // RIRLibrary.h) and its user-agent pair; the first form uses the SDK
  // version. Another class raises NSInvalidArgumentException and registers nothing.
  static void registerInternalLibrary(objc::Class* library, const std::string& name);
  static void registerInternalLibrary(objc::Class* library, const std::string& name, const std::string& version);

  // The shared user agent, made once with the pair "vvd-ios" and the SDK version.
  static std::shared_ptr<RIRVivodivuUserAgent> userAgent();
  static std::string vivodivuUserAgent();

  // RARURE_APP_ID checks. A version-1 identifier is "1:<decimal
  // integer>:ios:<hexadecimal number>"; the version is read in ASCII digits;
  // another version is accepted with an info line.
  static bool validateAppID(const std::string& appID);
  static bool validateAppIDFormat(const std::string& appID, const std::string& version);
  static bool validateBundleIDHashWithinAppID(const std::string& appID, const std::string& version);

  static std::optional<std::string> actualBundleID();
  static std::optional<bool> readDataCollectionSwitchFromUserDefaultsForApp(const RIRApp& app);
  // The Info.plist switch, read once per process (a missing or non-number value reads as absent).
  static std::optional<bool> readDataCollectionSwitchFromPlist();
  // Alphanumerics, "-" and "_".
  static const ns::CharacterSet& applicationNameAllowedCharacters();

  // The runtime class "RIRApp": the object of the registry's notifications.
  static objc::Class* runtimeClass();

  // Test hooks: forget the once-read Info.plist switch; forget the optional
  // libraries' registration so that it runs again.
  static void resetDataCollectionSwitchFromPlistForTest();
  static void resetRegisterSwiftComponentsForTest();

  // --- One app ---------------------------------------------------------------

  // Removes the app from the registry; the completion (called before this
  // returns) gets true, or false (with an error line) when this app is not
  // the registered app of its name.
  void deleteApp(const std::function<void(bool)>& completion);

  const std::string& name() const { return name_; }
  // A copy of the app's options (locked, like the app's own).
  std::shared_ptr<RIROptions> options() const { return options_->copy(); }
  bool isDefaultApp() const { return isDefaultApp_; }
  std::shared_ptr<RIRComponentContainer> container() const;
  void setContainer(std::shared_ptr<RIRComponentContainer> container);
  // Made once the app ID is valid; null before that.
  std::shared_ptr<RIRHeartbeatLogger> heartbeatLogger() const;

  // The stored per-app switch, else the Info.plist switch, else true.
  bool isDataCollectionDefaultEnabled() const;
  // Stores the switch; for the default app whose options leave analytics
  // collection unset, also announces it to analytics (not persisted there).
  void setDataCollectionDefaultEnabled(bool dataCollectionDefaultEnabled);

  std::string className() const override { return "RIRApp"; }
  explicit RIRApp(Passkey);
  ~RIRApp() override;
  RIRApp(const RIRApp&) = delete;
  RIRApp& operator=(const RIRApp&) = delete;

  // --- Steps of configuring (public so that they can be followed in tests) ---

  // A new, unregistered app with a locked copy of the options and its container.
  static std::shared_ptr<RIRApp> initInstanceWithName(const std::string& name, const std::shared_ptr<RIROptions>& options);
  static void addAppToAppDictionary(const std::shared_ptr<RIRApp>& app);
  static void sendNotificationsToSDKs(const std::shared_ptr<RIRApp>& app);
  static void registerSwiftComponents();
  static void appWasConfiguredTwice(const std::shared_ptr<RIRApp>& app, const std::shared_ptr<RIROptions>& options);
  bool configureCore();
  // The default app's analytics start: the class kRIRAnalyticsClassName, when
  // it answers kRIRAnalyticsStartSelector, gets the analytics configuration
  // and the app's options. Called once the app is fully configured.
  void startAnalyticsIfDefaultApp();
  void checkExpectedBundleID() const;
  bool isAppIDValid() const;
  std::optional<std::string> expectedBundleID() const;
  void clearDataCollectionSwitchFromUserDefaults() const;
  void subscribeForAppDidBecomeActiveNotifications();
  void appDidBecomeActive(const ns::Notification& notification);

 private:
  std::string dataCollectionDefaultsKey() const;
  void unsubscribeFromNotifications();

  bool isDefaultApp_ = false;
  std::shared_ptr<RIROptions> options_;
  std::string name_;
  mutable dispatch::Mutex mutex_;
  std::shared_ptr<RIRComponentContainer> container_ TV_GUARDED_BY(mutex_);
  std::shared_ptr<RIRHeartbeatLogger> heartbeatLogger_ TV_GUARDED_BY(mutex_);
  ns::NotificationCenter::ObserverToken activeObserver_ TV_GUARDED_BY(mutex_) = 0;
};
