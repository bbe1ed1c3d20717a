#pragma once
// Queueing that tells the caller where its item stands among all the items a
// queue takes. Items are numbered 1, 2, ... in the order the queue takes them,
// whatever their kind (async, sync, timer, barrier) and whoever queues them,
// so two items whose numbers follow each other have nothing between them: a
// caller can tell whether other work was queued between two of its own.

#include <cstdint>

#include "dispatch/Dispatch.h"

namespace dispatch {

// Queue::async, answering the item's number. An empty work item is not
// queued and answers 0.
std::uint64_t asyncNumbered(const QueuePtr& queue, Work work);

}  // namespace dispatch
