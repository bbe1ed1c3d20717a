/*
 * Passes each failed assertion to one process-wide handler, or throws when none is set. The mutex
 * guards only the pointer: handleFailure copies it and calls after unlocking, so a handler may
 * replace itself while it runs, kept alive by the copy.
 */
#include "objc/NSAssertionHandler.h"

#include <memory>

#include "dispatch/ThreadSafety.h"
#include "foundation/Error.h"
#include "foundation/NoDestroy.h"

namespace {
constinit dispatch::Mutex gMutex;
// The handler set. An assertion may fail on any thread until the end.
std::shared_ptr<const NSAssertionHandler::Handler>& currentHandler() TV_REQUIRES(gMutex) {
  static ns::NoDestroy<std::shared_ptr<const NSAssertionHandler::Handler>> handler;
  return *handler;
}
}  // namespace

void NSAssertionHandler::handleFailure(const std::string& description) {
  std::shared_ptr<const Handler> handler;
  {
    dispatch::MutexLock lock(gMutex);
    handler = currentHandler();
  }
  if (handler) {
    (*handler)(description);
    return;
  }
  throw ns::Exception(ns::NSInternalInconsistencyException, description);
}

void NSAssertionHandler::setCurrentHandler(Handler handler) {
  dispatch::MutexLock lock(gMutex);
  // An empty function becomes a null pointer, since handleFailure tests only the pointer.
  currentHandler() = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
}
