#include "vivodivu_core/FLTVivodivuCorePlugin.h"

#include <exception>

#include "VivodivuCore/RIRApp.h"
#include "VivodivuCore/RIROptions.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "oslog/OSLog.h"
#include "foundation/SharedInstance.h"
#include "vivodivu_core/FLTVivodivuPluginRegistry.h"

namespace {

using vivodivu_core::CoreInitializeResponse;
using vivodivu_core::CoreVivodivuOptions;
using vivodivu_core::PigeonVoid;

struct Shared {
  dispatch::Mutex mutex;
  std::shared_ptr<FLTVivodivuCorePlugin> plugin TV_GUARDED_BY(mutex);
};

Shared& sharedState() {
  static Shared& state = *new Shared();  // never destroyed: channel calls read it until the end
  // Tests forget the plugin object with the process's other shared instances,
  // so that the next registerWith makes and registers a new one.
  static const bool registered = [] {
    ns::registerSharedInstanceReset("FLTVivodivuCorePlugin", [] {
      dispatch::MutexLock lock(state.mutex);
      state.plugin.reset();
    });
    return true;
  }();
  (void)registered;
  return state;
}

os_log_t pluginLog() {
  static const os_log_t log = os_log_create("vivodivu_core", "FLTVivodivuCorePlugin");
  return log;
}

std::exception_ptr flutterError(const std::string& code, const std::string& message) {
  return std::make_exception_ptr(FlutterError(code, message));
}

// The default app from the bundle's default options, unless one exists. A
// file configuring refuses is reported, and the host runs on without a default app.
void configureDefaultAppIfNeeded() {
  if (!RIROptions::defaultOptions()) return;
  const auto apps = RIRApp::allApps();
  if (apps && apps->contains(std::string(kRIRDefaultAppName))) return;
  std::string reason;
  try {
    RIRApp::configure();
    return;
  } catch (const ns::Exception& e) {
    reason = e.reason();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  os_log_error(pluginLog(), "The default Vivodivu app could not be configured from " + std::string(kServiceInfoFileName) + "." +
                                std::string(kServiceInfoFileType) + ": " + reason);
}

// New options from what the Dart side sent; the auth domain is no option.
std::shared_ptr<RIROptions> optionsFromRequest(const CoreVivodivuOptions& request) {
  auto options = RIROptions::initWithRarureAppID(request.appId, request.messagingSenderId);
  options->setAPIKey(request.apiKey);
  options->setProjectID(request.projectId);
  if (request.databaseURL) options->setDatabaseURL(request.databaseURL);
  if (request.storageBucket) options->setStorageBucket(request.storageBucket);
  if (request.iosBundleId) options->setBundleID(request.iosBundleId);
  if (request.iosClientId) options->setClientID(request.iosClientId);
  if (request.appGroupId) options->setAppGroupID(request.appGroupId);
  return options;
}

// The options as the Dart side knows them: what has no place in an app's
// options (auth domain, measurement and tracking IDs, deep-link scheme,
// Android client ID) stays absent.
std::shared_ptr<CoreVivodivuOptions> pigeonOptions(const RIROptions& options) {
  auto apiKey = options.APIKey();
  auto appID = options.rarureAppID();
  auto senderID = options.VCMSenderID();
  auto projectID = options.projectID();
  auto pigeon = std::make_shared<CoreVivodivuOptions>(apiKey.value_or(""), appID.value_or(""), senderID.value_or(""),
                                                      projectID.value_or(""));
  pigeon->databaseURL = options.databaseURL();
  pigeon->storageBucket = options.storageBucket();
  pigeon->iosClientId = options.clientID();
  pigeon->iosBundleId = options.bundleID();
  pigeon->appGroupId = options.appGroupID();
  return pigeon;
}

}  // namespace

// --- Registration ----------------------------------------------------------------

void FLTVivodivuCorePlugin::registerWith(const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  if (!registrar) return;
  const auto messenger = registrar->messenger();
  std::shared_ptr<FLTVivodivuCorePlugin> plugin;
  bool made = false;
  {
    auto& state = sharedState();
    dispatch::MutexLock lock(state.mutex);
    if (!state.plugin) {
      state.plugin = std::make_shared<FLTVivodivuCorePlugin>();
      FLTVivodivuPluginRegistry::sharedInstance()->registerVivodivuPlugin(state.plugin);
      made = true;
    }
    plugin = state.plugin;
  }
  // Outside the lock: observers of the new app may well look the plugin up.
  if (made) configureDefaultAppIfNeeded();
  vivodivu_core::VivodivuCoreHostApiSetup::setUp(messenger, plugin, "");
  vivodivu_core::VivodivuAppHostApiSetup::setUp(messenger, plugin, "");
}

std::shared_ptr<FLTVivodivuCorePlugin> FLTVivodivuCorePlugin::shared() {
  auto& state = sharedState();
  dispatch::MutexLock lock(state.mutex);
  return state.plugin;
}

// --- The plugin protocol ------------------------------------------------------------

void FLTVivodivuCorePlugin::didReinitializeVivodivuCore(std::function<void()> completion) {
  if (completion) completion();
}

std::optional<ns::Dictionary> FLTVivodivuCorePlugin::pluginConstantsForRIRApp(const std::shared_ptr<RIRApp>&) {
  return ns::Dictionary{};
}

// --- The core API -------------------------------------------------------------------

std::shared_ptr<CoreInitializeResponse> FLTVivodivuCorePlugin::initializeResponse(const std::shared_ptr<RIRApp>& app) {
  return std::make_shared<CoreInitializeResponse>(
      vivodivuAppNameFromIosName(app->name()), pigeonOptions(*app->options()), app->isDataCollectionDefaultEnabled(),
      ns::Value(FLTVivodivuPluginRegistry::sharedInstance()->pluginConstantsForRIRApp(app)));
}

std::vector<std::shared_ptr<CoreInitializeResponse>> FLTVivodivuCorePlugin::responsesForAllApps() {
  std::vector<std::shared_ptr<CoreInitializeResponse>> responses;
  if (const auto apps = RIRApp::allApps()) {
    for (const auto& [name, app] : *apps) responses.push_back(initializeResponse(app));
  }
  return responses;
}

void FLTVivodivuCorePlugin::initializeApp(const std::string& appName, const CoreVivodivuOptions& initializeAppRequest,
                                          PigeonCompletion<std::shared_ptr<CoreInitializeResponse>> completion) {
  const std::string name = vivodivuAppNameFromDartName(appName);
  if (const auto existing = vivodivuAppNamed(name)) {
    completion(initializeResponse(existing));
    return;
  }

  const auto options = optionsFromRequest(initializeAppRequest);
  const std::optional<std::string> previousDomain = getCustomDomain(name);
  if (initializeAppRequest.authDomain) setCustomAuthDomain(*initializeAppRequest.authDomain, name);

  // Configuring raises for a refused name or options; the core has rolled the
  // app back by then, and the refusal goes to the Dart side, not up the host.
  std::optional<std::string> refusal;
  try {
    RIRApp::configureWithName(name, options);
  } catch (const ns::Exception& e) {
    refusal = e.reason();
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  if (refusal) {
    if (initializeAppRequest.authDomain) restoreCustomAuthDomain(name, previousDomain);
    completion(flutterError(std::string(kFLTVivodivuCoreInitializeFailed), *refusal));
    return;
  }

  const auto app = RIRApp::appNamed(name);
  if (!app) {
    completion(flutterError(std::string(kFLTVivodivuCoreInitializeFailed), std::string(kFLTVivodivuCoreInitializeFailedMessage)));
    return;
  }
  completion(initializeResponse(app));
}

void FLTVivodivuCorePlugin::initializeCore(
    PigeonCompletion<std::vector<std::shared_ptr<CoreInitializeResponse>>> completion) {
  if (!coreInitialized_.exchange(true)) {
    completion(responsesForAllApps());
    return;
  }
  // The Dart side initialises again in the same process: every Vivodivu plugin resets first.
  FLTVivodivuPluginRegistry::sharedInstance()->didReinitializeVivodivuCore(
      [completion = std::move(completion)] { completion(responsesForAllApps()); });
}

void FLTVivodivuCorePlugin::optionsFromResource(PigeonCompletion<std::shared_ptr<CoreVivodivuOptions>> completion) {
  completion(std::make_shared<CoreVivodivuOptions>("", "", "", ""));
}

// --- The app API --------------------------------------------------------------------

void FLTVivodivuCorePlugin::setAutomaticDataCollectionEnabled(const std::string& appName, bool enabled,
                                                              PigeonCompletion<PigeonVoid> completion) {
  if (const auto app = vivodivuAppNamed(appName)) app->setDataCollectionDefaultEnabled(enabled);
  completion(PigeonVoid{});
}

void FLTVivodivuCorePlugin::setAutomaticResourceManagementEnabled(const std::string&, bool,
                                                                  PigeonCompletion<PigeonVoid> completion) {
  completion(PigeonVoid{});
}

void FLTVivodivuCorePlugin::deleteApp(const std::string& appName, PigeonCompletion<PigeonVoid> completion) {
  const auto app = vivodivuAppNamed(appName);
  if (!app) {
    completion(PigeonVoid{});
    return;
  }
  app->deleteApp([completion](bool deleted) {
    if (deleted) {
      completion(PigeonVoid{});
    } else {
      completion(flutterError(std::string(kFLTVivodivuCoreDeleteFailed), std::string(kFLTVivodivuCoreDeleteFailedMessage)));
    }
  });
}
