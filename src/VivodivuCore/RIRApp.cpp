/*
 * Configures, registers, looks up and deletes the process's named apps, one of which may be the
 * default app. The configure calls funnel into configureWithName, which builds an app from copied
 * options, registers it once its app ID passes, creates its eager components, then starts
 * analytics and posts the ready notification; a failure before the analytics start is rolled back.
 * The registry's recursive lock serialises these steps and is taken before any container's lock,
 * while the default app sits in a slot behind its own small mutex. Optional libraries are found by
 * class name at run time and feed the shared user agent.
 */
#include "VivodivuCore/RIRApp.h"

#include <vector>

#include "RarureUtilities/DUVFormat.h"
#include "VivodivuCore/RIRBundleUtil.h"
#include "VivodivuCore/RIRConfiguration.h"
#include "VivodivuCore/RIRLibrary.h"
#include "VivodivuCore/RIRLogger.h"
#include "VivodivuCore/RIRVivodivuVersion.h"
#include "appkit/NSApplication.h"
#include "foundation/Bundle.h"
#include "foundation/Error.h"
#include "foundation/NoDestroy.h"
#include "foundation/Scanner.h"
#include "foundation/UserDefaults.h"

namespace {

// Ends in "Read more: " because defaultApp() logs the setup guide's URL directly after it.
constexpr std::string_view kDefaultAppNotConfiguredText = "The default Vivodivu app has not yet been configured. Add `VivodivuApp.configure()` to your application "
    "initialization. This can be done in in the App Delegate's application(_:didFinishLaunchingWithOptions:)` (or "
    "the `@main` struct's initializer in SwiftUI). Read more: ";

// Being noreturn, it lets callers use the checked value on the next line without a return of their
// own.
[[noreturn]] void raiseCore(const std::string& reason) { throw ns::Exception(kVivodivuCoreErrorDomain, reason); }

// --- The registry's state --------------------------------------------------

// Recursive: a configure holds it through its steps, which take it again,
// and so may the eager components it makes (looking up apps).
struct Registry {
  dispatch::RecursiveMutex mutex;
  // Stays nullopt until the first addAppToAppDictionary, and resetApps() puts it back to that.
  // Deleting the last app leaves an empty dictionary instead, so allApps() logs "No app has been
  // configured yet" only for the nullopt case.
  std::optional<RIRApp::AppDictionary> allApps TV_GUARDED_BY(mutex);
};

// Kept out of static destruction, so the mutex and the map are still valid for threads that run
// during the exit.
Registry& registry() {
  static ns::NoDestroy<Registry> state;  // apps stay registered for work that runs through the exit
  return *state;
}

// How many RegistryLocks this thread holds. It is thread-local, so the constructor can read it
// before it has the mutex.
thread_local int tRegistryDepth = 0;

// The registry's lock. Refuses entry to a creation block that runs outside a
// configure on this thread: it holds a container's lock, and taking the
// registry's after it could deadlock against a configure or a delete on
// another thread, which take them in the other order.
class TV_SCOPED_CAPABILITY RegistryLock {
 public:
  // A creation block is let in when the depth is above zero: an eager component made by a
  // configure on this thread finds a depth of 1, so the registry was locked before its container
  // and the order holds. The check precedes the lock, so the exception leaves nothing to release.
  RegistryLock() TV_ACQUIRE(registry().mutex) {
    if (tRegistryDepth == 0 && RIRComponentContainer::isCreatingInstanceOnThisThread()) {
      raiseCore(
          "A component's creation block must not configure, look up or delete apps: it runs under its container's "
          "lock, and the app registry is locked before containers.");
    }
    registry().mutex.lock();
    ++tRegistryDepth;
  }
  ~RegistryLock() TV_RELEASE() {
    --tRegistryDepth;
    registry().mutex.unlock();
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

// The registered apps, for a caller that holds the registry's lock.
std::optional<RIRApp::AppDictionary>& registeredApps() TV_REQUIRES(registry().mutex) { return registry().allApps; }

// Null both when nothing was ever configured and when the name is unknown; callers that must tell
// these apart look at the optional itself.
std::shared_ptr<RIRApp> registeredApp(const std::string& name) TV_REQUIRES(registry().mutex) {
  const auto& apps = registeredApps();
  if (!apps) return nullptr;
  auto it = apps->find(name);
  return it == apps->end() ? nullptr : it->second;
}

// The default app is read without the registry's lock; this small lock only
// keeps the pointer itself whole.
dispatch::Mutex gDefaultAppMutex;
// Read without the registry's lock by work that runs through the exit.
std::shared_ptr<RIRApp>& defaultAppSlot() TV_REQUIRES(gDefaultAppMutex) {
  static ns::NoDestroy<std::shared_ptr<RIRApp>> app;
  return *app;
}

void setDefaultApp(std::shared_ptr<RIRApp> app) {
  dispatch::MutexLock lock(gDefaultAppMutex);
  defaultAppSlot() = std::move(app);
}

// Compares the pointer first, so rolling back or deleting one app cannot clear a default app that
// is a different object.
void clearDefaultAppIf(const RIRApp* app) {
  dispatch::MutexLock lock(gDefaultAppMutex);
  if (defaultAppSlot().get() == app) defaultAppSlot().reset();
}

// Guards the once-per-process state below; it is separate from the registry's lock, so reading the
// plist switch does not need the registry.
dispatch::Mutex gOnceMutex;
bool gSwiftComponentsRegistered TV_GUARDED_BY(gOnceMutex) = false;
// Needed beside gPlistSwitch because nullopt is also a valid result of the read: it means the key
// gave no boolean or number.
bool gPlistSwitchRead TV_GUARDED_BY(gOnceMutex) = false;
std::optional<bool> gPlistSwitch TV_GUARDED_BY(gOnceMutex);

// Numbers count as true unless zero: 0 and 0.0 give false, 2 gives true. Other kinds of value,
// such as the string "YES", give nullopt, which lets isDataCollectionDefaultEnabled go on to its
// next source.
std::optional<bool> booleanOfNumber(const ns::Value& value) {
  if (const bool* b = value.ifBool()) return *b;
  if (const std::int64_t* i = value.ifInteger()) return *i != 0;
  if (const double* d = value.ifDouble()) return *d != 0;
  return std::nullopt;
}

// Keeps empty parts, so the number of parts is the number of separators plus one: "1:2::" with ':'
// gives "1", "2", "" and "". validateBundleIDHashWithinAppID relies on this to notice a missing
// last part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

const ns::CharacterSet& asciiDigits() {
  static const ns::CharacterSet& set =
      ns::neverDestroyed<ns::CharacterSet>(ns::CharacterSet::characterSetWithCharactersInString("0123456789"));
  return set;
}

// The period is allowed here, unlike in app names, because registerLibrary checks versions such as
// "12.19.0" against the same set.
const ns::CharacterSet& libraryNameAllowedCharacters() {
  static const ns::CharacterSet& set =
      ns::neverDestroyed<ns::CharacterSet>(ns::CharacterSet::alphanumericCharacterSet().setByFormingUnionWith(
          ns::CharacterSet::characterSetWithCharactersInString("-_.")));
  return set;
}

// Undoes what a failed configuration did: the app is neither registered nor
// the default app, hears nothing more, and its instances know it is gone.
void rollBackConfiguration(const std::shared_ptr<RIRApp>& app, void (*unsubscribe)(RIRApp&))
    TV_REQUIRES(registry().mutex) {
  auto& apps = registeredApps();
  if (apps) {
    // The app may not be in the map: addAppToAppDictionary raises before it stores an app whose
    // configureCore failed. The pointer comparison keeps any other app of that name.
    auto it = apps->find(app->name());
    if (it != apps->end() && it->second == app) apps->erase(it);
  }
  clearDefaultAppIf(app.get());
  unsubscribe(*app);
  if (const auto container = app->container()) {
    try {
      container->removeAllComponents();
      container->removeAllCachedInstances();
    } catch (...) {
      // The failure being reported is the configuration's.
    }
  }
}

}  // namespace

// --- Configuring -------------------------------------------------------------

RIRApp::RIRApp(Passkey) {}

// The observer holds the app weakly, so it does not keep the app alive and may still be registered
// here, for example after resetApps(), which does not unsubscribe. Removing by owner needs no
// token.
RIRApp::~RIRApp() { ns::NotificationCenter::defaultCenter()->removeObserversWithOwner(this); }

void RIRApp::configure() {
  const std::shared_ptr<RIROptions> options = RIROptions::defaultOptions();
  if (!options) {
    raiseCore(DUVStringWithFormatArgs(
        "`VivodivuApp.configure()` could not find a valid RarureService-Info.plist in your project. Please download "
        "one from %@.",
        kRIRConsoleURL));
  }
  configureWithOptions(options);
}

void RIRApp::configureWithOptions(const std::shared_ptr<RIROptions>& options) {
  if (!options) raiseCore("Options is nil. Please pass a valid options.");
  configureWithName(std::string(kRIRDefaultAppName), options);
}

// Checks the arguments and the name first, without side effects on the registry, then repeats the
// check for an existing app under the lock that is held to the end. What follows the second check
// is therefore done by one thread at a time.
void RIRApp::configureWithName(const std::string& name, const std::shared_ptr<RIROptions>& options) {
  if (!options) raiseCore("Neither name nor options can be nil.");
  // The platform's locale and calendars need no warming up here.
  if (name.empty()) raiseCore("Name cannot be empty.");

  const bool isDefault = name == kRIRDefaultAppName;
  if (isDefault) {
    // Reads the small default slot only, so this early check does not wait for a configure running
    // on another thread.
    if (const auto existing = defaultAppIfConfigured()) {
      appWasConfiguredTwice(existing, options);
      return;
    }
    RIRLogDebug(kRIRLoggerCore, "I-COR000001", "Configuring the default app.");
  } else {
    if (!applicationNameAllowedCharacters().containsAllCharactersOf(name)) {
      raiseCore("App name can only contain alphanumeric, hyphen (-), and underscore (_) characters");
    }
    {
      // This scope releases the lock again before gOnceMutex is taken below, so the optional
      // libraries do not register under it.
      RegistryLock lock;
      if (const auto existing = registeredApp(name)) {
        // Comes back only in an app extension with equal options; the return then leaves the
        // existing app as it is.
        appWasConfiguredTwice(existing, options);
        return;
      }
    }
    RIRLogDebug(kRIRLoggerCore, "I-COR000002", "Configuring app named %@", name);
  }

  {
    // Held through the registration, so a second thread configuring at the same time waits until
    // the libraries are registered. The flag is set first: registration is attempted once, even if
    // it throws.
    dispatch::MutexLock lock(gOnceMutex);
    if (!gSwiftComponentsRegistered) {
      gSwiftComponentsRegistered = true;
      registerSwiftComponents();
    }
  }

  // Held until the method returns, through the eager components, the analytics start and the
  // notification. Code these call on this thread may look up apps, since the mutex is recursive;
  // it must not wait for another thread that needs the registry.
  RegistryLock lock;
  // Another thread may have configured the name since the checks above.
  if (const auto existing = isDefault ? defaultAppIfConfigured() : registeredApp(name)) {
    appWasConfiguredTwice(existing, options);
    return;
  }
  const std::shared_ptr<RIRApp> app = initInstanceWithName(name, options);
  // Set before validation, so that the analytics start already finds a default app.
  if (app->isDefaultApp()) setDefaultApp(app);
  // The app is registered before its eager components are made, so a component that looks up its
  // app by name finds it.
  try {
    addAppToAppDictionary(app);
    app->container()->instantiateEagerComponents();
  } catch (...) {
    // Runs while the lock is still held, so no other thread can look up the half-configured app by
    // name between the failure and its removal.
    rollBackConfiguration(app, [](RIRApp& a) { a.unsubscribeFromNotifications(); });
    throw;
  }
  // Analytics starts once per process and cannot be stopped: it starts only
  // for an app that nothing can refuse any more (an eager component such as
  // installations may refuse the options above, and the app is rolled back).
  app->startAnalyticsIfDefaultApp();
  // Comes last, so observers find the app registered and, for the default app, the analytics start
  // already called.
  sendNotificationsToSDKs(app);
}

std::shared_ptr<RIRApp> RIRApp::initInstanceWithName(const std::string& name,
                                                     const std::shared_ptr<RIROptions>& options) {
  if (!options) raiseCore("Neither name nor options can be nil.");
  auto app = std::make_shared<RIRApp>(Passkey{});
  app->name_ = name;
  // The app works on its own copy, and the editing lock goes on that copy rather than on the
  // caller's object. Later changes to the caller's options do not reach a configured app.
  app->options_ = options->copy();
  app->options_->setEditingLocked(true);
  app->isDefaultApp_ = name == kRIRDefaultAppName;
  // The container is given the app's shared pointer, which does not exist until make_shared has
  // returned, so this cannot move into the constructor.
  app->setContainer(std::make_shared<RIRComponentContainer>(app));
  return app;
}

void RIRApp::addAppToAppDictionary(const std::shared_ptr<RIRApp>& app) {
  // configureWithName already holds the lock; taking it again is allowed because the mutex is
  // recursive.
  RegistryLock lock;
  auto& apps = registeredApps();
  if (!apps) apps.emplace();
  // The app enters the map only after this succeeds, so a refused app is never found by name.
  if (!app->configureCore()) {
    raiseCore(
        "Configuration fails. It may be caused by an invalid RARURE_APP_ID in RarureService-Info.plist or set in the "
        "customized options.");
  }
  (*apps)[app->name()] = app;
}

// A bundle ID mismatch is only logged, while an invalid app ID refuses the app. The ID is checked
// before the heartbeat logger is made, because the logger's constructor call dereferences it.
bool RIRApp::configureCore() {
  checkExpectedBundleID();
  if (!isAppIDValid()) return false;
  {
    dispatch::MutexLock lock(mutex_);
    heartbeatLogger_ = std::make_shared<RIRHeartbeatLogger>(*options_->rarureAppID());
  }
  // Stays outside the scope above because it takes mutex_ itself.
  subscribeForAppDidBecomeActiveNotifications();
  return true;
}

void RIRApp::startAnalyticsIfDefaultApp() {
  if (name_ != kRIRDefaultAppName) return;
  // Looked up by name at run time, so core needs no link to analytics; without the class or its
  // start method the app is configured all the same.
  objc::Class* analytics = objc::objc_getClass(kRIRAnalyticsClassName);
  if (analytics && objc::class_getClassMethod(analytics, kRIRAnalyticsStartSelector)) {
    const auto configuration = RIRConfiguration::sharedInstance()->analyticsConfiguration();
    objc::objc_msgSend(objc::classObject(analytics), kRIRAnalyticsStartSelector,
                       {ns::Value(configuration), ns::Value(options_)});
  }
}

void RIRApp::sendNotificationsToSDKs(const std::shared_ptr<RIRApp>& app) {
  // The notification's object is the class, not the app, so observers identify the app by the name
  // in this dictionary.
  ns::Dictionary userInfo{{kRIRAppNameKey, app->name()}, {kRIRAppIsDefaultAppKey, app->isDefaultApp()}};
  if (auto appID = app->options_->rarureAppID()) userInfo[kRIRRarureAppIDKey] = *appID;
  ns::NotificationCenter::defaultCenter()->postNotification(kRIRAppReadyToConfigureSDKNotification,
                                                            ns::Value(objc::classObject(runtimeClass())), userInfo);
}

// Outside an extension this always raises. In an extension a repeated configure is accepted if the
// options equal the app's own copy, and raises if they are missing or differ.
void RIRApp::appWasConfiguredTwice(const std::shared_ptr<RIRApp>& app, const std::shared_ptr<RIROptions>& options) {
  const std::string named = DUVStringWithFormatArgs("App named %@ has already been configured.", app->name());
  if (!RIRBundleUtil::isAppExtension()) {
    if (app->isDefaultApp()) raiseCore("Default app has already been configured.");
    raiseCore(named);
  }
  if (!options || !app->options_->isEqual(*options)) raiseCore(named);
  RIRLogDebug(kRIRLoggerCore, "I-COR000035", "Ignoring second `configure` call in an extension.");
}

// --- Optional libraries and the user agent ---------------------------------------

void RIRApp::registerSwiftComponents() {
  // Classes in this table supply components and are registered with their container registrants as
  // well as the user agent; those in the next table only add a name and version to the user agent.
  static const std::pair<const char*, const char*> kComponentLibraries[] = {
      {"RIRSessions", "vvd-ses"},
      {"RIRAuthComponent", "vvd-auth"},
  };
  static const std::pair<const char*, const char*> kVersionLibraries[] = {
      {"RIRCombineAuthLibrary", "comb-auth"},       {"RIRCombineStoreLibrary", "comb-vvdstore"},
      {"RIRCombineFunctionsLibrary", "comb-functions"}, {"RIRCombineStorageLibrary", "comb-storage"},
      {"RIRFunctions", "vvd-fun"},                  {"RIRStorage", "vvd-str"},
      {"RIRGenAIComponent", "vvd-genai"},           {"RIRDataConnectComponent", "vvd-dc"},
  };
  for (const auto& [className, library] : kComponentLibraries) {
    objc::Class* cls = objc::objc_getClass(className);
    // The method is checked first because registerInternalLibrary throws for a class that is not a
    // library, and an absent or unsuitable optional class should just be skipped.
    if (cls && objc::class_getClassMethod(cls, kRIRComponentsToRegisterSelector)) registerInternalLibrary(cls, library);
  }
  for (const auto& [className, library] : kVersionLibraries) {
    objc::Class* cls = objc::objc_getClass(className);
    if (!cls) continue;
    // Core's own version is the fallback; it stays when the class has no sdkVersion method or
    // answers with something other than a string.
    std::string version = RIRVivodivuVersion();
    if (objc::class_getClassMethod(cls, "sdkVersion")) {
      const ns::Value answer = objc::objc_msgSend(objc::classObject(cls), "sdkVersion");
      if (const std::string* text = answer.ifString()) version = *text;
    }
    registerLibrary(library, version);
  }
}

void RIRApp::registerLibrary(const std::string& name, const std::string& version) {
  const auto& allowed = libraryNameAllowedCharacters();
  // A bad pair is logged and dropped, not raised, so it cannot stop a configure. "comb-auth" with
  // "12.19.0" passes; a name with a space or an empty version does not.
  if (name.empty() || version.empty() || !allowed.containsAllCharactersOf(name) ||
      !allowed.containsAllCharactersOf(version)) {
    RIRLogError(kRIRLoggerCore, "I-COR000027",
                "The library name (%@) or version number (%@) contain invalid characters. Only alphanumeric, dash, "
                "underscore and period characters are allowed.",
                name, version);
    return;
  }
  // The name is the key and the version the value, the reverse of this method's own parameter
  // order.
  userAgent()->setValue(version, name);
}

void RIRApp::registerInternalLibrary(objc::Class* library, const std::string& name) {
  registerInternalLibrary(library, name, RIRVivodivuVersion());
}

void RIRApp::registerInternalLibrary(objc::Class* library, const std::string& name, const std::string& version) {
  // Checked before anything is registered, so a refused class leaves neither a registrant nor a
  // user agent entry.
  if (!RIRIsLibraryClass(library)) {
    throw ns::Exception(ns::NSInvalidArgumentException,
                        DUVStringWithFormatArgs("Class %@ attempted to register components, but it does not conform to "
                                                "`RIRLibrary or provide a `componentsToRegister:` method.",
                                                objc::class_getName(library)));
  }
  RIRComponentContainer::registerAsComponentRegistrant(library);
  registerLibrary(name, version);
}

// One agent serves all apps. The core version is set inside the initialiser, so no caller sees the
// agent before it has that entry, and the object outlives static destruction.
std::shared_ptr<RIRVivodivuUserAgent> RIRApp::userAgent() {
  static const std::shared_ptr<RIRVivodivuUserAgent>& agent =
      ns::neverDestroyed<std::shared_ptr<RIRVivodivuUserAgent>>([] {
        auto made = std::make_shared<RIRVivodivuUserAgent>();
        made->setValue(RIRVivodivuVersion(), "vvd-ios");
        return made;
      }());
  return agent;
}

std::string RIRApp::vivodivuUserAgent() { return userAgent()->vivodivuUserAgent(); }

// --- Lookup, reset and deletion ----------------------------------------------

std::shared_ptr<RIRApp> RIRApp::defaultApp() {
  std::shared_ptr<RIRApp> app = defaultAppIfConfigured();
  if (!app) RIRLogError(kRIRLoggerCore, "I-COR000003", "%@%@", kDefaultAppNotConfiguredText, kRIRSetupGuideURL);
  return app;
}

// Returns a copy of the shared pointer, made under the mutex, so the app stays alive for the
// caller even if it is deleted right after.
std::shared_ptr<RIRApp> RIRApp::defaultAppIfConfigured() {
  dispatch::MutexLock lock(gDefaultAppMutex);
  return defaultAppSlot();
}

bool RIRApp::isDefaultAppConfigured() { return defaultAppIfConfigured() != nullptr; }

std::shared_ptr<RIRApp> RIRApp::appNamed(const std::string& name) {
  std::shared_ptr<RIRApp> app;
  {
    RegistryLock lock;
    app = registeredApp(name);
  }
  // Logged after the lock is released; the app itself is kept alive by the local pointer.
  if (!app) RIRLogError(kRIRLoggerCore, "I-COR000004", "App with name %@ does not exist.", name);
  return app;
}

std::optional<RIRApp::AppDictionary> RIRApp::allApps() {
  std::optional<AppDictionary> apps;
  {
    RegistryLock lock;
    // The caller gets a copy of the map: apps configured or deleted later do not show in it.
    apps = registry().allApps;
  }
  if (!apps) RIRLogError(kRIRLoggerCore, "I-COR000005", "No app has been configured yet.");
  return apps;
}

// Only drops the registry's references and resets the user agent. Unlike deleteApp it does not
// empty containers, clear stored switches, unsubscribe or post the delete notification, so an app
// held elsewhere lives on with its container.
void RIRApp::resetApps() {
  RegistryLock lock;
  setDefaultApp(nullptr);
  registry().allApps.reset();
  userAgent()->reset();
}

// Calls the completion, if there is one, exactly once: with true while the registry is still
// locked, or with false after the lock is released. A completion must therefore not wait for
// another thread that needs the registry.
void RIRApp::deleteApp(const std::function<void(bool)>& completion) {
  const std::shared_ptr<RIRApp> self = shared_from_this();  // alive until the end, whoever else lets go
  {
    RegistryLock lock;
    // Only the registered app of this name: a stale object of a deleted app
    // must not delete a newer app of the same name.
    if (registeredApp(name_) != self) {
      RIRLogError(kRIRLoggerCore, "I-COR000007", "App does not exist.");
    } else {
      RIRLogDebug(kRIRLoggerCore, "I-COR000006", "Deleting app named %@", name_);
      // The registry is locked before the container is touched, the order that RegistryLock
      // enforces.
      if (const auto c = container()) {
        c->removeAllComponents();
        c->removeAllCachedInstances();
      }
      // The map must exist here, since registeredApp has just found this app in it.
      registry().allApps->erase(name_);
      // Without this, a new app of the same name would inherit the deleted app's stored choice.
      clearDataCollectionSwitchFromUserDefaults();
      if (name_ == kRIRDefaultAppName) clearDefaultAppIf(this);
      unsubscribeFromNotifications();
      ns::NotificationCenter::defaultCenter()->postNotification(
          kRIRAppDeleteNotification, ns::Value(objc::classObject(runtimeClass())), {{kRIRAppNameKey, name_}});
      if (completion) completion(true);
      return;
    }
  }
  if (completion) completion(false);
}

// --- App ID and bundle ID checks -------------------------------------------------------

void RIRApp::checkExpectedBundleID() const {
  const std::optional<std::string> expected = expectedBundleID();
  // Options without a bundle ID have nothing to compare. A mismatch is reported but does not stop
  // the configuration.
  if (!expected || RIRBundleUtil::hasBundleIdentifierPrefix(*expected, RIRBundleUtil::relevantBundles())) return;
  RIRLogError(kRIRLoggerCore, "I-COR000008",
              "The project's Bundle ID is inconsistent with either the Bundle ID in '%@.%@', or the Bundle ID in the "
              "options if you are using a customized options. To ensure that everything can be configured correctly, "
              "you may need to make the Bundle IDs consistent. To continue with this plist file, you may change your "
              "app's bundle identifier to '%@'. Or you can download a new configuration file that matches your bundle "
              "identifier from %@ and replace the current one.",
              kServiceInfoFileName, kServiceInfoFileType, *expected, kRIRConsoleURL);
}

bool RIRApp::isAppIDValid() const {
  const std::optional<std::string> appID = options_->rarureAppID();
  if (appID && validateAppID(*appID)) return true;
  const std::optional<std::string> expected = expectedBundleID();
  RIRLogError(kRIRLoggerCore, "I-COR000009",
              "The RARURE_APP_ID either in the plist file '%@.%@' or the one set in the customized options is invalid. "
              "If you are using the plist file, use the iOS version of bundle identifier to download the file, and do "
              "not manually edit the RARURE_APP_ID. You may change your app's bundle identifier to '%@'. Or you can "
              "download a new configuration file that matches your bundle identifier from %@ and replace the current "
              "one.",
              kServiceInfoFileName, kServiceInfoFileType, expected ? ns::Value(*expected) : ns::Value(),
              kRIRConsoleURL);
  return false;
}

std::optional<std::string> RIRApp::expectedBundleID() const { return options_->bundleID(); }

// Reads the leading digits as the version and expects a colon. "1:1234:ios:ab12" has version 1 and
// goes through both detailed checks; "2:abc" is accepted with an info message, since only version
// 1 has a known layout here; "abc" and "1" are refused.
bool RIRApp::validateAppID(const std::string& appID) {
  if (appID.empty()) return false;
  ns::Scanner scanner(appID);
  std::string version;
  if (!scanner.scanCharactersFromSet(asciiDigits(), &version)) return false;
  if (!scanner.scanString(":")) return false;
  if (version == "1") {
    return validateAppIDFormat(appID, version) && validateBundleIDHashWithinAppID(appID, version);
  }
  RIRLogInfo(kRIRLoggerCore, "I-COR000010", "Unknown RARURE_APP_ID version: %@", version);
  return true;
}

bool RIRApp::validateAppIDFormat(const std::string& appID, const std::string& version) {
  if (appID.empty() || version.empty()) return false;
  ns::Scanner scanner(appID);
  std::string platform;
  // Each scan moves on from where the last one stopped, so the order is the format itself. For
  // "1:1234:ios:ab12" it takes "1", ":", 1234, ":", "ios", ":" and the hex number, and must then
  // be at the end; "1:1234:android:ab12" fails at the platform, "1:1234:ios:ab12:x" at the end.
  return scanner.scanString(version) && scanner.scanString(":") && scanner.scanInteger() && scanner.scanString(":") &&
         scanner.scanUpToString(":", &platform) && platform == "ios" && scanner.scanString(":") &&
         scanner.scanHexLongLong() && scanner.isAtEnd();
}

bool RIRApp::validateBundleIDHashWithinAppID(const std::string& appID, const std::string& version) {
  const std::vector<std::string> parts = split(appID, ':');
  // "1:1234:ios:" splits into four parts with an empty last one, which is why the count alone is
  // not enough.
  if (parts.size() != 4 || parts[3].empty()) return false;
  if (!ns::Scanner(parts[3]).scanHexLongLong()) return false;
  return version == "1";
}

std::optional<std::string> RIRApp::actualBundleID() { return ns::Bundle::mainBundle()->bundleIdentifier(); }

const ns::CharacterSet& RIRApp::applicationNameAllowedCharacters() {
  // The message raised in configureWithName lists these characters; change both together.
  static const ns::CharacterSet& set =
      ns::neverDestroyed<ns::CharacterSet>(ns::CharacterSet::alphanumericCharacterSet().setByFormingUnionWith(
          ns::CharacterSet::characterSetWithCharactersInString("-_")));
  return set;
}

objc::Class* RIRApp::runtimeClass() {
  static objc::Class* const cls = [] {
    // An existing class of this name is reused, because a second class cannot be registered under
    // the same name. The static runs this once, so notifications carry the same class throughout.
    if (objc::Class* existing = objc::objc_getClass("RIRApp")) return existing;
    objc::Class* made = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "RIRApp", 0);
    objc::objc_registerClassPair(made);
    return made;
  }();
  return cls;
}

// --- Data collection and activation ---------------------------------------------------

std::string RIRApp::dataCollectionDefaultsKey() const {
  // The app's name is part of the key, so each app has its own stored switch.
  return DUVStringWithFormatArgs(kRIRGlobalAppDataCollectionEnabledDefaultsKeyFormat, name_);
}

std::optional<bool> RIRApp::readDataCollectionSwitchFromUserDefaultsForApp(const RIRApp& app) {
  return booleanOfNumber(ns::UserDefaults::standardUserDefaults()->objectForKey(app.dataCollectionDefaultsKey()));
}

std::optional<bool> RIRApp::readDataCollectionSwitchFromPlist() {
  dispatch::MutexLock lock(gOnceMutex);
  // The main bundle is read once and the answer kept, a missing one included; tests that change
  // the bundle call resetDataCollectionSwitchFromPlistForTest to have it read again.
  if (!gPlistSwitchRead) {
    gPlistSwitch =
        booleanOfNumber(ns::Bundle::mainBundle()->objectForInfoDictionaryKey(kRIRGlobalAppDataCollectionEnabledPlistKey));
    gPlistSwitchRead = true;
  }
  return gPlistSwitch;
}

void RIRApp::resetDataCollectionSwitchFromPlistForTest() {
  dispatch::MutexLock lock(gOnceMutex);
  gPlistSwitchRead = false;
  gPlistSwitch.reset();
}

void RIRApp::resetRegisterSwiftComponentsForTest() {
  dispatch::MutexLock lock(gOnceMutex);
  gSwiftComponentsRegistered = false;
}

// The stored choice wins over the plist, and the plist over the default of true. The optionals are
// tested for presence, not value: a stored false with true in the plist gives false.
bool RIRApp::isDataCollectionDefaultEnabled() const {
  if (auto stored = readDataCollectionSwitchFromUserDefaultsForApp(*this)) return *stored;
  if (auto inPlist = readDataCollectionSwitchFromPlist()) return *inPlist;
  return true;
}

void RIRApp::setDataCollectionDefaultEnabled(bool dataCollectionDefaultEnabled) {
  ns::UserDefaults::standardUserDefaults()->setBool(dataCollectionDefaultEnabled, dataCollectionDefaultsKey());
  // The switch is stored for any app, but passed on to analytics only for the default app, and
  // only if its options do not already settle analytics collection.
  if (!isDefaultApp_ || options_->isAnalyticsCollectionExplicitlySet()) return;
  if (const auto analytics = RIRConfiguration::sharedInstance()->analyticsConfiguration()) {
    analytics->setAnalyticsCollectionEnabled(dataCollectionDefaultEnabled, false);
  }
}

void RIRApp::clearDataCollectionSwitchFromUserDefaults() const {
  ns::UserDefaults::standardUserDefaults()->removeObjectForKey(dataCollectionDefaultsKey());
}

void RIRApp::subscribeForAppDidBecomeActiveNotifications() {
  const std::weak_ptr<RIRApp> weak = weak_from_this();
  auto center = ns::NotificationCenter::defaultCenter();
  const auto token = center->addObserver(
      NSApplicationDidBecomeActiveNotification, ns::Value(),
      [weak](const ns::Notification& notification) {
        // Locking the weak pointer keeps the app alive for the length of the call, or skips the
        // call if the app is gone.
        if (const auto app = weak.lock()) app->appDidBecomeActive(notification);
      },
      this);
  // A token of 0 stands for no observer. The tokens are swapped under mutex_ but the old observer
  // is removed outside it, so mutex_ is not held during calls to the center. Subscribing twice
  // thus leaves one observer.
  ns::NotificationCenter::ObserverToken previous;
  {
    dispatch::MutexLock lock(mutex_);
    previous = activeObserver_;
    activeObserver_ = token;
  }
  if (previous) center->removeObserver(previous);
}

void RIRApp::unsubscribeFromNotifications() {
  ns::NotificationCenter::ObserverToken token;
  {
    dispatch::MutexLock lock(mutex_);
    token = activeObserver_;
    // Zeroing the token under the mutex lets one caller take it, so a repeated or concurrent
    // unsubscribe does nothing.
    activeObserver_ = 0;
  }
  if (token) ns::NotificationCenter::defaultCenter()->removeObserver(token);
}

void RIRApp::appDidBecomeActive(const ns::Notification&) {
  // Asked again at each activation, so a changed switch takes effect the next time the app becomes
  // active.
  if (!isDataCollectionDefaultEnabled()) return;
  if (const auto logger = heartbeatLogger()) logger->log();
}

std::shared_ptr<RIRComponentContainer> RIRApp::container() const {
  dispatch::MutexLock lock(mutex_);
  // The copy keeps the container alive for the caller even if setContainer replaces it meanwhile.
  return container_;
}

void RIRApp::setContainer(std::shared_ptr<RIRComponentContainer> container) {
  dispatch::MutexLock lock(mutex_);
  container_ = std::move(container);
}

std::shared_ptr<RIRHeartbeatLogger> RIRApp::heartbeatLogger() const {
  dispatch::MutexLock lock(mutex_);
  // Null until configureCore has accepted the app ID, which is why appDidBecomeActive tests it.
  return heartbeatLogger_;
}
