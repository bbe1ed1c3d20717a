/*
 * Registers a runtime class under NSObject that adopts the application-delegate protocol, and
 * hands out one shared object of it.
 */
#include "measurement/engine/VUZAppDelegateInterceptor.h"

#include "appkit/NSApplicationDelegate.h"
#include "foundation/SharedInstance.h"

VUZAppDelegateInterceptor::VUZAppDelegateInterceptor(Token) : objc::Object(runtimeClass()) {}

objc::Class* VUZAppDelegateInterceptor::runtimeClass() {
  static objc::Class* cls = [] {
    objc::Class* c = objc::objc_allocateClassPair(objc::objc_getClass("NSObject"), "VUZAppDelegateInterceptor", 0);
    // Added before the registration, so a lookup by name cannot find the class without its
    // protocol.
    objc::class_addProtocol(c, NSApplicationDelegateProtocol());
    objc::objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

std::shared_ptr<VUZAppDelegateInterceptor> VUZAppDelegateInterceptor::sharedInstance() {
  static auto* instance = new ns::SharedInstance<VUZAppDelegateInterceptor>(
      "VUZAppDelegateInterceptor", [] { return std::make_shared<VUZAppDelegateInterceptor>(Token{}); });
  return instance->get();
}
