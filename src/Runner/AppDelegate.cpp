/*
 * Builds the runtime class "AppDelegate" on first use and answers yes to two questions the
 * application asks its delegate. Each selector is bound to a closure that recovers the C++
 * delegate from the runtime receiver, checks the argument and calls the matching method.
 * Constructing a delegate triggers the registration, since the constructor needs the class.
 */
#include "Runner/AppDelegate.h"

namespace {
// An implementation of a BOOL method taking the application.
objc::IMP askingWithApplication(std::string_view selector, bool (AppDelegate::*method)(NSApplication&)) {
  // The selector is copied into the closure because a string_view does not keep its text alive,
  // and the closure outlives this call.
  return objc::imp_implementationWithBlock([selector = std::string(selector), method](const objc::Id& self,
                                                                                       const objc::Args& args) {
    auto delegate = objc::receiverAs<AppDelegate>(self, selector);
    auto app = args.at(0).ifObject<NSApplication>();
    if (!app) throw ns::Exception(ns::NSInvalidArgumentException, selector + " needs the application");
    return ns::Value(((*delegate).*method)(*app));
  });
}
}  // namespace

objc::Class* AppDelegate::objcClass() {
  // The static's initialiser runs once even when threads race, so the class is registered a single
  // time.
  static objc::Class* cls = [] {
    objc::Class* c = objc::objc_allocateClassPair(FlutterAppDelegateClass(), "AppDelegate", 0);
    objc::class_addMethod(c, kApplicationShouldTerminateAfterLastWindowClosedSelector,
                          askingWithApplication(kApplicationShouldTerminateAfterLastWindowClosedSelector,
                                                &AppDelegate::applicationShouldTerminateAfterLastWindowClosed),
                          "c24@0:8@16");
    objc::class_addMethod(c, kApplicationSupportsSecureRestorableStateSelector,
                          askingWithApplication(kApplicationSupportsSecureRestorableStateSelector,
                                                &AppDelegate::applicationSupportsSecureRestorableState),
                          "c24@0:8@16");
    objc::objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

AppDelegate::AppDelegate() : objc::Object(objcClass()) {}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(NSApplication&) { return true; }

bool AppDelegate::applicationSupportsSecureRestorableState(NSApplication&) { return true; }
