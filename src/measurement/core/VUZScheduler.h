#pragma once
// The measurement worker queue: one serial queue on which all engine state
// changes, fed with labelled work items. A block ID ("VUZMeasurement:623")
// only names the item in the scheduler's reports.
//
// A work item that throws, whatever it throws, is reported with its block ID
// and swallowed, so one failing item never ends the process; the items queued
// after it run as usual.
//
// Thread-safety: every member may be called from any thread, except that
// dispatchSyncOnWorkerQueueBlockID must not be called on the worker queue
// itself (the dispatch layer aborts instead of deadlocking).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dispatch/Dispatch.h"

inline constexpr std::string_view VUZSchedulerWorkerQueueLabel = "com.rarure.vuza.worker";

class VUZScheduler {
 public:
  // A serial queue of quality of service utility with that label.
  explicit VUZScheduler(std::string_view workerQueueLabel);
  VUZScheduler(const VUZScheduler&) = delete;
  VUZScheduler& operator=(const VUZScheduler&) = delete;

  // Queues the block. An empty block is not queued: level 1, code 30005.
  // An exception from the block: level 1, code 30000, with the exception as context.
  // The block may own what it carries (dispatch::Work is move-only).
  void scheduleOnWorkerQueueBlockID(const std::string& blockID, dispatch::Work block);
  // The same, answering the item's number on the worker queue
  // (dispatch::asyncNumbered; 0 for an empty block).
  std::uint64_t scheduleNumberedOnWorkerQueueBlockID(const std::string& blockID, dispatch::Work block);
  // Runs the block on the worker queue and waits for it. An empty block:
  // level 1, code 30002. An exception: level 1, code 30003, then (as for any
  // block that did not return normally) level 4, code 30004 "Synchronous task
  // failed"; the caller gets no other sign.
  void dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, const std::function<void()>& block);

  const dispatch::QueuePtr& workerQueue() const { return workerQueue_; }

  // True off the main thread. On the main thread it reports level 1, code
  // 30001, "Method <name> should execute on background thread" ("<empty method
  // name>" for an empty name) and answers false; callers carry on either way.
  static bool checkOnBackgroundThreadWithMethodName(const std::string& methodName);

 private:
  dispatch::QueuePtr workerQueue_;
};
