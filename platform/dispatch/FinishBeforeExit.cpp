#include "dispatch/FinishBeforeExit.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace dispatch {

namespace {

struct ExitQueues {
  std::mutex mutex;
  std::vector<std::function<QueuePtr()>> queues;
};

// Never destroyed: it is read while the process exits.
ExitQueues& exitQueues() {
  static auto* queues = new ExitQueues();
  return *queues;
}

void finishQueues() {
  std::vector<std::function<QueuePtr()>> queues;
  {
    std::lock_guard lock(exitQueues().mutex);
    queues = exitQueues().queues;
  }
  for (auto it = queues.rbegin(); it != queues.rend(); ++it) {
    const QueuePtr queue = (*it)();
    if (queue && !isOnQueue(queue)) queue->sync([] {});
  }
}

}  // namespace

void finishBeforeExit(std::function<QueuePtr()> queue) {
  // The objects the queued work reads were made before the first call, so
  // the handler registered now runs before they are destroyed.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(finishQueues); });
  std::lock_guard lock(exitQueues().mutex);
  exitQueues().queues.push_back(std::move(queue));
}

}  // namespace dispatch
