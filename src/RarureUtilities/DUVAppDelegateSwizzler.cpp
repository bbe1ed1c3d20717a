/*
 * Lets registered interceptors receive calls meant for the application's delegate, by moving the
 * delegate object to a class generated at run time. proxyOriginalDelegate generates that class
 * from the delegate's own one, copies donor methods into it, switches the object over and sets the
 * delegate again; a second, optional step adds the two remote-notification methods to the same
 * generated class. When a proxied call arrives, the donor body runs the interceptors from the
 * registry and then the implementation recorded on the delegate as an association. The
 * installation flags, the proxy state and the registry are process-wide, each behind its own lock.
 */
#include "RarureUtilities/DUVAppDelegateSwizzler.h"

#include <atomic>
#include <cstdio>
#include <functional>

#include "RarureUtilities/DUVAppEnvironmentUtil.h"
#include "RarureUtilities/DUVLogger.h"
#include "dispatch/ThreadSafety.h"
#include "foundation/Bundle.h"
#include "foundation/UUID.h"
#include "objc/KeyValueObserving.h"
#include "objc/NSAssertionHandler.h"

namespace {

constexpr std::string_view kCategory = "[RarureUtilities/AppDelegateSwizzler]";
constexpr std::string_view kAppDelegateProtocolName = "NSApplicationDelegate";
static constexpr std::string_view kVivodivuProxyKey = "VivodivuAppDelegateProxyEnabled";
static constexpr std::string_view kUtilitiesProxyKey = "RarureUtilitiesAppDelegateProxyEnabled";

static constexpr std::string_view kContinueUserActivitySelector = "application:continueUserActivity:restorationHandler:";
static constexpr std::string_view kDidRegisterSelector = "application:didRegisterForRemoteNotificationsWithDeviceToken:";
static constexpr std::string_view kDidFailSelector = "application:didFailToRegisterForRemoteNotificationsWithError:";
// The donor holds its notification methods under these names; they are copied into the generated
// class under the real selectors above.
static constexpr std::string_view kDonorDidRegisterSelector = "application:donor_didRegisterForRemoteNotificationsWithDeviceToken:";
static constexpr std::string_view kDonorDidFailSelector = "application:donor_didFailToRegisterForRemoteNotificationsWithError:";
static constexpr std::string_view kFakeDescriptionSelector = "fakeDescription";

// Identity keys of the associations on the delegate object, and of the ID on
// an interceptor.
const char kRealIMPBySelectorKey[] = "DUV_realIMPBySelector";
const char kRealClassKey[] = "DUV_realClass";
const char kInterceptorIDKey[] = "DUV_interceptorID";

// The code is padded to six digits: 1010 gives "I-SWZ001010".
std::string messageCode(std::int64_t code) { return DUVStringWithFormatArgs("I-SWZ%06ld", code); }

template <class... Args>
void logError(std::int64_t code, std::string_view format, Args&&... args) {
  DUVOSLogError(kDUVLoggerUtilitiesSubsystem, kCategory, false, messageCode(code), format, std::forward<Args>(args)...);
}
template <class... Args>
void logWarning(std::int64_t code, std::string_view format, Args&&... args) {
  DUVOSLogWarning(kDUVLoggerUtilitiesSubsystem, kCategory, false, messageCode(code), format,
                  std::forward<Args>(args)...);
}
template <class... Args>
void logNotice(std::int64_t code, std::string_view format, Args&&... args) {
  DUVOSLogNotice(kDUVLoggerUtilitiesSubsystem, kCategory, false, messageCode(code), format,
                 std::forward<Args>(args)...);
}
template <class... Args>
void logDebug(std::int64_t code, std::string_view format, Args&&... args) {
  DUVOSLogDebug(kDUVLoggerUtilitiesSubsystem, kCategory, false, messageCode(code), format, std::forward<Args>(args)...);
}

// What the installation leaves behind. The lock is never held while calling
// out of this file.
struct ProxyState {
  dispatch::Mutex mutex;
  // Set by reassignAppDelegate and cleared by the observer when another delegate takes over, so it
  // tells whether a change concerns the proxied object.
  objc::Id originalDelegate TV_GUARDED_BY(mutex);
  // The class the delegate had just before the latest installation. For an object proxied earlier
  // that is the earlier generated class, unlike the association under kRealClassKey, which keeps
  // the first one.
  objc::Class* realClass TV_GUARDED_BY(mutex) = nullptr;
  objc::Class* subclass TV_GUARDED_BY(mutex) = nullptr;
};
ProxyState& state() {
  // Never deleted, so code still running during process exit finds a live mutex.
  static auto* s = new ProxyState;
  return *s;
}

// The once-only flags. Installation runs under this lock, so a second caller
// waits for the first to finish; the same thread may come back in (the
// delegate it sets again calls out to the application's code).
dispatch::RecursiveMutex gInstallMutex;
bool gProxyInstalled TV_GUARDED_BY(gInstallMutex) = false;
bool gAPNSInstalled TV_GUARDED_BY(gInstallMutex) = false;

objc::Protocol* appDelegateProtocol() { return objc::objc_getProtocol(kAppDelegateProtocolName); }

// The implementation recorded for the selector on the delegate object, or null.
objc::IMP recordedImplementation(const objc::Id& self, std::string_view selector) {
  auto recorded = objc::objc_getAssociatedObject(self, kRealIMPBySelectorKey);
  const ns::Value* entry = recorded.find(selector);
  return entry ? entry->ifObject<objc::Implementation>() : nullptr;
}

// Calls `visit` with every live interceptor, over a snapshot of the registry;
// entries whose interceptor is gone are dropped with a warning.
void forEachInterceptor(const std::function<void(const objc::Id&)>& visit) {
  auto& registry = DUVAppDelegateSwizzler::interceptors();
  for (const auto& [interceptorID, entry] : registry.dictionary()) {
    auto container = entry.ifObject<DUVZeroingWeakContainer>();
    // Holding the object here keeps it alive for the whole of the visit, even if its last owner
    // lets go meanwhile.
    auto interceptor = container ? container->object() : nullptr;
    if (!interceptor) {
      logWarning(1010, "AppDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.", interceptorID);
      registry.removeObjectForKey(interceptorID);
      continue;
    }
    visit(interceptor);
  }
}

// Answers true when at least one interceptor or the delegate's own implementation handled the
// activity. The |= does not short-circuit, so an earlier true does not keep later ones from being
// called: interceptors answering false and true, then a delegate answering false, give true. With
// no interceptor and no recorded implementation the answer is false.
ns::Value donorContinueUserActivity(const objc::Id& self, const objc::Args& args) {
  objc::IMP real = recordedImplementation(self, kContinueUserActivitySelector);
  bool handled = false;
  forEachInterceptor([&](const objc::Id& interceptor) {
    if (objc::respondsToSelector(interceptor, kContinueUserActivitySelector)) {
      handled |= objc::boolValue(objc::objc_msgSend(interceptor, kContinueUserActivitySelector, args));
    }
  });
  // Null when the delegate's class had no such method before it was proxied; the interceptors'
  // answer then stands alone.
  if (real) handled |= objc::boolValue((*real)(self, args));
  return ns::Value(handled);
}

// The remote-notification calls: each interceptor that answers is called as
// the protocol describes the method (not at all when it does not), then the
// delegate's own implementation.
objc::ImplementationBody remoteNotificationDonor(const std::string& selector) {
  // The selector is captured by value because the body outlives this call. It is the real
  // selector, not the donor_ name, since both the records and the interceptors go by the real one.
  return [selector](const objc::Id& self, const objc::Args& args) {
    objc::IMP real = recordedImplementation(self, selector);
    // The last two arguments ask for an optional (not required) instance method of the protocol.
    auto description = objc::protocol_getMethodDescription(appDelegateProtocol(), selector, false, true);
    forEachInterceptor([&](const objc::Id& interceptor) {
      if (description && objc::respondsToSelector(interceptor, selector)) {
        objc::objc_msgSend(interceptor, selector, args);
      }
    });
    if (real) (*real)(self, args);
    return ns::Value();
  };
}

// Installed as "description" on the generated class, so that the object still prints under the
// name of its first class instead of the generated "DUV_..." name. Without a recorded class it
// falls back to the current one.
ns::Value fakeDescription(const objc::Id& self, const objc::Args&) {
  auto real =
      std::dynamic_pointer_cast<objc::Class>(objc::idValue(objc::objc_getAssociatedObject(self, kRealClassKey)));
  std::string name = objc::class_getName(real ? real.get() : objc::object_getClass(self));
  return ns::Value(DUVStringWithFormatArgs("<%@: %@>", name, objc::pointerText(self.get())));
}

// Watches the application's "delegate": once the application takes another
// delegate, the proxy lets go of the one it was installed on. The generated
// class stays on that object.
class DUVAppDelegateObserver {
 public:
  static DUVAppDelegateObserver& sharedInstance() {
    static auto* observer = new DUVAppDelegateObserver;
    return *observer;
  }

