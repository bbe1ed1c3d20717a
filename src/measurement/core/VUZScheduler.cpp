/*
 * Feeds one serial worker queue and keeps a throwing block from escaping it. Asynchronous work
 * goes through the numbered call, which the plain one wraps while dropping the number; synchronous
 * work goes to the queue directly and waits. Both paths run the block inside runReporting, which
 * turns an exception into a monitor report and a false answer.
 */
#include "measurement/core/VUZScheduler.h"

#include "dispatch/NumberedAsync.h"
#include "measurement/core/VUZMonitor.h"

namespace {

// Runs the block; answers whether it returned normally. What it throws is
// reported as `code` with the exception as context.
template <class Block>
bool runReporting(const std::string& blockID, const Block& block, std::int64_t code, const char* what) {
  return dispatch::runReporting(block, [&] {
    VUZMeasurementMonitor().logWithLevel(1, code, std::string(what) + " Block ID=" + blockID + ". Exception",
                                          VUZExceptionObject::fromCurrentException());
  });
}

}  // namespace

VUZScheduler::VUZScheduler(std::string_view workerQueueLabel)
    : workerQueue_(dispatch::Queue::serial(workerQueueLabel, dispatch::QoS::Utility)) {}

void VUZScheduler::scheduleOnWorkerQueueBlockID(const std::string& blockID, dispatch::Work block) {
  scheduleNumberedOnWorkerQueueBlockID(blockID, std::move(block));
}

std::uint64_t VUZScheduler::scheduleNumberedOnWorkerQueueBlockID(const std::string& blockID, dispatch::Work block) {
  if (!block) {
    VUZMeasurementMonitor().logWithLevel(
        1, 30005, "Nil block dispatched asynchronously on worker queue. Block ID=" + blockID + ".");
    return 0;
  }
  // The item runs after this call may have returned, so it owns a copy of the ID and the moved
  // block; a reference to either could dangle.
  return dispatch::asyncNumbered(workerQueue_, [blockID, block = std::move(block)] {
    runReporting(blockID, block, 30000, "Exception on worker queue.");
  });
}

void VUZScheduler::dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, const std::function<void()>& block) {
  if (!block) {
    VUZMeasurementMonitor().logWithLevel(
        1, 30002, "Nil block dispatched synchronously on worker queue. Block ID=" + blockID + ".");
    return;
  }
  bool completed = false;
  // Capturing by reference is fine here because sync returns only after the item has run, so
  // completed is also settled before it is read.
  workerQueue_->sync([&] {
    completed = runReporting(blockID, block, 30003, "Exception on worker queue when processing sync block.");
  });
  if (!completed) VUZMeasurementMonitor().logWithLevel(4, 30004, "Synchronous task failed. Block ID=" + blockID);
}

bool VUZScheduler::checkOnBackgroundThreadWithMethodName(const std::string& methodName) {
  if (!dispatch::isMainThread()) return true;
  VUZMeasurementMonitor().logWithLevel(1, 30001, "Method " + (methodName.empty() ? "<empty method name>" : methodName) +
                                                      " should execute on background thread");
  return false;
}
