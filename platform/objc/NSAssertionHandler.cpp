#include "objc/NSAssertionHandler.h"

#include <memory>
#include <mutex>

#include "foundation/Error.h"
#include "foundation/NoDestroy.h"

namespace {
std::mutex gMutex;
// The handler set, guarded by gMutex. An assertion may fail on any thread
// until the end.
std::shared_ptr<const NSAssertionHandler::Handler>& currentHandler() {
  static ns::NoDestroy<std::shared_ptr<const NSAssertionHandler::Handler>> handler;
  return *handler;
}
}  // namespace

void NSAssertionHandler::handleFailure(const std::string& description) {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(gMutex);
    handler = currentHandler();
  }
  if (handler) {
    (*handler)(description);
    return;
  }
  throw ns::Exception(ns::NSInternalInconsistencyException, description);
}

void NSAssertionHandler::setCurrentHandler(Handler handler) {
  std::lock_guard lock(gMutex);
  currentHandler() = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
}
