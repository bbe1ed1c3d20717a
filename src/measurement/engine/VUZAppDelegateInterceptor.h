#pragma once
// VUZAppDelegateInterceptor: the object the analytics start registers with
// the application-delegate proxy. It adopts the application-delegate
// protocol and implements no delegate method of its own. Any thread.

#include <memory>

#include "objc/Runtime.h"

class VUZAppDelegateInterceptor final : public objc::Object {
  struct Token {};

 public:
  explicit VUZAppDelegateInterceptor(Token);
  // Made once per process.
  static std::shared_ptr<VUZAppDelegateInterceptor> sharedInstance();
  // The runtime class "VUZAppDelegateInterceptor", registered once.
  static objc::Class* runtimeClass();
};
