#pragma once
// Queues keep running while the process exits, and the work on them may read
// namespace-level objects (constant strings, tables) that the exit destroys.
// An owner whose queue runs such work names it here, and the exit then waits
// for what is queued on it before those objects go.
//
// The queue is asked for at exit (null: nothing to wait for); the waits run
// in the reverse order of the calls. A queue whose work is running on the
// exiting thread itself is not waited for (it cannot wait for itself).
// Any thread.

#include <functional>

#include "dispatch/Dispatch.h"

namespace dispatch {

void finishBeforeExit(std::function<QueuePtr()> queue);

}  // namespace dispatch