  void observeUIApplication() {
    auto app = DUVAppDelegateSwizzler::sharedApplication();
    if (!app) return;
    dispatch::MutexLock lock(mutex_);
    // A stand-in application may be replaced (tests do): a new one is observed anew.
    if (isObserving_ && !application_.expired()) return;
    // Registered while mutex_ is held. The options do not ask for an initial notification, so the
    // callback, which takes mutex_ itself, does not run inside this call.
    token_ =
        objc::addObserver(app, "delegate", objc::NSKeyValueObservingOptionNew | objc::NSKeyValueObservingOptionOld,
                          [this](const std::string& keyPath, const objc::Id& object, const ns::Dictionary& change) {
                            observeValueForKeyPath(keyPath, object, change);
                          });
    // Held weakly, so that watching does not keep the application alive and an expired pointer
    // shows that it is gone.
    application_ = app;
    // A zero token means that nothing was registered; the next call then tries again.
    isObserving_ = token_ != 0;
  }

  bool isObserving() {
    dispatch::MutexLock lock(mutex_);
    return isObserving_;
  }

  void stopForTest() {
    dispatch::MutexLock lock(mutex_);
    // An application that is already gone needs no removal; the remaining state is cleared either
    // way.
    if (auto app = application_.lock()) objc::removeObserver(app, token_);
    application_.reset();
    isObserving_ = false;
  }

