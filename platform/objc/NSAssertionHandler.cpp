#include "objc/NSAssertionHandler.h"

#include <memory>
#include <mutex>

#include "foundation/Error.h"
#include "foundation/NoDestroy.h"

namespace {
std::mutex gMutex;
// An assertion may fail on any thread until the end.
ns::NoDestroy<std::shared_ptr<const NSAssertionHandler::Handler>> gHandler;
}  // namespace

void NSAssertionHandler::handleFailure(const std::string& description) {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(gMutex);
    handler = *gHandler;
  }
  if (handler) {
    (*handler)(description);
    return;
  }
  throw ns::Exception(ns::NSInternalInconsistencyException, description);
}

void NSAssertionHandler::setCurrentHandler(Handler handler) {
  std::lock_guard lock(gMutex);
  *gHandler = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
}
