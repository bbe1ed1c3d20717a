#pragma once
// Lets libraries see the calls the application makes to its delegate without
// the application's help. Installing the proxy gives the delegate object a
// class made at run time, a subclass of its own class named
// "DUV_<class>-<UUID>", that carries extra implementations; each first offers
// the call to every registered interceptor, then runs the delegate's own
// implementation, if it has one. The delegate still describes itself as an
// instance of its own class.
//
// Proxied by default: application:continueUserActivity:restorationHandler:
// (answering yes when the delegate or any interceptor handled the activity).
// proxyOriginalDelegateIncludingAPNSMethods adds the two remote-notification
// registration calls.
//
// Interceptors are runtime objects adopting "NSApplicationDelegate" that
// implement the delegate methods they want to see. The registry holds them
// weakly; one freed without unregistering is dropped, with a warning, the
// next time a proxied call walks the registry.
//
// Interceptor IDs are "DUV_" and a number unique for the life of the
// process, kept on the interceptor: registering the same object again gives
// the same ID, and an object that happens to take the place of a freed one
// gets a new ID, so a stale ID never removes it.
//
// Installation happens once per process, on the calling thread, unless the
// once-only flags are re-armed; the registry may be used from any thread.

#include <memory>
#include <optional>
#include <string>

#include "RarureUtilities/DUVMutableDictionary.h"
#include "objc/Runtime.h"

// The registry's entry: a weak reference to an interceptor.
class DUVZeroingWeakContainer final : public ns::Object {
 public:
  explicit DUVZeroingWeakContainer(const objc::Id& object) : object_(object) {}
  std::string className() const override { return "DUVZeroingWeakContainer"; }
  // Null once the interceptor is gone.
  objc::Id object() const { return object_.lock(); }

 private:
  std::weak_ptr<objc::Object> object_;
};

class DUVAppDelegateSwizzler {
 public:
  DUVAppDelegateSwizzler() = delete;

  // Yes unless "VivodivuAppDelegateProxyEnabled" or
  // "RarureUtilitiesAppDelegateProxyEnabled" in the main bundle's Info.plist
  // holds a number whose truth is no (a value of another kind is ignored).
  static bool isAppDelegateProxyEnabled();

  // The interceptor's ID; nullopt (after the assertion handler returns) for a
  // null interceptor or one that does not adopt NSApplicationDelegate.
  static std::optional<std::string> registerAppDelegateInterceptor(const objc::Id& interceptor);
  // Removes the entry whose interceptor is still alive; a null ID, an empty
  // one, an unknown one or one whose interceptor is gone changes nothing.
  static void unregisterAppDelegateInterceptorWithID(const std::optional<std::string>& interceptorID);

  // Once per process: installs the proxy on the shared application's delegate.
  static void proxyOriginalDelegate();
  // The same, then once per process the remote-notification calls.
  static void proxyOriginalDelegateIncludingAPNSMethods();

  // The class "NSApplication" found by name, and its shared application when
  // it answers "sharedApplication"; else null.
  static objc::Id sharedApplication();
  // ID to DUVZeroingWeakContainer.
  static DUVMutableDictionary& interceptors();
  // The delegate the proxy was installed on, until the application takes another.
  static objc::Id originalDelegate();
  static void clearInterceptors();
  // Re-arms both once-only flags.
  static void resetProxyOriginalDelegateOnceToken();
  // Test hook: back to a fresh process's state (no interceptors, no
  // original delegate, flags armed, nothing observed). Generated classes stay.
  static void resetForTest();
  static std::string correctAppDelegateProxyKey();
  static std::string correctAlternativeWhenAppDelegateProxyNotCreated();

  // The donor class whose instance methods are copied into the generated
  // subclass (registered on first use).
  static objc::Class* donorClass();
  // Copies the source class's instance method for the source selector into
  // the destination class under the destination selector; when the
  // destination class already has it, nothing changes and a warning is logged.
  static void addInstanceMethodWithDestinationSelector(const std::string& destinationSelector,
                                                       const std::string& sourceSelector, objc::Class* fromClass,
                                                       objc::Class* toClass);
  static void addInstanceMethodWithSelector(const std::string& selector, objc::Class* fromClass, objc::Class* toClass);
  // The class's implementation of an instance method, or null.
  static objc::IMP implementationOfMethodSelector(const std::string& selector, objc::Class* fromClass);
  // Copies the method and records the real class's implementation of the
  // destination selector (null when none) under the selector's name.
  static void proxyDestinationSelector(const std::string& destinationSelector, const std::string& sourceSelector,
                                       objc::Class* fromClass, objc::Class* toClass, objc::Class* realClass,
                                       ns::Dictionary& storeDestinationImplementationTo);
};