 private:
  void observeValueForKeyPath(const std::string& keyPath, const objc::Id& object, const ns::Dictionary& change) {
    if (keyPath != "delegate") return;
    auto value = [&](const std::string& key) {
      auto it = change.find(key);
      return it == change.end() ? nullptr : objc::idValue(it->second);
    };
    auto newDelegate = value(objc::NSKeyValueChangeNewKey);
    auto oldDelegate = value(objc::NSKeyValueChangeOldKey);
    // Setting the same object again, or setting a delegate where there was none, takes nothing
    // away from the proxy.
    if (newDelegate == oldDelegate || !oldDelegate) return;
    {
      // This lock is released before mutex_ is taken below, so the two are never held together
      // here. oldDelegate still refers to the object, so clearing the state does not destroy it
      // under the lock.
      dispatch::MutexLock lock(state().mutex);
      if (oldDelegate != state().originalDelegate) return;
      state().originalDelegate = nullptr;
    }
    dispatch::MutexLock lock(mutex_);
    // Watching ends with the proxied delegate; observeUIApplication starts it again at the next
    // reassignment.
    objc::removeObserver(object, token_);
    isObserving_ = false;
  }

  dispatch::Mutex mutex_;
  bool isObserving_ TV_GUARDED_BY(mutex_) = false;
  std::weak_ptr<objc::Object> application_ TV_GUARDED_BY(mutex_);
  objc::KeyValueObserverToken token_ TV_GUARDED_BY(mutex_) = 0;
};

// Gives the application its delegate again, so that it looks anew at what
// the object (now of the generated class) answers.
void reassignAppDelegate() {
  auto app = DUVAppDelegateSwizzler::sharedApplication();
  if (!app) return;
  auto delegate = objc::idValue(objc::objc_msgSend(app, "delegate"));
  // Going through nil makes the second call a real change of delegate rather than the same object
  // set twice. The local `delegate` keeps the object alive while the application has none.
  objc::objc_msgSend(app, "setDelegate:", {ns::Value()});
  objc::objc_msgSend(app, "setDelegate:", {ns::Value(delegate)});
  {
    dispatch::MutexLock lock(state().mutex);
    // When reassigning for the notification methods, the observer is already active: it sees the
    // nil assignment, clears originalDelegate and stops watching. That is why the delegate is
    // stored only after both calls, and why observing starts again below.
    state().originalDelegate = delegate;
  }
  DUVAppDelegateObserver::sharedInstance().observeUIApplication();
}

// An object proxied before (once the flags were re-armed) has the donor's
// own implementation as its class's: recording that would make the donor
// call itself. It keeps what was recorded the first time instead.
void keepEarlierRecords(const objc::Id& object, ns::Dictionary& realIMPs) {
  auto earlier = objc::objc_getAssociatedObject(object, kRealIMPBySelectorKey);
  for (auto& [selector, imp] : realIMPs) {
    // Looked up by selector, so the comparison tells whether the class answers with the donor's
    // implementation. For example, a first installation records R; a second one finds the donor's
    // on the generated class and puts R back.
    auto donor = DUVAppDelegateSwizzler::implementationOfMethodSelector(selector, DUVAppDelegateSwizzler::donorClass());
    if (!imp.isNull() && imp.ifObject<objc::Implementation>() == donor) {
      const ns::Value* before = earlier.find(selector);
      // With nothing recorded earlier the entry becomes null, and the donor then calls no delegate
      // implementation.
      imp = before ? *before : ns::Value();
    }
  }
}

// Builds the generated class and moves the object to it, or returns null with the object's class
// unchanged. The order matters: methods are added and the records attached to the object before
// its class changes, so the first proxied call already finds what to forward to.
objc::Class* createSubclassWithObject(const objc::Id& object) {
  objc::Class* realClass = objc::object_getClass(object);
  const std::string realName = objc::class_getName(realClass);
  // The UUID keeps names apart when the same class is proxied more than once: "AppDelegate"
  // becomes "DUV_AppDelegate-" followed by a new UUID.
  const std::string name = DUVStringWithFormatArgs("%@-%@", "DUV_" + realName, ns::UUIDString());
  if (objc::objc_getClass(name)) {
    logError(1005, "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, subclass: %@",
             realName, name);
    return nullptr;
  }
  objc::Class* subclass = objc::objc_allocateClassPair(realClass, name, 0);
  if (!subclass) {
    logError(1006, "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, subclass: Nil",
             realName);
    return nullptr;
  }
  objc::Class* donor = DUVAppDelegateSwizzler::donorClass();
  ns::Dictionary realIMPs;
  DUVAppDelegateSwizzler::proxyDestinationSelector(std::string(kContinueUserActivitySelector), std::string(kContinueUserActivitySelector), donor,
                                                   subclass, realClass, realIMPs);
  // No original is recorded for this one, because fakeDescription does not forward to it.
  DUVAppDelegateSwizzler::addInstanceMethodWithDestinationSelector("description", std::string(kFakeDescriptionSelector), donor,
                                                                   subclass);
  keepEarlierRecords(object, realIMPs);
  auto earlierRealClass = objc::objc_getAssociatedObject(object, kRealClassKey);
  objc::objc_setAssociatedObject(object, kRealIMPBySelectorKey, ns::Value(std::move(realIMPs)),
                                 objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  // The first recorded class is kept, so an object proxied again is still described by its
  // original class and not by an earlier generated one.
  objc::objc_setAssociatedObject(object, kRealClassKey,
                                 earlierRealClass.isNull() ? ns::Value(objc::classObject(realClass)) : earlierRealClass,
                                 objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  // Changing an object's class does not reallocate its memory, so the new class must not expect a
  // different instance size.
  if (objc::class_getInstanceSize(realClass) != objc::class_getInstanceSize(subclass)) {
    logError(1007, "Cannot create subclass of App Delegate, because the created subclass is not the same size. %@",
             realName);
    NSAssertionHandler::handleFailure("Classes must be the same size to swizzle isa");
    return nullptr;
  }
  // A class pair has to be registered before an object can be given that class.
  objc::objc_registerClassPair(subclass);
  if (objc::object_setClass(object, subclass)) {
    logDebug(1008,
             "Successfully created App Delegate Proxy automatically. To disable the proxy, set the flag %@ to NO "
             "(Boolean) in the Info.plist",
             DUVAppDelegateSwizzler::correctAppDelegateProxyKey());
  }
  return subclass;
}

// Installs on the given delegate, or logs why not. Exceptions from the steps inside the try block
// end here and do not reach the application, and the caller's flag stays set, so a failed
// installation is not retried by itself.
void installProxy(const objc::Id& delegate) {
  const std::string alternative = DUVAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated();
  if (!objc::conformsToProtocol(delegate, appDelegateProtocol())) {
    logNotice(1014, "App Delegate does not conform to UIApplicationDelegate protocol. %@", alternative);
    return;
  }
  if (!DUVAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
    logNotice(1011, "App Delegate Proxy is disabled. %@", alternative);
    return;
  }
  try {
    objc::Class* realClass = objc::object_getClass(delegate);
    {
      dispatch::MutexLock lock(state().mutex);
      state().realClass = realClass;
    }
    objc::Class* subclass = createSubclassWithObject(delegate);
    {
      // Null is stored too when no class could be made; proxyOriginalDelegateIncludingAPNSMethods
      // returns early on it.
      dispatch::MutexLock lock(state().mutex);
      state().subclass = subclass;
    }
    reassignAppDelegate();
  } catch (...) {
    logError(1013, "Cannot create App Delegate Proxy. %@", alternative);
  }
}

// Maps interceptor IDs to weak containers, so registering does not keep an interceptor alive.
DUVMutableDictionary& registry() {
  static auto* dictionary = new DUVMutableDictionary;
  return *dictionary;
}

// The same object always gets the same ID; an ID is never given twice.
std::string interceptorIDFor(const objc::Id& interceptor) {
  static dispatch::Mutex mutex;
  static std::uint64_t lastID TV_GUARDED_BY(mutex) = 0;
  // One lock spans the lookup and the assignment, so two threads registering the same object
  // cannot give it two IDs. The first ID given is "DUV_1".
  dispatch::MutexLock lock(mutex);
  const ns::Value existing = objc::objc_getAssociatedObject(interceptor, kInterceptorIDKey);
  if (auto text = existing.ifString()) return *text;
  std::string id = "DUV_" + std::to_string(++lastID);
  // The ID lives on the interceptor, not in the registry, so it survives unregistering and
  // clearing.
  objc::objc_setAssociatedObject(interceptor, kInterceptorIDKey, ns::Value(id),
                                 objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  return id;
}

}  // namespace

// The proxy is on by default: a missing bundle, a missing key or a value that is not a number
// counts as enabled. Only a number that is false turns it off, and one such key is enough: the
// first set to 0 and the second absent give false.
bool DUVAppDelegateSwizzler::isAppDelegateProxyEnabled() {
  auto bundle = ns::Bundle::mainBundle();
  auto enabled = [&](const std::string& key) {
    if (!bundle) return true;
    auto value = bundle->objectForInfoDictionaryKey(key);
    return !value.isNumber() || objc::boolValue(value);
  };
  // Both are read, whatever the first says.
  const bool vivodivu = enabled(std::string(kVivodivuProxyKey));
  const bool utilities = enabled(std::string(kUtilitiesProxyKey));
  return vivodivu && utilities;
}

// Returns the ID to unregister with, or nothing when the interceptor is null or does not conform
// to the protocol. In both cases the assertion handler is called before the error is logged.
std::optional<std::string> DUVAppDelegateSwizzler::registerAppDelegateInterceptor(const objc::Id& interceptor) {
  if (!interceptor) {
    NSAssertionHandler::handleFailure("AppDelegateProxy cannot add nil interceptor");
    logError(1000, "AppDelegateProxy cannot add nil interceptor.");
    return std::nullopt;
  }
  if (!objc::conformsToProtocol(interceptor, appDelegateProtocol())) {
    NSAssertionHandler::handleFailure("AppDelegateProxy interceptor does not conform to UIApplicationDelegate");
    logError(1001, "AppDelegateProxy interceptor does not conform to UIApplicationDelegate");
    return std::nullopt;
  }
  std::string id = interceptorIDFor(interceptor);
  // Registering the same interceptor again replaces its entry under the same ID, so it is not
  // called twice for one event.
  registry().setObject(ns::Value(std::make_shared<DUVZeroingWeakContainer>(interceptor)), id);
  return id;
}

void DUVAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(const std::optional<std::string>& interceptorID) {
  if (!interceptorID) {
    NSAssertionHandler::handleFailure("AppDelegateProxy cannot unregister nil interceptor ID.");
    logError(1003, "AppDelegateProxy cannot unregister empty interceptor ID.");
    return;
  }
  // There is no early return here: if the handler comes back, the empty ID goes through the lookup
  // below like any other.
  if (interceptorID->empty())
    NSAssertionHandler::handleFailure("AppDelegateProxy cannot unregister empty interceptor ID.");
  auto container = registry().objectForKey(*interceptorID).ifObject<DUVZeroingWeakContainer>();
  // An interceptor that has died counts as not registered. Its entry stays until
  // forEachInterceptor next comes across it.
  if (!container || !container->object()) {
    logError(1004, "AppDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID %@",
             *interceptorID);
    return;
  }
  registry().removeObjectForKey(*interceptorID);
}

void DUVAppDelegateSwizzler::proxyOriginalDelegate() {
  if (DUVAppEnvironmentUtil::isAppExtension()) return;
  dispatch::RecursiveMutexLock lock(gInstallMutex);
  if (gProxyInstalled) return;
  // Set before the work starts, so a call coming back in on this thread during installation
  // returns at once. It also means one attempt only, successful or not, until the flags are
  // re-armed.
  gProxyInstalled = true;
  auto app = sharedApplication();
  installProxy(app ? objc::idValue(objc::objc_msgSend(app, "delegate")) : nullptr);
}

// Builds on proxyOriginalDelegate, which it runs first: it needs the generated class, the stored
// delegate and the records that step leaves behind.
void DUVAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods() {
  if (DUVAppEnvironmentUtil::isAppExtension()) return;
  proxyOriginalDelegate();
  dispatch::RecursiveMutexLock lock(gInstallMutex);
  if (gAPNSInstalled) return;
  gAPNSInstalled = true;
  objc::Id delegate;
  objc::Class *subclass, *realClass;
  {
    dispatch::MutexLock stateLock(state().mutex);
    delegate = state().originalDelegate;
    subclass = state().subclass;
    realClass = state().realClass;
  }
  auto recorded = objc::objc_getAssociatedObject(delegate, kRealIMPBySelectorKey);
  // Happens when the first step installed nothing, or when the application has since taken another
  // delegate and the observer cleared the stored one.
  if (!recorded.isDictionary() || !delegate || !subclass || !realClass) return;
  // Starts from the existing records, so writing the dictionary back keeps the user-activity entry
  // next to the two new ones.
  ns::Dictionary realIMPs = recorded.asDictionary();
  objc::Class* donor = donorClass();
  proxyDestinationSelector(std::string(kDidRegisterSelector), std::string(kDonorDidRegisterSelector), donor, subclass, realClass, realIMPs);
  proxyDestinationSelector(std::string(kDidFailSelector), std::string(kDonorDidFailSelector), donor, subclass, realClass, realIMPs);
  objc::objc_setAssociatedObject(delegate, kRealIMPBySelectorKey, ns::Value(std::move(realIMPs)),
                                 objc::OBJC_ASSOCIATION_RETAIN);
  // The object's class has gained methods since the delegate was last set, so the application has
  // to look at it again.
  reassignAppDelegate();
}

// The class is found by name at run time, so a process without NSApplication gets null rather than
// an error. The check asks the metaclass because sharedApplication is a class method.
objc::Id DUVAppDelegateSwizzler::sharedApplication() {
  if (DUVAppEnvironmentUtil::isAppExtension()) return nullptr;
  objc::Class* cls = objc::objc_getClass("NSApplication");
  if (!cls || !objc::class_respondsToSelector(objc::objc_getMetaClass(cls), "sharedApplication")) return nullptr;
  return objc::idValue(objc::objc_msgSend(objc::classObject(cls), "sharedApplication"));
}

DUVMutableDictionary& DUVAppDelegateSwizzler::interceptors() { return registry(); }

objc::Id DUVAppDelegateSwizzler::originalDelegate() {
  dispatch::MutexLock lock(state().mutex);
  return state().originalDelegate;
}

void DUVAppDelegateSwizzler::clearInterceptors() { registry().removeAllObjects(); }

// Re-arms the flags only. A delegate proxied earlier keeps its generated class and its records,
// the case keepEarlierRecords handles on the next installation.
void DUVAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken() {
  dispatch::RecursiveMutexLock lock(gInstallMutex);
  gProxyInstalled = false;
  gAPNSInstalled = false;
}

void DUVAppDelegateSwizzler::resetForTest() {
  resetProxyOriginalDelegateOnceToken();
  clearInterceptors();
  DUVAppDelegateObserver::sharedInstance().stopForTest();
  // Taken only after stopForTest has released the observer's own lock.
  dispatch::MutexLock lock(state().mutex);
  state().originalDelegate = nullptr;
  state().realClass = nullptr;
  state().subclass = nullptr;
}

// Picks the key named in the log message, by whether the RIRCore class exists. Switching the proxy
// off does not depend on this choice, since both keys are read.
std::string DUVAppDelegateSwizzler::correctAppDelegateProxyKey() {
  return std::string(objc::objc_getClass("RIRCore") ? kVivodivuProxyKey : kUtilitiesProxyKey);
}

std::string DUVAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated() {
  return objc::objc_getClass("RIRCore")
             ? "To log deep link campaigns manually, call the methods in RIZEzedidevo+AppDelegate."
             : "";
}

// Builds the class whose methods serve as templates, once, at first use; the static's
// initialization lets concurrent first callers wait for it. The code here makes no instance of it:
// its implementations are copied to generated classes and run with the delegate as self.
objc::Class* DUVAppDelegateSwizzler::donorClass() {
  static objc::Class* cls = [] {
    objc::Class* c = objc::objc_allocateClassPair(objc::objc_getClass("NSProxy"), "DUVAppDelegateSwizzler", 0);
    // The leading "c" of the encoding is the BOOL result that donorContinueUserActivity returns;
    // the notification methods below start with "v" because they return nothing.
    objc::class_addMethod(c, kContinueUserActivitySelector,
                          objc::imp_implementationWithBlock(donorContinueUserActivity), "c40@0:8@16@24@?32");
    objc::class_addMethod(c, kDonorDidRegisterSelector,
                          objc::imp_implementationWithBlock(remoteNotificationDonor(std::string(kDidRegisterSelector))),
                          "v32@0:8@16@24");
    objc::class_addMethod(c, kDonorDidFailSelector,
                          objc::imp_implementationWithBlock(remoteNotificationDonor(std::string(kDidFailSelector))),
                          "v32@0:8@16@24");
    objc::class_addMethod(c, kFakeDescriptionSelector, objc::imp_implementationWithBlock(fakeDescription), "@16@0:8");
    objc::objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

// Copies the source method's implementation and type encoding to toClass under the destination
// name. Adding fails only when toClass itself already has that method; one it merely inherits is
// overridden, which is how a generated class takes over its parent's methods.
void DUVAppDelegateSwizzler::addInstanceMethodWithDestinationSelector(const std::string& destinationSelector,
                                                                      const std::string& sourceSelector,
                                                                      objc::Class* fromClass, objc::Class* toClass) {
  objc::Method method = objc::class_getInstanceMethod(fromClass, sourceSelector);
  if (!objc::class_addMethod(toClass, destinationSelector, objc::method_getImplementation(method),
                             objc::method_getTypeEncoding(method))) {
    logWarning(1009, "Cannot copy method to destination selector %@ as it already exists", destinationSelector);
  }
}

void DUVAppDelegateSwizzler::addInstanceMethodWithSelector(const std::string& selector, objc::Class* fromClass,
                                                           objc::Class* toClass) {
  addInstanceMethodWithDestinationSelector(selector, selector, fromClass, toClass);
}

// The lookup includes superclasses, so a method the delegate's class inherits is found as well.
objc::IMP DUVAppDelegateSwizzler::implementationOfMethodSelector(const std::string& selector, objc::Class* fromClass) {
  return objc::method_getImplementation(objc::class_getInstanceMethod(fromClass, selector));
}

void DUVAppDelegateSwizzler::proxyDestinationSelector(const std::string& destinationSelector,
                                                      const std::string& sourceSelector, objc::Class* fromClass,
                                                      objc::Class* toClass, objc::Class* realClass,
                                                      ns::Dictionary& storeDestinationImplementationTo) {
  addInstanceMethodWithDestinationSelector(destinationSelector, sourceSelector, fromClass, toClass);
  // Asked of realClass, not toClass, which by now answers with the donor's implementation;
  // recording that would make the donor forward to itself.
  objc::IMP real = implementationOfMethodSelector(destinationSelector, realClass);
  // A class without the method gets a null entry. If the delegate never implemented
  // didFailToRegister, for example, interceptors are still called and nothing follows them.
  storeDestinationImplementationTo[destinationSelector] = real ? ns::Value(real) : ns::Value();
}
