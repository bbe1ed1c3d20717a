/*
 * Builds the delegate protocol and the class that adopts it on first use, then hands back the same
 * pointers on later calls. Function-local statics run each builder once, even when threads race,
 * and asking for the class registers the protocol as well.
 */
#include "appkit/NSApplicationDelegate.h"

objc::Protocol* NSApplicationDelegateProtocol() {
  static objc::Protocol* protocol = [] {
    objc::Protocol* p = objc::objc_allocateProtocol("NSApplicationDelegate");
    struct Entry {
      std::string_view selector;
      const char* types;
    } entries[] = {
        {kApplicationDidFinishLaunchingSelector, "v24@0:8@16"},
        {kApplicationDidBecomeActiveSelector, "v24@0:8@16"},
        {kApplicationWillResignActiveSelector, "v24@0:8@16"},
        {kApplicationShouldTerminateAfterLastWindowClosedSelector, "c24@0:8@16"},
        {kApplicationSupportsSecureRestorableStateSelector, "c24@0:8@16"},
        {kApplicationContinueUserActivitySelector, "c40@0:8@16@24@?32"},
        {kApplicationDidRegisterForRemoteNotificationsSelector, "v32@0:8@16@24"},
        {kApplicationDidFailToRegisterForRemoteNotificationsSelector, "v32@0:8@16@24"},
    };
    // The trailing false and true mark the method as optional and as an instance method. Methods
    // go in before registration, which closes the protocol to changes.
    for (const auto& e : entries) objc::protocol_addMethodDescription(p, e.selector, e.types, false, true);
    objc::objc_registerProtocol(p);
    return p;
  }();
  return protocol;
}

objc::Class* FlutterAppDelegateClass() {
  static objc::Class* cls = [] {
    objc::Class* c = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "FlutterAppDelegate", 0);
    objc::class_addProtocol(c, NSApplicationDelegateProtocol());
    objc::objc_registerClassPair(c);
    return c;
  }();
  return cls;
}
